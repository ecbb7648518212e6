// Two sessions in two processes on 127.0.0.1, each with its own data folder
// and port: offers, answers, pulls, stops and resumes, as their events and
// their stores tell.
#include "SessionPeerProcess.h"
#include "RawTlsClient.h"
#include "TestFiles.h"

#include "client/LanferryHttpClient.h"
#include "core/Uuid.h"
#include "session/SessionResult.h"
#include "store/SavePaths.h"
#include "store/TaskStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

#include <functional>
#include <memory>

// Each test gets new alice and bob processes, each with its own folder under one temporary
// directory. Alice only sends and bob only receives.
class TestTwoSessions : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void acceptedTaskArrivesWhole();
    void declined_data();
    void declined();
    void stopAndResumeContinuesTheFile();
    void unsafeOfferIsRefused();

private:
    // Writes under m_files. Callers pass its result straight to send() as a path.
    QString writeFile(const QString &rel, const QByteArray &bytes);
    // Waits until the receive task's summary says every file is final.
    bool waitFinished(SessionPeerProcess &peer, const std::string &tid, int timeoutMs, TransferTask *task = nullptr);
    // Paths are joined with single spaces into one command line, so none of the paths used here
    // may contain a space.
    QString send(const QStringList &paths);

    std::unique_ptr<QTemporaryDir> m_dir;
    // Both peers are reset in cleanup() before m_dir, so each process is gone before its folder is
    // deleted.
    std::unique_ptr<SessionPeerProcess> m_alice, m_bob; // alice sends, bob receives
    QString m_files, m_saveTo;
};

void TestTwoSessions::init()
{
    // A new temporary directory per test keeps one test's stores and received files from showing
    // up in the next.
    m_dir = std::make_unique<QTemporaryDir>();
    m_files = m_dir->path() + "/files";
    m_saveTo = m_dir->path() + "/received";
    QDir().mkpath(m_files);
    QDir().mkpath(m_saveTo);
    // Alice serves pieces of 64 KiB: a file of a few MiB has hundreds of them.
    m_alice = std::make_unique<SessionPeerProcess>(m_dir->path() + "/alice", "alice", QString(), SESSION_PEER_PATH,
                                                   QStringList{"--piece-size", "65536"});
    m_bob = std::make_unique<SessionPeerProcess>(m_dir->path() + "/bob", "bob");
    // No command is sent until each peer has reported "ready". A QVERIFY failing in init() fails
    // the current test.
    QVERIFY(!m_alice->waitEvent("ready").isEmpty());
    QVERIFY(!m_bob->waitEvent("ready").isEmpty());
}

// Tears down in reverse order of init(): the peers first, then the directory that holds their
// folders.
void TestTwoSessions::cleanup()
{
    m_alice.reset();
    m_bob.reset();
    m_dir.reset();
}

QString TestTwoSessions::writeFile(const QString &rel, const QByteArray &bytes)
{
    return writeFileAt(m_files, rel, bytes);
}

QString TestTwoSessions::send(const QStringList &paths)
{
    // Aims at bob's port on the loopback address. Every send goes from alice to bob.
    m_alice->command(QString("send 127.0.0.1 %1 - %2").arg(m_bob->port).arg(paths.join(' ')));
    // Stops at the first "sent" or "error" event, so a failed send returns at once instead of
    // waiting out the timeout. Callers treat an empty tid as a failure.
    const QJsonObject sent =
        m_alice->waitEvent([](const QJsonObject &e) { return e["event"] == "sent" || e["event"] == "error"; });
    return sent["tid"].toString();
}

bool TestTwoSessions::waitFinished(SessionPeerProcess &peer, const std::string &tid, int timeoutMs, TransferTask *out)
{
    // qWaitFor keeps polling the lambda until it returns true or timeoutMs runs out.
    return QTest::qWaitFor(
        [&] {
            TransferTask task;
            // A new TaskStore on each poll rereads bob's receive store from disk. Only a result of
            // 1 counts as the task being found.
            if (TaskStore(false, peer.path("tasks_recv")).readTask(tid, &task) != 1)
                return false;
            // The last state read is copied out even when the task is unfinished, so a caller can
            // see how far it got.
            if (out)
                *out = task;
            // total > 0 keeps an empty summary from counting as finished, since 0 + 0 >= 0.
            // Example: total 3, successes 2, failed 1 means finished.
            return task.status.total > 0 && task.status.successes + task.status.failed >= task.status.total;
        },
        timeoutMs);
}

