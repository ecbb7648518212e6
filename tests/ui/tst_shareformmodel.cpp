// The share screen's model over a real session and share store: adding each
// path once, the row maps the screen reads, checks, removal after the
// confirmation, and the switch as a peer sees it through the real HTTPS service.
#include "ui/MessageBoxRequest.h"
#include "ui/ShareFormModel.h"
#include "ui/TaskMgrModel.h"

#include "client/LanferryHttpClient.h"
#include "session/TransferSession.h"
#include "store/ShareFilesDb.h"
#include "TempDataHome.h"
#include "TestServer.h"

#include <QImage>
#include <QtTest>

#include <functional>
#include <memory>

// Each test gets a fresh temporary folder, share store, session and message-box spy from init, and
// cleanup drops them again; only the data home lives for the whole run.
class TestShareFormModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void eachPathIsAddedOnce();
    void rowMaps_data();
    void rowMaps();
    void foldersComeFirst();
    void checks();
    void removeChecked_data();
    void removeChecked();
    void switchReachesPeersAtOnce();
    void sizesFollowTheDisk();

private:
    // Creates any missing parent folders first. The default content is the single byte "x", so a
    // plain call gives a one-byte file.
    QString makeFile(const QString &name, const QByteArray &bytes = "x");
    // Reads the map that column 0 offers under FirstRole. An index outside the rows gives an
    // invalid variant, which turns into an empty map, as the checks at the end of rowMaps rely on.
    QVariantMap rowOf(ShareFormModel &m, int r) { return m.model()->index(r, 0).data(MyItemModel::FirstRole).toMap(); }
    // A model as a screen makes it, once it has the list.
    std::unique_ptr<ShareFormModel> makeModel()
    {
        // The model needs the listChanged of its first read before a test may use filesCount or
        // rows.
        auto m = std::make_unique<ShareFormModel>(nullptr, m_session.get());
        QSignalSpy listed(m.get(), &ShareFormModel::listChanged);
        // QVERIFY returns on failure, so it sits in a void lambda. A failed wait is still
        // recorded, and the model is returned anyway.
        [&] { QVERIFY(listed.wait()); }();
        return m;
    }
    // Runs action on m and waits for the session's answer.
    static bool answered(ShareFormModel &m, const std::function<void()> &action)
    {
        // The spy exists before action runs, but wait only counts emissions made after it starts.
        // So this is true only when listChanged comes back through the event loop within the
        // default timeout of five seconds.
        QSignalSpy listed(&m, &ShareFormModel::listChanged);
        action();
        return listed.wait();
    }
    std::vector<ShareFile> stored()
    {
        std::vector<ShareFile> files;
        // With ShareFilesDb::All the whole store is read, whatever the switch says.
        ShareFilesDb::instance().listFiles(ShareFilesDb::All, &files);
        return files;
    }

    // The data home is created once in initTestCase and outlives every per-test object below.
    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TransferSession> m_session;
    // Owned by hand: it is new'd in init and deleted in cleanup, so every test starts with a count
    // of zero.
    QSignalSpy *m_boxes = nullptr;
};

void TestShareFormModel::initTestCase()
{
    m_home = std::make_unique<TempDataHome>();
}

void TestShareFormModel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The singleton store is pointed at a file inside this test's own folder, so no rows leak
    // between tests or data rows.
    QVERIFY(ShareFilesDb::instance().reopen((m_dir->path() + "/share").toStdString()));
    m_session = std::make_unique<TransferSession>();
    // Every message box the code asks for passes through this singleton, so the spy sees the
    // removal question.
    m_boxes = new QSignalSpy(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
}

void TestShareFormModel::cleanup()
{
    delete m_boxes;
    m_boxes = nullptr;
    // The session is dropped first. The store is then pointed at an empty path, and the folder is
    // deleted last, once nothing refers into it.
    m_session.reset();
    ShareFilesDb::instance().reopen(std::string());
    m_dir.reset();
}

QString TestShareFormModel::makeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_dir->path() + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // The open result is not checked, so the path is returned even if nothing was written.
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

