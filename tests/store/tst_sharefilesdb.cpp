// The share store: schema, the sharing switch, entries with their ordering and
// filters, the JSON form, and the process-wide connection in the data folder.
#include "store/ShareFilesDb.h"

#include "core/AtomicFile.h"
#include "SchemaDump.h"
#include "TempDataHome.h"

#include <QtTest>

#include <memory>
#include <thread>

namespace {

// Keeps the listing's order, so the tests can compare order as well as content.
QStringList names(const std::vector<ShareFile> &files)
{
    QStringList out;
    for (const auto &f : files)
        out << QString::fromStdString(f.name);
    return out;
}

} // namespace

// Each test and data row opens its own store file under one shared temporary directory.
class TestShareFilesDb : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void freshStoreIsOffAndEmpty();
    void schema();
    void enableSwitch_data();
    void enableSwitch();
    void entries();
    void ordering_data();
    void ordering();
    void jsonForm();
    void figuresFromAnotherDevice_data();
    void figuresFromAnotherDevice();
    void measuredWithoutFollowingLinks();
    void processWideStoreLivesInTheDataFolder();
    void unopenableFileAnswersNothing();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ShareFilesDb> m_db;
};

void TestShareFilesDb::init()
{
    // The data tag is in the name so rows of one data-driven test never share a file. A test
    // without data uses an empty tag.
    const QString path = m_dir.path() + "/" + QTest::currentTestFunction() + "-" +
                         (QTest::currentDataTag() ? QTest::currentDataTag() : "") + ".share";
    m_db = std::make_unique<ShareFilesDb>(path.toStdString());
}

void TestShareFilesDb::cleanup()
{
    m_db.reset();
}

// Neither call opens the store first, and a store with no setting row reads as off and empty.
void TestShareFilesDb::freshStoreIsOffAndEmpty()
{
    QVERIFY(!m_db->isEnabled());
    std::vector<ShareFile> files;
    m_db->listFiles(ShareFilesDb::All, &files);
    QVERIFY(files.empty());
}

void TestShareFilesDb::schema()
{
    QVERIFY(m_db->open());
    // columnsOf gives one string per column, in table order.
    QCOMPARE(columnsOf(*m_db, "setting"), (QStringList{"name|VARCHAR|0||1", "val|VARCHAR|0||0"}));
    QCOMPARE(columnsOf(*m_db, "file"), (QStringList{"uid|VARCHAR|0||1", "uri|VARCHAR|0||0", "mime|VARCHAR|0||0",
                                                    "name|VARCHAR|0||0", "thumb|VARCHAR|0||0", "folder|INT|0||0"}));
    // The table's SQL spells the type "int", while the column list above reports "INT".
    QVERIFY(schemaSql(*m_db, "table", "file").endsWith("folder int)")); // declared lower case
    QCOMPARE(schemaSql(*m_db, "index", "idx_file_uri"), QString("CREATE INDEX idx_file_uri on file(uri)"));
    // The store runs with SQLite's write-ahead log.
    QCOMPARE(journalMode(*m_db), QString("wal"));
}

void TestShareFilesDb::enableSwitch_data()
{
    // Rows that are not numbers, and the empty one, read as off. Any nonzero number reads as on,
    // for example "7".
    QTest::addColumn<QString>("val"); // written behind the store's back
    QTest::addColumn<bool>("enabled");
    QTest::newRow("1") << "1" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("other number") << "7" << true;
    QTest::newRow("not a number") << "yes" << false;
    QTest::newRow("empty") << "" << false;
}

void TestShareFilesDb::enableSwitch()
{
    m_db->setEnabled(true);
    // Setting it twice must still leave a single "enable" row, as checked below.
    m_db->setEnabled(true);
    QVERIFY(m_db->isEnabled());
    Sqlite3ResultSet rs;
    QVERIFY(m_db->query("select name, val from setting", rs) && rs.next());
    QCOMPARE(rs.getText("name"), std::string("enable"));
    QCOMPARE(rs.getText("val"), std::string("1"));
    QVERIFY(!rs.next()); // one row
    m_db->setEnabled(false);
    QVERIFY(!m_db->isEnabled());

    QFETCH(QString, val);
    // Writes the raw value directly, so isEnabled() has to interpret text the store never wrote
    // itself.
    Sqlite3Command cmd("update setting set val=? where name='enable'");
    cmd.addText(val.toStdString());
    QVERIFY(m_db->exec(cmd));
    QTEST(m_db->isEnabled(), "enabled");
}

