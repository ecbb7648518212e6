/*
 * Keeps the pinned keys and trust of known devices in one JSON file, which is loaded lazily and
 * strictly and saved whole after each change. Every public method that is not static takes m_mutex
 * and then uses the *Locked helpers, which assume the lock is held. Methods that touch the list
 * call loadLocked, directly or through entryLocked, so the file is read on the first call that
 * needs it and never again. Loading is all or nothing: one bad or duplicate entry empties the list
 * and sets m_problem, and saveLocked refuses to write while m_problem is set. Fingerprints are
 * stored lower-cased so that comparisons match exactly.
 */
#include "KeyBook.h"

#include "AtomicFile.h"
#include "Json.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    // Wall-clock milliseconds since 1970, the unit used by since and trustedSince.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isText(json_object *obj, const char *key, bool required)
{
    json_object *value = nullptr;
    // An absent key passes only when it is optional; a key that is present, even with a JSON null,
    // must hold a string.
    if (!json_object_object_get_ex(obj, key, &value))
        return !required;
    return json_object_is_type(value, json_type_string);
}

// One entry of the file, checked strictly: a hand-edited file must not make
// a key trusted by accident. Empty when it is usable, else what is wrong.
std::string readEntry(json_object *item, KnownDevice *device)
{
    if (!json_object_is_type(item, json_type_object))
        return "it is not an object";
    for (const char *key : {"uid", "fingerprint"}) {
        if (!isText(item, key, true))
            return std::string("it has no \"") + key + "\" text";
    }
    for (const char *key : {"name", "address", "auto_accept"}) {
        if (!isText(item, key, false))
            return std::string("its \"") + key + "\" is not a text";
    }
    device->uid = jsonString(item, "uid");
    device->fingerprint = jsonString(item, "fingerprint");
    if (device->uid.empty())
        return "its uid is empty";
    if (!KeyBook::isFingerprint(device->fingerprint))
        return "its fingerprint is not 64 hex digits";
    // Stored lower-case so that later comparisons against lower(fingerprint) match a file written
    // in upper case.
    device->fingerprint = lower(device->fingerprint);
    device->name = jsonString(item, "name");
    device->address = jsonString(item, "address");
    // port, since, trusted, trusted_since and mutual are not type-checked: the lenient readers
    // coerce them, and a port outside 0 to 65535 becomes 0.
    device->port = jsonInt(item, "port");
    if (device->port < 0 || device->port > 65535)
        device->port = 0;
    device->since = jsonInt64(item, "since");
    device->trusted = jsonBool(item, "trusted");
    device->trustedSince = jsonInt64(item, "trusted_since");
    device->autoAcceptFolder = jsonString(item, "auto_accept");
    device->mutual = jsonBool(item, "mutual");
    return std::string();
}

} // namespace

std::string comparisonCode(const std::string &fingerprintA, const std::string &fingerprintB)
{
    if (!KeyBook::isFingerprint(fingerprintA) || !KeyBook::isFingerprint(fingerprintB))
        return std::string();
    std::string a = lower(fingerprintA), b = lower(fingerprintB);
    // Sorting the pair gives the same code whichever device passes its fingerprint first;
    // lower-casing makes case irrelevant.
    if (b < a)
        std::swap(a, b);
    const std::string both = a + b;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(both.data()), both.size(), digest);
    uint64_t value = 0;
    // The first eight digest bytes form a big-endian 64-bit number. Its remainder by 1000000 is
    // printed as two zero-padded halves, so 7089 shows as "007 089" and 123456 as "123 456".
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | digest[i];
    // Seven characters plus the terminating zero.
    char code[8];
    const unsigned number = static_cast<unsigned>(value % 1000000);
    std::snprintf(code, sizeof code, "%03u %03u", number / 1000, number % 1000);
    return code;
}

std::string keyChangedText(const std::string &deviceName)
{
    return "The key of " + (deviceName.empty() ? std::string("the other device") : deviceName) +
           " has changed since you last connected. Someone else may be answering in its place.";
}

KeyBook::KeyBook(std::string dataFolder) : m_dataFolder(std::move(dataFolder))
{
}

std::string KeyBook::pathIn(const std::string &dataFolder)
{
    return dataFolder + "/known_devices.json";
}

