// The devices screen beside another instance (a session_peer process): its tile
// appears once connected by address, a wrong password is refused and a right
// one accepted, and files dropped on the tile arrive on the other side, the
// password form asking again when the device's password changed meanwhile.
#include "ScreenTest.h"

#include "SessionPeerProcess.h"

#include "core/AtomicFile.h"
#include "core/DeviceKey.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/ServerModel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QFileDialog>
#include <QMimeData>

using namespace screentest;

// Waits on the other process and the network, under sanitizers and a loaded machine.
constexpr int kNetwork = 30000;

class TestDevicesScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void connectByAddressThenDrop();
    void offerAskedForAFolder();
    void keyChangeAsksBeforeTrusting();
    void trustedFromTheCodeLandsUnasked();

private:
    void press(const QString &name)
    {
        QQuickItem *item = nullptr;
        QTRY_VERIFY2((item = m_screen->item(name)), qPrintable(name));
        click(item);
    }
    QString toastText() const
    {
        QQuickItem *text = m_screen->item("myToast.text");
        return text ? text->property("text").toString() : QString();
    }
    QString boxText() const
    {
        QQuickItem *text = m_screen->item("messageBox.text");
        return text ? text->property("text").toString() : QString();
    }
    std::unique_ptr<Screen> m_screen;
    QTemporaryDir m_dir;
};

void TestDevicesScreen::initTestCase()
{
    m_screen = std::make_unique<Screen>();
    QVERIFY(m_screen->window);
    QVERIFY(QTest::qWaitForWindowExposed(m_screen->window));
    QTRY_VERIFY(ServerModel::instance()->session()->isServing());
}