void TestShareFormModel::eachPathIsAddedOnce()
{
    const QString a = makeFile("a.txt");
    const auto made = makeModel();
    ShareFormModel &m = *made;
    QCOMPARE(m.filesCount(), 0);
    // The same file twice in one call, then again alone, then as "/./a.txt": each call still draws
    // a fresh listChanged, yet the store ends with one row.
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(a), QUrl::fromLocalFile(a)}); }));
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(a)}); }));
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(m_dir->path() + "/./a.txt")}); }));
    // Not a local path: never taken as the current folder.
    QVERIFY(answered(m, [&] { m.addFiles({QUrl("https://example.org/a.txt"), QUrl()}); }));
    // An empty list is not waited on; only the counts below must hold afterwards.
    m.addFiles({});
    QCOMPARE(m.filesCount(), 1);
    QCOMPARE(int(stored().size()), 1);
    // The stored uri is the absolute file path, not the URL that was passed in.
    QCOMPARE(stored()[0].uri, QFileInfo(a).absoluteFilePath().toStdString());
    QCOMPARE(m.model()->rowCount(), 1);

    // A second screen reads the same store.
    QCOMPARE(makeModel()->filesCount(), 1);
}

void TestShareFormModel::rowMaps_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<bool>("imageIcon");
    // The suffix's case is ignored: "Photo.PNG" is typed image/png and shown as a thumbnail.
    QTest::newRow("PNG in capitals") << "Photo.PNG" << false << "image/png" << true;
    QTest::newRow("jpeg") << "p.jpg" << false << "image/jpeg" << true;
    QTest::newRow("text") << "notes.txt" << false << "text/plain" << false;
    QTest::newRow("no suffix") << "README" << false << "application/octet-stream" << false;
    // A folder without a suffix falls back to application/octet-stream, like a file with none.
    QTest::newRow("folder") << "Holidays" << true << "application/octet-stream" << false;
    // The type comes from the name even for a folder, so a folder called shots.png is treated as
    // an image.
    QTest::newRow("folder named like an image") << "shots.png" << true << "image/png" << true;
}

void TestShareFormModel::rowMaps()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(QString, mime);
    QFETCH(bool, imageIcon);
    const QString path = m_dir->path() + "/" + name;
    if (folder)
        QDir().mkpath(path);
    else
        makeFile(name);

    const auto made = makeModel();
    ShareFormModel &m = *made;
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(path)}); }));
    QCOMPARE(m.filesCount(), 1);
    const std::vector<ShareFile> files = stored();
    QCOMPARE(QString::fromStdString(files[0].mime), mime);
    QCOMPARE(files[0].folder, folder);
    // Each stored uid is 36 characters long.
    QCOMPARE(files[0].uid.size(), size_t(36));

    const QVariantMap row = rowOf(m, 0);
    // QVariantMap keeps its keys sorted, so this is the alphabetical list of every key a row has,
    // with no extras.
    QCOMPARE(row.keys(), QStringList({"checked", "folder", "icon", "name", "row", "sizeText", "thumb", "uid", "uri"}));
    QCOMPARE(row["row"].toInt(), 0);
    QCOMPARE(row["uid"].toString(), QString::fromStdString(files[0].uid));
    QCOMPARE(row["name"].toString(), name);
    QCOMPARE(row["uri"].toString(), path);
    QCOMPARE(row["folder"].toBool(), folder);
    QCOMPARE(row["checked"].toBool(), false);
    QCOMPARE(row["thumb"].toString(), imageIcon ? path : QString());
    const QString plainIcon(folder ? "qrc:/res/icon_folder.png" : "qrc:/res/icon_file.png");
    QCOMPARE(row["icon"].toString(), imageIcon ? QUrl::fromLocalFile(path).toString() : plainIcon);

    // An image whose file has gone shows the generic icon on the next screen.
    if (imageIcon) {
        if (folder)
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
        // Only a newly read model sees the loss. The old model m keeps its row, which the next
        // checks still use.
        QCOMPARE(rowOf(*makeModel(), 0)["icon"].toString(), plainIcon);
    }
    QVERIFY(rowOf(m, 1).isEmpty());
    QVERIFY(rowOf(m, -1).isEmpty());
}

void TestShareFormModel::foldersComeFirst()
{
    // The folder exists before the add and is named to sort last by name.
    QDir().mkpath(m_dir->path() + "/zeta");
    const auto made = makeModel();
    ShareFormModel &m = *made;
    QVERIFY(answered(m, [&] {
        m.addFiles({QUrl::fromLocalFile(makeFile("b.txt")), QUrl::fromLocalFile(m_dir->path() + "/zeta"),
                    QUrl::fromLocalFile(makeFile("a.txt"))});
    }));
    QStringList names;
    for (int r = 0; r < m.filesCount(); ++r)
        names << rowOf(m, r)["name"].toString();
    // Folders go ahead of files, then names run in order: "zeta" first, then a.txt before b.txt,
    // whatever order they were added in.
    QCOMPARE(names, QStringList({"zeta", "a.txt", "b.txt"}));
}

