// Attacks on a running lanferry (`lanferry receive`, its own data folder, a
// password and sharing on), one per row, each with a well-behaved client on
// 127.0.0.1 beside it. Every row holds when each of the well-behaved
// client's requests is answered within 2 s and the program's resident memory
// grows by at most 64 MiB once the attack is over (the peak, VmHWM, is
// printed too). The figures are printed for the record.
#include "FreePort.h"
#include "RawTlsClient.h"
#include "TempDataHome.h"

#include "core/Json.h"
#include "core/DeviceIdentity.h"
#include "store/TransferRecords.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <fstream>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr const char *kPassword = "pw";
constexpr qint64 kMaxLatencyMs = 2000;
constexpr qint64 kMaxRssGrowthKiB = 64 * 1024;

// A field of /proc/<pid>/status in KiB.
qint64 statusKiB(qint64 pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

qint64 folderBytes(const QString &path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// Plain TCP connections that send nothing.
int openIdle(int port, const std::string &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote);
    return fd;
}

std::string withPassword(const std::string &request)
{
    const size_t end = request.find("\r\n") + 2;
    return request.substr(0, end) + "X-PWD: " + kPassword + "\r\n" + request.substr(end);
}

// GET / and POST /share/files in turn from 127.0.0.1, each on a new
// connection, every 100 ms until stopped; keeps the worst latency and failures.
class LegitimateClient {
public:
    explicit LegitimateClient(int port) : m_port(port)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~LegitimateClient() { finish(); }
    void finish()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 worstMs() const { return m_worst; }
    int failures() const { return m_failures; }
    int requests() const { return m_requests; }

private:
    void run()
    {
        while (!m_stop) {
            QElapsedTimer t;
            t.start();
            RawTlsClient c;
            const std::string request =
                m_requests % 2 ? RawTlsClient::post("/share/files", "{}") : RawTlsClient::get("/");
            const bool ok = c.connect(m_port) && c.send(withPassword(request)) &&
                            c.readAnswer(int(kMaxLatencyMs) + 1000).status == 200;
            const qint64 ms = t.elapsed();
            m_worst = std::max<qint64>(m_worst, ms);
            if (!ok || ms > kMaxLatencyMs)
                ++m_failures;
            ++m_requests;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_worst{0};
    std::atomic<int> m_failures{0};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

} // namespace

class TestAttacks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void attack_data();
    void attack();
    // Last: it ends the program.
    void stopsWhilePiecesWait();

private:
    QProcessEnvironment env() const;
    int run(const QStringList &args);
    std::string offer(int files, size_t bytes) const;
    // The shared entry called name, as a requester from address sees it.
    std::string sharedId(const char *address, const std::string &name);
    // A send task for the shared entry called name, made for the requester
    // at address: its task id and the file's id.
    std::pair<std::string, std::string> requestShared(const char *address, const std::string &name);
    // count connections from address, each asking for a whole piece of the
    // shared big file (fewer when one could not).
    std::vector<std::unique_ptr<RawTlsClient>> askForPieces(const char *address, int count);

    // Each row's attack; false with a message when the program misbehaved.
    void hugeHeaderLine();
    void manyHeaders();
    void slowHead();
    void slowBody();
    void idleConnections();
    void concurrentClients();
    void nestedJson();
    void offerFlood();
    void shareRequestFlood();
    void discoveryFlood();
    void slowPieceReaders();
    void millionEntryOffer();

    std::unique_ptr<TempDataHome> m_home;
    QProcess m_program;
    int m_port = 0;
    std::string m_uid;
    QString m_shared;
    QString m_big;
};

QProcessEnvironment TestAttacks::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Under AddressSanitizer, freed memory is held back (256 MiB by default)
    // before it is used again, which would read as growth; a small quarantine
    // keeps the figures close to the program's own.
    QString asan = e.value("ASAN_OPTIONS");
    e.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "quarantine_size_mb=4");
    e.insert("HOME", m_home->path() + "/home");
    e.insert("XDG_DATA_HOME", m_home->path() + "/data");
    return e;
}

int TestAttacks::run(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(LANFERRY_BIN, args);
    if (!p.waitForFinished(60000))
        return -1;
    return p.exitCode();
}

