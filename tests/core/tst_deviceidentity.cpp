// Device identity, the settings file, ids, the data folder and "maxthreads".
#include "TempDataHome.h"

#include "core/AtomicFile.h"
#include "core/DataFolder.h"
#include "core/DeviceIdentity.h"
#include "core/Uuid.h"

#include <QtTest>

#include <atomic>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Each test makes its own TempDataHome, so every settings file it reads or writes lies in a fresh
// temporary folder.
class TestDeviceIdentity : public QObject {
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
    // The path is worked out again at every call, so it follows whichever TempDataHome is set at
    // that moment.
    static std::string settingsPath() { return dataFile("server"); }
    // When QVERIFY fails here, the failure is recorded but only this helper returns; the calling
    // test goes on.
    static void writeSettings(const std::string &text) { QVERIFY(writeFileAtomic(settingsPath(), text)); }
};

void TestDeviceIdentity::firstStartMakesIdentity()
{
    TempDataHome home;
    const DeviceIdentity info = loadDeviceIdentity();
    // Loading alone creates the data folder.
    QVERIFY(QFileInfo(QString::fromStdString(home.dataFolderPath())).isDir());
    QCOMPARE(info.uid.size(), size_t(36));
    QCOMPARE(info.name, std::string("home")); // the last component of $HOME
    QCOMPARE(info.type, std::string("win"));
    QCOMPARE(info.port, 20168);
    QVERIFY(info.pwd.empty());

    std::string text;
    QVERIFY(readWholeFile(settingsPath(), &text));
    // The text is exact: the members come in this order, and there is no pwd member when the
    // password is empty.
    QCOMPARE(QString::fromStdString(text),
             QString("{ \"uid\": \"%1\", \"name\": \"home\", \"type\": \"win\", \"port\": 20168 }")
                 .arg(QString::fromStdString(info.uid)));
    // Loaded again, the same identity.
    QCOMPARE(loadDeviceIdentity().uid, info.uid);
}

// A port of 0, a negative port or 70000 falls back to 20168, a quoted number is read as that
// number, and 1 is accepted.
void TestDeviceIdentity::portFromFile_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("expected");
    QTest::newRow("zero") << "0" << 20168;
    QTest::newRow("too large") << "70000" << 20168;
    QTest::newRow("negative") << "-5" << 20168;
    QTest::newRow("string") << "\"20200\"" << 20200;
    QTest::newRow("valid") << "1" << 1;
    // A null string means the port member is left out, which the isNull check below tells apart
    // from an empty string.
    QTest::newRow("missing") << QString() << 20168;
}

void TestDeviceIdentity::portFromFile()
{
    QFETCH(QString, port);
    QFETCH(int, expected);
    TempDataHome home;
    std::string text = "{ \"uid\": \"u-1\", \"name\": \"n\", \"type\": \"win\"";
    if (!port.isNull())
        text += ", \"port\": " + port.toStdString();
    writeSettings(text + " }");
    const DeviceIdentity info = loadDeviceIdentity();
    QCOMPARE(info.uid, std::string("u-1"));
    QCOMPARE(info.port, expected);
    // The out-of-range port is corrected in memory only.
    std::string after;
    QVERIFY(readWholeFile(settingsPath(), &after));
    // The file stays byte for byte as written, so loading never rewrites a corrected port.
    QCOMPARE(after, text + " }");
}

void TestDeviceIdentity::freshIdentityReplacesUnusableContent_data()
{
    QTest::addColumn<QString>("content");
    QTest::newRow("not json") << "uid=abc";
    QTest::newRow("empty file") << "";
    // The name, password and port in this row are not kept either: without a uid the whole content
    // is replaced.
    QTest::newRow("no uid") << "{ \"name\": \"kept?\", \"pwd\": \"x\", \"port\": 30000 }";
    QTest::newRow("not an object") << "[1, 2]";
}

void TestDeviceIdentity::freshIdentityReplacesUnusableContent()
{
    QFETCH(QString, content);
    TempDataHome home;
    writeSettings(content.toStdString());
    const DeviceIdentity info = loadDeviceIdentity();
    QCOMPARE(info.uid.size(), size_t(36));
    QCOMPARE(info.name, std::string("home"));
    QCOMPARE(info.port, 20168);
    QVERIFY(info.pwd.empty());
    // A second load gives the same uid, which shows that the fresh identity was written to the
    // file.
    QCOMPARE(loadDeviceIdentity().uid, info.uid);
}

void TestDeviceIdentity::unreadableFileIsNeverReplaced()
{
    TempDataHome home;
    // The settings path is made a directory, so it exists but cannot be read as a file.
    QVERIFY(QDir().mkpath(QString::fromStdString(settingsPath())));
    std::string error;
    const DeviceIdentity info = loadDeviceIdentity(&error);
    QVERIFY(info.uid.empty());
    // The error carries the system's message, and the directory is left in place.
    QVERIFY2(error.find("Is a directory") != std::string::npos, error.c_str());
    QVERIFY(QFileInfo(QString::fromStdString(settingsPath())).isDir());
}

