// The task screen's model over real task stores: the task and file rows and
// their texts, file order, loading files once, statuses arriving in batches
// and ending a task, the confirmations, checking and removing tasks. Its tree
// runs under the item-model tester throughout.
#include "FreePort.h"
#include "TempDataHome.h"

#include "client/LanferryHttpClient.h"
#include "core/DeviceIdentity.h"
#include "session/TransferSession.h"
#include "store/TaskStore.h"
#include "ui/MessageBoxContext.h"
#include "ui/MessageBoxRequest.h"
#include "ui/TaskMgrModel.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

namespace {

// Builds a file status in one call. Offset defaults to 0, remote to false and error to empty, so
// fileStatus(1) reads as done, fileStatus(0) as waiting and fileStatus(-1) as failed with no text.
TransferFileStatus fileStatus(int status, int64_t offset = 0, bool remote = false, const std::string &error = {})
{
    TransferFileStatus s;
    s.status = status;
    s.offset = offset;
    s.remote = remote;
    s.error = error;
    return s;
}

} // namespace

// Each test runs against a fresh temporary data home and real task stores. A model is loaded only
// after the tasks it must show are written, and its tree stays under the item-model tester while
// the test runs.
class TestTaskMgrModel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void taskRows_data();
    void taskRows();
    void sizeTexts_data();
    void sizeTexts();
    void figures_data();
    void figures();
    void fileRows_data();
    void fileRows();
    void checkNotes_data();
    void checkNotes();
    void folderRowCountsFiles();
    void fileOrder();
    void loadTaskFilesInsertsOnce();
    void batchesUpdateRowsAndEndTheTask();
    void startWithNothingUnfinishedEndsAtOnce();
    void listLoadKeepsATaskStartedMeanwhile();
    void confirmations_data();
    void confirmations();
    void checkAndRemoveChecked_data();
    void checkAndRemoveChecked();

private:
    // A stored task with the given files (their statuses written) and its summary when given.
    TaskKey makeTask(bool fromMe, std::vector<TransferFile> files, std::optional<TransferTaskStatus> summary = {},
                     int32_t port = kDefaultPort, int64_t created = 1700000000);
    // Builds a file whose save path is the given local path, so the model can look for the file on
    // disk and build its URL. The file's uid comes from newTransferFile, and its tid is filled in
    // by makeTask.
    TransferFile file(const std::string &name, const std::string &mime, int64_t total, TransferFileStatus status,
                      const std::string &localPath = std::string());
    // A fresh model that has loaded the stored tasks.
    TaskMgrModel *loadModel();
    // Reads a row's map from the tree: the task at row task or, when file is 0 or more, that file
    // row under it. The map holds the keys the tests compare, such as t, uid, status and node.
    QVariantMap row(int task, int file = -1);
    // The task row's node as the map carries it, for the model calls that take a node rather than
    // a uid.
    MyTreeItemModel::PNode node(int task);
    std::string dir() const { return m_home->path().toStdString(); }
    // Takes the one box the model asked for out of the spy, so the next call counts afresh.
    MessageBoxRequest takeBox()
    {
        // Zero or several boxes give a default request, so a stray or duplicate box fails the
        // later field checks.
        if (m_boxes->count() != 1)
            return MessageBoxRequest();
        return MessageBoxRequest::fromMap(m_boxes->takeFirst().at(0).toMap());
    }

    // A fresh session, and the model on it.
    void makeModel()
    {
        // The tester is dropped before the model it was given, and the model before the session it
        // was built on. Replacing them in any other order would leave one holding a dead pointer.
        m_tester.reset();
        m_model.reset();
        m_session = std::make_unique<TransferSession>();
        m_model = std::make_unique<TaskMgrModel>(nullptr, m_session.get());
    }
    // The receiver of a sent task reports a file's status, as over the network.
    bool report(const TaskKey &key, const std::string &fid, const TransferFileStatus &status)
    {
        // Targets this process's own session on the port that init saved in the identity. A report
        // thus takes the real network path into the model.
        const PeerEndpoint me{"127.0.0.1", loadDeviceIdentity().port, std::string()};
        // True only on HTTP 200. Callers that send a report expected to be refused ignore the
        // result.
        return LanferryHttpClient().taskRecvProgress(me, key.tid, fid, status).status == 200;
    }

    // Removed last in cleanup, after everything that reads or writes stores under it.
    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<TransferSession> m_session;
    std::unique_ptr<TaskMgrModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    // Catches every box the model asks of the shared context, in order, from init on.
    std::unique_ptr<QSignalSpy> m_boxes;
};

