// Receiving files and folder listings from the real HTTPS service over
// loopback TLS (whole files, resume, abort, listings), and from a scripted
// peer for answers the real service never gives.
#include "PageCache.h"
#include "RawTlsServer.h"
#include "TempDataHome.h"
#include "TestServer.h"

#include "client/FileReceive.h"
#include "core/ContentCheck.h"
#include "store/TaskStore.h"

#include <QRandomGenerator>
#include <QSemaphore>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <signal.h>

namespace {

// Pieces of 4 MiB: files of many pieces with small fixtures, while a file of
// a few MiB still comes whole in one answer.
constexpr qint64 kPiece = 4 * 1024 * 1024;
// Expected start of the error text for a file the sender no longer has; the 403 and 404 rows and
// the unknown file id row compare against it.
const std::string kFileGone = "The file does not exist. The other device may have deleted the task.";
// Expected error when the peer endpoint has an empty host; that row also checks that no request
// reached the server.
const std::string kNoAddress = "Connection failed, please connect the device manually.";

// Fills whole 32-bit words from the global generator and sets the up to three leftover bytes to
// the low byte of their index. For size 5, bytes 0 to 3 are random and byte 4 is 4. A size of 0
// gives an empty string.
std::string randomBytes(int64_t size)
{
    std::string data(static_cast<size_t>(size), '\0');
    auto *words = reinterpret_cast<quint32 *>(data.data());
    QRandomGenerator::global()->fillRange(words, static_cast<qsizetype>(size / 4));
    for (int64_t i = size / 4 * 4; i < size; ++i)
        data[static_cast<size_t>(i)] = static_cast<char>(i);
    return data;
}

void writeFile(const std::string &path, const std::string &data)
{
    // Creates or truncates the file; write errors are not reported, so results are judged later
    // through readFile.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a missing or unreadable file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link or a folder also counts as existing
    // here.
    return ::lstat(path.c_str(), &st) == 0;
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    // rfind from position 0 can only match at the start, so this is a prefix test. An empty prefix
    // always matches, which lets rows with an empty expected error accept any text.
    return text.rfind(prefix, 0) == 0;
}

// What one receiveFile call reported: its final status, the offsets passed to the piece callback
// in order, and how many times the completion callback ran.
struct Received {
    TransferFileStatus result;
    std::vector<int64_t> pieceOffsets;
    int completions = 0;
};

// Where a receiver stopped: the bytes up to offset, of the sender's version tag.
TransferFileStatus resumeFrom(int64_t offset, const std::string &tag = std::string())
{
    TransferFileStatus from;
    from.offset = offset;
    from.etag = tag;
    return from;
}

// The sender's version tag of the file at path now.
std::string tagOf(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? versionTag(st) : std::string();
}

Received receive(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                 const std::string &subpath, const TransferFileStatus &from, const ReceiveTarget &target,
                 LandedFile *landed = nullptr)
{
    Received r;
    // Wraps receiveFile with callbacks that check each piece report has status 0 and each
    // completion has status 1. A failing QCOMPARE inside a lambda only returns from that lambda
    // while marking the test failed, so offsets and counts are still gathered and compared
    // afterwards.
    r.result = receiveFile(
        client, peer, key, fid, subpath, from, target,
        [&](const TransferFileStatus &s) {
            QCOMPARE(s.status, 0);
            r.pieceOffsets.push_back(s.offset);
        },
        [&](const TransferFileStatus &s) {
            QCOMPARE(s.status, 1);
            ++r.completions;
        },
        landed);
    return r;
}

// Answers request i with answers[i] (the last one repeats); one ending in
// "STALL" is sent without that word and the connection then goes silent.
RawTlsServer::Handler scripted(const QByteArrayList &answers)
{
    // The handler ignores the request and picks the answer by the request's index, clamped to the
    // last one: with three answers, requests 0 to 4 get answers 0, 1, 2, 2 and 2.
    return [answers](const RawTlsServer::Request &, int index) {
        QByteArray bytes = answers.at(std::min(index, int(answers.size()) - 1));
        const bool stall = bytes.endsWith("STALL");
        // chop(5) removes exactly the five letters of "STALL"; the true flag in the Reply tells
        // the server to keep the connection open and send nothing more.
        if (stall)
            bytes.chop(5);
        return RawTlsServer::Reply{bytes.toStdString(), stall};
    };
}

// Fetches the files whole, several at a time, and lands each as it arrives;
// one that did not come whole is received piece by piece. Results by index.
std::vector<TransferFileStatus> receiveWhole(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                                             const std::vector<LanferryHttpClient::WholeRead> &reads,
                                             const std::vector<ReceiveTarget> &targets,
                                             std::vector<size_t> *order = nullptr)
{
    // Every result starts as a failure text, so an index the batch never hands to the callback
    // shows as failed instead of holding a default status.
    std::vector<TransferFileStatus> results(reads.size());
    for (TransferFileStatus &r : results)
        r.error = "never handed over";
    client.fileReadWhole(
        peer, key.tid, reads, LanferryHttpClient::kWholeInFlight, [&](size_t i, HttpResponse &answer, bool overflow) {
            if (order)
                order->push_back(i);
            results[i] = landWholeFile(answer, overflow, key, reads[i].fid, reads[i].subpath, targets[i]);
            if (results[i].status == 0)
                results[i] =
                    receiveFile(client, peer, key, reads[i].fid, reads[i].subpath, {}, targets[i], nullptr, nullptr);
            return true;
        });
    return results;
}

} // namespace

// Each private slot is one test; those with a _data twin run once per data row, with init and
// cleanup around every run.
class TestFileReceive : public QObject {
    Q_OBJECT
private slots:
    // Called before each test function, once per data row, so every run gets a fresh data home and
    // a fresh HTTPS server.
    void init();
    void cleanup();

    void wholeFile_data();
    void wholeFile();
    void resume_data();
    void resume();
    void abortDuringTransferThenResume();
    void folderListings();
    void localFailures_data();
    void localFailures();
    void peerAnswers_data();
    void peerAnswers();
    void checkedAnswers_data();
    void checkedAnswers();
    void versionChangedBetweenRuns_data();
    void versionChangedBetweenRuns();
    void versionChangedWhileFetched();
    void moreThanOffered_data();
    void moreThanOffered();
    void namesTheSenderCannotTakeOver();
    void badListings_data();
    void badListings();
    void wholeReads();
    void wholeReadAnswers_data();
    void wholeReadAnswers();
    void wholeReadsStop();
    void keptFoldersOfOneJob();

private:
    // A send task holding one file (or folder) at path; the record of it.
    TransferFile offer(const std::string &path);
    // The temporary data home's folder; every source and destination of a test lies below it.
    std::string dir() const { return m_home->path().toStdString(); }
    // A destination below the test's folder, and its partial file.
    ReceiveTarget at(const std::string &relative, int64_t total) const { return ReceiveTarget{dir(), relative, total}; }
    // Splits relative at its last slash: for "in/deeper/received.bin" the partial file lies in
    // dir()/in/deeper under partialFileName("received.bin", ...); for a name without a slash it
    // lies in dir() itself. The task id comes from m_key, so offer() or a test's own m_key must be
    // set first.
    std::string partialOf(const std::string &relative, const std::string &fid, const std::string &subpath = "") const
    {
        const size_t slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? dir() : dir() + "/" + relative.substr(0, slash);
        const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        return folder + "/" + partialFileName(name, m_key.tid, fid, subpath);
    }
    // Loopback address and the port of the test server started in init; the third field is left
    // empty.
    PeerEndpoint peer() const { return PeerEndpoint{"127.0.0.1", m_server->port, ""}; }
    // Returns a copy taken under the mutex, since the server's worker thread appends to m_asked
    // while a transfer runs.
    std::vector<int64_t> askedOffsets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<TestServer> m_server;
    std::mutex m_mutex;
    // Offsets of every read the real service made, in order, guarded by m_mutex.
    std::vector<int64_t> m_asked;
    std::function<void(int64_t offset)> m_beforeRead; // runs on the server's worker thread
    // Set by offer() to the stored send task, or by scripted-peer tests to a made-up id that the
    // scripted peer accepts like any other.
    TaskKey m_key;
};

