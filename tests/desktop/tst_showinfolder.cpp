// Showing a file in its folder: the file manager on the bus is asked to show
// the very file, and where none answers the containing folder is opened; a
// missing file warns and opens nothing.
#include "PrivateBus.h"

#include "ui/GlobalModel.h"
#include "ui/MessageBoxContext.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Records the URI list of each ShowItems call; the second argument is ignored.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public slots:
    void ShowItems(const QStringList &uris, const QString &) { shown << uris; }
};

// Stands in for the desktop's opener of URLs.
class Opener : public QObject {
    Q_OBJECT
public:
    // Holds every URL that QDesktopServices hands to this object after init installs it as the
    // "file" handler.
    QList<QUrl> opened;
public slots:
    void openUrl(const QUrl &url) { opened << url; }
};

class TestShowInFolder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fileManagerShowsTheFile();
    void withoutFileManagerTheFolderOpens();
    void missingFileWarns_data();
    void missingFileWarns();

private:
    // Creates an empty file under the temporary directory and returns its path. Subfolders in name
    // must already exist.
    QString makeFile(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }

    // One temporary directory serves all test functions and is removed with the test object.
    QTemporaryDir m_dir;
    std::unique_ptr<PrivateBus> m_bus;
    Opener m_opener;
    // m_round numbers the connection names so that no test reuses a name an earlier one connected
    // with.
    int m_round = 0;
};

void TestShowInFolder::init()
{
    m_bus = std::make_unique<PrivateBus>();
    QVERIFY2(m_bus->isUp(), "dbus-daemon did not start");
    m_opener.opened.clear();
    // Routes every file URL to m_opener instead of the desktop, so a folder opening becomes a
    // recorded URL. cleanup removes the route.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opener, "openUrl");
}

void TestShowInFolder::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    m_bus.reset();
}

void TestShowInFolder::fileManagerShowsTheFile()
{
    // Registers the fake file manager on its own connection before the client connection exists.
    QDBusConnection service = m_bus->connect(QStringLiteral("service%1").arg(++m_round));
    FakeFileManager manager;
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    const QString name = QStringLiteral("client%1").arg(m_round);
    m_bus->connect(name);
    GlobalModel global;
    // From here GlobalModel talks over the client connection, and so reaches the fake.
    global.setFileManagerBus(name);
    // A name that a URL must escape arrives escaped, and as the file itself.
    const QString path = makeFile(QStringLiteral("a file #1%.txt"));
    global.showInFolder(QUrl::fromLocalFile(path));
    QTRY_COMPARE(manager.shown.size(), 1);
    // Exactly one URI arrives, fully encoded, so the space, '#' and '%' in the name are escaped.
    // Decoding it gives back the same local path.
    QCOMPARE(manager.shown[0], QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)});
    QCOMPARE(QUrl(manager.shown[0][0]).toLocalFile(), path);
    // Waits 100 ms so that a fallback folder opening would have been recorded, then checks that
    // none happened.
    QTest::qWait(100);
    QVERIFY(m_opener.opened.isEmpty());
}

void TestShowInFolder::withoutFileManagerTheFolderOpens()
{
    // Only a client connects here, so nothing on this bus answers for the file manager.
    const QString name = QStringLiteral("client%1").arg(++m_round);
    m_bus->connect(name);
    GlobalModel global;
    global.setFileManagerBus(name);
    QDir().mkpath(m_dir.filePath("sub"));
    const QString path = makeFile(QStringLiteral("sub/b.txt"));
    global.showInFolder(QUrl::fromLocalFile(path));
    QTRY_COMPARE(m_opener.opened.size(), 1);
    // The folder containing the file is opened, not the file itself.
    QCOMPARE(m_opener.opened[0], QUrl::fromLocalFile(m_dir.filePath("sub")));
}

void TestShowInFolder::missingFileWarns_data()
{
    QTest::addColumn<QUrl>("url");
    // Every row must warn: a file that does not exist, a non-file scheme, and an empty URL.
    QTest::newRow("missing file") << QUrl::fromLocalFile(QStringLiteral("/no/such/file.txt"));
    QTest::newRow("not a local file") << QUrl(QStringLiteral("https://example.org/a.txt"));
    QTest::newRow("empty") << QUrl();
}

void TestShowInFolder::missingFileWarns()
{
    QFETCH(QUrl, url);
    const QString name = QStringLiteral("client%1").arg(++m_round);
    m_bus->connect(name);
    GlobalModel global;
    global.setFileManagerBus(name);
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    global.showInFolder(url);
    QTRY_COMPARE(boxes.count(), 1);
    // One message box is raised, with the Warning icon, and no folder is opened.
    QCOMPARE(boxes[0][0].toMap()["icon"].toInt(), int(MessageBoxContext::Warning));
    QTest::qWait(100);
    QVERIFY(m_opener.opened.isEmpty());
}

QTEST_MAIN(TestShowInFolder)
#include "tst_showinfolder.moc"
