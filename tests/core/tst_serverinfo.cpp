// Device identity, the settings file, ids, the data folder and "maxthreads".
#include "TempDataHome.h"

#include "core/AtomicFile.h"
#include "core/DataFolder.h"
#include "core/ServerInfo.h"
#include "core/Uuid.h"

#include <QtTest>

#include <atomic>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class TestServerInfo : public QObject {
    Q_OBJECT
private slots:
    void firstStartMakesIdentity();
    void portFromFile_data();
    void portFromFile();
    void freshIdentityReplacesUnusableContent_data();
    void freshIdentityReplacesUnusableContent();
    void unreadableFileIsNeverReplaced();
    void everyChangeSeenAtTheNextRead();
    void readOnlyFolderReportsInsteadOfInventing();
    void maskedJson();
    void uuidForm();
    void maxThreads_data();
    void maxThreads();
    void dataFolderFollowsEnvironment();
    void readerNeverSeesHalfFile();

private:
    // dataFile resolves inside whichever data folder the current environment points at.
    static std::string settingsPath() { return dataFile("server"); }
    // A failed QVERIFY here returns from the helper only, but the test is still marked failed.
    static void writeSettings(const std::string &text) { QVERIFY(writeFileAtomic(settingsPath(), text)); }
};

void TestServerInfo::firstStartMakesIdentity()
{
    // loadServerInfo must create the data folder itself.
    TempDataHome home;
    const ServerInfo info = loadServerInfo();
    QVERIFY(QFileInfo(QString::fromStdString(home.dataFolderPath())).isDir());
    // 36 characters is a UUID in its hyphenated form.
    QCOMPARE(info.uid.size(), size_t(36));
    QCOMPARE(info.name, std::string("home")); // the last component of $HOME
    QCOMPARE(info.type, std::string("win"));
    QCOMPARE(info.port, 20168);
    QVERIFY(info.pwd.empty());

    std::string text;
    QVERIFY(readWholeFile(settingsPath(), &text));
    // The exact spacing and key order are fixed, and an empty pwd is left out.
    QCOMPARE(QString::fromStdString(text),
             QString("{ \"uid\": \"%1\", \"name\": \"home\", \"type\": \"win\", \"port\": 20168 }")
                 .arg(QString::fromStdString(info.uid)));
    // Loaded again, the same identity.
    QCOMPARE(loadServerInfo().uid, info.uid);
}

void TestServerInfo::portFromFile_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("expected");
    // 0, values above 65535 and negatives fall back to 20168, a number given as a string is read,
    // and 1 is kept as the smallest port.
    QTest::newRow("zero") << "0" << 20168;
    QTest::newRow("too large") << "70000" << 20168;
    QTest::newRow("negative") << "-5" << 20168;
    QTest::newRow("string") << "\"20200\"" << 20200;
    QTest::newRow("valid") << "1" << 1;
    QTest::newRow("missing") << QString() << 20168;
}

void TestServerInfo::portFromFile()
{
    QFETCH(QString, port);
    QFETCH(int, expected);
    TempDataHome home;
    std::string text = "{ \"uid\": \"u-1\", \"name\": \"n\", \"type\": \"win\"";
    // isNull rather than isEmpty tells the "missing" row apart, so that row writes no port key at
    // all.
    if (!port.isNull())
        text += ", \"port\": " + port.toStdString();
    writeSettings(text + " }");
    const ServerInfo info = loadServerInfo();
    QCOMPARE(info.uid, std::string("u-1"));
    QCOMPARE(info.port, expected);
    // The out-of-range port is corrected in memory only.
    std::string after;
    QVERIFY(readWholeFile(settingsPath(), &after));
    // The file stays byte for byte unchanged.
    QCOMPARE(after, text + " }");
}

// Files with no usable identity; even the name, pwd and port of the file without uid are not
// carried over.
void TestServerInfo::freshIdentityReplacesUnusableContent_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("not json") << "uid=abc";
    QTest::newRow("empty file") << "";
    QTest::newRow("no uid") << "{ \"name\": \"kept?\", \"pwd\": \"x\", \"port\": 30000 }";
    QTest::newRow("not an object") << "[1, 2]";
}

void TestServerInfo::freshIdentityReplacesUnusableContent()
{
    QFETCH(QString, content);
    TempDataHome home;
    writeSettings(content.toStdString());
    const ServerInfo info = loadServerInfo();
    QCOMPARE(info.uid.size(), size_t(36));
    QCOMPARE(info.name, std::string("home"));
    QCOMPARE(info.port, 20168);
    QVERIFY(info.pwd.empty());
    // The fresh identity was saved, so a second load reads the same uid.
    QCOMPARE(loadServerInfo().uid, info.uid);
}