void TestAttacks::initTestCase()
{
    // Writes to connections the server closed must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    // 3,000 connections at once, each a descriptor here.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &files);

    m_home = std::make_unique<TempDataHome>();
    m_port = freePort();
    QVERIFY(m_port);
    QCOMPARE(run({"config", "--port", QString::number(m_port), "--password", kPassword}), 0);
    m_shared = m_home->path() + "/shared.txt";
    QFile f(m_shared);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 's'));
    f.close();
    // Four pieces, read from the page cache as zeros.
    m_big = m_home->path() + "/big.bin";
    QFile big(m_big);
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(40 * 1024 * 1024));
    big.close();
    QCOMPARE(run({"share", m_shared, m_big}), 0);
    m_uid = loadDeviceIdentity().uid;
    QVERIFY(!m_uid.empty());

    m_program.setProcessEnvironment(env());
    m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_program.start(LANFERRY_BIN, {"receive", "--to", m_home->path() + "/in"});
    QVERIFY(m_program.waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [&] {
            RawTlsClient c;
            return c.connect(m_port) && c.send(withPassword(RawTlsClient::get("/"))) && c.readAnswer().status == 200;
        },
        30000));
}

void TestAttacks::cleanupTestCase()
{
    m_program.terminate();
    if (!m_program.waitForFinished(10000))
        m_program.kill();
    m_home.reset();
}

std::string TestAttacks::offer(int files, size_t bytes) const
{
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "", 1, m_uid, "attacker", "linux");
    std::vector<TransferFile> list;
    const std::string pad(bytes / size_t(files), 'n');
    for (int i = 0; i < files; ++i)
        list.push_back(
            newTransferFile(task.uid, "", "/x/" + pad, "", pad.substr(0, 200) + std::to_string(i), "text/plain", 1));
    return jsonText(transferTaskToJson(task, list).get());
}

void TestAttacks::attack_data()
{
    QTest::addColumn<int>("row");
    const char *rows[] = {"huge header line",
                          "many headers",
                          "slow head",
                          "slow body",
                          "3,000 idle connections",
                          "200 concurrent legitimate clients",
                          "60 MB nested JSON",
                          "offer flood",
                          "share-request flood",
                          "discovery flood of 30,000 addresses",
                          "24 slow piece readers from one address",
                          "an offer of a million entries"};
    for (int i = 0; i < int(sizeof rows / sizeof *rows); ++i)
        QTest::newRow(rows[i]) << i;
}

void TestAttacks::attack()
{
    QFETCH(int, row);
    QVERIFY(m_program.state() == QProcess::Running);
    const qint64 pid = m_program.processId();
    const qint64 rssBefore = statusKiB(pid, "VmRSS");
    const qint64 dataBefore = folderBytes(m_home->path() + "/data");
    QElapsedTimer t;
    t.start();
    {
        LegitimateClient legit(m_port);
        switch (row) {
        case 0:
            hugeHeaderLine();
            break;
        case 1:
            manyHeaders();
            break;
        case 2:
            slowHead();
            break;
        case 3:
            slowBody();
            break;
        case 4:
            idleConnections();
            break;
        case 5:
            concurrentClients();
            break;
        case 6:
            nestedJson();
            break;
        case 7:
            offerFlood();
            break;
        case 8:
            shareRequestFlood();
            break;
        case 9:
            discoveryFlood();
            break;
        case 10:
            slowPieceReaders();
            break;
        case 11:
            millionEntryOffer();
            break;
        }
        if (QTest::currentTestFailed())
            return;
        // What the program still holds once the attack is over: the lowest
        // reading within 2 s, as freed memory goes back to the system with
        // some delay (under the sanitizers' allocator, seconds).
        qint64 rssAfter = statusKiB(pid, "VmRSS");
        for (int i = 0; i < 20 && rssAfter - rssBefore > kMaxRssGrowthKiB / 4; ++i) {
            QTest::qWait(100);
            rssAfter = std::min(rssAfter, statusKiB(pid, "VmRSS"));
        }
        QVERIFY(QTest::qWaitFor([&] { return legit.requests() >= 5; }, 5000));
        legit.finish();
        qInfo("%s: %lld s, legitimate client %d requests, worst %lld ms, %d failed; VmRSS %lld -> %lld KiB "
              "(+%lld), VmHWM %lld KiB; data folder +%lld KiB",
              QTest::currentDataTag(), static_cast<long long>(t.elapsed() / 1000), legit.requests(),
              static_cast<long long>(legit.worstMs()), legit.failures(), static_cast<long long>(rssBefore),
              static_cast<long long>(rssAfter), static_cast<long long>(rssAfter - rssBefore),
              static_cast<long long>(statusKiB(pid, "VmHWM")),
              static_cast<long long>((folderBytes(m_home->path() + "/data") - dataBefore) / 1024));
        QCOMPARE(legit.failures(), 0);
        QVERIFY2(rssAfter - rssBefore <= kMaxRssGrowthKiB, qPrintable(QString::number(rssAfter - rssBefore)));
    }
    QVERIFY(m_program.state() == QProcess::Running);
}

