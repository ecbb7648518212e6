// Large requests between two whole instances, as a user makes them: sending
// 400 files in one offer, and downloading 1,000 checked shared entries at
// once. Both requests' bodies are far beyond what a frame takes as a form;
// every file must arrive whole.
#include "ui/Catalogue.h"
#include "ui/DeviceModel.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/MessageBoxRequest.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include "core/DeviceIdentity.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"

// The other instance's program is built beside this test.
#include "SessionPeerProcess.h"
#include "ThisInstance.h"
#include "TempDataHome.h"
#include "TestFiles.h"

#include <QtTest>

#include <memory>

// Each test drives this process's own UI models against a second instance started as a separate
// process. Per-test state lives in m_dir, m_bob and the two spies; m_home lasts for the whole
// case.
class TestManyFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void offerOf400Files();
    void downloadOf1000SharedEntries();

private:
    // Describes the other instance as a device on the loopback address at its port, with its uid.
    // The name "bob" and the password "secret" are the same ones init passes to
    // SessionPeerProcess.
    Device bobItem() const
    {
        Device item;
        item.ip = "127.0.0.1";
        item.port = m_bob->port;
        item.info = DeviceIdentity{m_bob->uid.toStdString(), "bob", "secret", "win", m_bob->port};
        return item;
    }
    // count files named f<i>.txt in m_files, each with its own content.
    QStringList writeFiles(int count);
    // Joins the text of every message box caught so far, used as the failure message when a box
    // appears where none should.
    QString boxes() const;

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SessionPeerProcess> m_bob;
    std::unique_ptr<QSignalSpy> m_boxes, m_navs;
    QString m_files, m_saveTo;
};

void TestManyFiles::initTestCase()
{
    // Runs once for the whole case; cleanupTestCase stops the server model it leaves running.
    startThisInstance(m_home);
}

void TestManyFiles::cleanupTestCase()
{
    ServerModel::instance()->stop();
}

void TestManyFiles::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_files = m_dir->path() + "/files";
    m_saveTo = m_dir->path() + "/received";
    QDir().mkpath(m_files);
    QDir().mkpath(m_saveTo);
    m_bob = std::make_unique<SessionPeerProcess>(m_dir->path() + "/bob", "bob", "secret");
    // The peer must report "ready" before any test talks to it.
    QVERIFY(!m_bob->waitEvent("ready").isEmpty());
    // Spies are made anew for each test, so their counts only cover that test.
    m_boxes = std::make_unique<QSignalSpy>(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    m_navs = std::make_unique<QSignalSpy>(GlobalModel::instance(), &GlobalModel::nav);
}

void TestManyFiles::cleanup()
{
    // Teardown goes in reverse order: the peer process stops before m_dir, which holds its data
    // under "/bob", is removed.
    m_boxes.reset();
    m_navs.reset();
    m_bob.reset();
    m_dir.reset();
}

QStringList TestManyFiles::writeFiles(int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        QFile f(m_files + QString("/f%1.txt").arg(i));
        f.open(QIODevice::WriteOnly);
        // File i is 100 + i bytes long, so f0 has 100 bytes and f399 has 499, and each file's
        // content depends on i. That lets a size check tell any two files apart.
        f.write(pattern(100 + i, i));
        paths << f.fileName();
    }
    return paths;
}

QString TestManyFiles::boxes() const
{
    QStringList texts;
    for (const QList<QVariant> &b : *m_boxes)
        texts << MessageBoxRequest::fromMap(b.at(0).toMap()).msg;
    return texts.join(" | ");
}