void TestTaskMgrModel::init()
{
    // Each test gets an empty data home, so stores and identity start over.
    m_home = std::make_unique<TempDataHome>();
    DeviceIdentity me = loadDeviceIdentity();
    // A free port per test keeps the session's server and report() on a port nothing else holds.
    me.port = freePort();
    QVERIFY(saveDeviceIdentity(me));
    // The spy must exist before the model asks its first box, or that box is lost.
    m_boxes = std::make_unique<QSignalSpy>(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
}

void TestTaskMgrModel::cleanup()
{
    // Same order as makeModel: tester, then model, then session, before the spy and the home go.
    m_tester.reset();
    m_model.reset();
    m_session.reset();
    m_boxes.reset();
    m_home.reset();
}

TransferFile TestTaskMgrModel::file(const std::string &name, const std::string &mime, int64_t total,
                                    TransferFileStatus status, const std::string &localPath)
{
    TransferFile f = newTransferFile(std::string(), std::string(), localPath, std::string(), name, mime, total);
    // Both the local path passed to newTransferFile and save_path carry the path, so either one
    // leads to the file on disk.
    f.save_path = localPath;
    f.status = status;
    return f;
}

TaskKey TestTaskMgrModel::makeTask(bool fromMe, std::vector<TransferFile> files,
                                   std::optional<TransferTaskStatus> summary, int32_t port, int64_t created)
{
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "10.0.0.5", port, "peer-uid", "Peer", "win");
    // from_me is set after newOutgoingTask, so the same helper writes received tasks too.
    task.from_me = fromMe ? 1 : 0;
    task.created = created;
    // Files need the task's uid before createTask stores them under it.
    for (TransferFile &f : files)
        f.tid = task.uid;
    TaskStore store(fromMe);
    // A failed store stops the whole run, since no later check would mean anything.
    if (!store.createTask(task, files))
        qFatal("createTask: %s", store.lastError().c_str());
    // Statuses are written after the task exists; createTask alone leaves them as the store sets
    // them.
    for (const TransferFile &f : files)
        store.writeFileStatus(task.uid, f.uid, f.status);
    // With no summary the task's counters stay as the store writes them.
    if (summary)
        store.writeTaskStatus(task.uid, *summary);
    return TaskKey{task.uid, fromMe};
}

