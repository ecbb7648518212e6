/*
 * Exercises the UDP device discovery service, which binds the port stored in the saved identity,
 * keeps a table of peers heard from and reports arrivals and departures through callbacks. Each
 * test gets a new data home and an identity whose UDP port is free. sendFrom sends hand-built JSON
 * datagrams from chosen 127.0.0.x source addresses, so each peer has its own address. Results are
 * read both from listServers and from the callbacks; Events collects the callbacks under a mutex
 * because the service calls them from its own threads. Further tests pin down the static text and
 * address helpers, start and stop, expiry, the table's size limit and the keeping apart of
 * announcements that do not match a pinned key.
 */
#include "FreeUdpPort.h"
#include "TempDataHome.h"
#include "discovery/DeviceDiscovery.h"

#include "core/DataFolder.h"
#include "core/KeyBook.h"

#include <QtTest>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using Item = Device;
using Status = DeviceDiscovery::DeviceStatus;

// What the service reported through its callbacks, safe to read from the test thread.
struct Events {
    // Guards both vectors; the accessors below take it before touching status.
    std::mutex mutex;
    // One entry per status callback, in the order the service made them.
    std::vector<std::pair<Item, Status>> status;
    std::vector<std::string> errors;

    // The returned callback captures this, so it writes into this Events for as long as the
    // service keeps it.
    DeviceDiscovery::StatusCallback statusCallback()
    {
        return [this](const Item &item, Status s) {
            std::lock_guard<std::mutex> lock(mutex);
            status.emplace_back(item, s);
        };
    }
    DeviceDiscovery::ErrorCallback errorCallback()
    {
        return [this](const std::string &text) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(text);
        };
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(status.size());
    }
    // Returns a copy taken under the lock. at throws std::out_of_range for an index past the end.
    std::pair<Item, Status> at(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return status.at(size_t(i));
    }
};

// Builds the text by plain concatenation with no escaping, so uid, msg and name must not contain
// quotes. The port is always 20300 and the password is always "*"; datagram("peer-a", "server")
// announces uid peer-a named "Peer".
static std::string datagram(const std::string &uid, const std::string &msg, const std::string &name = "Peer")
{
    return "{ \"uid\": \"" + uid + "\", \"name\": \"" + name +
           "\", \"type\": \"win\", \"pwd\": \"*\", \"port\": 20300, " + "\"msg\": \"" + msg + "\" }";
}

// Returns the first entry with this address, as a pointer into items, which is only valid while
// that vector lives.
static const Item *findItem(const std::vector<Item> &items, const std::string &ip)
{
    for (const Item &item : items) {
        if (item.ip == ip)
            return &item;
    }
    return nullptr;
}

class TestDeviceDiscovery : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void messageText_data();
    void messageText();
    void addressFilter_data();
    void addressFilter();
    void broadcastAddress_data();
    void broadcastAddress();

    void startFailsWhenPortTaken();
    void stopJoinsAndPortCanBeReboundAtOnce();
    void announcementsFillTheTable();
    void byeRemovesAndReportsOffline();
    void callbackMayReadTheTable();
    void lenientReading_data();
    void lenientReading();
    void garbageNeverStopsTheService_data();
    void garbageNeverStopsTheService();
    void handAddedEntries();
    void silentEntriesExpire();
    void tableKeepsAtMostItsLimit();
    void queriesFromElsewhereAreNotAnswered();
    void announcementsAgainstThePinnedKeyAreKeptApart();

private:
    // Sends text to the service from the loopback address from.
    void sendFrom(const std::string &from, const std::string &text);

    std::unique_ptr<TempDataHome> m_home;
    int m_port = 0;
};

void TestDeviceDiscovery::init()
{
    // Each test gets its own data home and identity. The service binds the identity's port, as
    // startFailsWhenPortTaken shows.
    m_home = std::make_unique<TempDataHome>();
    m_port = freeUdpPort();
    QVERIFY(saveDeviceIdentity(DeviceIdentity{"me-uid", "Me", "secret", "win", m_port}));
}