void TestFileReceive::init()
{
    // Made anew for each run, so stores, partial files and destinations of one test never reach
    // the next.
    m_home = std::make_unique<TempDataHome>();
    // The server cuts files into kPiece pieces, the unit all asked-offset expectations are written
    // in.
    m_server = std::make_unique<TestServer>(kPiece);
    // One test object serves all runs, so state left by the previous run is reset here.
    m_asked.clear();
    m_beforeRead = nullptr;
    // Every read the real service makes passes through this hook. Its offset is recorded first;
    // then the test's m_beforeRead may hold the read, change limits or rewrite the source; only
    // then are the bytes read with readFileForPeer.
    m_server->server.onReadFile = [this](const std::string &tid, const TransferFile &file, const std::string &subpath,
                                         int64_t offset, char *buffer, int32_t size) {
        {
            // Recording before the hook means a read held inside m_beforeRead already shows in
            // askedOffsets.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asked.push_back(offset);
        }
        if (m_beforeRead)
            m_beforeRead(offset);
        return readFileForPeer(tid, file, subpath, offset, buffer, size);
    };
    QVERIFY(m_server->start());
}

void TestFileReceive::cleanup()
{
    // The server is stopped before anything is released, because its worker thread runs the hook
    // that writes m_asked and calls m_beforeRead, which may capture locals of the finished test.
    m_server->server.stop();
    m_server.reset();
    m_home.reset();
}

TransferFile TestFileReceive::offer(const std::string &path)
{
    // Stores an outgoing task addressed to the loopback server and adds path to it. addLocalPath
    // must give exactly one record, and a folder counts as one; otherwise qFatal stops the whole
    // run.
    TransferTask task =
        newOutgoingTask(loadDeviceIdentity().uid, "127.0.0.1", m_server->port, "peer-uid", "Peer", "win");
    std::vector<TransferFile> files;
    addLocalPath(task.uid, files, path, std::string(), std::string());
    TaskStore store(true);
    if (files.size() != 1 || !store.createTask(task, files))
        qFatal("cannot create the send task: %s", store.lastError().c_str());
    // Remembered so receive() and partialOf() use the task that the real service now knows.
    m_key = TaskKey{task.uid, false};
    return files[0];
}

void TestFileReceive::wholeFile_data()
{
    // Each row gives the file size, what holds the destination name beforehand, the name the file
    // must land under, and the offsets the service must be asked for.
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("inTheWay"); // what holds the destination's name before: "", "file", "folder", "same"
    QTest::addColumn<QString>("landedAs");
    QTest::addColumn<QList<qint64>>("asked");

    const QString name = "in/deeper/received.bin";
    const QString numbered = "in/deeper/received (1).bin";
    // An empty file still takes one request, at offset 0.
    QTest::newRow("empty") << qint64(0) << "" << name << QList<qint64>{0};
    QTest::newRow("small, beside another file") << qint64(1000) << "file" << numbered << QList<qint64>{0};
    QTest::newRow("beside a folder of that name") << qint64(1000) << "folder" << numbered << QList<qint64>{0};
    // The same bytes landed before (the program ended before recording it): that is this file.
    QTest::newRow("the same bytes already there") << qint64(1000) << "same" << name << QList<qint64>{0};
    // The last full piece carries no end marker; an empty answer with it follows.
    QTest::newRow("exact multiple of a piece") << kPiece << "" << name << QList<qint64>{0, kPiece};
    // 2 * kPiece + 5 bytes: full pieces read at 0 and kPiece, then the last five bytes read at 2 *
    // kPiece.
    QTest::newRow("two pieces and a bit")
        << 2 * kPiece + 5 << "file" << numbered << QList<qint64>{0, kPiece, 2 * kPiece};
    // The next piece is asked for while one still arrives; the file is still in order.
    QTest::newRow("four pieces and a bit")
        << 4 * kPiece + 1 << "" << name << QList<qint64>{0, kPiece, 2 * kPiece, 3 * kPiece, 4 * kPiece};
}

void TestFileReceive::wholeFile()
{
    QFETCH(qint64, size);
    QFETCH(QString, inTheWay);
    QFETCH(QString, landedAs);
    QFETCH(QList<qint64>, asked);

    // The source is offered through a real send task, so the service reads it with readFileForPeer
    // and the read hook records every offset.
    const std::string content = randomBytes(size);
    writeFile(dir() + "/source.bin", content);
    const TransferFile file = offer(dir() + "/source.bin");
    const std::string relative = "in/deeper/received.bin";
    const std::string dest = dir() + "/" + relative;
    const std::string older = "an older, longer file that must never be touched";
    // The parent folders are made beforehand so the "file" and "folder" rows can occupy the exact
    // destination name.
    QVERIFY(QDir().mkpath(QString::fromStdString(dir() + "/in/deeper")));
    if (inTheWay == "file")
        writeFile(dest, older);
    else if (inTheWay == "folder")
        QVERIFY(QDir().mkpath(QString::fromStdString(dest + "/inside")));
    else if (inTheWay == "same")
        writeFile(dest, content);

    LanferryHttpClient client;
    LandedFile landedFile;
    pathutil::UniqueFd written;
    // target.written receives the descriptor of the landed file, and landedFile the name it landed
    // under.
    ReceiveTarget target = at(relative, size);
    target.written = &written;
    const Received r = receive(client, peer(), m_key, file.uid, std::string(), {}, target, &landedFile);
    const std::string &landed = landedFile.relative;
    QCOMPARE(r.result.status, 1);
    QCOMPARE(r.result.error, std::string());
    QCOMPARE(r.result.offset, size);
    QCOMPARE(QString::fromStdString(landed), landedAs);
    // All but its last bytes (whole pages) left the page cache while it arrived.
    if (size > kCachedBehind && !inMemoryFileSystem(QString::fromStdString(dir())))
        QCOMPARE(cachedPages(QString::fromStdString(dir() + "/" + landed),
                             (size - kCachedBehind) / ::sysconf(_SC_PAGESIZE) * ::sysconf(_SC_PAGESIZE)),
                 0);
    // Comparing the whole byte string also proves order: a piece asked for ahead of time did not
    // land in the wrong place.
    QVERIFY(readFile(dir() + "/" + landed) == content);
    // The caller gets the descriptor of the file it landed (none where the same bytes were there already).
    struct stat held {
    }, named{};
    // The "same" row lands no new file, so no descriptor comes back.
    QCOMPARE(written.valid(), inTheWay != "same");
    QVERIFY(!written.valid() || ::fstat(written.get(), &held) == 0);
    QVERIFY(::stat((dir() + "/" + landed).c_str(), &named) == 0);
    // The same inode and device prove the descriptor refers to the file now under the landed name.
    QVERIFY(!written.valid() || (held.st_ino == named.st_ino && held.st_dev == named.st_dev));
    if (inTheWay == "file")
        QCOMPARE(readFile(dest), older);
    if (inTheWay == "folder")
        QVERIFY(QFileInfo(QString::fromStdString(dest + "/inside")).isDir());
    // After success no partial file stays beside the result.
    QVERIFY(!exists(partialOf(relative, file.uid)));
    QCOMPARE(r.completions, 1);
    // Every piece but the last is reported, after it is on disk.
    std::vector<int64_t> expectedPieces;
    // One report per full piece boundary up to size. For 2 * kPiece + 5 that is kPiece and 2 *
    // kPiece; for exactly kPiece it is kPiece alone; for 1000 bytes there is none, and only the
    // completion reports the end.
    for (int64_t off = kPiece; off <= size; off += kPiece)
        expectedPieces.push_back(off);
    QCOMPARE(r.pieceOffsets, expectedPieces);
    const std::vector<int64_t> expectedAsked(asked.begin(), asked.end());
    QCOMPARE(askedOffsets(), expectedAsked);

    // Taking the name back (its sync failed) removes this very file and
    // nothing else: not another file put under its name meanwhile, not the
    // same bytes that held it before.
    const std::string path = dir() + "/" + landed;
    // The landed file is moved aside and other bytes take its name, so withdrawLanded finds a
    // different file there and must leave it, still returning 0.
    QVERIFY(::rename(path.c_str(), (path + ".moved").c_str()) == 0);
    writeFile(path, older);
    QCOMPARE(withdrawLanded(dir(), landedFile), 0);
    QCOMPARE(readFile(path), older);
    // Moved back, the name holds the landed file again and this call removes it. For "same" the
    // bytes were there before the receive, so the name still exists afterwards.
    QVERIFY(::rename((path + ".moved").c_str(), path.c_str()) == 0);
    QCOMPARE(withdrawLanded(dir(), landedFile), 0);
    QCOMPARE(exists(path), inTheWay == "same");
    if (inTheWay == "file")
        QCOMPARE(readFile(dest), older);
}

