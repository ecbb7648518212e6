// The road of every file status of a receive task: written to the task
// store, batched for the screen (the TaskStatusUpdater part) and reported to
// the sending device, one status at a time on one thread, in commit order;
// and the notices of stopped tasks to their senders, in the same order.
#pragma once

#include "QueueThread.h"
#include "TaskStatusUpdater.h"

#include "client/LanferryHttpClient.h"
#include "client/PeerEndpoint.h"
#include "store/TransferRecords.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace taskmgr {

class FileStatusCommitter : public TaskStatusUpdater {
public:
    // Records statuses in the task stores of dataFolder.
    explicit FileStatusCommitter(std::string dataFolder);
    ~FileStatusCommitter() override;

    // Any thread: queues the status. Once a file reached a final status (1 or
    // -1), its later statuses are dropped until forget(key), so a late
    // progress report can never overwrite the result.
    void commit(const PeerEndpoint &peer, const TaskKey &key, const std::string &fid, const TransferFileStatus &status);
    // Any thread: tells the sending device that its task tid was stopped here,
    // after the statuses committed before.
    void tellStopped(const PeerEndpoint &peer, const std::string &tid);
    // Any thread: runs fn on the committer's thread after everything queued so
    // far (at once on the caller's when nothing was ever queued).
    void afterQueued(std::function<void()> fn);
    // Accept new results for every file of the task again (the task starts anew).
    void forget(const TaskKey &key);
    // Aborts the running report, drops queued commits and joins both threads.
    void stop();
    // Runs the commits queued so far (their store writes and their reports
    // to the senders) until they are done or the deadline passes, then stop().
    void finish(std::chrono::steady_clock::time_point deadline);
    // The tasks a final file status (done or failed) was committed for.
    std::set<TaskKey> tasksWithResults();

private:
    void run(const PeerEndpoint &peer, const TaskKey &key, const std::string &fid, const TransferFileStatus &status);

    const std::string m_dataFolder;
    std::atomic<bool> m_stopping{false};
    LanferryHttpClient m_client;
    std::mutex m_mutex;
    std::map<TaskKey, std::set<std::string>> m_finalFiles;
    QueueThread m_queue; // last: its thread ends before the members it uses go
};

} // namespace taskmgr
