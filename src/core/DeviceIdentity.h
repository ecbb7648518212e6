// The device identity (id, name, password, platform type, service port), its
// JSON form, and the settings file "server" in the data folder that holds it.
#pragma once

#include "Json.h"

#include <string>
#include <vector>

struct DeviceIdentity {
    std::string uid;
    std::string name;
    std::string pwd;
    std::string type;
    int32_t port = 0;
    // SHA-256 of the device's public key, 64 lower-case hex digits; empty
    // when unknown. Never kept in the settings file: it is the key's.
    std::string fingerprint = {};
    // What the device's routes can do beyond the original protocol (such as
    // "etag", "digest"); never kept in the settings file: it is the program's.
    std::vector<std::string> features = {};
};

constexpr int32_t kDefaultPort = 20168;

// "win": the platform type peers know this program by.
std::string platformType();

// The members "uid", "name", "type", "pwd" (only when set; "*" when masked),
// "port", "fingerprint" when known (read only in its 64 hex digits), and
// "features" when there are any (read as at most 32 short names).
JsonPtr deviceIdentityToJson(const DeviceIdentity &info, bool maskPassword);
DeviceIdentity deviceIdentityFromJson(json_object *value);

// The local identity. A missing file, one that is not JSON or one without an
// id gets a fresh identity, saved at once. A file that exists but cannot be
// read (a folder, no permission, an I/O error) is never replaced: the result
// then has an empty uid and error says why; likewise when a fresh identity
// cannot be saved. A port outside 1..65535 reads as the default.
DeviceIdentity loadDeviceIdentity(const std::string &dataFolder, std::string *error = nullptr);
// Replaces the settings file atomically (making the data folder when it is
// missing). False (and error) when it could not.
bool saveDeviceIdentity(const std::string &dataFolder, const DeviceIdentity &info, std::string *error = nullptr);
// The same in the default data folder.
DeviceIdentity loadDeviceIdentity(std::string *error = nullptr);
bool saveDeviceIdentity(const DeviceIdentity &info, std::string *error = nullptr);