void TestDevicesScreen::cleanup()
{
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestDevicesScreen::cleanupTestCase()
{
    m_screen.reset();
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestDevicesScreen::connectByAddressThenDrop()
{
    SessionPeerProcess bob(m_dir.path() + "/bob", "bob", "secret");
    QVERIFY(!bob.waitEvent("ready").isEmpty());
    const QString inbox = m_dir.path() + "/inbox";
    QVERIFY(QDir().mkpath(inbox));
    QVERIFY(bob.run("accept " + inbox));

    GlobalModel::instance()->navTo("Devices.qml");
    press("devices.tile.add");
    QTRY_VERIFY(m_screen->item("connectForm.ip"));
    typeInto(m_screen->item("connectForm.ip"), "127.0.0.1");
    typeInto(m_screen->item("connectForm.port"), QString::number(bob.port));
    typeInto(m_screen->item("connectForm.password"), "nope");
    press("connectForm.ok");
    QTRY_COMPARE_WITH_TIMEOUT(boxText(), QString("Incorrect connection password."), kNetwork);
    press("messageBox.button.0");
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QVERIFY(m_screen->item("connectForm"));
    QVERIFY(!m_screen->item("devices.tile.127.0.0.1"));

    // Blanks around the password are not part of it.
    typeInto(m_screen->item("connectForm.password"), " secret ");
    QTest::keyClick(m_screen->window, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item("connectForm"), kNetwork);
    QQuickItem *tile = nullptr;
    QTRY_VERIFY((tile = m_screen->item("devices.tile.127.0.0.1")));
    QCOMPARE(m_screen->item("devices.tile.127.0.0.1.address")->property("text").toString(),
             QString("127.0.0.1:%1").arg(bob.port));
    QCOMPARE(m_screen->item("devices.tile.127.0.0.1.name")->property("text").toString(), QString("bob"));
    QVERIFY(!m_screen->item("devices.empty"));
    // Met for the first time: the code to compare stays until closed.
    QTRY_VERIFY2(boxText().startsWith("First contact with bob. Its screen shows the same code unless someone is in "
                                      "between:<br/>"),
                 qPrintable(boxText()));
    QCOMPARE(m_screen->item("messageBox.button.1")->property("text").toString(), QString("Close"));
    press("messageBox.button.1");
    QTRY_VERIFY(!m_screen->item("messageBox"));

    // The device's password changes: the drop asks for the new one.
    QFile settings(bob.dataFolder() + "/server");
    QVERIFY(settings.open(QIODevice::ReadWrite));
    QJsonObject identity = QJsonDocument::fromJson(settings.readAll()).object();
    identity["pwd"] = "changed";
    settings.resize(0);
    settings.write(QJsonDocument(identity).toJson());
    settings.close();

    const QString outbox = m_dir.path() + "/outbox";
    QVERIFY(QDir().mkpath(outbox + "/folder"));
    QFile a(outbox + "/a.txt"), b(outbox + "/folder/b.bin");
    QVERIFY(a.open(QIODevice::WriteOnly) && b.open(QIODevice::WriteOnly));
    a.write("first file\n");
    b.write(QByteArray(300000, 'b'));
    a.close();
    b.close();
    dropFiles(tile, {QUrl::fromLocalFile(a.fileName()), QUrl::fromLocalFile(outbox + "/folder")});

    // The prompt names the device; it says "incorrect" only after a wrong password.
    const auto typePassword = [&](const QString &expectedTitle, const QByteArray &typed) {
        QQuickItem *password = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((password = m_screen->item("passowrdInputForm.password")), kNetwork);
        QCOMPARE(m_screen->item("passowrdInputForm.title")->property("text").toString(), expectedTitle);
        QTRY_VERIFY(password->hasActiveFocus());
        QVERIFY(!m_screen->item("passowrdInputForm.ok")->isEnabled());
        for (const char c : typed)
            QTest::keyClick(m_screen->window, c);
        QTest::keyClick(m_screen->window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item("passowrdInputForm"), kNetwork);
    };
    typePassword("Enter the password of bob", "wrong");
    QTRY_COMPARE_WITH_TIMEOUT(boxText(), QString("Incorrect connection password."), kNetwork);
    press("messageBox.button.0");
    typePassword("Incorrect connection password.", "changed");

    QTRY_VERIFY_WITH_TIMEOUT(QFile(inbox + "/a.txt").size() == 11 && QFile(inbox + "/folder/b.bin").size() == 300000,
                             60000);
    // A sent task shows the tasks screen.
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item("tasks"), kNetwork);
}

void TestDevicesScreen::offerAskedForAFolder()
{
    SessionPeerProcess carol(m_dir.path() + "/carol", "carol");
    QVERIFY(!carol.waitEvent("ready").isEmpty());
    const QString outbox = m_dir.path() + "/from-carol";
    QVERIFY(QDir().mkpath(outbox));
    QFile file(outbox + "/report.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("twelve bytes");
    file.close();
    const QString inbox = m_dir.path() + "/chosen";
    QVERIFY(QDir().mkpath(inbox));
    const QString send = QString("send 127.0.0.1 %1 - %2").arg(ServerModel::instance()->port()).arg(file.fileName());

    // The box shows where files go, the download folder at first; its
    // dialog opens there, and cancelling it changes nothing; Decline says no.
    carol.command(send);
    QTRY_VERIFY_WITH_TIMEOUT(boxText().contains("carol"), kNetwork);
    // The two meet for the first time: the prompt shows the code carol's side shows.
    const QString code = carol.waitEvent("met")["code"].toString();
    QVERIFY(!code.isEmpty());
    QVERIFY2(boxText().endsWith("First contact: carol shows the same code unless someone is in between: " + code),
             qPrintable(boxText()));
    QCOMPARE(m_screen->item("messageBox.folder")->property("text").toString(), screentest::Environment::downloads());
    press("messageBox.changeFolder");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()), kNetwork);
    QCOMPARE(dialog->windowTitle(), QString("Select the save directory"));
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    QCOMPARE(dialog->directory().absolutePath(), screentest::Environment::downloads());
    dialog->reject();
    QTest::qWait(300);
    QCOMPARE(m_screen->item("messageBox.folder")->property("text").toString(), screentest::Environment::downloads());
    QCOMPARE(m_screen->item("messageBox.button.3")->property("text").toString(), QString("Decline"));
    press("messageBox.button.3");
    QVERIFY(!carol.waitEvent([](const QJsonObject &e) { return e["event"] == "answered" && !e["accepted"].toBool(); })
                 .isEmpty());
    QVERIFY(!QFile::exists(inbox + "/report.txt"));

    // Another folder chosen in the box, Accept, and the files arrive there.
    carol.command(send);
    QTRY_VERIFY_WITH_TIMEOUT(boxText().contains("carol"), kNetwork);
    QVERIFY(acceptOfferInto(m_screen->window, inbox, kNetwork));
    QTRY_COMPARE_WITH_TIMEOUT(QFile(inbox + "/report.txt").size(), qint64(12), 60000);
    // An accepted task shows the tasks screen.
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item("tasks"), kNetwork);
}