void TestShareFormModel::checks()
{
    const auto made = makeModel();
    ShareFormModel &m = *made;
    QVERIFY(answered(m, [&] {
        m.addFiles({QUrl::fromLocalFile(makeFile("a")), QUrl::fromLocalFile(makeFile("b")),
                    QUrl::fromLocalFile(makeFile("c"))});
    }));
    QSignalSpy counts(&m, &ShareFormModel::selectionCountChanged);
    QSignalSpy changed(m.model(), &QAbstractItemModel::dataChanged);

    // Unchecking with nothing checked changes no count but still emits one dataChanged.
    m.checkAll(false);
    QCOMPARE(counts.count(), 0);
    // With three rows, indexes 3 and -1 are ignored, and no signal is emitted.
    m.check(3, true);
    m.check(-1, true);
    QCOMPARE(m.selectionCount(), 0);
    QCOMPARE(counts.count(), 0);
    QCOMPARE(changed.count(), 1); // checkAll(false) still refreshes the rows

    m.check(1, true);
    QCOMPARE(m.selectionCount(), 1);
    QVERIFY(rowOf(m, 1)["checked"].toBool());
    QVERIFY(!rowOf(m, 0)["checked"].toBool());
    // Checking a row that is already checked emits no second selectionCountChanged.
    m.check(1, true);
    QCOMPARE(counts.count(), 1);

    m.checkAll(true);
    QCOMPARE(m.selectionCount(), 3);
    m.check(0, false);
    QCOMPARE(m.selectionCount(), 2);
    QVERIFY(!rowOf(m, 0)["checked"].toBool());
    QVERIFY(rowOf(m, 2)["checked"].toBool());
    m.checkAll(false);
    QCOMPARE(m.selectionCount(), 0);
    QVERIFY(!rowOf(m, 2)["checked"].toBool());

    // Adding reads the list afresh and forgets the checks.
    m.check(0, true);
    // From here on counts holds only what the reload emits.
    counts.clear();
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(makeFile("d"))}); }));
    QCOMPARE(m.selectionCount(), 0);
    // The reload drops the single check, which gives exactly one count signal.
    QCOMPARE(counts.count(), 1);
    QCOMPARE(m.filesCount(), 4);
}

void TestShareFormModel::removeChecked_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
}

void TestShareFormModel::removeChecked()
{
    QFETCH(bool, yes);
    const auto made = makeModel();
    ShareFormModel &m = *made;
    QVERIFY(answered(m, [&] {
        m.addFiles({QUrl::fromLocalFile(makeFile("a")), QUrl::fromLocalFile(makeFile("b")),
                    QUrl::fromLocalFile(makeFile("c")), QUrl::fromLocalFile(makeFile("d"))});
    }));

    // With nothing checked, removeChecked returns without asking.
    m.removeChecked(); // nothing checked: no question
    QCOMPARE(m_boxes->count(), 0);

    m.check(1, true);
    m.check(2, true);
    m.removeChecked();
    QCOMPARE(m_boxes->count(), 1);
    // takeFirst empties the spy. The box request is the signal's first argument, sent as a map.
    const MessageBoxRequest box = MessageBoxRequest::fromMap(m_boxes->takeFirst().at(0).toMap());
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, int(MessageBoxContext::Question));
    QCOMPARE(box.roles(), QList<int>({MessageBoxContext::Yes, MessageBoxContext::No}));
    QSignalSpy listed(&m, &ShareFormModel::listChanged);
    // Pressing goes back through the context. Only Yes deletes, and its new list arrives later, so
    // only then is there a wait.
    QVERIFY(box.press(yes ? MessageBoxContext::Yes : MessageBoxContext::No, MessageBoxContext::instance()));
    if (yes)
        QVERIFY(listed.wait());

    QStringList left;
    for (const ShareFile &f : stored())
        left << QString::fromStdString(f.name);
    QStringList shown;
    for (int r = 0; r < m.filesCount(); ++r)
        shown << rowOf(m, r)["name"].toString();
    if (yes) {
        // Rows 1 and 2 were b and c, so a and d remain, in the store as on screen.
        QCOMPARE(left, QStringList({"a", "d"}));
        QCOMPARE(shown, QStringList({"a", "d"}));
        QCOMPARE(m.selectionCount(), 0);
        QCOMPARE(m.model()->rowCount(), 2);
    } else {
        QCOMPARE(left, QStringList({"a", "b", "c", "d"}));
        QCOMPARE(shown, left);
        // No keeps both the rows and their checks as they were.
        QCOMPARE(m.selectionCount(), 2);
        QVERIFY(rowOf(m, 1)["checked"].toBool());
    }
}