void TestAttacks::hugeHeaderLine()
{
    for (int i = 0; i < 20; ++i) {
        RawTlsClient c;
        QVERIFY(c.connect(m_port, "127.0.0.2"));
        c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4 << 20, 'h') + "\r\n\r\n");
        QCOMPARE(c.readAnswer().status, 431);
    }
}

void TestAttacks::manyHeaders()
{
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 10000; ++i)
        head += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < 20; ++i) {
        RawTlsClient c;
        QVERIFY(c.connect(m_port, "127.0.0.2"));
        c.send(head + "\r\n");
        QCOMPARE(c.readAnswer().status, 431);
    }
}

void TestAttacks::slowHead()
{
    // As many as one address may hold, each trickling a head a byte at a time.
    std::vector<std::unique_ptr<RawTlsClient>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<RawTlsClient>());
        QVERIFY(slow.back()->connect(m_port, "127.0.0.3"));
    }
    const std::string head = withPassword(RawTlsClient::get("/", "X-Pad: " + std::string(40, '.') + "\r\n"));
    QElapsedTimer t;
    t.start();
    size_t sent = 0;
    int alive = int(slow.size());
    while (alive > 0 && t.elapsed() < 15000) {
        alive = 0;
        for (auto &c : slow)
            alive += c && c->send(head.substr(sent, 1));
        ++sent;
        QTest::qWait(500);
    }
    QCOMPARE(alive, 0); // cut before the head was in
    QVERIFY(sent < head.size());
}

void TestAttacks::slowBody()
{
    // Offers of 64 MiB declared, a kilobyte a second coming. Those beyond
    // what the service holds for bodies at once are refused at once.
    std::vector<std::unique_ptr<RawTlsClient>> slow;
    int refused = 0;
    for (int i = 0; i < 32; ++i) {
        auto c = std::make_unique<RawTlsClient>();
        QVERIFY(c->connect(m_port, "127.0.0.4"));
        c->send("POST /task/recv HTTP/1.1\r\nHost: x\r\nX-PWD: pw\r\nContent-Length: 67108864\r\n\r\n");
        const int status = c->readAnswer(200).status;
        QVERIFY2(status == -1 || status == 503, qPrintable(QString::number(status)));
        if (status == 503)
            ++refused;
        else
            slow.push_back(std::move(c));
    }
    QVERIFY(refused > 0 && !slow.empty());
    for (int second = 0; second < 12; ++second) {
        for (auto &c : slow)
            QVERIFY(c->send(std::string(1024, '{')));
        QTest::qWait(1000);
    }
}

void TestAttacks::idleConnections()
{
    std::vector<int> fds;
    for (int i = 0; i < 3000; ++i) {
        const int fd = openIdle(m_port, "127.0.3." + std::to_string(1 + i % 100));
        QVERIFY(fd >= 0);
        fds.push_back(fd);
    }
    QTest::qWait(4000);
    for (int fd : fds)
        ::close(fd);
}

void TestAttacks::concurrentClients()
{
    // 200 clients from 10 addresses, all connected, then all asking at once.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<RawTlsClient>> clients;
        for (int i = 0; i < 200; ++i) {
            clients.push_back(std::make_unique<RawTlsClient>());
            QVERIFY(clients.back()->connect(m_port, ("127.0.4." + std::to_string(1 + i % 10)).c_str()));
        }
        QElapsedTimer t;
        t.start();
        for (auto &c : clients)
            QVERIFY(c->send(withPassword(RawTlsClient::post("/share/files", "{}"))));
        for (auto &c : clients)
            QCOMPARE(c->readAnswer().status, 200);
        qInfo("200 answers in %lld ms", static_cast<long long>(t.elapsed()));
    }
}

