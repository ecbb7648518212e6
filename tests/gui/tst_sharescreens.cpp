// The share and device screens: this device's share list edited by the
// file dialog, a drop and a confirmed delete, with the switch seen by another
// device on its next request; and another instance's (a session_peer) shares
// listed with thumbnails, selected and downloaded byte for byte into the
// chosen folder.
#include "ScreenTest.h"

#include "SessionPeerProcess.h"

#include "client/LanferryHttpClient.h"
#include "discovery/DeviceDiscovery.h"
#include "store/ShareFilesDb.h"
#include "ui/GlobalModel.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include <QImage>
#include <QJsonArray>

using namespace screentest;

// Waits on the other process and the network, under sanitizers and a loaded machine.
constexpr int kNetwork = 30000;

// Drives the live window through Screen; the window, its singleton models and this instance's
// server are created once and shared by both tests, so each test must leave the share list as it
// found it or the other may see leftovers.
class TestShareScreens : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void shareListEditedFromTheWindow();
    void deviceSharesDownloaded();

private:
    // Waits up to kNetwork for the named item, since a screen may still be loading or waiting on
    // the other process, then clicks it; if the item never appears, the test fails with its name.
    void press(const QString &name)
    {
        QQuickItem *item = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT((item = m_screen->item(name)), qPrintable(name), kNetwork);
        click(item);
    }
    // An absent item gives an empty string, so a comparison against a row that is gone fails as a
    // mismatch instead of dereferencing null.
    QString textOf(const QString &name) const
    {
        QQuickItem *item = m_screen->item(name);
        return item ? item->property("text").toString() : QString();
    }
    // False also when the item is absent, so the caller cannot tell unchecked from missing.
    bool checkedOf(const QString &name) const
    {
        QQuickItem *item = m_screen->item(name);
        return item && item->property("checked").toBool();
    }
    // Paths are relative to the temporary folder; parent folders are made first so nested names
    // such as mine/album/x.txt can be written directly.
    QString writeFile(const QString &rel, const QByteArray &bytes)
    {
        const QString path = m_dir.path() + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    // The names another device gets from this one's share list.
    QStringList sharedNames() const
    {
        LanferryHttpClient client;
        // Asks this instance's own server over loopback with the same request another device
        // makes, so the result shows what the switch really exposes.
        const HttpResponse answer = client.shareFiles(PeerEndpoint{"127.0.0.1", ServerModel::instance()->port(), ""});
        QStringList names;
        // Only each array entry's name field is kept; a body that is not a JSON array yields an
        // empty list.
        const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).array();
        for (const QJsonValue &v : list)
            names << v["name"].toString();
        return names;
    }

    // Created in initTestCase and reset in cleanupTestCase, so it spans both test functions.
    std::unique_ptr<Screen> m_screen;
    // One folder for both tests, removed with the test object; every written file and bob's data
    // live under it.
    QTemporaryDir m_dir;
};

void TestShareScreens::initTestCase()
{
    m_screen = std::make_unique<Screen>();
    QVERIFY(m_screen->window);
    QVERIFY(QTest::qWaitForWindowExposed(m_screen->window));
    // The server must be up before any test, because sharedNames and the peer reach it on its
    // port.
    QTRY_VERIFY(ServerModel::instance()->session()->isServing());
}

