// The owner's preferences: kept across runs, read leniently, with the desktop's
// autostart entry written and removed as "start at login" asks, and the folder
// offered for received files.
#include "TempDataHome.h"

#include "core/AtomicFile.h"
#include "core/Preferences.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void keptAndReadBack();
    void autostartEntryFollowsTheSetting();
    void unreadableFileReadsAsDefaults();
    void saveFolderOffered_data();
    void saveFolderOffered();

private:
    // Where preferences are saved and read, below the current temporary home.
    std::string dataFolder() const { return m_home->dataFolderPath(); }
    // Made in init and dropped in cleanup, so each slot runs against a fresh temporary home.
    std::unique_ptr<TempDataHome> m_home;
};

void TestPreferences::init()
{
    m_home = std::make_unique<TempDataHome>();
}

void TestPreferences::cleanup()
{
    m_home.reset();
}

void TestPreferences::keptAndReadBack()
{
    // With nothing saved yet, loading gives the defaults.
    const Preferences defaults = loadPreferences(dataFolder());
    QVERIFY(defaults.saveFolder.empty());
    QVERIFY(defaults.keepInBackground);
    QVERIFY(!defaults.startAtLogin);

    Preferences p;
    // A non-ASCII letter and an apostrophe must survive the round trip unchanged.
    p.saveFolder = "/srv/Zoë's files";
    p.keepInBackground = false;
    std::string why;
    // The third argument is the program path used for the autostart entry; it is passed even while
    // start at login is off.
    QVERIFY2(savePreferences(dataFolder(), p, "/usr/bin/lanferry", &why), why.c_str());
    const Preferences read = loadPreferences(dataFolder());
    QCOMPARE(read.saveFolder, p.saveFolder);
    QCOMPARE(read.keepInBackground, false);
    QCOMPARE(read.startAtLogin, false);
}

void TestPreferences::autostartEntryFollowsTheSetting()
{
    // The entry goes below the config folder of the temporary home.
    QCOMPARE(QString::fromStdString(autostartPath()),
             m_home->path() + "/config/autostart/com.tovantic.Lanferry.desktop");
    Preferences p;
    p.startAtLogin = true;
    // A path with the characters a desktop entry's command line reserves.
    std::string why;
    QVERIFY2(savePreferences(dataFolder(), p, "/opt/my apps/lan$ferry \"2\"", &why), why.c_str());
    QVERIFY(loadPreferences(dataFolder()).startAtLogin);
    std::string entry;
    QVERIFY(readWholeFile(autostartPath(), &entry));
    // The path is double-quoted; $ and " each get a backslash, and every backslash is doubled
    // again by the entry's string escaping, so the file holds two where the C++ literal shows
    // four, followed by --hidden.
    QVERIFY2(entry.find("\nExec=\"/opt/my apps/lan\\\\$ferry \\\\\"2\\\\\"\" --hidden\n") != std::string::npos,
             entry.c_str());
    QVERIFY(entry.rfind("[Desktop Entry]\n", 0) == 0);

    // A path that would break the entry's lines is refused, and nothing is written.
    QVERIFY(!savePreferences(dataFolder(), p, "/opt/a\nExec=evil", &why));
    QVERIFY(readWholeFile(autostartPath(), &entry));
    QVERIFY(entry.find("evil") == std::string::npos);

    p.startAtLogin = false;
    // Saving with the setting off deletes the entry file.
    QVERIFY(savePreferences(dataFolder(), p, "/usr/bin/lanferry", &why));
    QVERIFY(!QFile::exists(QString::fromStdString(autostartPath())));
    QVERIFY(!loadPreferences(dataFolder()).startAtLogin);
}

void TestPreferences::unreadableFileReadsAsDefaults()
{
    QVERIFY(QDir().mkpath(QString::fromStdString(dataFolder())));
    // A number where text belongs and unfinished JSON make the whole file read as defaults.
    QVERIFY(writeFileAtomic(dataFolder() + "/preferences", "{\"save_folder\": 7, \"keep_in_background\""));
    const Preferences p = loadPreferences(dataFolder());
    QVERIFY(p.saveFolder.empty());
    QVERIFY(p.keepInBackground);
}

void TestPreferences::saveFolderOffered_data()
{
    QTest::addColumn<QString>("lastUsed"); // below the temporary home; empty: none
    QTest::addColumn<bool>("downloadsExist");
    QTest::addColumn<QString>("expected");
    // Paths are relative to the temporary root, where "home" is the home folder.
    QTest::newRow("last used") << "home/Picked" << true << "home/Picked";
    // A last-used folder that no longer exists gives way to the download folder.
    QTest::newRow("last used is gone") << "home/Gone" << true << "home/Incoming";
    QTest::newRow("none chosen yet") << "" << true << "home/Incoming";
    // Without a download folder, the home folder itself is offered.
    QTest::newRow("no download folder") << "" << false << "home";
}

void TestPreferences::saveFolderOffered()
{
    QFETCH(QString, lastUsed);
    QFETCH(bool, downloadsExist);
    QFETCH(QString, expected);
    const QString root = m_home->path() + "/";
    QVERIFY(QDir().mkpath(root + "config"));
    // Picked always exists, while Gone is never made.
    QVERIFY(QDir().mkpath(root + "home/Picked"));
    if (downloadsExist)
        QVERIFY(QDir().mkpath(root + "home/Incoming"));
    // Names the download folder relative to $HOME, so defaultSaveFolder should resolve it to
    // home/Incoming.
    QVERIFY(writeFileAtomic((root + "config/user-dirs.dirs").toStdString(), "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n"));
    Preferences p;
    if (!lastUsed.isEmpty())
        p.saveFolder = (root + lastUsed).toStdString();
    QCOMPARE(QString::fromStdString(defaultSaveFolder(p)), root + expected);
}

QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