void TestDeviceIdentity::everyChangeSeenAtTheNextRead()
{
    TempDataHome home;
    DeviceIdentity info = loadDeviceIdentity();
    info.pwd = "one";
    QVERIFY(saveDeviceIdentity(info));
    // Old enough for the reading to be kept.
    QTest::qWait(2100);
    QCOMPARE(loadDeviceIdentity().pwd, std::string("one"));
    QCOMPARE(loadDeviceIdentity().pwd, std::string("one"));

    // Rewritten in place, same size: the same file, new content.
    info.pwd = "two";
    {
        // This write truncates and rewrites the same file rather than replacing it atomically.
        // "one" and "two" have the same length, so only the content tells the versions apart.
        QFile f(QString::fromStdString(settingsPath()));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.write(QByteArray::fromStdString(jsonText(deviceIdentityToJson(info, false).get()))) > 0);
    }
    QCOMPARE(loadDeviceIdentity().pwd, std::string("two"));
    info.pwd = "three";
    QVERIFY(saveDeviceIdentity(info));
    QCOMPARE(loadDeviceIdentity().pwd, std::string("three"));

    // Another data folder is another file.
    {
        // While the inner home is set, the load sees another folder and another uid; its
        // destructor then restores the environment, so the first uid comes back.
        TempDataHome other;
        QVERIFY(loadDeviceIdentity().uid != info.uid);
    }
    QCOMPARE(loadDeviceIdentity().uid, info.uid);

    QTest::qWait(2100);
    QCOMPARE(loadDeviceIdentity().pwd, std::string("three"));
    // Once the reading is old enough to be kept, the file is swapped for a directory; the next
    // load must report an error instead of answering from the old reading.
    QVERIFY(QFile::remove(QString::fromStdString(settingsPath())));
    QVERIFY(QDir().mkpath(QString::fromStdString(settingsPath())));
    std::string error;
    QVERIFY(loadDeviceIdentity(&error).uid.empty());
    QVERIFY(!error.empty());
}

void TestDeviceIdentity::readOnlyFolderReportsInsteadOfInventing()
{
    if (::geteuid() == 0)
        QSKIP("root writes into read-only folders");
    TempDataHome home;
    const std::string folder = dataFolder();
    // Mode 0500 leaves the folder readable but not writable, so no settings file can be made; root
    // ignores this, hence the skip.
    QVERIFY(::chmod(folder.c_str(), 0500) == 0);
    std::string error;
    const DeviceIdentity info = loadDeviceIdentity(&error);
    ::chmod(folder.c_str(), 0700);
    QVERIFY(info.uid.empty());
    QVERIFY(!error.empty());
}

void TestDeviceIdentity::maskedJson()
{
    // The fields are given in the order uid, name, pwd, type, port, as the expected text bears
    // out.
    DeviceIdentity info{"id", "name", "secret", "win", 20168};
    QCOMPARE(
        jsonText(deviceIdentityToJson(info, true).get()),
        std::string("{ \"uid\": \"id\", \"name\": \"name\", \"type\": \"win\", \"pwd\": \"*\", \"port\": 20168 }"));
    QCOMPARE(jsonString(deviceIdentityToJson(info, false).get(), "pwd"), std::string("secret"));
    info.pwd.clear();
    JsonPtr open = deviceIdentityToJson(info, true);
    // With an empty password there is no pwd member, even in masked output.
    QVERIFY(!json_object_object_get_ex(open.get(), "pwd", nullptr));

    // Round trip, and a value that is not an object reads as empty.
    info.pwd = "p";
    const DeviceIdentity back = deviceIdentityFromJson(deviceIdentityToJson(info, false).get());
    QCOMPARE(back.uid, info.uid);
    QCOMPARE(back.pwd, info.pwd);
    QCOMPARE(back.port, info.port);
    JsonPtr notObject = jsonParse("\"x\"");
    // A JSON value that is not an object gives a default identity, whose port is 0.
    QCOMPARE(deviceIdentityFromJson(notObject.get()).port, 0);

    // The fingerprint travels, but is the key's: the settings file never keeps one.
    TempDataHome home;
    info.fingerprint = std::string(64, 'c');
    QCOMPARE(deviceIdentityFromJson(deviceIdentityToJson(info, true).get()).fingerprint, info.fingerprint);
    QVERIFY(saveDeviceIdentity(info));
    std::string saved;
    QVERIFY(readWholeFile(settingsPath(), &saved));
    QVERIFY(saved.find("fingerprint") == std::string::npos);
    writeSettings(jsonText(deviceIdentityToJson(info, false).get()));
    QVERIFY(loadDeviceIdentity().fingerprint.empty());
}