void TestShareScreens::cleanup()
{
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestShareScreens::cleanupTestCase()
{
    // The window is destroyed before the warnings are taken, so warnings raised during teardown
    // also fail the run.
    m_screen.reset();
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestShareScreens::shareListEditedFromTheWindow()
{
    const QString notes = writeFile("mine/notes.txt", "notes");
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QString photo = m_dir.path() + "/mine/photo.jpg";
    QVERIFY(picture.save(photo));
    // album is the folder holding x.txt, one file of one byte, which gives the "1 file" size text
    // checked later.
    const QString album = QFileInfo(writeFile("mine/album/x.txt", "x")).path();

    press("mainLeft.share");
    QTRY_VERIFY(m_screen->item("share.empty"));
    // Delete stays disabled while nothing is selected.
    QVERIFY(!m_screen->item("share.delete")->isEnabled());

    press("share.addFiles");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openFileDialog()));
    QCOMPARE(dialog->windowTitle(), QString("Select the files to be shared"));
    choose(dialog, {notes, photo});
    // Rows follow the dialog's order, notes at 0 and photo at 1; waiting on row 1 means both have
    // arrived.
    QTRY_COMPARE(textOf("share.file.1.uri"), photo);
    QCOMPARE(textOf("share.file.0.uri"), notes);

    // A folder dropped from the file manager comes first.
    dropFiles(m_screen->item("share.files"), {QUrl::fromLocalFile(album)});
    // The dropped folder takes row 0 and pushes notes to 1 and photo to 2, which the size checks
    // below rely on: 1 byte for x.txt, 5 for "notes".
    QTRY_COMPARE(textOf("share.file.0.uri"), album);
    QVERIFY(!m_screen->item("share.empty"));
    // Each with its size; the folder with its count of files.
    QCOMPARE(textOf("share.file.0.size"), "1 file \u00B7 " + TaskMgrModel::bytesText(1));
    QCOMPARE(textOf("share.file.1.size"), TaskMgrModel::bytesText(5));
    QCOMPARE(textOf("share.file.2.size"), TaskMgrModel::bytesText(QFileInfo(photo).size()));

    // The switch: the other device sees the files only while it is on.
    const bool wasOn = checkedOf("share.enable");
    // The switch starts in whatever state ShareFilesDb holds; if it was on, the first press turns
    // it off and the second turns it on again, so it is on before the name check either way.
    QCOMPARE(sharedNames().size(), wasOn ? 3 : 0);
    press("share.enable");
    QTRY_COMPARE(ShareFilesDb::instance().isEnabled(), !wasOn);
    if (wasOn)
        press("share.enable");
    QTRY_COMPARE(sharedNames(), QStringList({"album", "notes.txt", "photo.jpg"}));
    press("share.enable");
    QTRY_VERIFY(sharedNames().isEmpty());
    press("share.enable");
    QTRY_COMPARE(sharedNames().size(), 3);

    // Delete asks first; No keeps the file, Yes removes it.
    press("share.file.1");
    // Only one of three rows is checked, so Select All stays unchecked.
    QTRY_VERIFY(checkedOf("share.file.1.check"));
    QVERIFY(!checkedOf("share.selectAll"));
    press("share.delete");
    QTRY_VERIFY(m_screen->item("messageBox"));
    // Button 1 answers No and button 0 answers Yes in the message box.
    press("messageBox.button.1");
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QCOMPARE(sharedNames().size(), 3);
    press("share.delete");
    press("messageBox.button.0");
    QTRY_COMPARE(sharedNames(), QStringList({"album", "photo.jpg"}));
    // With notes.txt gone, photo moves up from row 2 to row 1.
    QTRY_COMPARE(textOf("share.file.1.uri"), photo);

    // Select all, then delete everything.
    press("share.selectAll");
    QTRY_VERIFY(checkedOf("share.selectAll"));
    press("share.delete");
    press("messageBox.button.0");
    QTRY_VERIFY(m_screen->item("share.empty"));
    QVERIFY(sharedNames().isEmpty());
}

