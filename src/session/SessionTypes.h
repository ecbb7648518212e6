// The values the session hands to the window, the command line and the tests:
// devices, offers waiting for an answer, a task's progress, and the form of
// the answers to calls that take a while.
#pragma once

#include "SessionResult.h"

#include "discovery/DeviceDiscovery.h"
#include "store/ShareFile.h"
#include "store/TransferRecords.h"

#include <QMetaType>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A task another device offers this one, until it is accepted, declined or expires.
struct Offer {
    std::string id; // the task's id
    std::string deviceUid;
    std::string deviceName;
    std::string address;
    int port = 0;
    int files = 0;     // entries: a folder counts as one
    int64_t bytes = 0; // of the entries that are files
    // The names of the first entries (at most kNamesShown), as the sender wrote them.
    static constexpr size_t kNamesShown = 3;
    std::vector<std::string> names;
    // The sender showed the key pinned for it (or its first, pinned now);
    // false for a device that called without a key of its own.
    bool verified = false;
    // The sender was met for the first time: the code both screens show.
    std::string code;
    // The sender is a trusted device and showed its key.
    bool trusted = false;
    // Where the offer of a trusted device lands without asking; empty: ask.
    std::string folder;
};

// What this device shares, as the share list was read.
struct Shares {
    bool enabled = false;
    std::vector<ShareFile> entries; // folders first, then files, each by name
    std::vector<bool> present;      // per entry: its file or folder is still there
};

// A task as the faces show it: its counters, and whether it still runs.
struct TaskProgress {
    TaskKey key;
    bool listed = false;
    std::string deviceName;
    int total = 0;
    int successes = 0;
    int failed = 0;
    bool running = false;
    bool filesLoaded = false;
    std::string error;        // the last failure's text
    bool remoteError = false; // the failure was the other device's
    // Bytes of its files (a folder's as far as it is listed) done and in
    // all; bytesTotal < 0 while its files are not read.
    int64_t bytesDone = 0;
    int64_t bytesTotal = -1;
    // While it runs: the speed over the last few seconds, and the seconds
    // left at that speed (-1: cannot tell yet).
    double bytesPerSecond = 0;
    int64_t secondsLeft = -1;
    // When it ended (seconds since 1970), once every file is done or failed; 0 otherwise.
    int64_t endedAt = 0;

    // Every file arrived or failed, and nothing runs any more.
    bool ended() const { return listed && filesLoaded && !running && total - successes - failed < 1; }
};

// The answer to a call that goes over the network or to the disk: told on the
// session's thread, once, unless the call was refused at once.
template <class T> using Reply = std::function<void(const SessionResult &, const T &)>;

Q_DECLARE_METATYPE(TaskKey)
Q_DECLARE_METATYPE(Offer)