void TestFileReceive::resume_data()
{
    // Each row gives the partial file's size (or -1), the offset recorded by an earlier run, and
    // the first offset the service must be asked for: the recorded offset clamped between 0 and
    // the partial file's length, or 0 when there is no partial file.
    QTest::addColumn<int>("partialSize"); // -1: no partial file
    QTest::addColumn<qint64>("recorded");
    QTest::addColumn<qint64>("firstAsked");

    QTest::newRow("no partial file: offset ignored") << -1 << qint64(5000) << qint64(0);
    QTest::newRow("partial file longer than offset") << 8192 << qint64(4096) << qint64(4096);
    // 30000 partial bytes exceed the 20000-byte file; only the first 4096 are valid, and
    // everything after them is ignored.
    QTest::newRow("stale tail longer than the file") << 30000 << qint64(4096) << qint64(4096);
    QTest::newRow("offset beyond partial file clamped") << 3000 << qint64(5000) << qint64(3000);
    QTest::newRow("negative offset") << 100 << qint64(-7) << qint64(0);
}

void TestFileReceive::resume()
{
    QFETCH(int, partialSize);
    QFETCH(qint64, recorded);
    QFETCH(qint64, firstAsked);

    const std::string content = randomBytes(20000);
    writeFile(dir() + "/source.bin", content);
    const TransferFile file = offer(dir() + "/source.bin");
    const std::string dest = dir() + "/received.bin";
    if (partialSize >= 0) {
        // Valid bytes up to the resume point, junk after it.
        const size_t valid = static_cast<size_t>(std::min<int64_t>(partialSize, std::max<int64_t>(recorded, 0)));
        writeFile(partialOf("received.bin", file.uid),
                  content.substr(0, valid) + std::string(partialSize - valid, 'x'));
    }

    LanferryHttpClient client;
    // The tag is the source's current one, so the partial bytes count as the same version and are
    // kept.
    const Received r = receive(client, peer(), m_key, file.uid, std::string(),
                               resumeFrom(recorded, tagOf(dir() + "/source.bin")), at("received.bin", 20000));
    QCOMPARE(r.result.status, 1);
    QCOMPARE(r.result.offset, int64_t(20000));
    QVERIFY(readFile(dest) == content);
    // 20000 bytes fit in one piece, so exactly one request is made, at the clamped offset.
    QCOMPARE(askedOffsets(), std::vector<int64_t>{firstAsked});
}

void TestFileReceive::abortDuringTransferThenResume()
{
    // Two full pieces and 100 bytes, so a third read at 2 * kPiece follows the held second one
    // when resumed.
    const std::string content = randomBytes(2 * kPiece + 100);
    writeFile(dir() + "/source.bin", content);
    const TransferFile file = offer(dir() + "/source.bin");
    const std::string dest = dir() + "/received.bin";

    // The second piece is held on the sender until the test lets it go.
    QSemaphore inFlight, release;
    // Runs on the server's worker thread: on the read at kPiece it signals inFlight, then waits up
    // to 30 seconds on release, so that answer is held back while the client is stopped.
    m_beforeRead = [&](int64_t offset) {
        if (offset == kPiece) {
            inFlight.release();
            release.tryAcquire(1, 30000);
        }
    };
    // The first piece is confirmed before the stop, so that exactly it survives.
    QSemaphore confirmed;
    LanferryHttpClient client;
    // receiveFile runs on its own thread, because the test thread must wait for the hold and call
    // abort meanwhile.
    auto pending = std::async(std::launch::async, [&] {
        Received r;
        r.result = receiveFile(
            client, peer(), m_key, file.uid, std::string(), {}, at("received.bin", int64_t(content.size())),
            [&](const TransferFileStatus &s) {
                r.pieceOffsets.push_back(s.offset);
                // Released once per reported piece; the test waits for the first, at kPiece,
                // before aborting.
                confirmed.release();
            },
            [&](const TransferFileStatus &) { ++r.completions; });
        return r;
    });
    // Both waits are bounded to 30 seconds, so a hang fails the test instead of blocking it.
    QVERIFY(inFlight.tryAcquire(1, 30000));
    QVERIFY(confirmed.tryAcquire(1, 30000));
    // A stop of the caller's client also ends the request on the other connection.
    client.abort();
    // The wait is bounded to 20 seconds; release is given afterwards in every case, so the held
    // server thread can finish before cleanup stops the server.
    const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.release();
    QVERIFY(ended);
    const Received stopped = pending.get();
    // A remote failure with a CURL error at offset kPiece: only the confirmed first piece counts,
    // the partial file holds exactly kPiece bytes, and no final file exists.
    QCOMPARE(stopped.result.status, -1);
    QCOMPARE(stopped.result.remote, true);
    QVERIFY2(startsWith(stopped.result.error, "CURL: "), stopped.result.error.c_str());
    QCOMPARE(stopped.result.offset, kPiece);
    QCOMPARE(stopped.pieceOffsets, std::vector<int64_t>{kPiece});
    QCOMPARE(stopped.completions, 0);
    QCOMPARE(int64_t(readFile(partialOf("received.bin", file.uid)).size()), kPiece);
    QVERIFY(!exists(dest));

    // Started again from the recorded offset, it continues where it stopped.
    m_beforeRead = nullptr;
    // stopped.result carries offset kPiece and whatever tag the first run recorded, so this run
    // starts there.
    const Received resumed = receive(client, peer(), m_key, file.uid, std::string(), stopped.result,
                                     at("received.bin", int64_t(content.size())));
    QCOMPARE(resumed.result.status, 1);
    QVERIFY(readFile(dest) == content);
    // The first run asked for 0 and kPiece (held); the resumed run asked for kPiece again, then 2
    // * kPiece for the last 100 bytes.
    QCOMPARE(askedOffsets(), (std::vector<int64_t>{0, kPiece, kPiece, 2 * kPiece}));
}

void TestFileReceive::folderListings()
{
    // The tree holds a/b/c.txt, the empty folders a/b/d and e, and nothing else.
    const std::string root = dir() + "/tree";
    QVERIFY(QDir().mkpath(QString::fromStdString(root + "/a/b/d")));
    QVERIFY(QDir().mkpath(QString::fromStdString(root + "/e")));
    writeFile(root + "/a/b/c.txt", "abc");
    const TransferFile folder = offer(root);
    QCOMPARE(folder.mime, std::string(kDirectoryMime));

    LanferryHttpClient client;
    // Sorts by subpath, since the checks do not rely on the order in which the listing returns
    // rows.
    const auto sorted = [](std::vector<DirTaskEntry> rows) {
        std::sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.subpath < y.subpath; });
        return rows;
    };

    // Rows are appended to what the list already holds.
    std::vector<DirTaskEntry> rows(1);
    rows[0].subpath = "kept";
    TransferFileStatus st = listRemoteDirectory(client, peer(), m_key, folder.uid, "a/b", &rows);
    QCOMPARE(st.status, 1);
    QCOMPARE(rows.size(), size_t(3));
    QCOMPARE(rows[0].subpath, std::string("kept"));
    const std::vector<DirTaskEntry> listed = sorted({rows[1], rows[2]});
    // Listed subpaths are relative to the offered folder and include the listed sub-folder's own
    // path.
    QCOMPARE(listed[0].subpath, std::string("a/b/c.txt"));
    QCOMPARE(listed[0].isdir, false);
    QCOMPARE(listed[0].total, int64_t(3));
    QCOMPARE(listed[0].status, 0);
    QCOMPARE(listed[1].subpath, std::string("a/b/d"));
    QCOMPARE(listed[1].isdir, true);

    // The top level is not prefixed; an empty folder lists nothing.
    rows.clear();
    // At the top level "a" and "e" come back with no prefix.
    QCOMPARE(listRemoteDirectory(client, peer(), m_key, folder.uid, std::string(), &rows).status, 1);
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(sorted(rows)[0].subpath, std::string("a"));
    rows.clear();
    QCOMPARE(listRemoteDirectory(client, peer(), m_key, folder.uid, "e", &rows).status, 1);
    QVERIFY(rows.empty());

    // A file inside the folder is read by its sub-path.
    const Received r = receive(client, peer(), m_key, folder.uid, "a/b/c.txt", {}, at("out/a/b/c.txt", 3));
    QCOMPARE(r.result.status, 1);
    QCOMPARE(readFile(dir() + "/out/a/b/c.txt"), std::string("abc"));
}