// Checks a transfer that mixes a file spread over many pieces, a nested tree, an empty file, empty
// folders and names with odd characters, then compares what each side's stores record.
void TestTwoSessions::acceptedTaskArrivesWhole()
{
    // At alice's 64 KiB pieces this is 48 full pieces plus a 17-byte tail.
    const QByteArray big = pattern(3 * 1024 * 1024 + 17, 1);
    writeFile("a.txt", "hello");
    writeFile("big.bin", big);
    writeFile("tree/top.txt", "top");
    // 70000 bytes is one full 65536-byte piece plus 4464 bytes.
    writeFile("tree/sub/deeper/deep.bin", pattern(70000, 2));
    writeFile("tree/zero", QByteArray());
    writeFile("tree/we:ird?name*.txt", "odd");
    QDir().mkpath(m_files + "/tree/empty");
    QDir().mkpath(m_files + "/tree/sub/empty-too");

    // The accept policy has to be set, and confirmed by "done", before the offer arrives.
    m_bob->command("accept " + m_saveTo);
    m_bob->waitEvent("done");
    const QString tid = send({m_files + "/a.txt", m_files + "/big.bin", m_files + "/tree"});
    QVERIFY(!tid.isEmpty());

    const QJsonObject offer = m_bob->waitEvent("offer");
    // Three top-level paths were sent, and the folder counts as one of them.
    QCOMPARE(offer["files"].toInt(), 3);
    QCOMPARE(offer["device"].toString(), QString("alice"));
    // a.txt gives 5 bytes plus big.bin, and the tree adds more, so this is a lower bound.
    QVERIFY(offer["bytes"].toDouble() >= 5 + big.size());
    QCOMPARE(m_bob->waitEvent("accepted")["tid"].toString(), tid);
    // Both ends hear of the end of the task.
    QVERIFY(
        !m_bob->waitEvent([&](const QJsonObject &e) { return e["event"] == "ended" && e["tid"] == tid; }).isEmpty());
    QVERIFY(
        !m_alice->waitEvent([&](const QJsonObject &e) { return e["event"] == "ended" && e["tid"] == tid; }).isEmpty());

    TransferTask task;
    // The stored summary is polled, since the "ended" events can come before the store shows every
    // file as final.
    QVERIFY(waitFinished(*m_bob, tid.toStdString(), 60000, &task));
    // The count is of top-level entries, so the whole tree counts as one success.
    QCOMPARE(task.status.successes, 3);
    QCOMPARE(task.status.failed, 0);
    QCOMPARE(task.root, QDir(m_saveTo).absolutePath().toStdString());
    std::vector<TransferTask> waiting;
    // Once the task is accepted and finished, bob's tasks_tmp store must hold nothing.
    TaskStore(false, m_bob->path("tasks_tmp")).listTasks(&waiting);
    QVERIFY(waiting.empty());

    QCOMPARE(readAll(m_saveTo + "/a.txt"), QByteArray("hello"));
    QVERIFY(readAll(m_saveTo + "/big.bin") == big);
    QCOMPARE(readAll(m_saveTo + "/tree/top.txt"), QByteArray("top"));
    QVERIFY(readAll(m_saveTo + "/tree/sub/deeper/deep.bin") == pattern(70000, 2));
    QCOMPARE(readAll(m_saveTo + "/tree/zero"), QByteArray());
    // Only a top-level name is escaped; names inside a folder are kept as the sender lists them.
    QCOMPARE(readAll(m_saveTo + "/tree/we:ird?name*.txt"), QByteArray("odd"));
    QVERIFY(QFileInfo(m_saveTo + "/tree/empty").isDir());
    QVERIFY(QFileInfo(m_saveTo + "/tree/sub/empty-too").isDir());
    // No partial file is left.
    QCOMPARE(QDir(m_saveTo).entryList({"*.downloading"}, QDir::Files | QDir::Hidden), QStringList());

    // The sender stored what it was told: every file final and successful, as the other side reported it.
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::vector<TransferFile> sent;
            if (TaskStore(true, m_alice->path("tasks_send")).readTaskFiles(tid.toStdString(), &sent) != 1)
                return false;
            for (const TransferFile &f : sent) {
                // Each file must be final (status 1) and marked as reported by the other side.
                if (f.status.status != 1 || !f.status.remote)
                    return false;
            }
            return sent.size() == 3;
        },
        20000));
    QVERIFY(QTest::qWaitFor(
        [&] {
            TransferTask sent;
            return TaskStore(true, m_alice->path("tasks_send")).readTask(tid.toStdString(), &sent) == 1 &&
                   sent.status.successes == 3;
        },
        20000));
    // Each side knows when the task ended, and the folder's count of files and bytes.
    QVERIFY(task.status_time >= QDateTime::currentSecsSinceEpoch() - 120);
    // fromMe selects the side: true reads alice's send store, false reads bob's receive store.
    for (const bool fromMe : {false, true}) {
        SessionPeerProcess &peer = fromMe ? *m_alice : *m_bob;
        QVERIFY(QTest::qWaitFor(
            [&] {
                std::vector<TransferFile> files;
                TaskStore(fromMe, peer.path(fromMe ? "tasks_send" : "tasks_recv"))
                    .readTaskFiles(tid.toStdString(), &files);
                for (const TransferFile &f : files) {
                    if (f.file_name == "tree")
                        return f.status.files == 4 && f.status.filesDone == 4 && f.status.filesBytes == 70006;
                }
                // Returns false until the "tree" entry exists.
                return false;
            },
            20000));
    }
}