void TestDeviceIdentity::uuidForm()
{
    // The pattern requires a 4 as the version digit and 8, 9, a or b as the variant digit; all
    // 1000 ids must also differ.
    const QRegularExpression form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = newUuid();
        QVERIFY2(form.match(QString::fromStdString(id)).hasMatch(), id.c_str());
        seen.insert(id);
    }
    QCOMPARE(seen.size(), size_t(1000));
}

void TestDeviceIdentity::maxThreads_data()
{
    // The fallback is half of the global pool's maximum thread count, but at least 1.
    const int fallback = std::max(1, QThreadPool::globalInstance()->maxThreadCount() / 2);
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing") << QString() << fallback;
    QTest::newRow("zero") << "0" << fallback;
    QTest::newRow("six") << "6" << 6;
    // Leading white space is skipped and trailing text is ignored, so this reads as 12.
    QTest::newRow("white space and tail") << "  12 threads\n" << 12;
    QTest::newRow("negative") << "-4" << fallback;
    QTest::newRow("not a number") << "many" << fallback;
    // 2^32 does not fit in 32 bits, so the fallback is used.
    QTest::newRow("beyond 32 bits") << "4294967296" << fallback;
}

void TestDeviceIdentity::maxThreads()
{
    QFETCH(QString, content);
    QFETCH(int, expected);
    TempDataHome home;
    if (!content.isNull())
        QVERIFY(writeFileAtomic(dataFile("maxthreads"), content.toStdString()));
    QCOMPARE(readMaxThreads(), expected);
}

void TestDeviceIdentity::dataFolderFollowsEnvironment()
{
    TempDataHome first;
    const std::string firstFolder = first.dataFolderPath();
    QCOMPARE(dataFolder(), firstFolder);
    struct stat st {};
    QVERIFY(::stat(firstFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    {
        TempDataHome second;
        // dataFolderPath only computes the path, while dataFolder also creates the folder, as the
        // stat below checks.
        QCOMPARE(dataFolderPath(), second.dataFolderPath());
        QVERIFY(::stat(second.dataFolderPath().c_str(), &st) != 0); // the path alone makes nothing
        QCOMPARE(dataFile("server"), second.dataFolderPath() + "/server");

        // Without XDG_DATA_HOME, or with a relative one: below HOME.
        const QByteArray xdg = qgetenv("XDG_DATA_HOME");
        const std::string underHome = second.path().toStdString() + "/home/.local/share/tovantic_lanferry_win";
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(dataFolderPath(), underHome);
        qputenv("XDG_DATA_HOME", "relative/data");
        QCOMPARE(dataFolderPath(), underHome);
        // Once HOME is changed, the path follows it, since XDG_DATA_HOME is still relative here.
        qputenv("HOME", first.path().toUtf8());
        QCOMPARE(dataFolderPath(), first.path().toStdString() + "/.local/share/tovantic_lanferry_win");
        // XDG_DATA_HOME is put back before the inner home's destructor restores the rest.
        qputenv("XDG_DATA_HOME", xdg);
    }
    // Back to the first, whose folder was removed meanwhile: made again.
    QCOMPARE(dataFolderPath(), firstFolder);
    // The folder is removed, and the next dataFolder call must create it again.
    QVERIFY(QDir(QString::fromStdString(firstFolder)).removeRecursively());
    QCOMPARE(dataFolder(), firstFolder);
    QVERIFY(::stat(firstFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

void TestDeviceIdentity::readerNeverSeesHalfFile()
{
    TempDataHome home;
    DeviceIdentity info = loadDeviceIdentity();
    // A long name makes a torn write likely to be seen if writes were not atomic.
    info.name = std::string(200000, 'n');
    QVERIFY(saveDeviceIdentity(info));
    std::atomic<bool> stop{false};
    // The writer saves with ports 1000 to 1999 in turn while the main thread keeps loading for 1.5
    // s.
    std::thread writer([&] {
        DeviceIdentity copy = info;
        for (int i = 0; !stop; ++i) {
            copy.port = 1000 + i % 1000;
            saveDeviceIdentity(copy);
        }
    });
    int reads = 0;
    QElapsedTimer timer;
    timer.start();
    bool allGood = true;
    while (timer.elapsed() < 1500) {
        const DeviceIdentity seen = loadDeviceIdentity();
        // A torn file would show as a wrong uid or a name shorter than 200000 bytes.
        allGood = allGood && seen.uid == info.uid && seen.name.size() == info.name.size();
        ++reads;
    }
    stop = true;
    writer.join();
    // More than ten reads shows that the loop really overlapped the writer.
    QVERIFY(reads > 10);
    QVERIFY(allGood);
}

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_deviceidentity.moc"