void TestDevicesScreen::keyChangeAsksBeforeTrusting()
{
    const QString home = m_dir.path() + "/dave";
    QString uid;
    {
        SessionPeerProcess dave(home, "dave");
        QVERIFY(!dave.waitEvent("ready").isEmpty());
        uid = dave.uid;
        GlobalModel::instance()->navTo("Devices.qml");
        // No notice of an earlier test still shows (a new one would wait for it).
        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item("myToast"), 15000);
        // The page before has gone, and the window is the one typed into (not a folder dialog).
        QTRY_VERIFY(!m_screen->item("tasks"));
        m_screen->window->requestActivate();
        QTRY_VERIFY(m_screen->window->isActive());
        press("devices.tile.add");
        QTRY_VERIFY(m_screen->item("connectForm.ip"));
        typeInto(m_screen->item("connectForm.ip"), "127.0.0.1");
        typeInto(m_screen->item("connectForm.port"), QString::number(dave.port));
        press("connectForm.ok");
        QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item("connectForm"), kNetwork);
        QTRY_VERIFY(boxText().startsWith("First contact with dave."));
        press("messageBox.button.1");
        QTRY_VERIFY(!m_screen->item("messageBox"));
    }
    // Something else answers at dave's address, with dave's id and name but a key of its own.
    const DeviceKey other = makeDeviceKey(uid.toStdString());
    QVERIFY(writeFileAtomic(deviceKeyPath((home + "/data/tovantic_lanferry_win").toStdString()),
                            other.keyPem + other.certificatePem));
    SessionPeerProcess impostor(home, "dave");
    QVERIFY(!impostor.waitEvent("ready").isEmpty());

    press("devices.tile.add");
    QTRY_VERIFY(m_screen->item("connectForm.ip"));
    typeInto(m_screen->item("connectForm.ip"), "127.0.0.1");
    typeInto(m_screen->item("connectForm.port"), QString::number(impostor.port));
    press("connectForm.ok");
    const QString changed =
        "The key of dave has changed since you last connected. Someone else may be answering in its place.";
    QTRY_COMPARE_WITH_TIMEOUT(boxText(), changed, kNetwork);
    QCOMPARE(m_screen->item("messageBox.button.0")->property("text").toString(), QString("Cancel"));
    QCOMPARE(m_screen->item("messageBox.button.1")->property("text").toString(), QString("Trust the new key"));
    press("messageBox.button.0");
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QVERIFY(m_screen->item("connectForm"));

    // Asked again, the new key is trusted: the device is connected.
    press("connectForm.ok");
    QTRY_COMPARE_WITH_TIMEOUT(boxText(), changed, kNetwork);
    press("messageBox.button.1");
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item("connectForm"), kNetwork);
    // The new key is met for the first time: its code is there to compare.
    QTRY_VERIFY_WITH_TIMEOUT(boxText().startsWith("First contact with dave."), kNetwork);
    press("messageBox.button.1");
    QTRY_VERIFY(!m_screen->item("messageBox"));
}

void TestDevicesScreen::trustedFromTheCodeLandsUnasked()
{
    SessionPeerProcess erin(m_dir.path() + "/erin", "erin");
    QVERIFY(!erin.waitEvent("ready").isEmpty());
    GlobalModel::instance()->navTo("Devices.qml");
    QTRY_VERIFY(m_screen->item("devices"));
    m_screen->window->requestActivate();
    QTRY_VERIFY(m_screen->window->isActive());
    press("devices.tile.add");
    QTRY_VERIFY(m_screen->item("connectForm.ip"));
    typeInto(m_screen->item("connectForm.ip"), "127.0.0.1");
    typeInto(m_screen->item("connectForm.port"), QString::number(erin.port));
    press("connectForm.ok");
    // "Trust" beside the code.
    QTRY_VERIFY_WITH_TIMEOUT(boxText().startsWith("First contact with erin."), kNetwork);
    QCOMPARE(m_screen->item("messageBox.button.0")->property("text").toString(), QString("Trust"));
    press("messageBox.button.0");
    QTRY_COMPARE(toastText(), QString("erin is now a trusted device."));

    // Settings list it; its offers are given a folder of their own.
    const QString row = "serverSettingForm.trusted." + erin.uid;
    press("devices.appearAs");
    QTRY_VERIFY(m_screen->item(row));
    QVERIFY(!m_screen->item("serverSettingForm.trustedEmpty"));
    const QString inbox = m_dir.path() + "/from-erin";
    QVERIFY(QDir().mkpath(inbox));
    press(row + ".autoAccept");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((dialog = openFileDialog()), kNetwork);
    choose(dialog, {inbox});
    QTRY_COMPARE(m_screen->item(row + ".autoAccept")->property("text").toString(),
                 "Accept files without asking, into " + inbox);
    press("serverSettingForm.cancel");
    QTRY_VERIFY(!m_screen->item("serverSettingForm"));

    // Its next offer lands there without a prompt.
    QFile file(m_dir.path() + "/note.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("from erin");
    file.close();
    erin.command(QString("send 127.0.0.1 %1 - %2").arg(ServerModel::instance()->port()).arg(file.fileName()));
    QTRY_COMPARE_WITH_TIMEOUT(QFile(inbox + "/note.txt").size(), qint64(9), 60000);
    QVERIFY(!m_screen->item("messageBox"));

    // Removed from the list, it is asked about again.
    GlobalModel::instance()->navTo("Devices.qml");
    QTRY_VERIFY(m_screen->item("devices"));
    press("devices.appearAs");
    press(row + ".remove");
    QTRY_VERIFY(!m_screen->item(row));
    QVERIFY(m_screen->item("serverSettingForm.trustedEmpty"));
    press("serverSettingForm.cancel");
    QTRY_VERIFY(!m_screen->item("serverSettingForm"));
}

SCREEN_TEST_MAIN(TestDevicesScreen, "me")
#include "tst_devicesscreen.moc"