void TestServerInfo::unreadableFileIsNeverReplaced()
{
    TempDataHome home;
    QVERIFY(QDir().mkpath(QString::fromStdString(settingsPath())));
    std::string error;
    const ServerInfo info = loadServerInfo(&error);
    QVERIFY(info.uid.empty());
    // The error carries the system's message for reading a directory.
    QVERIFY2(error.find("Is a directory") != std::string::npos, error.c_str());
    QVERIFY(QFileInfo(QString::fromStdString(settingsPath())).isDir());
}

void TestServerInfo::everyChangeSeenAtTheNextRead()
{
    TempDataHome home;
    ServerInfo info = loadServerInfo();
    info.pwd = "one";
    QVERIFY(saveServerInfo(info));
    // Old enough for the reading to be kept.
    QTest::qWait(2100);
    // A repeat read right after gives the same value.
    QCOMPARE(loadServerInfo().pwd, std::string("one"));
    QCOMPARE(loadServerInfo().pwd, std::string("one"));

    // Rewritten in place, same size: the same file, new content.
    info.pwd = "two";
    {
        // QFile with Truncate rewrites the same inode in place, and "one" and "two" have equal
        // length, so only the content tells the versions apart.
        QFile f(QString::fromStdString(settingsPath()));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // false keeps the real pwd in the text.
        QVERIFY(f.write(QByteArray::fromStdString(jsonText(serverInfoToJson(info, false).get()))) > 0);
    }
    QCOMPARE(loadServerInfo().pwd, std::string("two"));
    info.pwd = "three";
    QVERIFY(saveServerInfo(info));
    QCOMPARE(loadServerInfo().pwd, std::string("three"));

    // Another data folder is another file.
    {
        // While it lives, the environment points at another data folder.
        TempDataHome other;
        QVERIFY(loadServerInfo().uid != info.uid);
    }
    // Once it is gone, the first folder's identity is back.
    QCOMPARE(loadServerInfo().uid, info.uid);

    QTest::qWait(2100);
    QCOMPARE(loadServerInfo().pwd, std::string("three"));
    // A directory now stands at the path; the load must report it and not return the earlier
    // value.
    QVERIFY(QFile::remove(QString::fromStdString(settingsPath())));
    QVERIFY(QDir().mkpath(QString::fromStdString(settingsPath())));
    std::string error;
    QVERIFY(loadServerInfo(&error).uid.empty());
    QVERIFY(!error.empty());
}

void TestServerInfo::readOnlyFolderReportsInsteadOfInventing()
{
    // Root ignores permission bits, so the folder cannot be made unwritable.
    if (::geteuid() == 0)
        QSKIP("root writes into read-only folders");
    TempDataHome home;
    const std::string folder = dataFolder();
    // 0500 lets the owner read and enter the folder but not create files in it.
    QVERIFY(::chmod(folder.c_str(), 0500) == 0);
    std::string error;
    const ServerInfo info = loadServerInfo(&error);
    ::chmod(folder.c_str(), 0700);
    // No identity is invented when it could not be saved.
    QVERIFY(info.uid.empty());
    QVERIFY(!error.empty());
}

void TestServerInfo::maskedJson()
{
    ServerInfo info{"id", "name", "secret", "win", 20168};
    // Masked, pwd shows as "*" and comes between type and port.
    QCOMPARE(
        jsonText(serverInfoToJson(info, true).get()),
        std::string("{ \"uid\": \"id\", \"name\": \"name\", \"type\": \"win\", \"pwd\": \"*\", \"port\": 20168 }"));
    QCOMPARE(jsonString(serverInfoToJson(info, false).get(), "pwd"), std::string("secret"));
    info.pwd.clear();
    JsonPtr open = serverInfoToJson(info, true);
    // An empty password is left out rather than masked.
    QVERIFY(!json_object_object_get_ex(open.get(), "pwd", nullptr));

    // Round trip, and a value that is not an object reads as empty.
    info.pwd = "p";
    const ServerInfo back = serverInfoFromJson(serverInfoToJson(info, false).get());
    QCOMPARE(back.uid, info.uid);
    QCOMPARE(back.pwd, info.pwd);
    QCOMPARE(back.port, info.port);
    JsonPtr notObject = jsonParse("\"x\"");
    // A value that is not an object gives port 0, not the 20168 that loading falls back to.
    QCOMPARE(serverInfoFromJson(notObject.get()).port, 0);
}

void TestServerInfo::uuidForm()
{
    // Version 4 form: the third group starts with 4, the fourth with 8, 9, a or b, all lowercase.
    const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newUuid();
        QVERIFY2(form.match(QString::fromStdString(id)).hasMatch(), id.c_str());
        seen.insert(id);
    }
    // All 1000 ids are distinct.
    QCOMPARE(seen.size(), size_t(1000));
}