void TestDeviceDiscovery::cleanup()
{
    m_home.reset();
}

void TestDeviceDiscovery::sendFrom(const std::string &from, const std::string &text)
{
    // Port 0 binds any free port on the given loopback address, so the service sees from as the
    // sender.
    UdpSocket socket;
    QVERIFY(socket.bind(0, from));
    // The whole datagram must leave in one send.
    QCOMPARE(socket.sendTo("127.0.0.1", m_port, text), int(text.size()));
}

void TestDeviceDiscovery::messageText_data()
{
    QTest::addColumn<QString>("pwd");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("text");
    // A non-empty password is sent as "*", and an empty one leaves out the pwd member. Quotes in
    // the name are escaped. A fingerprint, when given, comes just before msg.
    QTest::newRow("password masked") << "secret"
                                     << ""
                                     << "server"
                                     << R"({ "uid": "u-1", "name": "Ann \"A\"", "type": "win", "pwd": "*", )"
                                        R"("port": 20168, "msg": "server" })";
    QTest::newRow("no password")
        << ""
        << ""
        << "bye"
        << R"({ "uid": "u-1", "name": "Ann \"A\"", "type": "win", "port": 20168, "msg": "bye" })";
    const QString key(64, 'a');
    QTest::newRow("the key's fingerprint as an extra member")
        << "" << key << "server"
        << R"({ "uid": "u-1", "name": "Ann \"A\"", "type": "win", "port": 20168, "fingerprint": ")" + key +
               R"(", "msg": "server" })";
}

void TestDeviceDiscovery::messageText()
{
    QFETCH(QString, pwd);
    QFETCH(QString, fingerprint);
    QFETCH(QString, msg);
    QFETCH(QString, text);
    const DeviceIdentity info{"u-1", "Ann \"A\"", pwd.toStdString(), "win", 20168, fingerprint.toStdString()};
    QCOMPARE(QString::fromStdString(DeviceDiscovery::messageText(info, msg.toStdString())), text);
}

void TestDeviceDiscovery::addressFilter_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("kept");
    QTest::newRow("192.168") << "192.168.1.20" << true;
    QTest::newRow("172.16") << "172.16.0.1" << true;
    QTest::newRow("172.31") << "172.31.255.254" << true;
    QTest::newRow("text prefix only") << "172.160.1.2" << true;
    QTest::newRow("172.17") << "172.17.0.1" << false;
    QTest::newRow("172.30") << "172.30.0.1" << false;
    QTest::newRow("10.x") << "10.77.0.14" << false;
    QTest::newRow("loopback") << "127.0.0.1" << false;
    QTest::newRow("192.169") << "192.169.0.1" << false;
}

void TestDeviceDiscovery::addressFilter()
{
    QFETCH(QString, address);
    QFETCH(bool, kept);
    QCOMPARE(DeviceDiscovery::isDiscoveryAddress(address.toStdString()), kept);
}

void TestDeviceDiscovery::broadcastAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("broadcast");
    QTest::newRow("/24") << "192.168.77.11"
                         << "192.168.77.255";
    QTest::newRow("mask not consulted") << "172.16.5.3"
                                        << "172.16.5.255";
    QTest::newRow("one digit") << "192.168.1.2"
                               << "192.168.1.255";
}

void TestDeviceDiscovery::broadcastAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, broadcast);
    QCOMPARE(QString::fromStdString(DeviceDiscovery::broadcastAddress(address.toStdString())), broadcast);
}

void TestDeviceDiscovery::startFailsWhenPortTaken()
{
    UdpSocket holder;
    QVERIFY(holder.bind(m_port));
    DeviceDiscovery server;
    QVERIFY(!server.start(nullptr, nullptr));
    // The error text carries the errno value of EADDRINUSE as a number.
    QCOMPARE(server.lastError(), "socket bind failed, err:" + std::to_string(EADDRINUSE) + ".");
    QVERIFY(!server.isRunning());
}