void TestShareFilesDb::entries()
{
    const ShareFile a = newShareFile("a.jpg", "/pics/a.jpg", "image/jpeg", "thumb-a", false);
    const ShareFile b = newShareFile("a copy", "/pics/a.jpg", "image/jpeg", "", false);
    // newShareFile gives each entry a 36-character uid, new on every call even when the path
    // repeats.
    QCOMPARE(a.uid.size(), size_t(36));
    QVERIFY(a.uid != b.uid);
    QVERIFY(!m_db->hasUri("/pics/a.jpg"));
    m_db->addFile(a);
    m_db->addFile(b);
    QVERIFY(m_db->hasUri("/pics/a.jpg"));
    QVERIFY(m_db->hasUid(a.uid));
    std::vector<ShareFile> files;
    m_db->listFiles(ShareFilesDb::All, &files);
    // Entries are keyed by uid, not by uri.
    QCOMPARE(files.size(), size_t(2)); // the same path twice is two entries

    ShareFile got;
    QVERIFY(m_db->getFile(a.uid, &got));
    QCOMPARE(got.uid, a.uid);
    QCOMPARE(got.name, a.name);
    QCOMPARE(got.uri, a.uri);
    QCOMPARE(got.mime, a.mime);
    QCOMPARE(got.thumb, a.thumb);
    QVERIFY(!got.folder);

    ShareFile replaced = a;
    replaced.name = "renamed";
    replaced.folder = true;
    // Adding an entry with a uid that already exists replaces the stored row.
    m_db->addFile(replaced);
    QVERIFY(m_db->getFile(a.uid, &got));
    QCOMPARE(got.name, std::string("renamed"));
    QVERIFY(got.folder);

    m_db->removeFile(a.uid);
    QVERIFY(!m_db->hasUid(a.uid));
    ShareFile untouched = newShareFile("keep", "/k", "", "", true);
    const ShareFile before = untouched;
    // A missing uid returns false and leaves the output object as it was.
    QVERIFY(!m_db->getFile(a.uid, &untouched));
    QCOMPARE(untouched.uid, before.uid);
    QCOMPARE(untouched.name, before.name);
    QVERIFY(untouched.folder);
}

void TestShareFilesDb::ordering_data()
{
    QTest::addColumn<int>("filter");
    QTest::addColumn<QStringList>("expected");
    // Folders come first, then files. Within each group names sort case-sensitively, so "B.txt"
    // comes before "a.txt" and "Music" before "docs".
    QTest::newRow("all: folders first") << int(ShareFilesDb::All)
                                        << QStringList{"Music", "docs", "zeta", "B.txt", "a.txt", "c.txt"};
    QTest::newRow("files") << int(ShareFilesDb::FilesOnly) << QStringList{"B.txt", "a.txt", "c.txt"};
    QTest::newRow("folders") << int(ShareFilesDb::FoldersOnly) << QStringList{"Music", "docs", "zeta"};
}

void TestShareFilesDb::ordering()
{
    for (const char *name : {"c.txt", "a.txt", "B.txt"})
        m_db->addFile(newShareFile(name, std::string("/f/") + name, "text/plain", "", false));
    for (const char *name : {"zeta", "docs", "Music"})
        m_db->addFile(newShareFile(name, std::string("/d/") + name, "", "", true));
    QFETCH(int, filter);
    // The vector is passed in non-empty to show that listFiles appends to it rather than clearing
    // it.
    std::vector<ShareFile> files{newShareFile("first", "/x", "", "", false)};
    m_db->listFiles(filter, &files);
    QFETCH(QStringList, expected);
    expected.prepend("first"); // appended to, not cleared
    QCOMPARE(names(files), expected);
}

void TestShareFilesDb::jsonForm()
{
    const ShareFile f = newShareFile("Фото", "/home/u/Фото", "", "t", true);
    JsonPtr o = shareFileToJson(f);
    // The text escapes slashes as \/ and keeps the Cyrillic name as it is. It has no size or files
    // keys, since a new entry has neither measured.
    QCOMPARE(jsonText(o.get()), "{ \"uid\": \"" + f.uid +
                                    "\", \"name\": \"Фото\", \"uri\": \"\\/home\\/u\\/Фото\", \"mime\": \"\", "
                                    "\"thumb\": \"t\", \"isFolder\": true }");
    const ShareFile back = shareFileFromJson(jsonParse(jsonText(o.get())).get());
    QCOMPARE(back.uid, f.uid);
    QCOMPARE(back.name, f.name);
    QCOMPARE(back.uri, f.uri);
    QVERIFY(back.folder);
    // Missing keys come back as empty strings and false.
    const ShareFile blank = shareFileFromJson(jsonParse("{\"name\": \"n\"}").get());
    QVERIFY(blank.uid.empty() && blank.uri.empty() && !blank.folder);
}

void TestShareFilesDb::figuresFromAnotherDevice_data()
{
    // -1 stands for unknown. A count of files is read only for a folder. Negative values and
    // values that are not integers both fall back to -1.
    QTest::addColumn<QString>("json");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("files");
    QTest::newRow("folder") << R"({"isFolder": true, "size": 5000000000, "files": 12})" << qint64(5000000000)
                            << qint64(12);
    QTest::newRow("file has no count") << R"({"size": 3, "files": 12})" << qint64(3) << qint64(-1);
    QTest::newRow("none") << R"({"isFolder": true})" << qint64(-1) << qint64(-1);
    QTest::newRow("negative") << R"({"isFolder": true, "size": -5, "files": -1})" << qint64(-1) << qint64(-1);
    QTest::newRow("not numbers") << R"({"isFolder": true, "size": "5", "files": 1.5})" << qint64(-1) << qint64(-1);
}