TaskMgrModel *TestTaskMgrModel::loadModel()
{
    makeModel();
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model->model(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Gathers the uids of every stored task, sent and received, to know how many rows the
    // background load must bring.
    std::vector<std::string> stored;
    for (bool fromMe : {true, false}) {
        std::vector<TransferTask> tasks;
        TaskStore(fromMe).listTasks(&tasks);
        for (const TransferTask &t : tasks)
            stored.push_back(t.uid);
    }
    // The list loads off the window's thread, so this waits up to 5000 ms. On timeout it only
    // warns, and the test's own count checks then report the failure.
    if (!QTest::qWaitFor([&] { return m_model->tasksCount() == static_cast<int>(stored.size()); }, 5000))
        qWarning("the task list did not load");
    return m_model.get();
}

QVariantMap TestTaskMgrModel::row(int task, int file)
{
    MyTreeItemModel *tree = m_model->model();
    QModelIndex index = tree->index(task, 0);
    // File rows are children of the task row's index in column 0.
    if (file >= 0)
        index = tree->index(file, 0, index);
    return tree->data(index, MyTreeItemModel::RowRole).toMap();
}

MyTreeItemModel::PNode TestTaskMgrModel::node(int task)
{
    return row(task).value("node").value<MyTreeItemModel::PNode>();
}

void TestTaskMgrModel::taskRows_data()
{
    QTest::addColumn<bool>("fromMe");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("successes");
    QTest::addColumn<int>("failed");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("progressDesc");
    QTest::addColumn<bool>("startable");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("name");

    // Progress counts both outcomes: (2 successes + 1 failed) / 4 = 75. A failure while files
    // still wait keeps status 0, hides the error and leaves the task startable.
    QTest::newRow("running with a failure")
        << false << 4 << 2 << 1 << false << 20168 << 0 << 75 << "Files: 3 / 4, 1 failed" << true << ""
        << "Peer (10.0.0.5)";
    // Every file succeeded: status 1, nothing to start again.
    QTest::newRow("all done") << false << 3 << 3 << 0 << false << 20168 << 1 << 100 << "Files: 3 / 3" << false << ""
                              << "Peer (10.0.0.5)";
    // Ended with a failure: status -1 and the stored error shown. Port 20169 appears in the name,
    // while 20168 in the other rows is left out.
    QTest::newRow("ended with a local failure")
        << false << 3 << 2 << 1 << false << 20169 << -1 << 100 << "Files: 3 / 3, 1 failed" << true << "Disk full."
        << "Peer (10.0.0.5:20169)";
    // A failure reported from the other side gets the prefix "Error in the other device. ".
    QTest::newRow("ended with a failure of the sender")
        << false << 3 << 2 << 1 << true << 20168 << -1 << 100 << "Files: 3 / 3, 1 failed" << true
        << "Error in the other device. Disk full."
        << "Peer (10.0.0.5)";
    // The same counters as a received ended task, but a sent task is never startable here.
    QTest::newRow("sent tasks are started by the receiver")
        << true << 3 << 2 << 1 << false << 20168 << -1 << 100 << "Files: 3 / 3, 1 failed" << false << "Disk full."
        << "Peer (10.0.0.5)";
    // No files counts as done at 100%, not as a division by zero.
    QTest::newRow("no files") << false << 0 << 0 << 0 << false << 20168 << 1 << 100 << "Files: 0 / 0" << false << ""
                              << "Peer (10.0.0.5)";
    // 1 of 3 gives 33: the share is cut, not rounded.
    QTest::newRow("a third done") << false << 3 << 1 << 0 << false << 20168 << 0 << 33 << "Files: 1 / 3" << true << ""
                                  << "Peer (10.0.0.5)";
}

void TestTaskMgrModel::taskRows()
{
    QFETCH(bool, fromMe);
    QFETCH(int, total);
    QFETCH(int, successes);
    QFETCH(int, failed);
    QFETCH(bool, remote);
    QFETCH(int, port);
    QFETCH(int, status);
    QFETCH(int, progress);
    QFETCH(QString, progressDesc);
    QFETCH(bool, startable);
    QFETCH(QString, error);
    QFETCH(QString, name);

    TransferTaskStatus summary;
    summary.total = total;
    summary.successes = successes;
    summary.failed = failed;
    summary.remote = remote;
    // Set on every row, so the rows that expect no error show that the model hides it while a task
    // is running or done.
    summary.error = "Disk full.";
    const TaskKey key = makeTask(fromMe, {}, summary, port);
    loadModel();
    QCOMPARE(m_model->tasksCount(), 1);

    // A copy of the row taken once: the checks below read this copy, not the live row.
    const QVariantMap r = row(0);
    QCOMPARE(r["t"].toString(), QString("task"));
    QCOMPARE(r["uid"].toString().toStdString(), key.tid);
    QCOMPARE(r["fromMe"].toBool(), fromMe);
    QCOMPARE(r["name"].toString(), name);
    // Its device never showed a key of its own here.
    QVERIFY(r["unverified"].toBool());
    m_session->keys()->record("peer-uid", "Peer", std::string(64, 'a'), "10.0.0.5", port, true);
    QVERIFY(!row(0)["unverified"].toBool());
    QCOMPARE(r["status"].toInt(), status);
    QCOMPARE(r["progress"].toInt(), progress);
    QCOMPARE(r["progressDesc"].toString(), progressDesc);
    QCOMPARE(r["startable"].toBool(), startable);
    QCOMPARE(r["error"].toString(), error);
    QCOMPARE(r["running"].toBool(), false);
    QCOMPARE(r["checked"].toBool(), false);
    // Checks the shape of the text first, then the exact local-time text for created 1700000000.
    // The first check fails clearly even when the time zone shifts the second.
    QVERIFY(
        QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(r["created"].toString()).hasMatch());
    QCOMPARE(r["created"].toString(),
             QDateTime::fromSecsSinceEpoch(1700000000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

void TestTaskMgrModel::sizeTexts_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // Up to 1024 stays in bytes: 1024 gives "1024B" and 1025 gives "1kB". kB and M follow the same
    // strictly-above rule at 1024² and 1024³.
    QTest::newRow("0") << qint64(0) << "0B";
    QTest::newRow("1024") << qint64(1024) << "1024B";
    QTest::newRow("1025") << qint64(1025) << "1kB";
    QTest::newRow("1048576") << qint64(1048576) << "1024kB";
    QTest::newRow("1048577") << qint64(1048577) << "1M";
    QTest::newRow("1073741824") << qint64(1073741824) << "1024M";
    QTest::newRow("1073741825") << qint64(1073741825) << "1G";
    // Only G shows decimals: 1610612736 / 1073741824 = 1.5, shown as "1.50G".
    QTest::newRow("1.5 G") << qint64(1610612736) << "1.50G";
    // A hundredth of a G is 10737418.24 bytes. Adding 10737419 passes it and shows 1.01G; adding
    // 10737418 falls short and shows plain 1G.
    QTest::newRow("just over a hundredth") << qint64(1073741824) + 10737419 << "1.01G";
    QTest::newRow("a hundredth is not shown") << qint64(1073741824) + 10737418 << "1G";
    // G is the largest unit: 5·1024 G plus a quarter G gives 5120.25G.
    QTest::newRow("large") << qint64(5) * 1073741824 * 1024 + 1073741824 / 4 << "5120.25G";
}

void TestTaskMgrModel::sizeTexts()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(TaskMgrModel::sizeText(bytes), text);
}

void TestTaskMgrModel::figures_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("perSecond");
    QTest::addColumn<qint64>("secondsLeft");
    QTest::addColumn<qint64>("endedAt");
    QTest::addColumn<QString>("text");

    const qint64 ended = QDateTime(QDate(2026, 12, 14), QTime(5, 30)).toSecsSinceEpoch();
    // Figures use units of 1000: 412000000 reads as 412 MB, and 1.2e9 as 1.2 GB. Rate and time
    // left are joined with a middle dot.
    QTest::newRow("running") << true << qint64(412000000) << qint64(1200000000) << 35.2e6 << qint64(23) << qint64(0)
                             << "412 MB of 1.2 GB \u00B7 35.2 MB/s \u00B7 23 s left";
    // No speed and secondsLeft -1 leave only the amounts. 1500 bytes rounds to "2 kB".
    QTest::newRow("no speed yet") << true << qint64(0) << qint64(1500) << 0.0 << qint64(-1) << qint64(0)
                                  << "0 bytes of 2 kB";
    // 9990 s is 2 h plus 2790 s, that is 46.5 min, shown as 47 min.
    QTest::newRow("hours left") << true << qint64(1000) << qint64(100000000000) << 10e6 << qint64(9990) << qint64(0)
                                << "1 kB of 100 GB \u00B7 10.0 MB/s \u00B7 2 h 47 min left";
    // A total of -1 means the sizes are not known yet, and the text is empty.
    QTest::newRow("files not read") << true << qint64(0) << qint64(-1) << 0.0 << qint64(-1) << qint64(0) << "";
    // An end time adds "Ended" and its date. When done equals total, the size is shown once.
    QTest::newRow("ended whole") << false << qint64(5000000) << qint64(5000000) << 0.0 << qint64(-1) << ended
                                 << "Ended 2026-12-14 05:30 \u00B7 5.0 MB";
    // Ended short of the total shows both amounts after the date.
    QTest::newRow("ended short") << false << qint64(1000000) << qint64(5000000) << 0.0 << qint64(-1) << ended
                                 << "Ended 2026-12-14 05:30 \u00B7 1.0 MB of 5.0 MB";
    // Not running with endedAt 0 shows the amounts only, with no date.
    QTest::newRow("stopped") << false << qint64(1000000) << qint64(5000000) << 0.0 << qint64(-1) << qint64(0)
                             << "1.0 MB of 5.0 MB";
}

void TestTaskMgrModel::figures()
{
    QFETCH(bool, running);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(double, perSecond);
    QFETCH(qint64, secondsLeft);
    QFETCH(qint64, endedAt);
    QFETCH(QString, text);
    TaskProgress p;
    p.listed = true;
    p.running = running;
    p.bytesDone = done;
    p.bytesTotal = total;
    p.bytesPerSecond = perSecond;
    p.secondsLeft = secondsLeft;
    p.endedAt = endedAt;
    QCOMPARE(TaskMgrModel::figuresText(p), text);
}

void TestTaskMgrModel::fileRows_data()
{
    QTest::addColumn<bool>("fromMe");
    QTest::addColumn<QString>("mime");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<bool>("localExists");
    QTest::addColumn<QString>("totalText");
    QTest::addColumn<QString>("offsetText");
    QTest::addColumn<int>("progress");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("thumbIsLocal");

    // A received image that exists on disk shows its own file URL as the thumbnail.
    QTest::newRow("received image on disk")
        << false << "image/png" << qint64(2048) << 1 << qint64(2048) << false << true << "2kB"
        << "2kB" << 100 << "" << true;
    // The image is missing on disk, so the generic file icon is used. 1024/2048 gives 50.
    QTest::newRow("received image not there")
        << false << "image/png" << qint64(2048) << 0 << qint64(1024) << false << false << "2kB"
        << "1024B" << 50 << "" << false;
    // File sizes use 1024 units cut to whole numbers: 3000000 / 1048576 = 2.86 gives "2M", and
    // 1000000 / 1024 = 976.56 gives "976kB". Progress is 1000000/3000000, so 33.
    QTest::newRow("sent image on disk") << true << "image/jpeg" << qint64(3000000) << 0 << qint64(1000000) << false
                                        << true << "2M"
                                        << "976kB" << 33 << "" << true;
    // Existing on disk is not enough for a thumbnail; the mime type must be an image.
    QTest::newRow("file on disk that is no image")
        << false << "text/plain" << qint64(10) << 1 << qint64(10) << false << true << "10B"
        << "10B" << 100 << "" << false;
    // A total of 0 shows "-". A waiting empty file stays at 99 rather than dividing by zero.
    QTest::newRow("empty file") << false << "text/plain" << qint64(0) << 0 << qint64(0) << false << false << "-"
                                << "0B" << 99 << "" << false;
    // A failed file keeps its offset-based progress: 40/100 gives 40.
    QTest::newRow("failed here") << false << "text/plain" << qint64(100) << -1 << qint64(40) << false << false << "100B"
                                 << "40B" << 40 << "Gone." << false;
    QTest::newRow("failed on the other device")
        << false << "text/plain" << qint64(100) << -1 << qint64(40) << true << false << "100B"
        << "40B" << 40 << "Error in the other device. Gone." << false;
}

void TestTaskMgrModel::checkNotes_data()
{
    QTest::addColumn<bool>("fromMe");
    QTest::addColumn<int>("refetched");
    QTest::addColumn<bool>("unverified");
    QTest::addColumn<QString>("note");

    // Notes appear only on received files. A changed source and missing checksums each add a
    // sentence, joined by a space when both apply.
    QTest::newRow("checked") << false << 0 << false << "";
    QTest::newRow("changed on the sender") << false << 1 << false << "Changed on the sending device; fetched again.";
    QTest::newRow("no checksums") << false << 0 << true << "Unverified: the sending device sent no checksums.";
    QTest::newRow("both") << false << 2 << true
                          << "Changed on the sending device; fetched again. "
                             "Unverified: the sending device sent no checksums.";
    // The same flags on a sent file give no note.
    QTest::newRow("sent, not received") << true << 1 << true << "";
}

void TestTaskMgrModel::checkNotes()
{
    QFETCH(bool, fromMe);
    QFETCH(int, refetched);
    QFETCH(bool, unverified);
    QFETCH(QString, note);

    // Done with offset 10 of 10, so only refetched and unverified differ between rows.
    TransferFileStatus st = fileStatus(1, 10, false, "");
    st.refetched = refetched;
    st.unverified = unverified;
    const TaskKey key = makeTask(fromMe, {file("a.txt", "text/plain", 10, st, dir() + "/a.txt")});
    loadModel();
    m_model->loadTaskFiles(QString::fromStdString(key.tid), fromMe);
    // Files load in the background; the check waits until the one file row appears under the task.
    QTRY_COMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 1);
    QCOMPARE(row(0, 0)["checkNote"].toString(), note);
}