void TestAttacks::nestedJson()
{
    RawTlsClient c;
    QVERIFY(c.connect(m_port, "127.0.0.5"));
    QVERIFY(c.send(withPassword(RawTlsClient::post("/task/recv", std::string(60000000, '[')))));
    const RawTlsClient::Answer a = c.readAnswer(30000);
    // Refused before it is parsed: far more values than an offer may hold.
    QCOMPARE(a.status, 413);
    QCOMPARE(a.body, std::string("Too many files in one offer."));
}

void TestAttacks::offerFlood()
{
    const QString data = m_home->path() + "/data";
    const qint64 before = folderBytes(data);
    int refused = 0;
    for (int i = 0; i < 200; ++i) {
        RawTlsClient c;
        QVERIFY(c.connect(m_port, "127.0.0.6"));
        c.send(withPassword(RawTlsClient::post("/task/recv", offer(100, 100000))));
        const RawTlsClient::Answer a = c.readAnswer(10000);
        QVERIFY2(a.status == 200 || a.status == 429, qPrintable(QString::number(a.status)));
        refused += a.status == 429;
    }
    QVERIFY(refused >= 200 - 16);
    QVERIFY(folderBytes(data) - before < 50 * 1000 * 1000);
}

void TestAttacks::shareRequestFlood()
{
    const std::string fid = sharedId("127.0.0.7", "shared.txt");
    QVERIFY(!fid.empty());
    const std::string request =
        "{ \"server\": { \"uid\": \"flood\", \"name\": \"flood\", \"port\": 1 }, \"fids\": [ \"" + fid + "\" ] }";
    int made = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        RawTlsClient c;
        QVERIFY(c.connect(m_port, "127.0.0.7"));
        c.send(withPassword(RawTlsClient::post("/share/req", request)));
        const int status = c.readAnswer(10000).status;
        made += status == 200;
        refused += status == 429;
    }
    QCOMPARE(made, 64);
    QCOMPARE(refused, 300 - 64);
}

void TestAttacks::discoveryFlood()
{
    // Announcements of 30,000 devices, each from an address of its own
    // (127.1.0.0 and up), as fast as they can be sent.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(m_port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int sent = 0;
    for (uint32_t i = 0; i < 30000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | i);
        const std::string text = "{ \"uid\": \"flood-" + std::to_string(i) +
                                 "\", \"name\": \"flood\", \"type\": \"win\", \"pwd\": \"*\", \"port\": 1, "
                                 "\"msg\": \"server\" }";
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
            ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0)
            ++sent;
        ::close(fd);
    }
    QCOMPARE(sent, 30000);
    QTest::qWait(2000); // what was queued is read
}

std::string TestAttacks::sharedId(const char *address, const std::string &name)
{
    RawTlsClient list;
    if (!list.connect(m_port, address) || !list.send(withPassword(RawTlsClient::post("/share/files", "{}"))))
        return std::string();
    const JsonPtr entries = jsonParse(list.readAnswer().body);
    for (size_t i = 0; entries && i < json_object_array_length(entries.get()); ++i) {
        json_object *entry = json_object_array_get_idx(entries.get(), i);
        if (jsonString(entry, "name") == name)
            return jsonString(entry, "uid");
    }
    return std::string();
}

std::pair<std::string, std::string> TestAttacks::requestShared(const char *address, const std::string &name)
{
    const std::string fid = sharedId(address, name);
    RawTlsClient c;
    if (fid.empty() || !c.connect(m_port, address))
        return {};
    const std::string request = "{ \"server\": { \"uid\": \"reader\", \"name\": \"reader\", \"port\": 1 }, "
                                "\"fids\": [ \"" +
                                fid + "\" ] }";
    c.send(withPassword(RawTlsClient::post("/share/req", request)));
    std::vector<TransferFile> files;
    const JsonPtr answer = jsonParse(c.readAnswer().body);
    const TransferTask task = transferTaskFromJson(answer.get(), &files);
    if (files.size() != 1)
        return {};
    return {task.uid, files[0].uid};
}

std::string pieceRequest(const std::pair<std::string, std::string> &file, int64_t offset)
{
    return withPassword(RawTlsClient::post("/file/read", "{\"tid\":\"" + file.first + "\",\"fid\":\"" + file.second +
                                                             "\",\"offset\":" + std::to_string(offset) + "}"));
}