void TestFileReceive::localFailures_data()
{
    // Each row gives the situation, whether the failure counts as remote, the start of the error
    // and the offset reported. In the error, "%1" becomes the partial file and "%3" the folder
    // dir()/sub.
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("error"); // the start of it; "%1" is the partial file, "%2" the destination
    QTest::addColumn<qint64>("offset");

    QTest::newRow("no address") << "no address" << true << QString::fromStdString(kNoAddress) << qint64(0);
    QTest::newRow("unknown file") << "unknown file" << true << QString::fromStdString(kFileGone) << qint64(0);
    // freePort() gives a port nothing listens on, so the connection is refused.
    QTest::newRow("refused") << "refused" << true << "CURL: " << qint64(0);
    // The source is deleted after it was offered, so the service fails with the system's text for
    // a missing file.
    QTest::newRow("sender's file gone") << "source deleted" << true << "No such file" << qint64(0);
    QTest::newRow("partial file cannot be opened")
        << "partial is a folder" << false << "Failed to open file %1. Is a directory" << qint64(0);
    // Writing past the lowered file size limit fails with EFBIG, whose text is "File too large".
    QTest::newRow("write fails") << "write fails" << false << "Failed to write file. File too large" << qint64(0);
    QTest::newRow("a link where a folder goes")
        << "folder is a link" << false << "Failed to create folder %3. A link or a file is in the way" << qint64(0);
    QTest::newRow("a file where a folder goes")
        << "folder is a file" << false << "Failed to create folder %3. A link or a file is in the way" << qint64(0);
    QTest::newRow("a link at the partial file")
        << "partial is a link" << false << "Failed to open file %1. Too many levels of symbolic links" << qint64(0);
}

void TestFileReceive::localFailures()
{
    QFETCH(QString, situation);
    QFETCH(bool, remote);
    QFETCH(QString, error);
    QFETCH(qint64, offset);

    const std::string content = randomBytes(5000);
    writeFile(dir() + "/source.bin", content);
    TransferFile file = offer(dir() + "/source.bin");
    const std::string relative = "sub/received.bin";
    const std::string dest = dir() + "/" + relative;
    const std::string partial = partialOf(relative, file.uid);
    // A folder outside the data home, named with the process id, for links to point into; it must
    // stay empty, proving nothing was written through a link.
    const std::string outside = QDir::tempPath().toStdString() + "/lanferry-outside-" + std::to_string(::getpid());
    QVERIFY(QDir().mkpath(QString::fromStdString(outside)));
    // dir()/sub becomes a link to outside or a plain file for those rows, and a real folder for
    // all others.
    if (situation == "folder is a link")
        QVERIFY(QFile::link(QString::fromStdString(outside), QString::fromStdString(dir() + "/sub")));
    else if (situation == "folder is a file")
        writeFile(dir() + "/sub", "x");
    else
        QVERIFY(QDir().mkpath(QString::fromStdString(dir() + "/sub")));
    PeerEndpoint target = peer();

    rlimit oldLimit{};
    if (situation == "no address")
        target.host.clear();
    else if (situation == "unknown file")
        file.uid = "no-such-file";
    else if (situation == "refused")
        target.port = freePort();
    else if (situation == "source deleted")
        QVERIFY(QFile::remove(QString::fromStdString(dir() + "/source.bin")));
    else if (situation == "partial is a folder")
        QVERIFY(QDir().mkpath(QString::fromStdString(partial)));
    else if (situation == "partial is a link")
        QVERIFY(QFile::link(QString::fromStdString(outside + "/stolen"), QString::fromStdString(partial)));
    if (situation == "write fails") {
        // Files may not grow past 1000 bytes once the sender has read its
        // store (which needs to write); the signal would end the test.
        ::signal(SIGXFSZ, SIG_IGN);
        // The old limit is saved so it can be restored right after the receive.
        getrlimit(RLIMIT_FSIZE, &oldLimit);
        // Lowered from the server's read hook, so the service has already read its store; the
        // limit applies to the whole process, so the receiver's writes hit it too.
        m_beforeRead = [oldLimit](int64_t) {
            rlimit small = oldLimit;
            small.rlim_cur = 1000;
            setrlimit(RLIMIT_FSIZE, &small);
        };
    }

    LanferryHttpClient client;
    const Received r = receive(client, target, m_key, file.uid, std::string(), {}, at(relative, 5000));
    // Restored at once, so the checks, the cleanup and later tests can write freely again.
    if (situation == "write fails")
        setrlimit(RLIMIT_FSIZE, &oldLimit);

    QCOMPARE(r.result.status, -1);
    QVERIFY2(r.result.remote == remote, r.result.error.c_str());
    // QString::replace changes error in place, turning the placeholders into the real paths.
    const std::string expected = error.replace("%1", QString::fromStdString(partial))
                                     .replace("%3", QString::fromStdString(dir() + "/sub"))
                                     .toStdString();
    // The expected text must occur somewhere; local errors must start with it, while remote ones
    // may carry other text before it.
    QVERIFY2(r.result.error.find(expected) != std::string::npos && (startsWith(r.result.error, expected) || remote),
             r.result.error.c_str());
    QCOMPARE(r.result.offset, offset);
    QCOMPARE(r.completions, 0);
    // With an empty host no request is made at all.
    if (situation == "no address")
        QVERIFY(askedOffsets().empty());
    // Nothing was written through a link.
    QVERIFY(QDir(QString::fromStdString(outside)).isEmpty());
    // The outside folder is removed, so the next run of this test starts with it empty.
    QDir(QString::fromStdString(outside)).removeRecursively();
}

void TestFileReceive::peerAnswers_data()
{
    // Each row gives the scripted answers, the status, the error start, the offset reached and the
    // number of requests the peer received; the destination is offered 6 bytes.
    QTest::addColumn<QByteArrayList>("answers"); // the last one repeats
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the start of it
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("requests");

    // Builds a full HTTP answer with RawTlsServer::answer from a status line, a body and extra
    // header lines.
    const auto answer = [](const char *status, const char *body, const char *headers = "") {
        return QByteArray::fromStdString(RawTlsServer::answer(status, body, headers));
    };
    QTest::newRow("403") << QByteArrayList{answer("HTTP/1.1 403 Forbidden", "Invalid Share-File.")} << -1
                         << QString::fromStdString(kFileGone) << qint64(0) << 1;
    QTest::newRow("404") << QByteArrayList{answer("HTTP/1.1 404 Not Found", "Invalid File.")} << -1
                         << QString::fromStdString(kFileGone) << qint64(0) << 1;
    // "abc" arrives, then the 500 answer's body becomes the error while the offset stays at 3.
    QTest::newRow("other status: body as sent")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"), answer("HTTP/1.1 500 Oops", "Disk on fire.")} << -1
        << "Disk on fire." << qint64(3) << 2;
    // X-EOF 0 is taken as more to come: "abc" then "def" completes the 6 bytes in two requests.
    QTest::newRow("X-EOF 0 means more") << QByteArrayList{answer("HTTP/1.1 200 OK", "abc", "X-EOF: 0\r\n"),
                                                          answer("HTTP/1.1 200 OK", "def", "X-EOF: 1\r\n")}
                                        << 1 << "" << qint64(6) << 2;
    QTest::newRow("X-EOF not a number") << QByteArrayList{answer("HTTP/1.1 200 OK", "abc", "X-EOF: yes\r\n")} << -1
                                        << "The other device sent an invalid X-EOF value: yes." << qint64(0) << 1;
    QTest::newRow("X-EOF with trailing junk") << QByteArrayList{answer("HTTP/1.1 200 OK", "abc", "X-EOF: 1x\r\n")} << -1
                                              << "The other device sent an invalid X-EOF value: 1x." << qint64(0) << 1;
    // After "abc" every answer is empty and carries no end marker; the receiver gives up after
    // kMaxEmptyPieces of them, so there are 1 + kMaxEmptyPieces requests.
    QTest::newRow("empty answers without end")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"), answer("HTTP/1.1 200 OK", "")} << -1
        << "The other device sent no data and no end of file at offset 3." << qint64(3) << 1 + kMaxEmptyPieces;
    // The stalled answer announced its length, so the piece after it was asked for too.
    QTest::newRow("peer falls silent")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"),
                          QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nde") + QByteArray("STALL"),
                          answer("HTTP/1.1 200 OK", "xyz", "X-EOF: 1\r\n")}
        << -1 << "CURL: " << qint64(3) << 3;
    // The second request goes out while the first answer still arrives (here:
    // never ends); its bytes, written ahead, do not survive the failure.
    QTest::newRow("first piece fails after the second arrived")
        << QByteArrayList{QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc") + QByteArray("STALL"),
                          answer("HTTP/1.1 200 OK", "ghi", "X-EOF: 1\r\n")}
        << -1 << "CURL: " << qint64(0) << 2;
    // Fewer bytes than offered are not the file: it keeps its partial name.
    QTest::newRow("end before the offered size")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"), answer("HTTP/1.1 200 OK", "d", "X-EOF: 1\r\n")} << -1
        << "The sending device ended the file after 4 of 6 bytes." << qint64(4) << 2;
    // An empty answer with the end marker ends the file at 0 of 6 bytes.
    QTest::newRow("empty end before the offered size")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "", "X-EOF: 1\r\n")} << -1
        << "The sending device ended the file after 0 of 6 bytes." << qint64(0) << 1;
    // A busy sender is asked again after the pause it names.
    QTest::newRow("busy, then the file") << QByteArrayList{answer("HTTP/1.1 503 Busy", "Server busy.",
                                                                  "Retry-After: 1\r\n"),
                                                           answer("HTTP/1.1 200 OK", "abc"),
                                                           answer("HTTP/1.1 200 OK", "def", "X-EOF: 1\r\n")}
                                         << 1 << "" << qint64(6) << 3;
    // A long error text is kept short.
    QTest::newRow("long error text") << QByteArrayList{answer("HTTP/1.1 500 Oops", std::string(200000, 'e').c_str())}
                                     << -1 << QString(1021, 'e') + QChar(0x2026) << qint64(0) << 1;
    // The 403 for the second piece maps to the missing-file text, with the first three bytes kept.
    QTest::newRow("second piece fails while the first arrives")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"), answer("HTTP/1.1 403 Forbidden", "Invalid File.")} << -1
        << QString::fromStdString(kFileGone) << qint64(3) << 2;
}