void TestTaskMgrModel::fileRows()
{
    QFETCH(bool, fromMe);
    QFETCH(QString, mime);
    QFETCH(qint64, total);
    QFETCH(int, status);
    QFETCH(qint64, offset);
    QFETCH(bool, remote);
    QFETCH(bool, localExists);
    QFETCH(QString, totalText);
    QFETCH(QString, offsetText);
    QFETCH(int, progress);
    QFETCH(QString, error);
    QFETCH(bool, thumbIsLocal);

    const std::string path = dir() + "/local file.png";
    // Opening the file for writing creates it empty, which is enough for the existence check.
    if (localExists) {
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Failed rows carry the error "Gone."; desc goes to the row's progressDesc unchanged.
    TransferFileStatus st = fileStatus(status, offset, remote, status < 0 ? "Gone." : "");
    st.desc = "sub/part";
    const TaskKey key = makeTask(fromMe, {file("pic.png", mime.toStdString(), total, st, path)});
    loadModel();
    m_model->loadTaskFiles(QString::fromStdString(key.tid), fromMe);
    QTRY_COMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 1);

    const QVariantMap r = row(0, 0);
    const QString url = QUrl::fromLocalFile(QString::fromStdString(path)).toString();
    QCOMPARE(r["t"].toString(), QString("file"));
    QCOMPARE(r["name"].toString(), QString("pic.png"));
    QCOMPARE(r["status"].toInt(), status);
    QCOMPARE(r["total"].toString(), totalText);
    QCOMPARE(r["offset"].toString(), offsetText);
    QCOMPARE(r["progress"].toInt(), progress);
    QCOMPARE(r["progressDesc"].toString(), QString("sub/part"));
    QCOMPARE(r["error"].toString(), error);
    QCOMPARE(r["running"].toBool(), false);
    QCOMPARE(r["saveUrl"].toString(), url);
    QCOMPARE(r["thumb"].toString(), thumbIsLocal ? url : QString("qrc:/res/icon_file.png"));
    // The save URL is a local file URL with an absolute path.
    QVERIFY(url.startsWith("file:///"));
}