std::vector<std::unique_ptr<RawTlsClient>> TestAttacks::askForPieces(const char *address, int count)
{
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    const auto big = requestShared(address, "big.bin");
    for (int i = 0; !big.first.empty() && i < count; ++i) {
        auto c = std::make_unique<RawTlsClient>();
        if (!c->connect(m_port, address) || !c->send(pieceRequest(big, int64_t(i % 4) * 10 * 1024 * 1024)))
            break;
        clients.push_back(std::move(c));
    }
    return clients;
}

void TestAttacks::slowPieceReaders()
{
    // One host asks for whole pieces on 24 connections and reads each at
    // 16 KiB a second: it may hold its own share of the read buffers, never
    // every one. Another host's piece must come at once, beside the
    // legitimate client's lists.
    std::vector<std::unique_ptr<RawTlsClient>> slow = askForPieces("127.0.0.8", 24);
    QVERIFY(slow.size() == 24);
    const auto small = requestShared("127.0.0.9", "shared.txt");
    QVERIFY(!small.first.empty());
    QElapsedTimer t;
    t.start();
    qint64 worstPieceMs = 0;
    while (t.elapsed() < 6000) {
        for (auto &c : slow)
            c->drain(16 * 1024, 1);
        QElapsedTimer piece;
        piece.start();
        RawTlsClient other;
        QVERIFY(other.connect(m_port, "127.0.0.9"));
        QVERIFY(other.send(pieceRequest(small, 0)));
        const RawTlsClient::Answer a = other.readAnswer(int(kMaxLatencyMs) + 1000);
        worstPieceMs = std::max(worstPieceMs, piece.elapsed());
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, std::string(4096, 's'));
        QTest::qWait(1000);
    }
    qInfo("another host's piece within %lld ms at worst", static_cast<long long>(worstPieceMs));
    QVERIFY(worstPieceMs <= kMaxLatencyMs);
}

void TestAttacks::millionEntryOffer()
{
    const qint64 pid = m_program.processId();
    // The peak from here on.
    QFile clear(QString("/proc/%1/clear_refs").arg(pid));
    QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
    clear.close();
    const qint64 before = statusKiB(pid, "VmRSS");
    // About 50 bytes an entry, as short as a valid entry goes.
    std::string text = "{\"uid\":\"million\",\"local_uid\":\"" + m_uid + "\",\"remote_uid\":\"m\",\"files\":[";
    for (int i = 0; i < 1000000; ++i)
        text += (i ? ",{\"uid\":\"f" : "{\"uid\":\"f") + std::to_string(i) + "\",\"name\":\"nnnnnnnnnnnnnnnnnnnnn\"}";
    text += "]}";
    QElapsedTimer t;
    t.start();
    RawTlsClient c;
    QVERIFY(c.connect(m_port, "127.0.0.10"));
    QVERIFY(c.send(withPassword(RawTlsClient::post("/task/recv", text))));
    const RawTlsClient::Answer a = c.readAnswer(60000);
    const qint64 peak = statusKiB(pid, "VmHWM");
    qInfo("%.1f MB offer answered %d in %lld ms; peak %lld KiB over the %lld KiB before", text.size() / 1e6, a.status,
          static_cast<long long>(t.elapsed()), static_cast<long long>(peak - before), static_cast<long long>(before));
    QCOMPARE(a.status, 413);
    QCOMPARE(a.body, std::string("Too many files in one offer."));
    // The body is held while it arrives; nothing of that size is built from it.
    QVERIFY2(peak - before < 3 * qint64(text.size()) / 1024, qPrintable(QString::number(peak - before)));
}

void TestAttacks::stopsWhilePiecesWait()
{
    // Sixteen whole pieces asked for and never read: the answers fill the
    // socket buffers and hold their read buffers, the rest wait for one.
    // A stop must not wait for any of them.
    QVERIFY(m_program.state() == QProcess::Running);
    const std::vector<std::unique_ptr<RawTlsClient>> stalled = askForPieces("127.0.0.11", 16);
    QVERIFY(stalled.size() == 16);
    QTest::qWait(2000);
    QElapsedTimer t;
    t.start();
    m_program.terminate();
    const bool ended = m_program.waitForFinished(30000);
    qInfo("ended %lld ms after SIGTERM", static_cast<long long>(t.elapsed()));
    QVERIFY(ended);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestAttacks)
#include "tst_attacks.moc"