void TestFileReceive::peerAnswers()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(qint64, offset);
    QFETCH(int, requests);

    // The scripted peer listens on its own TLS port; the real service takes no part here.
    RawTlsServer raw(scripted(answers));
    LanferryHttpClient client;
    // A short stall timeout makes the STALL rows fail quickly instead of waiting out the default.
    client.setStallTimeout(1);
    // A made-up task key is enough, since the scripted peer answers every request the same way.
    m_key = TaskKey{"t1", false};
    const std::string dest = dir() + "/received.bin";
    const Received r = receive(client, PeerEndpoint{"127.0.0.1", raw.port(), ""}, m_key, "f1", std::string(), {},
                               at("received.bin", 6));
    QCOMPARE(r.result.status, status);
    QVERIFY2(startsWith(r.result.error, error.toStdString()), r.result.error.c_str());
    QCOMPARE(r.result.offset, offset);
    // raw.requests() counts every request the peer received, including those repeated after a busy
    // answer.
    QCOMPARE(int(raw.requests().size()), requests);
    // Long error texts are cut: 200000 'e' become 1021 'e' plus the ellipsis, which takes 3 bytes
    // in UTF-8, so 1024 bytes in all.
    QVERIFY(r.result.error.size() <= 1024);
    if (status == 1) {
        QCOMPARE(readFile(dest), std::string("abcdef"));
        // Only the piece boundary at 3 is reported; reaching 6 with the end marker is reported by
        // the completion.
        QCOMPARE(r.pieceOffsets, std::vector<int64_t>{3});
    } else {
        QCOMPARE(r.result.remote, true);
        // On failure the partial file keeps exactly the bytes counted in the offset; bytes already
        // written for a later piece are cut away.
        QCOMPARE(int64_t(readFile(partialOf("received.bin", "f1")).size()), offset);
    }
}

// Each row gives the answers, the status, the error start, the request count, whether success
// counts as unverified, and how many times the file was fetched again from the start.
void TestFileReceive::checkedAnswers_data()
{
    QTest::addColumn<QByteArrayList>("answers"); // the last one repeats
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the start of it
    QTest::addColumn<int>("requests");
    QTest::addColumn<bool>("unverified");
    QTest::addColumn<int>("refetched");

    // The ETag header is added only for a non-empty tag, and Content-Digest is computed over
    // digestOf rather than the body, so a digestOf that differs from the body makes a mismatching
    // digest.
    const auto answer = [](const std::string &body, const std::string &tag, const std::string &digestOf,
                           const char *eof = "X-EOF: 1\r\n", DigestKind kind = DigestKind::Sha256) {
        std::string headers = eof;
        if (!tag.empty())
            headers += "ETag: \"" + tag + "\"\r\n";
        if (!digestOf.empty())
            headers += "Content-Digest: " + PieceDigest::field(kind, digestOf.data(), digestOf.size()) + "\r\n";
        return QByteArray::fromStdString(RawTlsServer::answer("HTTP/1.1 200 OK", body, headers));
    };
    // good's digest matches its body; bad's digest is taken over "abcdeX", so it does not match
    // "abcdef".
    const QByteArray good = answer("abcdef", "v1", "abcdef");
    const QByteArray bad = answer("abcdef", "v1", "abcdeX");
    QTest::newRow("tag and digest: verified") << QByteArrayList{good} << 1 << "" << 1 << false << 0;
    // No tag and no digest: accepted, but marked unverified.
    QTest::newRow("a sender that follows the original protocol: unverified")
        << QByteArrayList{answer("abcdef", "", "")} << 1 << "" << 1 << true << 0;
    const char *eof = "X-EOF: 1\r\n";
    QTest::newRow("a CRC32C digest: verified")
        << QByteArrayList{answer("abcdef", "v1", "abcdef", eof, DigestKind::Crc32c)} << 1 << "" << 1 << false << 0;
    QTest::newRow("a CRC32C digest that fails twice")
        << QByteArrayList{answer("abcdef", "v1", "abcdeX", eof, DigestKind::Crc32c)} << -1
        << "The bytes from offset 0 did not match their checksum twice." << 2 << false << 0;
    // A digest without a version tag still leaves the file unverified.
    QTest::newRow("digest without tag") << QByteArrayList{answer("abcdef", "", "abcdef")} << 1 << "" << 1 << true << 0;
    // The bad answer is followed by the good one: one retry, two requests.
    QTest::newRow("digest fails once: asked again") << QByteArrayList{bad, good} << 1 << "" << 2 << false << 0;
    QTest::newRow("digest fails twice: the file fails")
        << QByteArrayList{bad} << -1 << "The bytes from offset 0 did not match their checksum twice." << 2 << false
        << 0;
    // The second piece is of another version than the first: all of it again.
    QTest::newRow("another version after the first piece")
        << QByteArrayList{answer("abc", "v1", "abc", ""), answer("XYZ", "v2", "XYZ"), answer("abcdef", "v2", "abcdef")}
        << 1 << "" << 3 << false << 1;
    // Every answer is 412 with tag v9: the file is fetched from the start three times, then given
    // up, four requests in all.
    QTest::newRow("a file that keeps changing")
        << QByteArrayList{QByteArray::fromStdString(
               RawTlsServer::answer("HTTP/1.1 412 Precondition Failed", "changed", "ETag: \"v9\"\r\n"))}
        << -1 << "The file kept changing on the sending device." << 4 << false << 3;
}

void TestFileReceive::checkedAnswers()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(int, requests);
    QFETCH(bool, unverified);
    QFETCH(int, refetched);

    // The same scripted peer as in peerAnswers, with the default stall timeout, since no row
    // stalls.
    RawTlsServer raw(scripted(answers));
    LanferryHttpClient client;
    m_key = TaskKey{"t1", false};
    const Received r = receive(client, PeerEndpoint{"127.0.0.1", raw.port(), ""}, m_key, "f1", std::string(), {},
                               at("received.bin", 6));
    QCOMPARE(r.result.status, status);
    QVERIFY2(startsWith(r.result.error, error.toStdString()), r.result.error.c_str());
    QCOMPARE(int(raw.requests().size()), requests);
    // refetched counts restarts from offset 0 after the sender's version changed.
    QCOMPARE(r.result.refetched, refetched);
    if (status == 1) {
        QCOMPARE(readFile(dir() + "/received.bin"), std::string("abcdef"));
        QCOMPARE(r.result.unverified, unverified);
    } else {
        // A failed check lands nothing under the final name.
        QVERIFY(!exists(dir() + "/received.bin"));
    }
    // Every request asks for the digest; those after the first piece name its version.
    for (const RawTlsServer::Request &request : raw.requests()) {
        // Each request head must carry Want-Content-Digest; 23 is the length of the searched text
        // with its leading line break and ": ", so from points at the header's value.
        const size_t at = request.head.find("\r\nWant-Content-Digest: ");
        QVERIFY(at != std::string::npos);
        const size_t from = at + 23;
        // The value must parse through wantedDigest to a preference for CRC32C.
        QVERIFY(wantedDigest(request.head.substr(from, request.head.find("\r\n", from) - from)) == DigestKind::Crc32c);
    }
}