void TestTaskMgrModel::folderRowCountsFiles()
{
    // A folder shows a folder, and its files as far as they are counted.
    TransferFileStatus counted = fileStatus(0, 600000, false, "");
    // 2 of 5 files counted so far, 1200000 bytes in all, and 600000 bytes done, which gives
    // progress 50.
    counted.files = 5;
    counted.filesDone = 2;
    counted.filesBytes = 1200000;
    const TaskKey key = makeTask(false, {file("photos", kDirectoryMime, 0, counted, dir() + "/photos"),
                                         file("empty", kDirectoryMime, 0, fileStatus(0, 0, false, ""), dir() + "/e")});
    loadModel();
    m_model->loadTaskFiles(QString::fromStdString(key.tid), false);
    QTRY_COMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 2);
    for (int i = 0; i < 2; ++i) {
        const QVariantMap r = row(0, i);
        QCOMPARE(r["thumb"].toString(), QString("qrc:/res/icon_folder.png"));
        const bool isCounted = r["name"].toString() == "photos";
        QCOMPARE(r["folderDesc"].toString(), isCounted ? QString("2 of 5 files \u00B7 1.2 MB") : QString());
        QCOMPARE(r["progress"].toInt(), isCounted ? 50 : 99);
    }
    // One uncounted folder keeps the task's byte total at -1, unknown.
    QCOMPARE(m_model->session()->progress(key).bytesTotal, qint64(-1)); // the second folder is not counted yet
}

