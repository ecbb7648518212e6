/*
 * Runs LAN discovery on two threads over one bound UDP socket. The receive thread answers "client"
 * queries and files "server" and "bye" messages into a table keyed by sender address. The announce
 * thread expires silent entries and broadcasts this device about once a second. start() binds the
 * socket and sets m_running before launching either thread. stop() joins the receive thread before
 * closing the socket, then clears m_running to release the announce thread. The table is guarded
 * by m_tableMutex, m_lastAnswerMs belongs to the receive thread alone, and callbacks run without
 * any lock held.
 */
#include "DeviceDiscovery.h"

#include "core/DataFolder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// Shared by every instance and starting at 1. Each new hand-added entry and each "server" datagram
// takes the next value, so an entry's id changes whenever its sender announces again.
std::atomic<int32_t> g_nextItemId{1};

int64_t nowMs()
{
    using namespace std::chrono;
    // Wall-clock time, which can step backwards; mayAnswer treats a stored time later than now as
    // stale.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

// An empty argument resolves to dataFolderPath() once; the folder never changes afterwards.
DeviceDiscovery::DeviceDiscovery(std::string dataFolder)
    : m_dataFolder(dataFolder.empty() ? dataFolderPath() : std::move(dataFolder))
{
}

DeviceDiscovery::~DeviceDiscovery()
{
    // Both threads use this object, so they are joined before any member is destroyed.
    stop();
}

std::string DeviceDiscovery::lastError() const
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

void DeviceDiscovery::setLastError(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastError = text;
}

void DeviceDiscovery::reportError(const std::string &text) const
{
    if (m_errorCallback)
        m_errorCallback(text);
}

void DeviceDiscovery::setRunning(bool running)
{
    // Under the wake mutex, so the announce thread cannot miss the change between its test and its wait.
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_running = running;
    m_wake.notify_all();
}

bool DeviceDiscovery::start(StatusCallback statusCallback, ErrorCallback errorCallback)
{
    std::string error;
    const DeviceIdentity me = loadDeviceIdentity(m_dataFolder, &error);
    // An identity without a uid means loading failed. The previous run is still stopped, and error
    // tells why.
    if (me.uid.empty()) {
        stop();
        setLastError(error);
        return false;
    }
    return start(me, std::move(statusCallback), std::move(errorCallback));
}

bool DeviceDiscovery::start(const DeviceIdentity &me, StatusCallback statusCallback, ErrorCallback errorCallback)
{
    // Joining the old threads first matters: assigning to a still-joinable std::thread below would
    // call std::terminate.
    stop();
    m_errorCallback = std::move(errorCallback);
    if (me.uid.empty()) {
        setLastError("This device has no identity.");
        return false;
    }
    m_me = me;
    // Listening, answering and announcing all use the configured port, so peers are assumed to
    // share it.
    if (!m_socket.bind(me.port)) {
        setLastError(m_socket.lastError());
        return false;
    }
    // Set before the receive thread starts, so that a receive thread that ends at once leaves it cleared.
    setRunning(true);
    // The status callback moves into the receive thread, the only one that calls it; the error
    // callback stays a member for both threads.
    m_receiveThread = std::thread(&DeviceDiscovery::receiveLoop, this, std::move(statusCallback));
    m_announceThread = std::thread(&DeviceDiscovery::announceLoop, this);
    return true;
}

DeviceIdentity DeviceDiscovery::announced(std::string *error) const
{
    // The settings as they are now (a new name shows at the next announcement), with the key's fingerprint.
    DeviceIdentity me = loadDeviceIdentity(m_dataFolder, error);
    // Only the fingerprint comes from start time; every other field is re-read from the file on
    // each call.
    if (!me.uid.empty())
        me.fingerprint = m_me.fingerprint;
    return me;
}

void DeviceDiscovery::stop()
{
    // The goodbye reuses the identity given at start, and its send errors are dropped.
    if (m_running) {
        std::string ignored;
        broadcast(ignored, messageText(m_me, "bye"), m_me.port);
    }
    m_socket.interrupt();
    if (m_receiveThread.joinable())
        m_receiveThread.join();
    // Closed only now: closing a descriptor that another thread still waits on could hand its number to a
    // socket opened meanwhile.
    m_socket.close();
    // Only after the receive thread is gone: clearing the flag wakes the announce thread, which
    // then leaves its loop.
    setRunning(false);
    if (m_announceThread.joinable())
        m_announceThread.join();
}

std::vector<Device> DeviceDiscovery::listServers(const std::string &uid) const
{
    std::vector<Device> items;
    std::lock_guard<std::mutex> lock(m_tableMutex);
    // With an empty uid every entry is listed, suspects included; with a uid, a suspect entry of
    // that device is left out.
    for (const auto &entry : m_table) {
        if (uid.empty() || (entry.second.info.uid == uid && !entry.second.suspect))
            items.push_back(entry.second);
    }
    return items;
}

void DeviceDiscovery::addServer(const std::string &ip, int port, const DeviceIdentity &info)
{
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_table.find(ip);
    // An existing entry keeps its id, port and lastSeen.
    if (it != m_table.end()) {
        // Reached by hand, it showed the key pinned for it.
        it->second.info = info;
        it->second.suspect = false;
        return;
    }
    Device item;
    item.id = g_nextItemId.fetch_add(1);
    item.ip = ip;
    item.port = port;
    item.info = info;
    // A lastSeen of 0 marks a hand-added entry: expire() never removes it, and eviction never
    // picks it.
    item.lastSeen = 0;
    m_table.emplace(ip, std::move(item));
}

void DeviceDiscovery::receiveLoop(StatusCallback statusCallback)
{
    std::string data, sender;
    for (;;) {
        const int n = m_socket.receiveFrom(data, sender, kReceiveBufferSize);
        if (n < 0) {
            // A bad datagram, a signal or an error queued for an earlier send must not end discovery.
            if (UdpSocket::isPerDatagramError(m_socket.errorNumber()))
                continue;
            break;
        }
        // An empty datagram is a datagram like any other (and is ignored below), not the end of the loop.
        const size_t length = ::strnlen(data.data(), static_cast<size_t>(n));
        handleDatagram(std::string(data.data(), length), sender, statusCallback);
    }
    // A receive failure also clears the flag, which ends the announce thread at its next wake.
    setRunning(false);
}

void DeviceDiscovery::handleDatagram(const std::string &text, const std::string &sender,
                                     const StatusCallback &statusCallback)
{
    // Our own broadcasts come back to us.
    const std::vector<std::string> mine = localAddresses();
    // Comparing the sender with the filtered local addresses means an own address outside the
    // filter is not recognised.
    if (std::find(mine.begin(), mine.end(), sender) != mine.end())
        return;

    const JsonPtr json = jsonParse(text);
    const std::string msg = jsonString(json.get(), "msg");
    const DeviceIdentity info = deviceIdentityFromJson(json.get());
    // Unparsable text yields no uid and is dropped here.
    if (info.uid.empty())
        return;

    if (msg == "client") {
        // Answers go only to askers on our own networks, and not faster than one a
        // second each: the answer must not become a reflector for forged senders.
        if (!mayAnswer(sender))
            return;
        std::string error;
        const DeviceIdentity me = announced(&error);
        if (me.uid.empty()) {
            reportError("send server msg to remote failed. " + error);
            return;
        }
        // The answer goes to the sender's address at our own port, not to the datagram's source
        // port.
        if (m_socket.sendTo(sender, me.port, messageText(me, "server")) < 0)
            reportError("send server msg to remote failed. " + m_socket.lastError());
        return;
    }
    if (msg != "server" && msg != "bye")
        return;

    Device item;
    item.ip = sender;
    // The port stored is this device's configured port, read from the file now; any port in the
    // datagram is not used.
    item.port = loadDeviceIdentity(m_dataFolder).port;
    item.info = info;

    if (msg == "server") {
        item.id = g_nextItemId.fetch_add(1);
        if (m_keys) {
            // Announcements prove nothing; one that contradicts the pinned key is kept apart.
            const std::string pinned = m_keys->pinFor(info.uid);
            if (!pinned.empty())
                item.suspect = info.fingerprint.empty() ? m_keys->presentsOwnKey(info.uid) : info.fingerprint != pinned;
        }
        item.lastSeen = nowMs();
        bool isNew;
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            // Eviction runs only for a sender not yet in the table. Example: 1024 announced
            // entries plus 3 hand-added ones; a new sender removes the oldest announced one,
            // leaving 1027 entries again.
            if (!m_table.count(sender)) {
                // Full: the announced device heard from longest ago makes room (hand-added ones stay).
                size_t announced = 0;
                auto stalest = m_table.end();
                for (auto it = m_table.begin(); it != m_table.end(); ++it) {
                    if (it->second.lastSeen == 0)
                        continue;
                    ++announced;
                    if (stalest == m_table.end() || it->second.lastSeen < stalest->second.lastSeen)
                        stalest = it;
                }
                if (announced >= kMaxDevices && stalest != m_table.end())
                    m_table.erase(stalest);
            }
            // The whole entry is replaced, suspect flag included. A hand-added entry overwritten
            // here gains a lastSeen and becomes expirable. Online is reported only when the
            // address was absent.
            auto result = m_table.insert_or_assign(sender, item);
            isNew = result.second;
        }
        if (isNew && statusCallback)
            statusCallback(item, Online);
        return;
    }

    // A goodbye removes any entry for that address, hand-added too, and Offline is reported even
    // when none existed.
    item.lastSeen = 0;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_table.erase(sender);
    }
    if (statusCallback)
        statusCallback(item, Offline);
}

