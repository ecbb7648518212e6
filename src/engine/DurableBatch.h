// Makes received files durable before their "done" is recorded. A worker
// hands over the folder a finished file landed in and what to record; one
// thread syncs every file system handed over since its last round (one
// syncfs each, however many files) and then runs the records in the order
// they came. So a done status never reaches the store or the sender ahead of
// the file's bytes, and thousands of small files cost a few syncs (rounds are
// at least 200 ms apart). An optional hook runs after each round's records,
// on the same thread, so that what they queued can be written at once.
//
// A file handed over with its descriptor also has its own writeback checked,
// and its pages leave the page cache once they are on the disk: a transfer
// of gigabytes then reuses the same memory instead of pushing everything
// else out of the cache, and writing into memory the system has used just
// before costs less than into memory nobody touched for a while (on a
// virtual machine that hands free memory back to its host, several times
// less).
#pragma once

#include "pathutil/BeneathFs.h"

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taskmgr {

class DurableBatch {
public:
    // Gets 0 once the data is on the disk, or the errno of the failed sync.
    using Record = std::function<void(int syncError)>;

    DurableBatch();
    // stop().
    ~DurableBatch();
    DurableBatch(const DurableBatch &) = delete;
    DurableBatch &operator=(const DurableBatch &) = delete;

    // Any thread: record runs on the batch's thread after a sync of the file
    // system that holds folder. Once stopped, the sync and record run at once
    // on the caller's thread. written, when valid, is the file's descriptor:
    // a failure of its writeback fails its record, and its cached pages are
    // dropped. Beyond kMaxKeptFiles waiting descriptors it is closed at once.
    void add(const std::string &folder, Record record, pathutil::UniqueFd written = pathutil::UniqueFd());
    // Runs after the records of each round (and after each record once
    // stopped), on the thread that ran them. Set it before the first add().
    void setRoundEnd(std::function<void()> roundEnd);
    // Returns once everything handed over so far was synced and recorded.
    void flush();
    // Syncs and records what is pending, then ends the thread.
    void stop();
    // Syncs performed so far (one per file system per round).
    long syncCount() const;

    // Descriptors of written files held until their round at most.
    static constexpr int kMaxKeptFiles = 128;

private:
    struct Pending {
        dev_t dev;
        Record record;
        pathutil::UniqueFd written;
    };

    void run();
    // Under the lock, after a record was queued.
    void wakeForFirstRecord();
    // Under the lock: counts written among the kept descriptors, or closes it.
    void keepLocked(pathutil::UniqueFd &written);
    // One round: syncs fds (closing them), runs records, then roundEnd; without the lock.
    static void syncAndRecord(std::map<dev_t, int> &fds, std::vector<Pending> &records,
                              const std::function<void()> &roundEnd);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::map<dev_t, int> m_fds;                  // one open folder per file system
    std::map<std::string, dev_t> m_roundFolders; // the folders handed over this round
    std::vector<Pending> m_records;
    std::function<void()> m_roundEnd;
    long m_added = 0;
    long m_recorded = 0;
    long m_syncs = 0;
    int m_keptFiles = 0; // descriptors handed over and not yet closed
    int m_flushing = 0;  // callers waiting in flush(): no pause between rounds
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace taskmgr