void TestTaskMgrModel::fileOrder()
{
    // Two files named a, one done and one waiting, check that the status sorts before the name.
    const TaskKey key =
        makeTask(false, {file("b", "text/plain", 1, fileStatus(1)), file("a", "text/plain", 1, fileStatus(1)),
                         file("Z", "text/plain", 1, fileStatus(0)), file("c", "text/plain", 1, fileStatus(-1)),
                         file("a", "text/plain", 1, fileStatus(0)), file("\xc3\xa9", "text/plain", 1, fileStatus(0))});
    loadModel();
    m_model->loadTaskFiles(QString::fromStdString(key.tid), false);
    QTRY_COMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 6);
    // Failed first, then waiting, then done; names in byte order within.
    const QStringList expected{"c", "Z", "a", "\xc3\xa9", "a", "b"};
    QStringList names;
    QList<int> statuses;
    for (int i = 0; i < 6; ++i) {
        names << row(0, i)["name"].toString();
        statuses << row(0, i)["status"].toInt();
    }
    QCOMPARE(names, expected);
    QCOMPARE(statuses, (QList<int>{-1, 0, 0, 0, 1, 1}));
}

void TestTaskMgrModel::loadTaskFilesInsertsOnce()
{
    // An older task with no files fills the second row, so loading is shown to reach only the row
    // asked for.
    makeTask(false, {});
    const TaskKey key =
        makeTask(false,
                 {file("one", "text/plain", 1, fileStatus(0)), file("two", "text/plain", 1, fileStatus(0)),
                  file("three", "text/plain", 1, fileStatus(0))},
                 {}, kDefaultPort, 1800000000);
    loadModel();
    // created 1800000000 is newer than the default 1700000000, so this task is row 0.
    QCOMPARE(row(0)["uid"].toString().toStdString(), key.tid); // newest first
    QSignalSpy inserted(m_model->model(), &QAbstractItemModel::rowsInserted);
    const QModelIndex parent = m_model->model()->index(0, 0);
    m_model->loadTaskFiles(QString::fromStdString(key.tid), false);
    // A second call before the first has come back must not add the files again.
    m_model->loadTaskFiles(QString::fromStdString(key.tid), false);
    // Exactly one insert, under the task's index, rows 0 to 2.
    QTRY_COMPARE(inserted.count(), 1);
    QCOMPARE(inserted[0][0].value<QModelIndex>(), parent);
    QCOMPARE(inserted[0][1].toInt(), 0);
    QCOMPARE(inserted[0][2].toInt(), 2);
    QCOMPARE(m_model->model()->rowCount(parent), 3);
    // Loaded once only; a task that is not listed loads nothing.
    m_model->loadTaskFiles(QString::fromStdString(key.tid), false);
    m_model->loadTaskFiles("no-such-task", false);
    // Gives any stray background load time to land before counting inserts again.
    QTest::qWait(200);
    QCOMPARE(inserted.count(), 1);
}