void TestServerInfo::maxThreads_data()
{
    // Half the pool's thread count, at least 1: 8 threads give 4, and 1 gives 1 because 1/2 = 0 is
    // raised to 1.
    const int fallback = std::max(1, QThreadPool::globalInstance()->maxThreadCount() / 2);
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing") << QString() << fallback;
    QTest::newRow("zero") << "0" << fallback;
    QTest::newRow("six") << "6" << 6;
    // Leading spaces are skipped and reading stops at the first non-digit, so this reads 12.
    QTest::newRow("white space and tail") << "  12 threads\n" << 12;
    QTest::newRow("negative") << "-4" << fallback;
    QTest::newRow("not a number") << "many" << fallback;
    // 2^32 does not fit a 32-bit int, so it falls back instead of wrapping.
    QTest::newRow("beyond 32 bits") << "4294967296" << fallback;
}

void TestServerInfo::maxThreads()
{
    QFETCH(QString, content);
    QFETCH(int, expected);
    TempDataHome home;
    if (!content.isNull())
        QVERIFY(writeFileAtomic(dataFile("maxthreads"), content.toStdString()));
    QCOMPARE(readMaxThreads(), expected);
}

void TestServerInfo::dataFolderFollowsEnvironment()
{
    TempDataHome first;
    const std::string firstFolder = first.dataFolderPath();
    // dataFolder creates the folder; dataFolderPath below only computes it.
    QCOMPARE(dataFolder(), firstFolder);
    struct stat st {};
    QVERIFY(::stat(firstFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    {
        TempDataHome second;
        QCOMPARE(dataFolderPath(), second.dataFolderPath());
        QVERIFY(::stat(second.dataFolderPath().c_str(), &st) != 0); // the path alone makes nothing
        QCOMPARE(dataFile("server"), second.dataFolderPath() + "/server");

        // Without XDG_DATA_HOME, or with a relative one: below HOME.
        const QByteArray xdg = qgetenv("XDG_DATA_HOME");
        // The temporary home's HOME is its path() plus "/home".
        const std::string underHome = second.path().toStdString() + "/home/.local/share/tovantic_lanferry_win";
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(dataFolderPath(), underHome);
        // A relative XDG_DATA_HOME is ignored, as when it is unset.
        qputenv("XDG_DATA_HOME", "relative/data");
        QCOMPARE(dataFolderPath(), underHome);
        // HOME is read at each call, so changing it moves the folder at once.
        qputenv("HOME", first.path().toUtf8());
        QCOMPARE(dataFolderPath(), first.path().toStdString() + "/.local/share/tovantic_lanferry_win");
        // Puts back the XDG_DATA_HOME saved above before the second home ends.
        qputenv("XDG_DATA_HOME", xdg);
    }
    // Back to the first, whose folder was removed meanwhile: made again.
    QCOMPARE(dataFolderPath(), firstFolder);
    QVERIFY(QDir(QString::fromStdString(firstFolder)).removeRecursively());
    // dataFolder recreates the removed folder.
    QCOMPARE(dataFolder(), firstFolder);
    QVERIFY(::stat(firstFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

void TestServerInfo::readerNeverSeesHalfFile()
{
    TempDataHome home;
    ServerInfo info = loadServerInfo();
    // A long name makes a torn write likely to be seen if writes were not atomic.
    info.name = std::string(200000, 'n');
    QVERIFY(saveServerInfo(info));
    std::atomic<bool> stop{false};
    // Saves in a loop with ports from 1000 to 1999, keeping uid and name the same, until told to
    // stop.
    std::thread writer([&] {
        ServerInfo copy = info;
        for (int i = 0; !stop; ++i) {
            copy.port = 1000 + i % 1000;
            saveServerInfo(copy);
        }
    });
    int reads = 0;
    QElapsedTimer timer;
    timer.start();
    bool allGood = true;
    // Reads for 1.5 seconds; a half-written file would show as a wrong uid or a name of the wrong
    // length.
    while (timer.elapsed() < 1500) {
        const ServerInfo seen = loadServerInfo();
        // Gathered in a flag so that no check returns from the slot before the writer is stopped
        // and joined, since destroying a joinable std::thread ends the program.
        allGood = allGood && seen.uid == info.uid && seen.name.size() == info.name.size();
        ++reads;
    }
    stop = true;
    writer.join();
    // More than ten reads, so the reading really overlapped the writing.
    QVERIFY(reads > 10);
    QVERIFY(allGood);
}

QTEST_GUILESS_MAIN(TestServerInfo)
#include "tst_serverinfo.moc"