void TestDeviceDiscovery::stopJoinsAndPortCanBeReboundAtOnce()
{
    DeviceDiscovery server;
    QVERIFY2(server.start(nullptr, nullptr), server.lastError().c_str());
    QVERIFY(server.isRunning());
    // Let both threads reach their waits: the receive call and the sleep between announcements.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    QElapsedTimer timer;
    timer.start();
    server.stop();
    // stop must return in under 1.5 s even though both threads were blocked waiting.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!server.isRunning());

    // Starting again, and starting while running, bind the same port at once.
    QVERIFY2(server.start(nullptr, nullptr), server.lastError().c_str());
    // A start while the service is running also succeeds.
    QVERIFY2(server.start(nullptr, nullptr), server.lastError().c_str());
    Events events;
    // A start on a running service with a callback makes that callback receive the next arrival.
    QVERIFY(server.start(events.statusCallback(), nullptr));
    sendFrom("127.0.0.2", datagram("peer-a", "server"));
    QTRY_COMPARE(events.count(), 1);
    server.stop();
    UdpSocket socket;
    // Right after stop the port can be bound again by anyone.
    QVERIFY2(socket.bind(m_port), socket.lastError().c_str());
}

void TestDeviceDiscovery::announcementsFillTheTable()
{
    DeviceDiscovery server;
    Events events;
    QVERIFY(server.start(events.statusCallback(), events.errorCallback()));

    // Taken before sending, so lastSeen can be bounded on both sides.
    const int64_t before = QDateTime::currentMSecsSinceEpoch();
    sendFrom("127.0.0.2", datagram("peer-a", "server", "First"));
    QTRY_COMPARE(events.count(), 1);
    const auto [online, status] = events.at(0);
    QCOMPARE(status, DeviceDiscovery::Online);
    QCOMPARE(online.ip, std::string("127.0.0.2"));
    QCOMPARE(online.port, m_port); // ours, not the one in the datagram
    QCOMPARE(online.info.uid, std::string("peer-a"));
    QCOMPARE(online.info.name, std::string("First"));
    QCOMPARE(online.info.pwd, std::string("*"));
    // info.port is the port from the datagram, 20300.
    QCOMPARE(online.info.port, 20300);
    QVERIFY(online.lastSeen >= before && online.lastSeen <= QDateTime::currentMSecsSinceEpoch());

    // A refresh replaces the fields and takes a new id, and is not reported.
    sendFrom("127.0.0.2", datagram("peer-a", "server", "Renamed"));
    sendFrom("127.0.0.3", datagram("peer-b", "server"));
    // A refresh does not add an entry; only peer-b's announcement grows the table to two.
    QTRY_COMPARE(server.listServers().size(), size_t(2));
    QTRY_COMPARE(server.listServers("peer-a").at(0).info.name, std::string("Renamed"));
    const std::vector<Item> items = server.listServers();
    QCOMPARE(items.at(0).ip, std::string("127.0.0.2"));
    QCOMPARE(items.at(1).ip, std::string("127.0.0.3"));
    // The refreshed entry gets a larger id than its first one.
    QVERIFY(items.at(0).id > online.id);
    QVERIFY(items.at(0).lastSeen >= online.lastSeen);
    // The second and last event is peer-b's arrival; the refresh of peer-a was not reported.
    QTRY_COMPARE(events.count(), 2);
    QCOMPARE(events.at(1).first.info.uid, std::string("peer-b"));

    QCOMPARE(server.listServers("peer-b").size(), size_t(1));
    QCOMPARE(server.listServers("nobody").size(), size_t(0));

    // Ids come from one counter for the whole process.
    DeviceDiscovery other;
    other.addServer("127.0.0.9", 1, DeviceIdentity{"x", "", "", "", 0});
    // An entry added to a second instance still gets a larger id than everything the first
    // instance gave out.
    QVERIFY(other.listServers().at(0).id > items.at(1).id);
    QVERIFY(events.errors.empty());
}

