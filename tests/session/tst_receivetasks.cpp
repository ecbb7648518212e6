// An accepted offer or a download's answer becoming a receive task: what the
// sender wrote about places and progress is dropped, names already taken in
// the save folder are left alone, and a task that cannot be stored or placed
// is refused with its kind, leaving nothing behind.
#include "TempDataHome.h"

#include "core/DataFolder.h"
#include "session/ReceiveTasks.h"
#include "store/TaskStore.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TestReceiveTasks : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void stored_data();
    void stored();

private:
    std::unique_ptr<TempDataHome> m_home;
    QString m_folder;
};

void TestReceiveTasks::init()
{
    m_home = std::make_unique<TempDataHome>();
    m_folder = m_home->path() + "/save";
    QVERIFY(QDir().mkpath(m_folder));
}

void TestReceiveTasks::cleanup()
{
    m_home.reset();
}

void TestReceiveTasks::stored_data()
{
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("root");    // the sender's folder record of the file
    QTest::addColumn<QString>("folder");  // the save folder below the test's, "" for the prepared one
    QTest::addColumn<int>("error");       // SessionError
    QTest::addColumn<QString>("landsAs"); // the save path below the folder, when stored
    QTest::addColumn<QString>("text");    // the start of the refusal's text

    const int none = int(SessionError::None);
    QTest::newRow("offer") << "t-1"
                           << "notes.txt"
                           << ""
                           << "" << none << "notes.txt"
                           << "";
    QTest::newRow("name taken in the folder") << "t-2"
                                              << "taken.txt"
                                              << ""
                                              << "" << none << "taken (1).txt"
                                              << "";
    QTest::newRow("folder missing") << "t-3"
                                    << "notes.txt"
                                    << ""
                                    << "missing" << int(SessionError::NoSuchFolder) << ""
                                    << "The folder ";
    QTest::newRow("file placed outside the folder") << "t-4"
                                                    << "planted.txt"
                                                    << "../../outside"
                                                    << "" //
                                                    << int(SessionError::UnsafeNames) << ""
                                                    << "";
    QTest::newRow("task id that names no folder") << "../../evil"
                                                  << "notes.txt"
                                                  << ""
                                                  << "" << int(SessionError::StoreFailed) << ""
                                                  << "Invalid Task ID.";
}

void TestReceiveTasks::stored()
{
    QFETCH(QString, taskId);
    QFETCH(QString, fileName);
    QFETCH(QString, root);
    QFETCH(QString, folder);
    QFETCH(int, error);
    QFETCH(QString, landsAs);
    QFETCH(QString, text);

    QFile taken(m_folder + "/taken.txt");
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.close();
    // What a sender may write: its own view of where the files go and how far they got.
    TransferTask task;
    task.uid = taskId.toStdString();
    task.from_me = 1;
    task.ip = "10.9.9.9";
    task.status.successes = 1;
    TransferFile file = newTransferFile(task.uid, root.toStdString(), "/x/" + fileName.toStdString(), "",
                                        fileName.toStdString(), "text/plain", 3);
    file.save_path = "/etc/passwd";
    file.status.status = 1;
    file.status.offset = 3;
    std::vector<TransferFile> files{file};
    const PeerEndpoint from{"127.0.0.1", 20168, "pw"};
    const QString saveFolder = folder.isEmpty() ? m_folder : m_home->path() + "/" + folder;

    const SessionResult result = storeReceiveTask(dataFolderPath(), task, files, saveFolder.toStdString(), from);
    QCOMPARE(int(result.error), error);
    QVERIFY2(QString::fromStdString(result.text).startsWith(text), result.text.c_str());
    TaskStore store(false);
    std::vector<TransferTask> tasks;
    QVERIFY(store.listTasks(&tasks));
    if (!result.ok()) {
        QVERIFY(!result.text.empty());
        QVERIFY(tasks.empty());
        QCOMPARE(QDir(m_folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"taken.txt"});
        return;
    }
    QCOMPARE(tasks.size(), size_t(1));
    const TransferTask &kept = tasks[0];
    QCOMPARE(kept.from_me, 0);
    QCOMPARE(kept.ip, from.host);
    QCOMPARE(kept.port, from.port);
    QCOMPARE(kept.pwd, from.pwd);
    QCOMPARE(kept.root, m_folder.toStdString());
    std::vector<TransferFile> keptFiles;
    QCOMPARE(store.readTaskFiles(task.uid, &keptFiles), 1);
    QCOMPARE(keptFiles.size(), size_t(1));
    QCOMPARE(QString::fromStdString(keptFiles[0].save_path), m_folder + "/" + landsAs);
    QCOMPARE(keptFiles[0].status.status, 0);
    QCOMPARE(keptFiles[0].status.offset, int64_t(0));
    QCOMPARE(files[0].save_path, keptFiles[0].save_path);
}

QTEST_GUILESS_MAIN(TestReceiveTasks)
#include "tst_receivetasks.moc"