// Two ways bob can refuse: declining outright, or accepting into a folder that does not exist.
void TestTwoSessions::declined_data()
{
    QTest::addColumn<QString>("policy");
    QTest::newRow("declined") << "decline";
    QTest::newRow("folder does not exist") << "accept /nonexistent/folder";
}

void TestTwoSessions::declined()
{
    QFETCH(QString, policy);
    m_bob->command(policy);
    m_bob->waitEvent("done");
    const QString tid = send({writeFile("x.txt", "x")});
    QVERIFY(!tid.isEmpty());
    // Alice learns of the refusal as an "answered" event that carries accepted=false.
    const QJsonObject refusal = m_alice->waitEvent("answered");
    QCOMPARE(refusal["tid"].toString(), tid);
    QCOMPARE(refusal["accepted"].toBool(), false);
    QCOMPARE(refusal["device"].toString(), QString("bob"));
    // The sender's entry for this tid must disappear from tasks_send.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return !QFileInfo::exists(QString::fromStdString(m_alice->path("tasks_send") + "/" + tid.toStdString()));
        },
        10000));
    std::vector<TransferTask> waiting, received;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Cleared on every poll so that rows from an earlier poll are not counted again.
            waiting.clear();
            TaskStore(false, m_bob->path("tasks_tmp")).listTasks(&waiting);
            return waiting.empty();
        },
        10000));
    // A refused offer must never reach bob's receive store.
    TaskStore(false, m_bob->path("tasks_recv")).listTasks(&received);
    QVERIFY(received.empty());
}