void TestShareScreens::deviceSharesDownloaded()
{
    // bob is a separate process with its own data under m_dir/bob; its share store is written only
    // after it reports ready.
    SessionPeerProcess bob(m_dir.path() + "/bob", "bob", "secret");
    QVERIFY(!bob.waitEvent("ready").isEmpty());
    // With one.txt's 3 bytes, the album holds 700003 bytes in two files, shown as "2 files · 700
    // kB".
    const QByteArray big(700000, 'q');
    writeFile("bobs/album/one.txt", "one");
    writeFile("bobs/album/sub/two.bin", big);
    writeFile("bobs/a.txt", "a");
    QImage image(256, 128, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QVERIFY(image.save(m_dir.path() + "/bobs/b.png"));
    {
        ShareFilesDb shares(bob.path("share"));
        QVERIFY(shares.open());
        const std::string png = (m_dir.path() + "/bobs/b.png").toStdString();
        // Only b.png gets a non-empty fourth argument, and only its row later shows a fetched
        // thumbnail.
        shares.addFile(newShareFile("b.png", png, "image/png", png, false));
        shares.addFile(newShareFile("a.txt", (m_dir.path() + "/bobs/a.txt").toStdString(), "text/plain", "", false));
        shares.addFile(newShareFile("album", (m_dir.path() + "/bobs/album").toStdString(), "", "", true));
        shares.setEnabled(true);
    }

    // The Device is built by hand with bob's port and identity instead of through discovery, then
    // handed to Device.qml as devItem.
    Device item;
    item.ip = "127.0.0.1";
    item.port = bob.port;
    item.info = DeviceIdentity{bob.uid.toStdString(), "bob", "secret", "win", bob.port};
    GlobalModel::instance()->navTo("Device.qml", {{"devItem", QVariant::fromValue(item)}});

    // Folders first, then by name; the picture has its thumbnail.
    QTRY_COMPARE_WITH_TIMEOUT(textOf("device.file.2.name"), QString("b.png"), kNetwork);
    QCOMPARE(textOf("device.file.0.name"), QString("album"));
    QCOMPARE(textOf("device.file.1.name"), QString("a.txt"));
    QCOMPARE(textOf("device.name"), QString("bob"));
    QQuickItem *thumb = m_screen->item("device.file.2.icon");
    QVERIFY(thumb->property("source").toString().startsWith("image://curl/https://127.0.0.1:"));
    QTRY_COMPARE_WITH_TIMEOUT(thumb->property("status").toInt(), 1 /* Image.Ready */, kNetwork);
    QCOMPARE(m_screen->item("device.file.1.icon")->property("source").toString(), QString("qrc:/res/icon_file.png"));
    QCOMPARE(m_screen->item("device.file.0.icon")->property("source").toString(), QString("qrc:/res/icon_folder.png"));
    // Sizes as bob measured them, and what a selection adds up to before Download.
    QCOMPARE(textOf("device.file.0.size"), QString("2 files \u00B7 700 kB"));
    QCOMPARE(textOf("device.file.1.size"), TaskMgrModel::bytesText(1));
    QVERIFY(!m_screen->item("device.selection"));

    // A click checks a row, Select All the rest; Download asks for the folder.
    QVERIFY(!m_screen->item("device.download")->isEnabled());
    press("device.file.1");
    QTRY_VERIFY(checkedOf("device.file.1.check"));
    QCOMPARE(textOf("device.selection"), "1 selected \u00B7 " + TaskMgrModel::bytesText(1));
    QVERIFY(!checkedOf("device.selectAll"));
    press("device.selectAll");
    QTRY_VERIFY(checkedOf("device.selectAll"));
    QVERIFY(checkedOf("device.file.0.check") && checkedOf("device.file.2.check"));
    // The expected total is 700000 + 3 + 1 + the PNG's size on disk, the sum of the three selected
    // rows.
    const qint64 all = 700000 + 3 + 1 + QFileInfo(m_dir.path() + "/bobs/b.png").size();
    QCOMPARE(textOf("device.selection"), "3 selected \u00B7 " + TaskMgrModel::bytesText(all));
    press("device.download");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()), kNetwork);
    QCOMPARE(dialog->windowTitle(), QString("Select the save directory"));
    const QString saveTo = m_dir.path() + "/downloads";
    // The folder has to exist before the dialog can choose it.
    QVERIFY(QDir().mkpath(saveTo));
    choose(dialog, {saveTo});

    // Returns false while either file is still missing or differs, so the QTRY checks below keep
    // polling until the download completes.
    auto same = [&](const QString &rel, const QString &original) {
        QFile a(saveTo + "/" + rel), b(m_dir.path() + "/bobs/" + original);
        return a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly) && a.readAll() == b.readAll();
    };
    // The 700000-byte file is waited on first and gets the longest timeout.
    QTRY_VERIFY_WITH_TIMEOUT(same("album/sub/two.bin", "album/sub/two.bin"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(same("album/one.txt", "album/one.txt") && same("a.txt", "a.txt") && same("b.png", "b.png"),
                             60000);
    // The download shows on the tasks screen.
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item("tasks"), kNetwork);
}

SCREEN_TEST_MAIN(TestShareScreens, "me")
#include "tst_sharescreens.moc"