bool KeyBook::isFingerprint(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

void KeyBook::loadLocked()
{
    if (m_loaded)
        return;
    // Set before reading, so a file that fails is not read again: the problem and the empty list
    // stay for the whole run.
    m_loaded = true;
    const std::string path = pathIn(m_dataFolder);
    std::string text, error;
    if (!readWholeFile(path, &text, &error)) {
        // A file that does not exist yet leaves no problem and an empty book; any other read error
        // is reported.
        if (error != "No such file or directory")
            m_problem = "The list of known devices " + path + " cannot be read: " + error + ".";
        return;
    }
    const auto refuse = [&](const std::string &why) {
        // Entries read before the fault are dropped too, so nothing from a damaged file is pinned
        // or trusted.
        m_devices.clear();
        m_problem = "The list of known devices " + path + " cannot be used: " + why +
                    ". No device is trusted until it is mended or removed.";
    };
    JsonPtr root = jsonParse(text);
    json_object *list = nullptr;
    if (!root || !json_object_is_type(root.get(), json_type_object) ||
        !json_object_object_get_ex(root.get(), "devices", &list) || !json_object_is_type(list, json_type_array)) {
        refuse("it is not such a list");
        return;
    }
    std::set<std::string> uids;
    const size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; ++i) {
        KnownDevice device;
        const std::string why = readEntry(json_object_array_get_idx(list, i), &device);
        if (!why.empty()) {
            // Entries are numbered from 1 in the message.
            refuse("entry " + std::to_string(i + 1) + " is unusable (" + why + ")");
            return;
        }
        // A uid listed twice would make lookups depend on list order, so the whole file is
        // refused.
        if (!uids.insert(device.uid).second) {
            refuse("the device " + device.uid + " is listed twice");
            return;
        }
        m_devices.push_back(device);
    }
}

bool KeyBook::saveLocked()
{
    // While the file is unusable nothing is written, so the damaged file stays for the user to
    // mend and changes live in memory only.
    if (!m_problem.empty())
        return false;
    JsonPtr root(json_object_new_object());
    json_object *list = json_object_new_array();
    for (const KnownDevice &device : m_devices) {
        json_object *item = json_object_new_object();
        jsonAdd(item, "uid", device.uid);
        jsonAdd(item, "name", device.name);
        jsonAdd(item, "fingerprint", device.fingerprint);
        jsonAdd(item, "address", device.address);
        jsonAddInt(item, "port", device.port);
        jsonAddInt64(item, "since", device.since);
        jsonAddBool(item, "trusted", device.trusted);
        jsonAddInt64(item, "trusted_since", device.trustedSince);
        jsonAdd(item, "auto_accept", device.autoAcceptFolder);
        jsonAddBool(item, "mutual", device.mutual);
        json_object_array_add(list, item);
    }
    // root now owns list and list owns every item, so freeing root frees the whole tree.
    json_object_object_add(root.get(), "devices", list);
    return writeFileAtomic(pathIn(m_dataFolder), jsonText(root.get()), nullptr, true);
}

// Caller holds m_mutex. The result points into m_devices and becomes invalid after any push_back
// or erase on it.
KnownDevice *KeyBook::entryLocked(const std::string &uid)
{
    loadLocked();
    const auto it =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const KnownDevice &d) { return d.uid == uid; });
    return it == m_devices.end() ? nullptr : &*it;
}

void KeyBook::setOwnKey(const DeviceKey &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An invalid key clears the own key. Callers get a shared pointer to const, so a key handed
    // out earlier stays usable after it is replaced.
    m_ownKey = key.valid() ? std::make_shared<const DeviceKey>(key) : nullptr;
}

std::shared_ptr<const DeviceKey> KeyBook::ownKey()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ownKey;
}

std::string KeyBook::problem()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked();
    return m_problem;
}

std::string KeyBook::pinFor(const std::string &uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty uid is never looked up; no stored entry has one, since readEntry and record refuse
    // it.
    const KnownDevice *device = uid.empty() ? nullptr : entryLocked(uid);
    return device ? device->fingerprint : std::string();
}

bool KeyBook::presentsOwnKey(const std::string &uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const KnownDevice *device = uid.empty() ? nullptr : entryLocked(uid);
    return device && device->mutual;
}