bool DeviceDiscovery::mayAnswer(const std::string &sender)
{
    const int64_t now = nowMs();
    auto it = m_lastAnswerMs.find(sender);
    // Example: after an answer at 5000 ms, a query at 5600 is refused and one at 6000 is allowed.
    if (it != m_lastAnswerMs.end() && now - it->second < kAnswerIntervalMs && now >= it->second)
        return false;
    if (!isOnLocalPrivateNetwork(sender))
        return false;
    // Pruning starts only once 1024 askers are remembered. If all of them asked within the last
    // second, new askers get no answer until some of them age out.
    if (m_lastAnswerMs.size() >= kMaxDevices) {
        // Only the last second matters: forget the rest.
        for (auto old = m_lastAnswerMs.begin(); old != m_lastAnswerMs.end();) {
            if (now - old->second >= kAnswerIntervalMs || now < old->second)
                old = m_lastAnswerMs.erase(old);
            else
                ++old;
        }
        if (m_lastAnswerMs.size() >= kMaxDevices)
            return false;
    }
    m_lastAnswerMs[sender] = now;
    return true;
}

void DeviceDiscovery::expire()
{
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(m_tableMutex);
    for (auto it = m_table.begin(); it != m_table.end();) {
        // No statusCallback runs for an expired entry; at one announcement a second, about six
        // missed ones remove it.
        if (it->second.lastSeen != 0 && now - it->second.lastSeen >= kExpiryMs)
            it = m_table.erase(it);
        else
            ++it;
    }
}

