// A device on the network, as this one knows it: announced, or added by
// connecting to its address.
#pragma once

#include "DeviceIdentity.h"

#include <cstdint>
#include <string>

struct Device {
    // From a process-wide counter; a new number for every accepted announcement.
    int32_t id = 0;
    // Dotted IPv4 text; the key of the table of devices.
    std::string ip;
    // The port the device is reached at: ours when it announced, or the one given when added by hand.
    int32_t port = 0;
    // "pwd" is "*" or empty when the identity came from a datagram.
    DeviceIdentity info;
    // Wall-clock milliseconds of the last announcement; 0 for a device added by hand that has not
    // announced itself since, which never expires.
    int64_t lastSeen = 0;
    // It announced the id of a device whose pinned key is another (or that
    // always shows its key, and did not): possibly another machine taking
    // that device's place. Listed on its own, never used for that device.
    bool suspect = false;
};