void TestFileReceive::versionChangedBetweenRuns_data()
{
    // Each row gives the source's size on the second run, whether the receiver kept the tag of its
    // bytes, the outcome, and the number of restarts from zero.
    QTest::addColumn<qint64>("newSize"); // of the sender's file when the receiver comes back
    QTest::addColumn<bool>("tagKept");   // the receiver kept the version of its bytes
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("refetched");

    // size is 2 * kPiece + 500, which is 8,389,108 bytes offered.
    const qint64 size = 2 * kPiece + 500;
    QTest::newRow("same size") << size << true << 1 << "" << 1;
    QTest::newRow("grown") << size + 10 << true << -1 << "The other device sent more data than it offered." << 1;
    // Shrunk by one piece the file holds 4,194,304 + 500 = 4,194,804 bytes, which is what the
    // error names.
    QTest::newRow("shrunk") << size - kPiece << true << -1
                            << "The sending device ended the file after 4,194,804 of 8,389,108 bytes." << 1;
    // Bytes of no known version are not trusted from a sender that tells versions.
    QTest::newRow("no version kept") << size << false << 1 << "" << 0;
}

void TestFileReceive::versionChangedBetweenRuns()
{
    QFETCH(qint64, newSize);
    QFETCH(bool, tagKept);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(int, refetched);

    // The offered size stays 2 * kPiece + 500 in every row; only the source on disk changes.
    const int64_t offered = 2 * kPiece + 500;
    const std::string source = dir() + "/source.bin";
    const std::string before = randomBytes(offered);
    writeFile(source, before);
    const TransferFile file = offer(source);
    // The tag of the version the partial bytes come from.
    const std::string tag = tagOf(source);
    // The receiver stopped after the first piece of the old version.
    writeFile(partialOf("received.bin", file.uid), before.substr(0, kPiece));
    // Rewritten in place: same inode, and (for "same size") the same size.
    const std::string after = randomBytes(newSize);
    {
        // Opened for input and output, so the file is overwritten without truncation and keeps its
        // inode; truncate then sets the new size.
        std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
        out.write(after.data(), static_cast<std::streamsize>(after.size()));
    }
    QVERIFY(::truncate(source.c_str(), newSize) == 0);
    // The modification time gets a fixed past value and the access time is left alone
    // (UTIME_OMIT), so the tag changes even where size and inode stay the same, as the next check
    // confirms.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    QVERIFY(::utimensat(AT_FDCWD, source.c_str(), times, 0) == 0);
    QVERIFY(tagOf(source) != tag);

    LanferryHttpClient client;
    // Resumes at kPiece with the old tag, or with none.
    const Received r = receive(client, peer(), m_key, file.uid, std::string(),
                               resumeFrom(kPiece, tagKept ? tag : std::string()), at("received.bin", offered));
    QCOMPARE(r.result.status, status);
    QVERIFY2(startsWith(r.result.error, error.toStdString()), r.result.error.c_str());
    QCOMPARE(r.result.refetched, refetched);
    // Asked where it stopped, then from the start again.
    const std::vector<int64_t> asked = askedOffsets();
    // The first read is at the resume point; a read from 0 follows once the mismatch is seen.
    QCOMPARE(asked.front(), kPiece);
    QVERIFY(std::find(asked.begin() + 1, asked.end(), int64_t(0)) != asked.end());
    const std::string dest = dir() + "/received.bin";
    if (status == 1) {
        QVERIFY(readFile(dest) == after);
        QCOMPARE(r.result.unverified, false);
        // The result carries the tag of the version actually received.
        QCOMPARE(r.result.etag, tagOf(source));
    } else {
        // Never a file made of two versions under the final name.
        QVERIFY(!exists(dest));
        const std::string partial = readFile(partialOf("received.bin", file.uid));
        // The partial file holds only a prefix of the new version, never bytes of the old one.
        QVERIFY(after.compare(0, partial.size(), partial) == 0);
    }
}

void TestFileReceive::versionChangedWhileFetched()
{
    // Exactly three full pieces.
    const int64_t size = 3 * kPiece;
    const std::string source = dir() + "/source.bin";
    const std::string before = randomBytes(size);
    writeFile(source, before);
    const TransferFile file = offer(source);
    // Before the second piece is read, the file is rewritten with other bytes of the same size.
    const std::string after = randomBytes(size);
    std::once_flag once;
    // On the server thread, before the read at kPiece, the source is overwritten in place with
    // other bytes of the same size and given a fixed modification time, so its tag changes.
    m_beforeRead = [&](int64_t offset) {
        if (offset != kPiece)
            return;
        // call_once matters because the refetch reads kPiece again, and that second read must not
        // rewrite the file once more.
        std::call_once(once, [&] {
            std::fstream out(source, std::ios::binary | std::ios::in | std::ios::out);
            out.write(after.data(), static_cast<std::streamsize>(after.size()));
            out.close();
            const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
            ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        });
    };
    LanferryHttpClient client;
    const Received r = receive(client, peer(), m_key, file.uid, std::string(), {}, at("received.bin", size));
    QCOMPARE(r.result.status, 1);
    QCOMPARE(r.result.refetched, 1);
    QVERIFY(readFile(dir() + "/received.bin") == after);
    const std::vector<int64_t> asked = askedOffsets();
    // Offset 0 is asked twice: by the first fetch and by the single refetch.
    QCOMPARE(std::count(asked.begin(), asked.end(), int64_t(0)), 2);
}

void TestFileReceive::moreThanOffered_data()
{
    // Each row gives the scripted answers and the size offered; every row must fail with more data
    // than offered.
    QTest::addColumn<QByteArrayList>("answers"); // empty: the real service, after the file grew
    QTest::addColumn<qint64>("offered");

    const auto answer = [](const char *body, const char *headers = "") {
        return QByteArray::fromStdString(RawTlsServer::answer("HTTP/1.1 200 OK", body, headers));
    };
    // 2 bytes offered, 6 sent in a single piece.
    QTest::newRow("in the only piece") << QByteArrayList{answer("abcdef", "X-EOF: 1\r\n")} << qint64(2);
    QTest::newRow("in a later piece") << QByteArrayList{answer("abc"), answer("def", "X-EOF: 1\r\n")} << qint64(4);
    // 3 bytes offered: the first piece fills them exactly, and the next piece lies wholly past the
    // end.
    QTest::newRow("a piece past the end") << QByteArrayList{answer("abc"), answer("def", "X-EOF: 1\r\n")} << qint64(3);
    QTest::newRow("offered empty") << QByteArrayList{answer("a", "X-EOF: 1\r\n")} << qint64(0);
    QTest::newRow("10 bytes offered, 3 pieces sent") << QByteArrayList{} << qint64(10);
}

void TestFileReceive::moreThanOffered()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(qint64, offered);

    std::unique_ptr<RawTlsServer> raw;
    PeerEndpoint from = peer();
    std::string fid = "f1";
    std::string sent = "abcdef";
    // With no answers the real service is used: offered bytes of 's' are stored, then the source
    // is replaced by 3 * kPiece random bytes before the receive.
    if (answers.isEmpty()) {
        writeFile(dir() + "/source.bin", std::string(size_t(offered), 's'));
        fid = offer(dir() + "/source.bin").uid;
        sent = randomBytes(3 * kPiece);
        writeFile(dir() + "/source.bin", sent);
    } else {
        raw = std::make_unique<RawTlsServer>(scripted(answers));
        from.port = raw->port();
        m_key = TaskKey{"t1", false};
    }
    LanferryHttpClient client;
    // Both kinds of sender must meet the same checks.
    const Received r = receive(client, from, m_key, fid, std::string(), {}, at("received.bin", offered));
    QCOMPARE(r.result.status, -1);
    QCOMPARE(r.result.remote, true);
    QCOMPARE(r.result.error, std::string("The other device sent more data than it offered."));
    // What was offered is kept, nothing more.
    QCOMPARE(r.result.offset, offered);
    // The partial file holds exactly the first offered bytes of what was sent; for 2 offered of
    // "abcdef" that is "ab".
    QVERIFY(readFile(partialOf("received.bin", fid)) == sent.substr(0, size_t(offered)));
    QVERIFY(!exists(dir() + "/received.bin"));
}