void TestTwoSessions::stopAndResumeContinuesTheFile()
{
    // 16 MiB is 256 pieces of 64 KiB, which leaves time to stop partway through.
    const QByteArray content = pattern(16 * 1024 * 1024, 3);
    writeFile("large.bin", content);
    m_bob->command("accept " + m_saveTo);
    m_bob->waitEvent("done");
    const QString tid = send({m_files + "/large.bin"});
    QVERIFY(!tid.isEmpty());

    // Returns a default TransferFile unless exactly one file is on record.
    auto storedFile = [&] {
        std::vector<TransferFile> files;
        TaskStore(false, m_bob->path("tasks_recv")).readTaskFiles(tid.toStdString(), &files);
        return files.size() == 1 ? files[0] : TransferFile();
    };
    // Stop as soon as the first piece is on record.
    QVERIFY2(QTest::qWaitFor([&] { return storedFile().status.offset > 0; }, 30000),
             qPrintable("bob: " + m_bob->eventsText() + "\nalice: " + m_alice->eventsText()));
    // Named after the file's id, which is on record by now (not yet when send() returns).
    const QString partial =
        m_saveTo + "/" + QString::fromStdString(partialFileName("large.bin", tid.toStdString(), storedFile().uid, ""));
    // The stop is sent only after the partial name has been worked out, because the file's uid has
    // to be read from the store first.
    m_bob->command("stop " + tid);
    m_bob->waitEvent([](const QJsonObject &e) { return e["event"] == "done" && e["command"] == "stop"; });
    QTest::qWait(500); // a stopped run records nothing more

    // Stopped half way: the partial file and its offset stay.
    const TransferFile stopped = storedFile();
    // Status 0 means not final, unlike the 1 a finished file shows.
    QCOMPARE(stopped.status.status, 0);
    QVERIFY2(stopped.status.offset < content.size(), "the stop came too late to test a resume");
    // The partial file may already hold bytes past the recorded offset, so only >= is required.
    QVERIFY(QFileInfo(partial).size() >= stopped.status.offset);
    QVERIFY(!QFileInfo::exists(m_saveTo + "/large.bin"));
    QTest::qWait(300);
    QCOMPARE(storedFile().status.offset, stopped.status.offset); // nothing moves while stopped

    // "start" with the same tid resumes. The byte-for-byte comparison below checks that the
    // continued file matches the source.
    m_bob->command("start " + tid);
    QVERIFY(waitFinished(*m_bob, tid.toStdString(), 90000));
    QVERIFY(readAll(m_saveTo + "/large.bin") == content);
}

// Sends an offer by hand over raw TLS, because the project's own client never puts a "root" in a
// file entry.
void TestTwoSessions::unsafeOfferIsRefused()
{
    m_bob->command("accept " + m_saveTo);
    m_bob->waitEvent("done");
    // A sender that names a file's folder "../../outside".
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "", 1, m_bob->uid.toStdString(), "bob", "win");
    task.remote_uid = "evil-uid";
    task.remote_name = "mallory";
    task.local_uid = m_bob->uid.toStdString();
    task.from_me = 0;
    TransferFile file = newTransferFile(task.uid, "", "/x", "", "planted.txt", "text/plain", 1);
    // Our own client never sends a file's "root"; a hostile one does.
    JsonPtr offer = transferTaskToJson(task, {file});
    json_object *files = nullptr;
    QVERIFY(json_object_object_get_ex(offer.get(), "files", &files));
    // The file's "root" is set so that it climbs out of the save folder.
    jsonAdd(json_object_array_get_idx(files, 0), "root", "../../outside");
    RawTlsClient raw;
    QVERIFY(raw.connect(m_bob->port));
    QVERIFY(raw.send(RawTlsClient::post("/task/recv", jsonText(offer.get()))));
    // The HTTP answer is still 200. The refusal shows up only as an error event on bob's side.
    QCOMPARE(raw.readAnswer().status, 200);
    const QJsonObject refusal = m_bob->waitEvent([](const QJsonObject &e) {
        // The event is matched by the start of its text, plus the check of its kind below.
        return e["event"] == "error" && e["text"].toString().startsWith("The task from mallory was refused");
    });
    QVERIFY(!refusal.isEmpty());
    QCOMPARE(refusal["kind"].toInt(), int(SessionError::UnsafeNames));
    std::vector<TransferTask> waiting, received;
    TaskStore(false, m_bob->path("tasks_tmp")).listTasks(&waiting);
    TaskStore(false, m_bob->path("tasks_recv")).listTasks(&received);
    QVERIFY(waiting.empty());
    QVERIFY(received.empty());
    // Nothing under that name may appear at the top of the temporary directory.
    QVERIFY(!QFileInfo::exists(m_dir->path() + "/outside"));
}

QTEST_GUILESS_MAIN(TestTwoSessions)
#include "tst_twosessions.moc"
