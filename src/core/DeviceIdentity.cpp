/*
 * Converts the local device identity to and from JSON and keeps it in the settings file "server"
 * of a data folder. loadDeviceIdentity stats the file first and answers from a process-wide,
 * mutex-guarded cache when path, device, inode, size and change time all match the last reading.
 * Otherwise it reads and parses the file and fills the cache only under strict conditions. When
 * the file is missing or has no id, it makes and saves a fresh identity. saveDeviceIdentity writes
 * the unmasked JSON form with the fingerprint dropped.
 */
#include "DeviceIdentity.h"

#include "AtomicFile.h"
#include "DataFolder.h"
#include "Uuid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

std::string platformType()
{
    return "win";
}

JsonPtr deviceIdentityToJson(const DeviceIdentity &info, bool maskPassword)
{
    JsonPtr o(json_object_new_object());
    jsonAdd(o.get(), "uid", info.uid);
    jsonAdd(o.get(), "name", info.name);
    jsonAdd(o.get(), "type", info.type);
    if (!info.pwd.empty())
        jsonAdd(o.get(), "pwd", maskPassword ? std::string("*") : info.pwd);
    jsonAddInt(o.get(), "port", info.port);
    if (!info.fingerprint.empty())
        jsonAdd(o.get(), "fingerprint", info.fingerprint);
    if (!info.features.empty()) {
        json_object *features = json_object_new_array();
        for (const std::string &name : info.features)
            json_object_array_add(features, json_object_new_string_len(name.data(), static_cast<int>(name.size())));
        json_object_object_add(o.get(), "features", features);
    }
    return o;
}

DeviceIdentity deviceIdentityFromJson(json_object *value)
{
    DeviceIdentity info;
    info.uid = jsonString(value, "uid");
    info.name = jsonString(value, "name");
    info.pwd = jsonString(value, "pwd");
    info.type = jsonString(value, "type");
    info.port = jsonInt(value, "port");
    std::string fingerprint = jsonString(value, "fingerprint");
    // Only exactly 64 hex digits are taken, lowered to the lower-case form DeviceKey fingerprints
    // use. Anything else, such as 63 digits or a prefixed value, leaves the fingerprint empty
    // rather than rejecting the identity.
    const bool hex = fingerprint.size() == 64 &&
                     std::all_of(fingerprint.begin(), fingerprint.end(), [](char c) { return std::isxdigit(c) != 0; });
    if (hex) {
        std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        info.fingerprint = fingerprint;
    }
    json_object *features = nullptr;
    if (value && json_object_is_type(value, json_type_object) &&
        json_object_object_get_ex(value, "features", &features) && json_object_is_type(features, json_type_array)) {
        // Only the first 32 elements are examined. A 40-element array yields at most 32 names,
        // fewer when some are not strings or exceed 32 bytes, and no later element replaces a
        // dropped one.
        const size_t count = std::min<size_t>(json_object_array_length(features), 32);
        for (size_t i = 0; i < count; ++i) {
            json_object *name = json_object_array_get_idx(features, i);
            if (json_object_is_type(name, json_type_string) && json_object_get_string_len(name) <= 32)
                info.features.emplace_back(json_object_get_string(name));
        }
    }
    return info;
}

namespace {

// The settings are read for every request served and sent: the last reading
// is kept with the file's identity, and a stat tells whether it still holds.
// Saves replace the file (a new inode), so a changed password counts at the
// next request.
struct SettingsCache {
    std::mutex mutex;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    // -1 marks a cache never filled, so sameFile misses even for an empty file whose size is 0.
    off_t size = -1;
    timespec ctime{}; // changes with the content and with the permissions
    DeviceIdentity info;
};

SettingsCache &settingsCache()
{
    static SettingsCache cache;
    return cache;
}

// The path is compared too because loadDeviceIdentity accepts any data folder and this one cache
// serves them all.
bool sameFile(const SettingsCache &c, const std::string &path, const struct stat &st)
{
    return c.size >= 0 && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
           c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

} // namespace

DeviceIdentity loadDeviceIdentity(std::string *error)
{
    return loadDeviceIdentity(dataFolderPath(), error);
}

bool saveDeviceIdentity(const DeviceIdentity &info, std::string *error)
{
    return saveDeviceIdentity(dataFolderPath(), info, error);
}

DeviceIdentity loadDeviceIdentity(const std::string &dataFolder, std::string *error)
{
    // Read on every request: a missing folder is made when the file is written.
    const std::string path = dataFolder + "/server";
    SettingsCache &cache = settingsCache();
    struct stat before {};
    // Only a regular file can be answered from the cache. A missing file or a folder goes on to
    // the read, which decides between a fresh identity and an error.
    const bool known = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    if (known) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (sameFile(cache, path, before))
            return cache.info;
    }
    DeviceIdentity info;
    std::string text, readError;
    if (readWholeFile(path, &text, &readError)) {
        if (JsonPtr json = jsonParse(text))
            info = deviceIdentityFromJson(json.get());
        info.fingerprint.clear(); // the key's, not the file's
        // Kept only when the file did not change while it was read, and
        // not in the second it changed: file times tick coarsely, so a second
        // write of the same size within the same tick would look unchanged.
        struct stat after {};
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // For example, with a change time at second 100, the reading is cached only from
        // wall-clock second 102 on; at 101 it is returned but read again next time. An identity
        // without an id is never cached, so a freshly made one is read back from its saved file.
        if (known && !info.uid.empty() && now.tv_sec - before.st_ctim.tv_sec > 1 && ::stat(path.c_str(), &after) == 0 &&
            after.st_ino == before.st_ino && after.st_size == before.st_size &&
            after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
            DeviceIdentity kept = info;
            // The cached copy gets the port fix here because a cache hit returns before the check
            // below.
            if (kept.port < 1 || kept.port > 65535)
                kept.port = kDefaultPort;
            std::lock_guard<std::mutex> lock(cache.mutex);
            cache.path = path;
            cache.dev = before.st_dev;
            cache.ino = before.st_ino;
            cache.size = before.st_size;
            cache.ctime = before.st_ctim;
            cache.info = kept;
        }
    } else if (errno != ENOENT) {
        if (error)
            *error = "Cannot read the settings file " + path + ": " + readError;
        return {};
    }
    // Reached for a missing file, text that is not JSON, or JSON without a uid. The fresh identity
    // is saved before it is returned, so the same id comes back on the next call.
    if (info.uid.empty()) {
        info = DeviceIdentity{newUuid(), homeFolderName(), std::string(), platformType(), kDefaultPort};
        std::string saveError;
        if (!saveDeviceIdentity(dataFolder, info, &saveError)) {
            if (error)
                *error = "Cannot write the settings file " + path + ": " + saveError;
            return {};
        }
    }
    if (info.port < 1 || info.port > 65535)
        info.port = kDefaultPort;
    return info;
}

bool saveDeviceIdentity(const std::string &dataFolder, const DeviceIdentity &info, std::string *error)
{
    // loadDeviceIdentity only reads the path and may call this on a first start, so the folder is
    // made here.
    makeDataFolder(dataFolder);
    DeviceIdentity kept = info;
    kept.fingerprint.clear(); // the key's, not the file's
    return writeFileAtomic(dataFolder + "/server", jsonText(deviceIdentityToJson(kept, false).get()), error, true);
}