void TestFileReceive::namesTheSenderCannotTakeOver()
{
    // The user's own file that looks like a partial file, and a name whose
    // partial name would be too long, both come through whole.
    const std::string content = randomBytes(3000);
    writeFile(dir() + "/source.bin", content);
    const TransferFile file = offer(dir() + "/source.bin");
    QVERIFY(QDir().mkpath(QString::fromStdString(dir() + "/got")));
    writeFile(dir() + "/got/img.jpg.downloading", "someone else's bytes");
    LanferryHttpClient client;
    // The same offered file is received under both names, each of which must land whole under its
    // own name.
    for (const std::string &name : {std::string("img.jpg"), std::string(250, 'n')}) {
        const Received r = receive(client, peer(), m_key, file.uid, std::string(), {}, at("got/" + name, 3000));
        QVERIFY2(r.result.status == 1, r.result.error.c_str());
        QVERIFY(readFile(dir() + "/got/" + name) == content);
    }
    // The look-alike partial file keeps its bytes.
    QCOMPARE(readFile(dir() + "/got/img.jpg.downloading"), std::string("someone else's bytes"));
    // 2 + 3 entries: ".", "..", img.jpg, the 250-character name and the untouched
    // img.jpg.downloading, so no partial file remains.
    QCOMPARE(QDir(QString::fromStdString(dir() + "/got")).count(), 2u + 3u); // ".", ".." and the three files
}

void TestFileReceive::badListings_data()
{
    // Each row gives a listing body and the start of the expected error, empty where the listing
    // is accepted.
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QString>("error"); // empty: accepted

    QTest::newRow("empty array") << QByteArray("[]") << "";
    QTest::newRow("object") << QByteArray("{}") << "Invalid inode/directory files.";
    QTest::newRow("not JSON") << QByteArray("oops") << "Invalid inode/directory files.";
    // Rows with bad entries expect the error text followed by a space, so more text follows it.
    QTest::newRow("no name") << QByteArray(R"([{"subpath":"ok"},{"isdir":true}])") << "Invalid inode/directory files. ";
    QTest::newRow("dot") << QByteArray(R"([{"subpath":"."}])") << "Invalid inode/directory files. ";
    QTest::newRow("dot dot") << QByteArray(R"([{"subpath":"ok"},{"subpath":"..","isdir":true}])")
                             << "Invalid inode/directory files. ";
    QTest::newRow("slash") << QByteArray(R"([{"subpath":"../../etc/x"}])") << "Invalid inode/directory files. ";
    QTest::newRow("absolute") << QByteArray(R"([{"subpath":"/etc"}])") << "Invalid inode/directory files. ";
    QTest::newRow("NUL") << QByteArray(R"([{"subpath":"a\u0000/../b"}])") << "Invalid inode/directory files. ";
}

void TestFileReceive::badListings()
{
    QFETCH(QByteArray, listing);
    QFETCH(QString, error);

    // Every request gets the listing as an inode/directory answer with the end marker.
    RawTlsServer raw([&](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{RawTlsServer::answer("HTTP/1.1 200 OK", listing.toStdString(),
                                                        "Content-Type: inode/directory\r\nX-EOF: 1\r\n"),
                                   false};
    });
    LanferryHttpClient client;
    // One row in advance: a failed listing must append nothing, and the empty array appends
    // nothing either.
    std::vector<DirTaskEntry> rows(1);
    const TransferFileStatus st = listRemoteDirectory(client, PeerEndpoint{"127.0.0.1", raw.port(), ""},
                                                      TaskKey{"t1", false}, "f1", "sub", &rows);
    if (error.isEmpty()) {
        QCOMPARE(st.status, 1);
    } else {
        QCOMPARE(st.status, -1);
        QCOMPARE(st.remote, true);
        QVERIFY2(startsWith(st.error, error.toStdString()), st.error.c_str());
    }
    QCOMPARE(rows.size(), size_t(1)); // nothing appended
}

// A job's folders are opened once and kept; one removed meanwhile is made
// again, and a link put where a folder goes is still refused.
void TestFileReceive::keptFoldersOfOneJob()
{
    // A made-up task key; landWholeFile is called directly, with no server.
    m_key = TaskKey{"t1", false};
    LandingFolders folders;
    // Builds an answer as if the whole file came at once (status 200, X-EOF 1) and lands it
    // through the shared LandingFolders, so the job's folders are reused across calls.
    const auto land = [&](const std::string &relative, const std::string &bytes) {
        HttpResponse answer;
        answer.status = 200;
        answer.headers["X-EOF"] = "1";
        answer.body = bytes;
        ReceiveTarget target = at(relative, int64_t(bytes.size()));
        target.folders = &folders;
        return landWholeFile(answer, false, m_key, "f1", relative, target);
    };
    // "a" gets three files and "b/c" one, in mixed order.
    for (const std::string relative : {"a/x", "a/y", "b/c/z", "a/w"})
        QCOMPARE(land(relative, relative + " bytes").status, 1);
    for (const std::string relative : {"a/x", "a/y", "b/c/z", "a/w"})
        QCOMPARE(readFile(dir() + "/" + relative), relative + " bytes");

    // The same bytes again (a job ended before their statuses were stored)
    // keep their name; other bytes take the next free one.
    QCOMPARE(land("a/x", "a/x bytes").status, 1);
    QCOMPARE(land("a/y", "other bytes").status, 1);
    // entryList sorts by name by default, so "y (1)" follows "y".
    QCOMPARE(QDir(QString::fromStdString(dir() + "/a")).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({"w", "x", "y", "y (1)"}));
    QCOMPARE(readFile(dir() + "/a/y (1)"), std::string("other bytes"));

    // "a" is removed behind the kept folders; the next landing must make it again.
    QVERIFY(QDir(QString::fromStdString(dir() + "/a")).removeRecursively());
    QCOMPARE(land("a/again", "again").status, 1);
    QCOMPARE(readFile(dir() + "/a/again"), std::string("again"));

    const std::string outside = dir() + "-outside";
    QVERIFY(QDir().mkpath(QString::fromStdString(outside)));
    // A link where the file goes is left as it is, and what it points to too.
    writeFile(outside + "/target", "kept");
    // A symbolic link at the destination name a/linked points outside.
    QVERIFY(::symlink((outside + "/target").c_str(), (dir() + "/a/linked").c_str()) == 0);
    QCOMPARE(land("a/linked", "mine").status, 1);
    QCOMPARE(readFile(outside + "/target"), std::string("kept"));
    // The new bytes take "linked (1)", and the link's target keeps "kept".
    QCOMPARE(readFile(dir() + "/a/linked (1)"), std::string("mine"));
    // The target is removed so outside is empty, which makes the later isEmpty check meaningful.
    QVERIFY(QFile::remove(QString::fromStdString(outside + "/target")));
    // d is a link to outside; landing d/e must refuse to create a folder through it.
    QVERIFY(::symlink(outside.c_str(), (dir() + "/d").c_str()) == 0);
    const TransferFileStatus refused = land("d/e", "no");
    QCOMPARE(refused.status, -1);
    QVERIFY2(startsWith(refused.error, "Failed to create folder"), refused.error.c_str());
    QVERIFY(QDir(QString::fromStdString(outside)).isEmpty());
    QDir(QString::fromStdString(outside)).removeRecursively();
}