void TestShareFilesDb::figuresFromAnotherDevice()
{
    QFETCH(QString, json);
    QFETCH(qint64, size);
    QFETCH(qint64, files);
    const ShareFile f = shareFileFromJson(jsonParse(json.toStdString()).get());
    QCOMPARE(qint64(f.size), size);
    QCOMPARE(qint64(f.files), files);
    // Written back only when known.
    const std::string again = jsonText(shareFileToJson(f).get());
    QCOMPARE(again.find("\"size\"") != std::string::npos, size >= 0);
    QCOMPARE(again.find("\"files\"") != std::string::npos, files >= 0);
}

void TestShareFilesDb::measuredWithoutFollowingLinks()
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/shared";
    QVERIFY(QDir().mkpath(root + "/sub"));
    const auto write = [](const QString &path, int bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(QByteArray(bytes, 'x')) == bytes;
    };
    QVERIFY(write(root + "/a", 10));
    QVERIFY(write(root + "/sub/b", 20));
    QVERIFY(write(dir.path() + "/outside", 1000));
    // Links count as nothing: neither what they point at nor a loop.
    QVERIFY(QFile::link(dir.path() + "/outside", root + "/link"));
    QVERIFY(QFile::link(root, root + "/sub/loop"));

    // The folder holds a (10 bytes) and sub/b (20 bytes), which makes 30 bytes in 2 files. The
    // link to "outside" (1000 bytes) and the loop back to root add nothing.
    ShareFile folder = newShareFile("shared", root.toStdString(), "", "", true);
    measureShareFile(folder);
    QCOMPARE(qint64(folder.size), qint64(30));
    QCOMPARE(qint64(folder.files), qint64(2));
    // Too many entries to count cheaply: unknown.
    measureShareFile(folder, 3);
    QCOMPARE(qint64(folder.size), qint64(-1));
    QCOMPARE(qint64(folder.files), qint64(-1));

    ShareFile file = newShareFile("a", (root + "/a").toStdString(), "text/plain", "", false);
    measureShareFile(file);
    QCOMPARE(qint64(file.size), qint64(10));
    ShareFile link = newShareFile("link", (root + "/link").toStdString(), "text/plain", "", false);
    // A file entry whose path is itself a link is not measured.
    measureShareFile(link);
    QCOMPARE(qint64(link.size), qint64(-1));
    ShareFile gone = newShareFile("gone", (root + "/gone").toStdString(), "", "", true);
    // A path that does not exist gives -1.
    measureShareFile(gone);
    QCOMPARE(qint64(gone.size), qint64(-1));
}

void TestShareFilesDb::processWideStoreLivesInTheDataFolder()
{
    // TempDataHome sets the data folder that instance() resolves its "share" path against.
    TempDataHome home;
    ShareFilesDb &db = ShareFilesDb::instance();
    QCOMPARE(&db, &ShareFilesDb::instance());
    // The first opening may race with other threads; each must find it open.
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { opened += db.open() ? 1 : 0; });
    for (auto &t : threads)
        t.join();
    QCOMPARE(opened.load(), 4);
    QCOMPARE(db.path(), home.dataFolderPath() + "/share");
    db.setEnabled(true);
    db.addFile(newShareFile("n", "/u", "", "", false));

    // What it wrote is in the file, readable by another connection.
    ShareFilesDb other(home.dataFolderPath() + "/share");
    QVERIFY(other.isEnabled());
    std::vector<ShareFile> files;
    other.listFiles(ShareFilesDb::All, &files);
    QCOMPARE(files.size(), size_t(1));

    // Point it away again so later tests and the process exit leave the folder alone.
    QVERIFY(db.reopen(m_dir.path().toStdString() + "/instance.share"));
    QVERIFY(!db.isEnabled());
}

void TestShareFilesDb::unopenableFileAnswersNothing()
{
    // A folder where the store file should be makes opening fail.
    QVERIFY(QDir().mkpath(m_dir.path() + "/folder.share"));
    ShareFilesDb db(m_dir.path().toStdString() + "/folder.share");
    QVERIFY(!db.open());
    QVERIFY(!db.isEnabled());
    // Writes to the store that failed to open must not fail the test, and reads must still answer
    // nothing.
    db.setEnabled(true);
    db.addFile(newShareFile("n", "/u", "", "", false));
    std::vector<ShareFile> files;
    db.listFiles(ShareFilesDb::All, &files);
    QVERIFY(files.empty());
    ShareFile f;
    QVERIFY(!db.getFile("x", &f));
    QVERIFY(!db.hasUid("x"));
    QVERIFY(!db.hasUri("/u"));
}

QTEST_GUILESS_MAIN(TestShareFilesDb)
#include "tst_sharefilesdb.moc"