void TestManyFiles::offerOf400Files()
{
    // The peer is told to accept offers into m_saveTo before the offer is sent.
    QVERIFY(m_bob->run("accept " + m_saveTo));
    const QStringList paths = writeFiles(400);
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    DeviceModel m;
    m.open(bobItem());
    // Sending only starts once the device page has finished loading.
    QVERIFY(QTest::qWaitFor([&] { return !m.isLoading(); }, 30000));
    m.sendFiles(urls);
    // Success navigates to Tasks.qml; any message box ends the wait early, and its text explains
    // the failure.
    QVERIFY2(QTest::qWaitFor([&] { return m_navs->count() == 1 || m_boxes->count() > 0; }, 30000), qPrintable(boxes()));
    QVERIFY2(m_boxes->isEmpty(), qPrintable(boxes()));
    QCOMPARE(m_navs->first().at(0).toString(), QString("Tasks.qml"));

    // Only sizes are checked while waiting, since a file may still be partly written; the contents
    // are compared once every size matches.
    auto arrived = [&] {
        for (int i = 0; i < paths.size(); ++i) {
            if (QFileInfo(m_saveTo + QString("/f%1.txt").arg(i)).size() != 100 + i)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(arrived, 300000));
    for (int i = 0; i < paths.size(); ++i)
        QVERIFY2(readAll(m_saveTo + QString("/f%1.txt").arg(i)) == pattern(100 + i, i), qPrintable(paths[i]));
    // All 400 files must go in a single offer, with no error reported by the peer.
    QCOMPARE(m_bob->countOf("offer"), 1);
    QCOMPARE(m_bob->countOf("error"), 0);
}

void TestManyFiles::downloadOf1000SharedEntries()
{
    const QStringList paths = writeFiles(1000);
    // The other instance's share store, written as its share screen would.
    ShareFilesDb bobShares(m_bob->path("share"));
    QVERIFY(bobShares.open());
    QVERIFY(bobShares.beginTransaction());
    for (const QString &p : paths)
        bobShares.addFile(
            newShareFile(QFileInfo(p).fileName().toStdString(), p.toStdString(), "text/plain", "", false));
    QVERIFY(bobShares.commit());
    // Sharing is switched on only after the transaction is committed.
    bobShares.setEnabled(true);

    DeviceModel m;
    m.open(bobItem());
    QVERIFY(QTest::qWaitFor([&] { return !m.isLoading(); }, 30000));
    QCOMPARE(m.itemsCount(), 1000);
    m.checkAll(true);
    QCOMPARE(m.selectCount(), 1000);
    // The spy must exist before download(), which asks for a save folder through this signal. The
    // folder is handed back through InputCallbackModel.
    QSignalSpy asks(&m, &DeviceModel::selectSaveRoot);
    m.download();
    QCOMPARE(asks.count(), 1);
    InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                             {QUrl::fromLocalFile(m_saveTo)});
    QVERIFY2(QTest::qWaitFor([&] { return m_navs->count() == 1 || m_boxes->count() > 0; }, 30000), qPrintable(boxes()));
    QVERIFY2(m_boxes->isEmpty(), qPrintable(boxes()));

    std::vector<TransferTask> tasks;
    QVERIFY(TaskStore(false).listTasks(&tasks));
    QCOMPARE(int(tasks.size()), 1);
    const std::string tid = tasks[0].uid;
    QVERIFY(QTest::qWaitFor(
        [&] {
            TransferTask task;
            // readTask returns 1 when the task is found. The wait ends once all 1000 files have
            // either succeeded or failed, and only then is every one required to have succeeded.
            return TaskStore(false).readTask(tid, &task) == 1 && task.status.total == 1000 &&
                   task.status.successes + task.status.failed == 1000;
        },
        300000));
    TransferTask task;
    QCOMPARE(TaskStore(false).readTask(tid, &task), 1);
    QCOMPARE(task.status.successes, 1000);
    for (int i = 0; i < paths.size(); ++i)
        QVERIFY2(readAll(m_saveTo + QString("/f%1.txt").arg(i)) == pattern(100 + i, i), qPrintable(paths[i]));
    TaskStore(false).deleteTask(tid, 1000);
}

QTEST_GUILESS_MAIN(TestManyFiles)
#include "tst_manyfiles.moc"