void DeviceDiscovery::announceLoop()
{
    // The flag is read unlocked here, but the wait below re-tests it under m_wakeMutex, so a stop
    // cannot be missed.
    while (m_running) {
        expire();

        std::string error;
        const DeviceIdentity me = announced(&error);
        if (me.uid.empty()) {
            setLastError(error);
            reportError("broadcast(server) failed. " + error);
        } else if (!broadcast(error, messageText(me, "server"), me.port)) {
            setLastError(error);
            reportError("broadcast(server) failed. " + error);
        }

        // The deadline counts from after the broadcast, so rounds are one second plus the work
        // done.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait_until(lock, deadline, [this] { return !m_running; });
    }
}

bool DeviceDiscovery::broadcast(std::string &error, const std::string &text, int port) const
{
    // A fresh unbound socket sends each broadcast, so this works even after m_socket is closed.
    UdpSocket socket;
    if (!socket.setBroadcast(true)) {
        error = "DeviceDiscovery::broadcast failed. " + socket.lastError();
        return false;
    }
    error.clear();
    bool ok = true;
    for (const std::string &address : localAddresses()) {
        const std::string target = broadcastAddress(address);
        if (socket.sendTo(target, port, text) < 0) {
            error = "DeviceDiscovery::broadcast(" + target + ") failed. " + socket.lastError();
            ok = false;
        }
    }
    socket.close();
    return ok;
}

std::vector<std::string> DeviceDiscovery::localAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // Every IPv4 interface counts, whether it is up or not.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto *in = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            continue;
        if (isDiscoveryAddress(text))
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

bool DeviceDiscovery::isOnLocalPrivateNetwork(const std::string &address)
{
    in_addr asker{};
    if (::inet_pton(AF_INET, address.c_str(), &asker) != 1)
        return false;
    const auto isPrivate = [](uint32_t a) {
        return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
    };
    const uint32_t who = ntohl(asker.s_addr);
    bool found = false;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    for (ifaddrs *ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_netmask || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const uint32_t mine = ntohl(reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr);
        found = isPrivate(mine) && mask != 0 && (mine & mask) == (who & mask) && who != mine;
    }
    ::freeifaddrs(list);
    return found;
}

bool DeviceDiscovery::isDiscoveryAddress(const std::string &address)
{
    // A test on the text, not on the network: 172.160.1.2 passes, 172.17.0.1 does not.
    for (const char *prefix : {"192.168", "172.16", "172.31"}) {
        if (address.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

std::string DeviceDiscovery::broadcastAddress(const std::string &address)
{
    // The network mask is not consulted: every local network is taken to be a /24.
    const size_t dot = address.rfind('.');
    if (dot == std::string::npos || dot + 1 == address.size())
        return address;
    for (size_t i = dot + 1; i < address.size(); ++i) {
        if (address[i] < '0' || address[i] > '9')
            return address;
    }
    return address.substr(0, dot) + ".255";
}

std::string DeviceDiscovery::messageText(const DeviceIdentity &info, const std::string &msg)
{
    JsonPtr json = deviceIdentityToJson(info, true);
    jsonAdd(json.get(), "msg", msg);
    return jsonText(json.get());
}