void TestDeviceDiscovery::byeRemovesAndReportsOffline()
{
    DeviceDiscovery server;
    Events events;
    QVERIFY(server.start(events.statusCallback(), nullptr));
    sendFrom("127.0.0.2", datagram("peer-a", "server"));
    QTRY_COMPARE(events.count(), 1);

    // "bye" removes the entry and reports it Offline with lastSeen 0.
    sendFrom("127.0.0.2", datagram("peer-a", "bye"));
    QTRY_COMPARE(events.count(), 2);
    QCOMPARE(events.at(1).second, DeviceDiscovery::Offline);
    QCOMPARE(events.at(1).first.ip, std::string("127.0.0.2"));
    QCOMPARE(events.at(1).first.lastSeen, int64_t(0));
    QVERIFY(server.listServers().empty());

    // Reported also for an address that is not in the table.
    sendFrom("127.0.0.5", datagram("peer-e", "bye"));
    QTRY_COMPARE(events.count(), 3);
    QCOMPARE(events.at(2).second, DeviceDiscovery::Offline);
}

void TestDeviceDiscovery::callbackMayReadTheTable()
{
    DeviceDiscovery server;
    std::mutex mutex;
    std::vector<size_t> seen;
    QVERIFY(server.start(
        [&](const Item &, Status) {
            const size_t n = server.listServers().size();
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(n);
        },
        nullptr));
    sendFrom("127.0.0.2", datagram("peer-a", "server"));
    sendFrom("127.0.0.2", datagram("peer-a", "bye"));
    QTRY_COMPARE(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen.size();
        }(),
        size_t(2));
    // Checks the table sizes the two callbacks saw, in order.
    QCOMPARE(seen, (std::vector<size_t>{1, 0}));
}

void TestDeviceDiscovery::lenientReading_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("fingerprint");
    // Each row must still produce an entry. A port given as a string is read as a number, a
    // numeric uid becomes text, a null name and unknown keys are ignored, and text after the first
    // zero byte is dropped.
    QTest::newRow("port as a string") << QByteArray(R"({"uid":"p","port":"20200","msg":"server"})") << "p"
                                      << "" << 20200 << "";
    QTest::newRow("uid as a number") << QByteArray(R"({"uid":42,"name":"N","msg":"server"})") << "42"
                                     << "N" << 0 << "";
    QTest::newRow("unknown keys, no type")
        << QByteArray(R"({"msg":"server","extra":[1,2],"uid":"p","name":null})") << "p"
        << "" << 0 << "";
    QTest::newRow("text ends at the first zero byte")
        << QByteArray(R"({"uid":"p","name":"Z","msg":"server"})" + QByteArray(1, '\0') + "junk") << "p"
        << "Z" << 0 << "";
    // Exactly 64 hex digits, partly in capitals.
    const QByteArray key = QByteArray(60, 'A') + "09ef";
    QTest::newRow("fingerprint in capitals")
        << QByteArray(R"({"uid":"p","msg":"server","fingerprint":")" + key + "\"}") << "p"
        << "" << 0 << QString::fromLatin1(key).toLower();
    QTest::newRow("fingerprint too short")
        << QByteArray(R"({"uid":"p","msg":"server","fingerprint":")" + key.left(63) + "\"}") << "p"
        << "" << 0 << "";
    QTest::newRow("fingerprint not hex") << QByteArray(R"({"uid":"p","msg":"server","fingerprint":")" + key.left(63) +
                                                       "g\"}")
                                         << "p"
                                         << "" << 0 << "";
}

