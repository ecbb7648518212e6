// Collects file statuses from any thread and hands them over in batches, at
// most one batch per interval, each file with only its latest status. A
// final status (done or failed) is handed over sooner, kFinalSpacingMs after
// the last batch, so that the end of a file or task is seen at once. The
// task manager's screen model is the consumer: its callback gets the batches.
#pragma once

#include "store/TransferRecords.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TaskStatusUpdater {
public:
    using FileStatusMap = std::map<std::string, TransferFileStatus>; // fid to status
    // Runs on the updater's thread, once per task of a batch, in key order.
    using BatchCallback = std::function<void(const TaskKey &key, const FileStatusMap &statuses)>;

    TaskStatusUpdater() = default;
    virtual ~TaskStatusUpdater();
    TaskStatusUpdater(const TaskStatusUpdater &) = delete;
    TaskStatusUpdater &operator=(const TaskStatusUpdater &) = delete;

    // Batches holding a final status come at least this far apart: a stream
    // of files ending one after another still comes in batches.
    static constexpr int kFinalSpacingMs = 100;

    // Starts the batching thread (once; later calls change nothing). The first
    // batch may be handed over one interval after the start at the earliest,
    // or kFinalSpacingMs after it when it holds a final status.
    void start(BatchCallback callback, int intervalMs);
    // Any thread: records status as the latest of (key, fid).
    void update(const TaskKey &key, const std::string &fid, const TransferFileStatus &status);
    // Ends and joins the batching thread; pending statuses are dropped.
    void stopUpdater();

private:
    void loop(BatchCallback callback, int64_t intervalNs);

    std::shared_ptr<std::thread> m_thread;
    bool m_stopping = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_nextDue = 0;       // steady clock, nanoseconds
    int64_t m_lastBatch = 0;     // when the last batch was handed over (or the start)
    bool m_finalPending = false; // the pending batch holds a final status
    std::map<TaskKey, FileStatusMap> m_pending;
};