void TestTaskMgrModel::batchesUpdateRowsAndEndTheTask()
{
    // A sent task runs until its receiver has reported every file.
    std::vector<TransferFile> files{file("a", "text/plain", 100, fileStatus(0)),
                                    file("b", "text/plain", 100, fileStatus(0))};
    // The uids are kept before the vector is moved into makeTask, so reports can name each file.
    const std::string fa = files[0].uid, fb = files[1].uid;
    const TaskKey key = makeTask(true, files);
    loadModel();
    const QString tid = QString::fromStdString(key.tid);
    // Started before the session serves: the task and its waiting file row are marked running at
    // once.
    m_model->startTask(tid, true);
    QTRY_COMPARE(row(0)["running"].toBool(), true);
    QCOMPARE(row(0, 0)["running"].toBool(), true);
    m_model->startTask(tid, true); // already running: nothing changes
    QCOMPARE(row(0)["running"].toBool(), true);
    // Starts serving only now, so reports sent from here on reach the model through the session.
    QVERIFY(m_session->start().ok());
    QTRY_VERIFY(m_session->isServing());

    // An offset of 50 of 100 moves the file row; the task's count waits for finished files.
    QVERIFY(report(key, fa, fileStatus(0, 50)));
    QTRY_COMPARE(row(0, 0)["offset"].toString(), QString("50B"));
    QCOMPARE(row(0, 0)["progress"].toInt(), 50);
    QCOMPARE(row(0)["progressDesc"].toString(), QString("Files: 0 / 2"));

    // A file reported done twice counts once.
    QVERIFY(report(key, fa, fileStatus(1, 100)));
    QTRY_COMPARE(row(0)["progressDesc"].toString(), QString("Files: 1 / 2"));
    // The duplicate report is not counted again; the refused report for an unknown file changes
    // nothing.
    QVERIFY(report(key, fa, fileStatus(1, 100)));
    report(key, "not-a-file-of-it", fileStatus(-1, 0, true, "?"));
    // The last unfinished file fails remotely, so every file is now reported and the task stops
    // running.
    QVERIFY(report(key, fb, fileStatus(-1, 30, true, "Disk full.")));
    QTRY_COMPARE(row(0)["running"].toBool(), false);

    const QVariantMap t = row(0);
    QCOMPARE(t["status"].toInt(), -1);
    QCOMPARE(t["progressDesc"].toString(), QString("Files: 2 / 2, 1 failed"));
    QCOMPARE(t["error"].toString(), QString("Error in the other device. Disk full."));
    QCOMPARE(t["startable"].toBool(), false);
    // Sorted again: the failed file first.
    QCOMPARE(row(0, 0)["name"].toString(), QString("b"));
    QCOMPARE(row(0, 0)["running"].toBool(), false);
    QCOMPARE(row(0, 1)["name"].toString(), QString("a"));
    // The counters are stored (off the window's thread).
    TransferTask stored;
    // Reads the stored counters, or -1 while the task cannot be read. The check then retries until
    // the store has caught up.
    const auto storedSuccesses = [&] {
        return TaskStore(true).readTask(key.tid, &stored) == 1 ? stored.status.successes : -1;
    };
    QTRY_COMPARE(storedSuccesses(), 1);
    QCOMPARE(stored.status.failed, 1);
    QCOMPARE(stored.status.error, std::string("Disk full."));

    // Started again: the failed file waits anew and the failure count restarts.
    m_model->startTask(tid, true);
    QTRY_COMPARE(row(0)["running"].toBool(), true);
    QCOMPARE(row(0)["progressDesc"].toString(), QString("Files: 1 / 2"));
    // Stopping takes effect at once, with no confirmation, and leaves status 0.
    m_model->stopTask(tid, true);
    QCOMPARE(row(0)["running"].toBool(), false);
    QCOMPARE(row(0)["status"].toInt(), 0);
}

void TestTaskMgrModel::startWithNothingUnfinishedEndsAtOnce()
{
    // The only file is already done, so starting finds nothing to do and the task ends as done,
    // not startable.
    const TaskKey key = makeTask(false, {file("a", "text/plain", 1, fileStatus(1, 1))});
    loadModel();
    m_model->startTask(QString::fromStdString(key.tid), false);
    QTRY_COMPARE(row(0)["status"].toInt(), 1);
    const QVariantMap t = row(0);
    QCOMPARE(t["running"].toBool(), false);
    QCOMPARE(t["startable"].toBool(), false);
}

void TestTaskMgrModel::listLoadKeepsATaskStartedMeanwhile()
{
    makeTask(true, {file("a", "text/plain", 1, fileStatus(0))});
    const TaskKey key = makeTask(true, {file("b", "text/plain", 1, fileStatus(0))}, {}, kDefaultPort, 1800000000);
    // makeModel alone starts the list load without waiting for it.
    makeModel();
    m_tester = std::make_unique<QAbstractItemModelTester>(m_model->model(),
                                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Started before the background load of the list has come back.
    m_model->startTask(QString::fromStdString(key.tid), true);
    QTRY_COMPARE(m_model->tasksCount(), 2);
    // The started task is the newer one, so it is row 0.
    QCOMPARE(row(0)["uid"].toString().toStdString(), key.tid);
    QTRY_COMPARE(row(0)["running"].toBool(), true);
    // Its single file row is there once, not duplicated by the list load.
    QCOMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 1);
}

void TestTaskMgrModel::confirmations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("text");

    QTest::newRow("stop") << "stop" << true << "IDS_CONFIRM_STOP_TASK";
    QTest::newRow("remove a running task") << "remove" << true << "IDS_CONFIRM_REMOVE_RUNNING_TASK";
    QTest::newRow("remove a task") << "remove" << false << "IDS_CONFIRM_REMOVE_THIS_TASK";
}