void TestDeviceDiscovery::lenientReading()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, uid);
    QFETCH(QString, name);
    QFETCH(int, port);
    QFETCH(QString, fingerprint);
    DeviceDiscovery server;
    QVERIFY(server.start(nullptr, nullptr));
    sendFrom("127.0.0.2", text.toStdString());
    // A single entry shows that the datagram was accepted.
    QTRY_COMPARE(server.listServers().size(), size_t(1));
    const Item item = server.listServers().at(0);
    QCOMPARE(QString::fromStdString(item.info.uid), uid);
    QCOMPARE(QString::fromStdString(item.info.name), name);
    QCOMPARE(item.info.port, port);
    QCOMPARE(QString::fromStdString(item.info.fingerprint), fingerprint);
}

void TestDeviceDiscovery::garbageNeverStopsTheService_data()
{
    QTest::addColumn<QByteArray>("text");
    // Each row must be dropped without adding an entry and without any error callback.
    QTest::newRow("not JSON") << QByteArray("hello there");
    QTest::newRow("empty datagram") << QByteArray();
    QTest::newRow("2000 bytes") << QByteArray(R"({"uid":"g","msg":"server","pad":")" + QByteArray(1950, 'x') + "\"}");
    QTest::newRow("no uid") << QByteArray(R"({"name":"n","msg":"server"})");
    QTest::newRow("empty uid") << QByteArray(R"({"uid":"","msg":"server"})");
    QTest::newRow("unknown msg") << QByteArray(R"({"uid":"g","msg":"hello"})");
    QTest::newRow("no msg") << QByteArray(R"({"uid":"g"})");
    QTest::newRow("array") << QByteArray(R"([{"uid":"g","msg":"server"}])");
    QTest::newRow("truncated JSON") << QByteArray(R"({"uid":"g","msg":"serv)");
    QTest::newRow("zero byte first") << QByteArray(1, '\0') + R"({"uid":"g","msg":"server"})";
}

void TestDeviceDiscovery::garbageNeverStopsTheService()
{
    QFETCH(QByteArray, text);
    DeviceDiscovery server;
    Events events;
    QVERIFY(server.start(events.statusCallback(), events.errorCallback()));
    sendFrom("127.0.0.2", text.toStdString());
    // A good datagram from another address afterwards shows that the service is still reading.
    sendFrom("127.0.0.3", datagram("good", "server"));
    QTRY_COMPARE(events.count(), 1);
    QVERIFY(server.isRunning());
    const std::vector<Item> items = server.listServers();
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items.at(0).info.uid, std::string("good"));
    QVERIFY(events.errors.empty());
}

void TestDeviceDiscovery::handAddedEntries()
{
    DeviceDiscovery server;
    Events events;
    // An entry added by hand has lastSeen 0 and keeps the port it was given.
    server.addServer("127.0.0.2", 20400, DeviceIdentity{"hand", "Typed", "pw", "win", 20400});
    const Item added = server.listServers().at(0);
    QCOMPARE(added.lastSeen, int64_t(0));
    QCOMPARE(added.port, 20400);

    // Adding again replaces only the identity.
    server.addServer("127.0.0.2", 1, DeviceIdentity{"hand", "Retyped", "", "win", 20400});
    // Adding the same address again keeps its id and port (20400, not 1) and replaces only the
    // identity.
    Item again = server.listServers().at(0);
    QCOMPARE(again.id, added.id);
    QCOMPARE(again.port, 20400);
    QCOMPARE(again.info.name, std::string("Retyped"));

    // Kept across stop and start.
    QVERIFY(server.start(events.statusCallback(), nullptr));
    // Stopping and starting again keeps the entries added by hand.
    server.stop();
    QVERIFY(server.start(events.statusCallback(), nullptr));
    QCOMPARE(server.listServers().size(), size_t(1));

    // Its announcement is a refresh, not an arrival.
    sendFrom("127.0.0.2", datagram("hand", "server", "Announced"));
    // The announcement sets lastSeen, switches the port to the service's own and reports nothing.
    QTRY_COMPARE(server.listServers().at(0).info.name, std::string("Announced"));
    again = server.listServers().at(0);
    QVERIFY(again.lastSeen != 0);
    QCOMPARE(again.port, m_port);
    QCOMPARE(events.count(), 0);

    sendFrom("127.0.0.2", datagram("hand", "bye"));
    // A "bye" from the hand-added address removes it and reports Offline.
    QTRY_COMPARE(events.count(), 1);
    QCOMPARE(events.at(0).second, DeviceDiscovery::Offline);
    QVERIFY(server.listServers().empty());
}