std::string KeyBook::uidAt(const std::string &address, int32_t port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked();
    for (const KnownDevice &device : m_devices) {
        // An empty address matches nothing; when several entries match, the first in list order
        // wins.
        if (!address.empty() && device.address == address && device.port == port)
            return device.uid;
    }
    return std::string();
}

bool KeyBook::find(const std::string &uidOrName, KnownDevice *found)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A match on uid wins over a match on name.
    if (const KnownDevice *device = entryLocked(uidOrName)) {
        *found = *device;
        return true;
    }
    const auto named = [&](const KnownDevice &d) { return d.name == uidOrName; };
    // A name must belong to exactly one device: with two devices named "Laptop", looking up
    // "Laptop" finds none. An empty name never matches.
    if (uidOrName.empty() || std::count_if(m_devices.begin(), m_devices.end(), named) != 1)
        return false;
    *found = *std::find_if(m_devices.begin(), m_devices.end(), named);
    return true;
}

std::vector<KnownDevice> KeyBook::list()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked();
    // Returns a copy, so callers can read it without the lock.
    return m_devices;
}

KeyBook::Seen KeyBook::record(const std::string &uid, const std::string &name, const std::string &fingerprint,
                              const std::string &address, int32_t port, bool mutual)
{
    // Checked before locking because no shared state is needed; such a call changes nothing.
    if (uid.empty() || !isFingerprint(fingerprint))
        return Seen::Same;
    const std::string key = lower(fingerprint);
    std::lock_guard<std::mutex> lock(m_mutex);
    KnownDevice *device = entryLocked(uid);
    // A different key returns before anything else is touched, including the addresses of other
    // devices.
    if (device && device->fingerprint != key)
        return Seen::Changed;
    bool changed = false;
    // Another device answered here before: this address is no longer its.
    for (KnownDevice &other : m_devices) {
        if (other.uid != uid && !address.empty() && other.address == address && other.port == port) {
            other.address.clear();
            other.port = 0;
            changed = true;
        }
    }
    // Decided before a fresh entry is added, because device is pointed at that entry just below.
    const Seen seen = device ? Seen::Same : Seen::First;
    if (!device) {
        KnownDevice fresh;
        fresh.uid = uid;
        fresh.fingerprint = key;
        fresh.since = nowMs();
        m_devices.push_back(fresh);
        device = &m_devices.back();
        changed = true;
    }
    // mutual is only ever raised here, never lowered.
    if (mutual && !device->mutual) {
        device->mutual = true;
        changed = true;
    }
    // An empty name or address keeps what is stored; port changes only together with a non-empty
    // address.
    if ((!name.empty() && device->name != name) || (!address.empty() && device->address != address) ||
        (!address.empty() && device->port != port)) {
        if (!name.empty())
            device->name = name;
        if (!address.empty()) {
            device->address = address;
            device->port = port;
        }
        changed = true;
    }
    // Only a real change writes the file, so a repeat answer with the same details does not. The
    // save result is not passed on: Seen reports only the key.
    if (changed)
        saveLocked();
    return seen;
}

bool KeyBook::replaceKey(const std::string &uid, const std::string &fingerprint)
{
    if (!isFingerprint(fingerprint))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    KnownDevice *device = entryLocked(uid);
    if (!device)
        return false;
    // since restarts at now; trust, the folder and the mutual flag carry over to the new key.
    device->fingerprint = lower(fingerprint);
    device->since = nowMs();
    return saveLocked();
}

bool KeyBook::forget(const std::string &uid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    loadLocked();
    const auto it =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const KnownDevice &d) { return d.uid == uid; });
    if (it == m_devices.end())
        return false;
    // The entry is erased from memory even when the save that follows fails.
    m_devices.erase(it);
    return saveLocked();
}

bool KeyBook::setTrusted(const std::string &uid, bool trusted, const std::string &autoAcceptFolder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    KnownDevice *device = entryLocked(uid);
    if (!device)
        return false;
    // trustedSince is set only on the step from untrusted to trusted, so changing the folder of a
    // trusted device keeps its date. Untrusting leaves the old date but clears the folder.
    if (trusted && !device->trusted)
        device->trustedSince = nowMs();
    device->trusted = trusted;
    device->autoAcceptFolder = trusted ? autoAcceptFolder : std::string();
    return saveLocked();
}