// Generates main, which runs every private slot of TestFileReceive under a core application
// without a GUI.
QTEST_GUILESS_MAIN(TestFileReceive)
// Small files of the real service fetched together: every byte lands under
// its own name, a taken name gets the next free one, each read is handed over
// once.
void TestFileReceive::wholeReads()
{
    // Ten sizes from 0 to 1 MiB, all below kPiece, so each answer holds the whole file.
    const std::vector<int64_t> sizes{0, 1, 4096, 300000, 1 << 20, 777, 5, 65536, 12345, 2};
    std::vector<std::string> contents;
    std::vector<LanferryHttpClient::WholeRead> reads;
    std::vector<ReceiveTarget> targets;
    QVERIFY(QDir().mkpath(QString::fromStdString(dir() + "/src")));
    QVERIFY(QDir().mkpath(QString::fromStdString(dir() + "/dst")));
    for (size_t i = 0; i < sizes.size(); ++i) {
        contents.push_back(randomBytes(sizes[i]));
        writeFile(dir() + "/src/" + std::to_string(i), contents.back());
    }
    // The folder is offered; each read uses its uid with the file's own name as sub-path.
    const TransferFile folder = offer(dir() + "/src");
    for (size_t i = 0; i < sizes.size(); ++i) {
        reads.push_back(LanferryHttpClient::WholeRead{folder.uid, std::to_string(i), sizes[i]});
        targets.push_back(at("dst/" + std::to_string(i), sizes[i]));
    }
    // dst/3 is taken by other bytes, so file 3 must land as "3 (1)".
    writeFile(dir() + "/dst/3", "taken");

    LanferryHttpClient client;
    std::vector<size_t> order;
    const std::vector<TransferFileStatus> results = receiveWhole(client, peer(), m_key, reads, targets, &order);
    for (size_t i = 0; i < sizes.size(); ++i) {
        QVERIFY2(results[i].status == 1, (std::to_string(i) + ": " + results[i].error).c_str());
        QCOMPARE(results[i].offset, sizes[i]);
        const std::string landed = dir() + "/dst/" + (i == 3 ? std::string("3 (1)") : std::to_string(i));
        QVERIFY2(readFile(landed) == contents[i], landed.c_str());
    }
    QCOMPARE(readFile(dir() + "/dst/3"), std::string("taken"));
    // Sorted, with no equal neighbours and as many entries as reads, order proves each index was
    // handed over exactly once.
    std::sort(order.begin(), order.end());
    QCOMPARE(order.size(), sizes.size());
    QVERIFY(std::adjacent_find(order.begin(), order.end()) == order.end());
    // One request each: every answer was the whole file.
    QCOMPARE(askedOffsets(), std::vector<int64_t>(sizes.size(), 0));

    // The kept connections serve the next call.
    order.clear();
    // The same reads and targets again: the names are taken now, so file 1 either keeps "1" as the
    // same bytes or lands as "1 (1)", and the check accepts either.
    const std::vector<TransferFileStatus> again = receiveWhole(client, peer(), m_key, reads, targets, &order);
    QCOMPARE(again[0].status, 1);
    QCOMPARE(order.size(), sizes.size());
    QVERIFY(readFile(dir() + "/dst/1 (1)") == contents[1] || readFile(dir() + "/dst/1") == contents[1]);
}

void TestFileReceive::wholeReadAnswers_data()
{
    // Each row gives the answers, the size offered, the status, the error start and the number of
    // requests.
    QTest::addColumn<QByteArrayList>("answers"); // the last one repeats
    QTest::addColumn<qint64>("offered");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error"); // the start of it
    QTest::addColumn<int>("requests");

    const auto answer = [](const char *status, const char *body, const char *headers = "") {
        return QByteArray::fromStdString(RawTlsServer::answer(status, body, headers));
    };
    QTest::newRow("whole") << QByteArrayList{answer("HTTP/1.1 200 OK", "abcdef", "X-EOF: 1\r\n")} << qint64(6) << 1
                           << "" << 1;
    // The file grew, or the sender cuts shorter pieces: fetched again piece by piece.
    QTest::newRow("no end marker") << QByteArrayList{answer("HTTP/1.1 200 OK", "abc"), answer("HTTP/1.1 200 OK", "abc"),
                                                     answer("HTTP/1.1 200 OK", "def", "X-EOF: 1\r\n")}
                                   << qint64(6) << 1 << "" << 3;
    // 8 bytes for 6 offered in one answer.
    QTest::newRow("more than offered") << QByteArrayList{answer("HTTP/1.1 200 OK", "abcdefgh", "X-EOF: 1\r\n")}
                                       << qint64(6) << -1 << "The other device sent more data than it offered." << 1;
    QTest::newRow("404") << QByteArrayList{answer("HTTP/1.1 404 Not Found", "Invalid File.")} << qint64(6) << -1
                         << QString::fromStdString(kFileGone) << 1;
    QTest::newRow("other status: body as sent")
        << QByteArrayList{answer("HTTP/1.1 500 Oops", "Disk on fire.")} << qint64(6) << -1 << "Disk on fire." << 1;
    QTest::newRow("X-EOF not a number") << QByteArrayList{answer("HTTP/1.1 200 OK", "abcdef", "X-EOF: yes\r\n")}
                                        << qint64(6) << -1 << "The other device sent an invalid X-EOF value: yes." << 1;
    QTest::newRow("end before the offered size")
        << QByteArrayList{answer("HTTP/1.1 200 OK", "abc", "X-EOF: 1\r\n")} << qint64(6) << -1
        << "The sending device ended the file after 3 of 6 bytes." << 1;
    // Busy: asked again piece by piece, which waits for the sender.
    QTest::newRow("busy") << QByteArrayList{answer("HTTP/1.1 503 Busy", "Server busy.", "Retry-After: 1\r\n"),
                                            answer("HTTP/1.1 200 OK", "abcdef", "X-EOF: 1\r\n")}
                          << qint64(6) << 1 << "" << 2;
    // The answer promises 6 bytes, sends 2, then stalls.
    QTest::newRow("peer falls silent") << QByteArrayList{QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab") +
                                                         QByteArray("STALL")}
                                       << qint64(6) << -1 << "CURL: " << 1;
}

// Whatever a peer answers, a file fetched whole ends as it would piece by
// piece: landed whole, or failed with the same reason and nothing landed.
void TestFileReceive::wholeReadAnswers()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(qint64, offered);
    QFETCH(int, status);
    QFETCH(QString, error);
    QFETCH(int, requests);

    RawTlsServer raw(scripted(answers));
    LanferryHttpClient client;
    // A short stall timeout makes the stalled row fail quickly.
    client.setStallTimeout(1);
    m_key = TaskKey{"t1", false};
    // A single read of the whole file, with its target at received.bin.
    const std::vector<TransferFileStatus> r =
        receiveWhole(client, PeerEndpoint{"127.0.0.1", raw.port(), ""}, m_key,
                     {LanferryHttpClient::WholeRead{"f1", "", offered}}, {at("received.bin", offered)});
    QCOMPARE(r[0].status, status);
    QVERIFY2(startsWith(r[0].error, error.toStdString()), r[0].error.c_str());
    // Counts the whole read plus any piece-by-piece requests that follow it.
    QCOMPARE(int(raw.requests().size()), requests);
    if (status == 1) {
        QCOMPARE(readFile(dir() + "/received.bin"), std::string("abcdef"));
    } else {
        QCOMPARE(r[0].remote, true);
        QVERIFY(!exists(dir() + "/received.bin"));
    }
}

// A batch ends when its caller says so or when the client is aborted; the
// reads not handed over were not received, and the client works on.
void TestFileReceive::wholeReadsStop()
{
    // While true, every answer promises 3 bytes, sends one and then stalls.
    std::atomic<bool> silent{true};
    RawTlsServer raw([&](const RawTlsServer::Request &, int) {
        if (silent)
            return RawTlsServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na", true};
        return RawTlsServer::Reply{RawTlsServer::answer("HTTP/1.1 200 OK", "abc", "X-EOF: 1\r\n"), false};
    });
    const PeerEndpoint from{"127.0.0.1", raw.port(), ""};
    // Twenty copies of the same read, more than are kept in flight at once.
    std::vector<LanferryHttpClient::WholeRead> reads(20, LanferryHttpClient::WholeRead{"f1", "", 3});
    LanferryHttpClient client;

    // Aborted from another thread while every answer hangs.
    std::vector<size_t> handed;
    QElapsedTimer timer;
    timer.start();
    // Aborts from another thread after 300 ms while fileReadWhole blocks this one.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.abort();
    });
    client.fileReadWhole(from, "t1", reads, LanferryHttpClient::kWholeInFlight, [&](size_t i, HttpResponse &, bool) {
        handed.push_back(i);
        return true;
    });
    aborter.join();
    // No answer completed, so none was handed over, and the batch ended well within 5 seconds.
    QVERIFY(handed.empty());
    QVERIFY2(timer.elapsed() < 5000, std::to_string(timer.elapsed()).c_str());
    // Only the first kWholeInFlight reads were sent before the abort.
    QCOMPARE(raw.requests().size(), LanferryHttpClient::kWholeInFlight);

    // Stopped by the caller after three.
    silent = false;
    // handed is still empty from the first part, so its size counts only this batch; the callback
    // returns false on the third answer.
    client.fileReadWhole(from, "t1", reads, LanferryHttpClient::kWholeInFlight,
                         [&](size_t i, HttpResponse &answer, bool) {
                             handed.push_back(i);
                             return answer.status == 200 && handed.size() < 3;
                         });
    QCOMPARE(handed.size(), size_t(3));
    // Fewer requests than all of both batches together show the batch stopped sending once the
    // caller ended it.
    QVERIFY(raw.requests().size() < LanferryHttpClient::kWholeInFlight + reads.size());
}

#include "tst_filereceive.moc"