void TestTaskMgrModel::confirmations()
{
    QFETCH(QString, operation);
    QFETCH(bool, running);
    QFETCH(QString, text);

    const TaskKey key = makeTask(true, {file("a", "text/plain", 1, fileStatus(0))});
    loadModel();
    // A node from the first model. The second loadModel drops that model and loads a new one.
    const MyTreeItemModel::PNode before = node(0);
    loadModel();
    // A sent task stays running after start, since no receiver reports.
    if (running)
        m_model->startTask(QString::fromStdString(key.tid), true);
    m_model->loadTaskFiles(QString::fromStdString(key.tid), true);
    QTRY_COMPARE(m_model->model()->rowCount(m_model->model()->index(0, 0)), 1);
    QTRY_COMPARE(row(0)["running"].toBool(), running);
    const auto act = [&](MyTreeItemModel::PNode n) {
        if (operation == "stop")
            m_model->stopTask(n);
        else
            m_model->removeTask(n);
    };

    // A file row or a stranger's node is no task: nothing is asked.
    act(row(0, 0).value("node").value<MyTreeItemModel::PNode>());
    act(nullptr);
    act(before); // from before the list was loaded again, wherever the new node lives
    // None of the three asked anything.
    QCOMPARE(m_boxes->count(), 0);

    // No changes nothing.
    act(node(0));
    MessageBoxRequest box = takeBox();
    QCOMPARE(box.msg, text);
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, int(MessageBoxContext::Question));
    QCOMPARE(box.roles(), (QList<int>{MessageBoxContext::Yes, MessageBoxContext::No}));
    QCOMPARE(box.buttons[0].label, QString("Yes"));
    QCOMPARE(box.buttons[1].label, QString("No"));
    // press returns true when the box has a button with that role and it is handled.
    QVERIFY(box.press(MessageBoxContext::No, MessageBoxContext::instance()));
    QCOMPARE(m_model->tasksCount(), 1);
    QCOMPARE(row(0)["running"].toBool(), running);

    // Yes does it.
    act(node(0));
    // Yes carries out the operation the box was asked for.
    QVERIFY(takeBox().press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    if (operation == "stop") {
        QCOMPARE(row(0)["running"].toBool(), false);
    } else {
        // The store's work is done off the window's thread.
        QTRY_COMPARE(m_model->tasksCount(), 0);
        // Removing a task also deletes its directory in the store.
        QVERIFY(!QDir(QString::fromStdString(TaskStore(true).taskDir(key.tid))).exists());
    }
}

void TestTaskMgrModel::checkAndRemoveChecked_data()
{
    QTest::addColumn<QList<int>>("checked"); // rows checked before removing
    QTest::addColumn<int>("left");

    QTest::newRow("nothing checked") << QList<int>{} << 3;
    QTest::newRow("one checked") << QList<int>{1} << 2;
    QTest::newRow("all checked") << QList<int>{0, 1, 2} << 0;
}

void TestTaskMgrModel::checkAndRemoveChecked()
{
    QFETCH(QList<int>, checked);
    QFETCH(int, left);

    // created 1, 2 and 3, so the rows list them newest first: row 0 is the one with the file.
    makeTask(true, {}, {}, kDefaultPort, 1);
    makeTask(false, {}, {}, kDefaultPort, 2);
    makeTask(false, {file("a", "text/plain", 1, fileStatus(0))}, {}, kDefaultPort, 3);
    loadModel();
    QCOMPARE(m_model->tasksCount(), 3);
    // Two changes from checkAll, one up and one down, are counted before the rows are checked one
    // by one.
    QSignalSpy selections(m_model.get(), &TaskMgrModel::selectionsCountChanged);
    QSignalSpy loading(m_model.get(), &TaskMgrModel::isLoadingChanged);

    // Check all and none, then the chosen rows.
    m_model->checkAll(true);
    QCOMPARE(m_model->selectionsCount(), 3);
    QCOMPARE(row(2)["checked"].toBool(), true);
    m_model->checkAll(false);
    QCOMPARE(m_model->selectionsCount(), 0);
    QCOMPARE(selections.count(), 2);
    QStringList removedIds, keptIds;
    for (int i = 0; i < 3; ++i)
        (checked.contains(i) ? removedIds : keptIds) << row(i)["uid"].toString();
    for (int i : checked)
        m_model->checkTask(node(i), true);
    QCOMPARE(m_model->selectionsCount(), checked.size());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(row(i)["checked"].toBool(), checked.contains(i));

    // Asks once for all checked rows; with nothing checked, Yes still removes none.
    m_model->removeChecked();
    MessageBoxRequest box = takeBox();
    QCOMPARE(box.msg, QString("IDS_CONFIRM_REMOVE_SELECTED_TASKS_PLEASE_NOT_RUNNING_TASKS"));
    QCOMPARE(box.icon, int(MessageBoxContext::Question));
    QVERIFY(box.press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    // Removal runs in the background. isLoading goes to 1, then back to 0 when the list has been
    // reloaded.
    QTRY_COMPARE(m_model->isLoading(), 0);
    QCOMPARE(loading.count(), 2); // 1, then 0
    QCOMPARE(m_model->tasksCount(), left);
    // Checks are cleared after the removal.
    QCOMPARE(m_model->selectionsCount(), 0);
    QStringList listed;
    for (int i = 0; i < left; ++i)
        listed << row(i)["uid"].toString();
    QCOMPARE(listed, keptIds);
    std::vector<TransferTask> stored;
    // Both stores together list exactly the tasks that are left.
    TaskStore(true).listTasks(&stored);
    TaskStore(false).listTasks(&stored);
    QCOMPARE(static_cast<int>(stored.size()), left);
}

QTEST_GUILESS_MAIN(TestTaskMgrModel)
#include "tst_taskmgrmodel.moc"
