// The devices this one has met and the keys they presented: one pinned key
// per device uid (the first key seen is kept: trust on first use), the
// address each device last answered at, and whether the user trusts it. Kept
// in the data folder as "known_devices.json" (written atomically), read at
// its first use. Any thread; one lock guards it.
#pragma once

#include "DeviceKey.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KnownDevice {
    std::string uid;
    std::string name;
    std::string fingerprint; // 64 lower-case hex digits: SHA-256 of its public key
    std::string address;     // where it last answered; empty when unknown
    int32_t port = 0;
    int64_t since = 0; // milliseconds since 1970 when its key was first seen
    bool trusted = false;
    int64_t trustedSince = 0;
    std::string autoAcceptFolder; // of a trusted device: offers land here unasked; empty: ask
    // It presents its key when it calls (and names it in its identity): a
    // call in its name without that key is not taken.
    bool mutual = false;
};

// The code two devices that meet for the first time both show ("123 456"):
// six digits drawn from both fingerprints, the same whichever side asks. A
// device in between would have to match it with keys of its own. Empty when
// either is not a fingerprint.
std::string comparisonCode(const std::string &fingerprintA, const std::string &fingerprintB);

// What people are told when a device shows another key than the one pinned for it.
std::string keyChangedText(const std::string &deviceName);

class KeyBook {
public:
    explicit KeyBook(std::string dataFolder);
    KeyBook(const KeyBook &) = delete;
    KeyBook &operator=(const KeyBook &) = delete;

    // The file the book is kept in.
    static std::string pathIn(const std::string &dataFolder);
    // Whether text is a fingerprint: 64 hex digits (either case).
    static bool isFingerprint(const std::string &text);

    // This device's own key, presented to the devices it calls; null until set.
    void setOwnKey(const DeviceKey &key);
    std::shared_ptr<const DeviceKey> ownKey();

    // Empty, or why the file could not be used. Such a file is never
    // written over: the book then starts empty (nothing pinned, nothing
    // trusted), keeps what this run learns in memory only, and every call
    // that changes it answers false.
    std::string problem();

    // The pinned key of uid; empty when none.
    std::string pinFor(const std::string &uid);
    // Whether uid is known to present its own key when it calls.
    bool presentsOwnKey(const std::string &uid);
    // The uid of the device that last answered at address and port; empty
    // when none did.
    std::string uidAt(const std::string &address, int32_t port);
    // The device with this uid, or else with this name (a name that two
    // devices share names none); false when there is none.
    bool find(const std::string &uidOrName, KnownDevice *found);
    std::vector<KnownDevice> list();

    enum class Seen {
        First,   // no key was pinned for uid: this one is now
        Same,    // the pinned key
        Changed, // another key is pinned: nothing was changed
    };
    // A device answered as uid at address with this key (an empty key is no
    // news: Same, nothing changes). A known uid gets its name and address
    // updated; another device remembered at that address loses it. mutual:
    // the device showed that it presents its key when it calls.
    Seen record(const std::string &uid, const std::string &name, const std::string &fingerprint,
                const std::string &address, int32_t port, bool mutual = false);
    // Pins fingerprint for uid in place of the key pinned before.
    bool replaceKey(const std::string &uid, const std::string &fingerprint);
    // Drops what is known of uid: its next key is pinned afresh.
    bool forget(const std::string &uid);
    // Marks uid trusted (with the folder its offers land in unasked; empty:
    // ask) or not. False when uid is not known.
    bool setTrusted(const std::string &uid, bool trusted, const std::string &autoAcceptFolder);

private:
    void loadLocked();
    bool saveLocked();
    KnownDevice *entryLocked(const std::string &uid);

    const std::string m_dataFolder;
    std::mutex m_mutex;
    bool m_loaded = false;
    std::string m_problem;
    std::vector<KnownDevice> m_devices;
    std::shared_ptr<const DeviceKey> m_ownKey;
};