// An announced entry goes 6 to 7 seconds after its last announcement, unreported; one added by hand
// stays until it announces itself, and from then on expires like any other.
void TestDeviceDiscovery::silentEntriesExpire()
{
    DeviceDiscovery server;
    Events events;
    // Two entries added by hand; only the second will later announce itself.
    server.addServer("127.0.0.4", 20400, DeviceIdentity{"hand", "", "", "win", 20400});
    server.addServer("127.0.0.5", 20400, DeviceIdentity{"hand-then-announced", "", "", "win", 20400});
    QVERIFY(server.start(events.statusCallback(), nullptr));
    sendFrom("127.0.0.2", datagram("silent", "server"));
    sendFrom("127.0.0.5", datagram("hand-then-announced", "server"));
    QTRY_COMPARE(server.listServers().size(), size_t(3));
    QTRY_VERIFY(server.listServers().at(2).lastSeen != 0);
    // This is the timestamp the expiry is measured from.
    const int64_t lastSeen = findItem(server.listServers(), "127.0.0.2")->lastSeen;

    QElapsedTimer timer;
    timer.start();
    // Polls every 20 ms, for at most 10 s, until the silent entry is gone.
    while (findItem(server.listServers(), "127.0.0.2") && timer.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t gone = QDateTime::currentMSecsSinceEpoch() - lastSeen;
    // The time from the last announcement to removal must lie between kExpiryMs and 7.5 s.
    QVERIFY2(gone >= DeviceDiscovery::kExpiryMs && gone < 7500, qPrintable(QString::number(gone)));

    // The entry that was added by hand and then announced expires as well, leaving only the pure
    // hand-added one.
    QTRY_COMPARE(server.listServers().size(), size_t(1));
    QCOMPARE(server.listServers().at(0).info.uid, std::string("hand"));
    // Expiries are not reported as Offline.
    QCOMPARE(events.count(), 1); // only the silent device's arrival
}

void TestDeviceDiscovery::tableKeepsAtMostItsLimit()
{
    DeviceDiscovery server;
    Events events;
    QVERIFY(server.start(events.statusCallback(), events.errorCallback()));
    server.addServer("127.9.9.9", 1234, DeviceIdentity{"by-hand", "Typed in", "", "win", 1234});
    // Each from an address of its own, in batches the socket's buffer holds.
    const auto address = [](size_t i) {
        return "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    };
    // kMaxDevices plus 200 announcements, each from a new address.
    const size_t flood = DeviceDiscovery::kMaxDevices + 200;
    for (size_t i = 0; i < flood; ++i) {
        sendFrom(address(i), datagram("peer-" + std::to_string(i), "server"));
        // Every datagram is a new arrival, so after i+1 sends the count must reach i+1. Waiting
        // every 100 sends keeps the socket's buffer from overflowing.
        if (i % 100 == 99 || i + 1 == flood)
            QTRY_COMPARE(events.count(), int(i + 1));
    }
    const std::vector<Item> items = server.listServers();
    // The announced entries are capped at kMaxDevices, and the hand-added entry comes on top of
    // them.
    QCOMPARE(items.size(), DeviceDiscovery::kMaxDevices + 1);
    QVERIFY(findItem(items, "127.9.9.9"));        // typed in by the user: kept
    QVERIFY(findItem(items, address(flood - 1))); // the newest
    QVERIFY(!findItem(items, address(0)));        // heard from longest ago: gone first
}

void TestDeviceDiscovery::queriesFromElsewhereAreNotAnswered()
{
    // A query from outside our private networks (loopback here) gets no answer.
    // An answer would go to the asker at our own port, which on loopback is this
    // service: it would list itself.
    DeviceDiscovery server;
    Events events;
    QVERIFY(server.start(events.statusCallback(), events.errorCallback()));
    // "client" is the query, sent from a loopback address outside the accepted private networks.
    sendFrom("127.0.0.2", datagram("asker", "client"));
    sendFrom("127.0.0.3", datagram("marker", "server"));
    QTRY_COMPARE(server.listServers("marker").size(), size_t(1));
    QTest::qWait(200);
    // The service never lists its own uid, so it did not answer itself.
    QCOMPARE(server.listServers("me-uid").size(), size_t(0));
    QVERIFY(!DeviceDiscovery::isOnLocalPrivateNetwork("127.0.0.2"));
    QVERIFY(!DeviceDiscovery::isOnLocalPrivateNetwork("8.8.8.8"));
    QVERIFY(!DeviceDiscovery::isOnLocalPrivateNetwork("not an address"));
}

void TestDeviceDiscovery::announcementsAgainstThePinnedKeyAreKeptApart()
{
    // Two different 64-character fingerprints.
    const std::string pinned(64, 'a'), other(64, 'b');
    const auto announce = [](const std::string &uid, const std::string &fingerprint) {
        std::string text = datagram(uid, "server");
        // Inserted just after the opening brace, so the fingerprint member comes first.
        if (!fingerprint.empty())
            text.insert(1, "\"fingerprint\": \"" + fingerprint + "\", ");
        return text;
    };
    auto keys = std::make_shared<KeyBook>(dataFolderPath());
    // Pins the key for both uids before the service starts; each is recorded for the first time.
    QCOMPARE(keys->record("desk", "Desk", pinned, "10.0.0.1", 1, true), KeyBook::Seen::First);
    QCOMPARE(keys->record("old", "Old", pinned, "10.0.0.2", 1, false), KeyBook::Seen::First);
    DeviceDiscovery server;
    server.setKeyBook(keys);
    Events events;
    QVERIFY(server.start(events.statusCallback(), events.errorCallback()));

    struct Case {
        std::string from, uid, fingerprint;
        bool suspect;
    };
    const Case cases[] = {
        {"127.0.0.2", "desk", pinned, false},               // the device itself
        {"127.0.0.3", "desk", other, true},                 // its id with another key
        {"127.0.0.4", "desk", "", true},                    // its id without the key it always shows
        {"127.0.0.5", "old", "", false},                    // a device that never showed a key of its own
        {"127.0.0.6", "new", other, false},                 // nothing pinned yet
        {"127.0.0.7", "desk", std::string(64, 'A'), false}, // its key in capitals
    };
    for (const Case &c : cases)
        sendFrom(c.from, announce(c.uid, c.fingerprint));
    // Suspect entries are listed too: all six addresses appear.
    QTRY_COMPARE(server.listServers().size(), std::size(cases));
    const std::vector<Item> items = server.listServers();
    for (const Case &c : cases) {
        const Item *item = findItem(items, c.from);
        QVERIFY(item);
        QVERIFY2(item->suspect == c.suspect, c.from.c_str());
    }
    // The device's own tasks only ever see the entry with its key.
    const std::vector<Item> desk = server.listServers("desk");
    QCOMPARE(desk.size(), size_t(2));
    QCOMPARE(desk[0].ip, std::string("127.0.0.2"));
    QCOMPARE(desk[1].ip, std::string("127.0.0.7"));
    QCOMPARE(server.listServers("old").size(), size_t(1));
    // Reached by hand, an address that showed the pinned key is no suspect.
    server.addServer("127.0.0.3", 1, DeviceIdentity{"desk", "Desk", "", "win", 1, pinned});
    QCOMPARE(server.listServers("desk").size(), size_t(3));
}

QTEST_GUILESS_MAIN(TestDeviceDiscovery)
#include "tst_devicediscovery.moc"
