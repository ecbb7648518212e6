// The offers other devices made to this one that wait for an answer: each is
// kept in the waiting store ("tasks_tmp") and listed here with its sender,
// and none is taken beyond the caps, so that no device can pile them up.
// Every call may come from any thread.
#pragma once

#include "SessionTypes.h"

#include "client/PeerEndpoint.h"
#include "store/TransferRecords.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OfferBook {
public:
    // Offers waiting at most from one device, from one address (a sender can
    // make up device ids, not addresses) and in all.
    static constexpr size_t kMaxWaitingOffersPerDevice = 16;
    static constexpr size_t kMaxWaitingOffersPerAddress = 8;
    static constexpr size_t kMaxWaitingOffers = 64;

    enum class Taken { Yes, TooMany, StoreFailed };

    // Keeps the offers in the waiting store of dataFolder; a sender is told
    // the answer only once it shows the key pinned for it in keys.
    OfferBook(const std::string &dataFolder, std::shared_ptr<KeyBook> keys);
    // Lists task and keeps it with its files; with StoreFailed, *error says why.
    Taken take(const TransferTask &task, const std::vector<TransferFile> &files, Offer *offer, std::string *error);
    // Takes the offer out of the book (so that exactly one answer counts);
    // false when it was not waiting. The stored copy stays until drop().
    bool claim(const std::string &id, PeerEndpoint *sender);
    // Holds a waiting offer while an answer to it is being prepared: it is
    // not waiting (a second answer is refused) until unhold(), yet claim()
    // still takes it (an expiry or a decline meanwhile wins). False when it
    // was not waiting.
    bool hold(const std::string &id);
    void unhold(const std::string &id);
    bool isWaiting(const std::string &id) const;
    std::vector<Offer> list() const;

    // The stored copy of a waiting or claimed offer.
    bool read(const std::string &id, TransferTask *task, std::vector<TransferFile> *files);
    void drop(const std::string &id);
    // Offers stored by an earlier run, with their senders; nobody can answer
    // them any more (their prompts are gone).
    std::vector<std::pair<std::string, PeerEndpoint>> leftovers() const;

private:
    struct Waiting {
        Offer offer;
        PeerEndpoint sender;
        bool held = false;
    };
    const std::string m_root;
    const std::shared_ptr<KeyBook> m_keys;
    mutable std::mutex m_mutex;
    std::map<std::string, Waiting> m_waiting;
};