void TestShareFormModel::switchReachesPeersAtOnce()
{
    TestServer server;
    QVERIFY(server.start());
    // The peer is the local test server on its chosen port, with an empty third field.
    const PeerEndpoint peer{"127.0.0.1", server.port, std::string()};
    LanferryHttpClient client;

    const auto made = makeModel();
    ShareFormModel &m = *made;
    // A fresh store starts with sharing off.
    QVERIFY(!m.shareEnabled());
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(makeFile("shared.txt", "content"))}); }));
    const std::string uid = stored()[0].uid;

    QSignalSpy switched(&m, &ShareFormModel::shareEnabledChanged);
    QVERIFY(answered(m, [&] {
        m.setShareEnabled(true);
        // Turning the switch on twice emits shareEnabledChanged only once; the wait needs just one
        // listChanged.
        m.setShareEnabled(true);
    }));
    QCOMPARE(switched.count(), 1);
    QVERIFY(ShareFilesDb::instance().isEnabled());
    // Through the HTTPS service, the peer's list now names the file, and asking for its uid is
    // accepted.
    HttpResponse r = client.shareFiles(peer);
    QCOMPARE(r.status, 200);
    QVERIFY(QByteArray::fromStdString(r.body).contains("shared.txt"));
    QCOMPARE(client.shareReq(peer, loadDeviceIdentity(), {uid}).status, 200);

    QVERIFY(answered(m, [&] { m.setShareEnabled(false); }));
    QCOMPARE(switched.count(), 2);
    r = client.shareFiles(peer);
    QCOMPARE(r.status, 200);
    QVERIFY(!QByteArray::fromStdString(r.body).contains("shared.txt"));
    r = client.shareReq(peer, loadDeviceIdentity(), {uid});
    // Once sharing is off, the list leaves the file out and a request for it is refused with 403
    // and this text.
    QCOMPARE(r.status, 403);
    QCOMPARE(QString::fromStdString(r.body), QString("The sharing function has been disabled."));
    QCOMPARE(m.filesCount(), 1); // the local list stays

    // A new screen shows the stored switch, whichever it is.
    QVERIFY(!makeModel()->shareEnabled());
    // Each new model reads the stored switch: off before this line, on after it.
    QVERIFY(answered(m, [&] { m.setShareEnabled(true); }));
    QVERIFY(makeModel()->shareEnabled());
    server.server.stop();
}

void TestShareFormModel::sizesFollowTheDisk()
{
    const QString folder = m_dir->path() + "/album";
    QVERIFY(QDir().mkpath(folder));
    // True only when the file opens and the whole buffer is written.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(folder + "/" + name);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(write("a", "a"));
    const auto made = makeModel();
    ShareFormModel &m = *made;
    QVERIFY(answered(m, [&] { m.addFiles({QUrl::fromLocalFile(folder)}); }));
    // The size text is the file count, a middle dot, then the total bytes: here 1 file of 1 byte.
    QCOMPARE(rowOf(m, 0)["sizeText"].toString(), "1 file \u00B7 " + TaskMgrModel::bytesText(1));
    // The same entries read again, the folder grown meanwhile: the row says so.
    QVERIFY(write("b", "bb"));
    // Flipping the switch is used only to make the session read the entries again; the row then
    // counts 2 files of 1 + 2 = 3 bytes.
    QVERIFY(answered(m, [&] { m.setShareEnabled(!m.shareEnabled()); }));
    QCOMPARE(rowOf(m, 0)["sizeText"].toString(), "2 files \u00B7 " + TaskMgrModel::bytesText(3));
}

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestShareFormModel)
#include "tst_shareformmodel.moc"
