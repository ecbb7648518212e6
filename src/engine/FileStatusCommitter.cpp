#include "FileStatusCommitter.h"

#include "store/TaskStore.h"

#include <sys/stat.h>

#include <condition_variable>
#include <iostream>

namespace taskmgr {

FileStatusCommitter::FileStatusCommitter(std::string dataFolder) : m_dataFolder(std::move(dataFolder))
{
    m_client.setCancelCheck([this] { return m_stopping.load(); });
}

FileStatusCommitter::~FileStatusCommitter()
{
    stop();
}

void FileStatusCommitter::stop()
{
    m_stopping = true;
    m_client.abort();
    m_queue.stop();
    stopUpdater();
}

void FileStatusCommitter::finish(std::chrono::steady_clock::time_point deadline)
{
    // Nothing was ever committed: no thread to start just to find that out
    // (at the end of the program, it could not even run its loop).
    if (!m_queue.started()) {
        stop();
        return;
    }
    // Runs after everything queued before it.
    struct Marker {
        std::mutex mutex;
        std::condition_variable reached;
        bool done = false;
    };
    const auto marker = std::make_shared<Marker>();
    m_queue.run([marker] {
        std::lock_guard<std::mutex> lock(marker->mutex);
        marker->done = true;
        marker->reached.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(marker->mutex);
        marker->reached.wait_until(lock, deadline, [&] { return marker->done; });
    }
    stop();
}

std::set<TaskKey> FileStatusCommitter::tasksWithResults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<TaskKey> keys;
    for (const auto &entry : m_finalFiles) {
        if (!entry.second.empty())
            keys.insert(entry.first);
    }
    return keys;
}

void FileStatusCommitter::commit(const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                                 const TransferFileStatus &status)
{
    m_queue.run([this, peer, key, fid, status] { run(peer, key, fid, status); });
}

void FileStatusCommitter::tellStopped(const PeerEndpoint &peer, const std::string &tid)
{
    m_queue.run([this, peer, tid] { m_client.taskRecvStop(peer, tid); });
}

void FileStatusCommitter::afterQueued(std::function<void()> fn)
{
    if (!m_queue.started()) {
        fn();
        return;
    }
    m_queue.run(std::move(fn));
}

void FileStatusCommitter::forget(const TaskKey &key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finalFiles.erase(key);
}

void FileStatusCommitter::run(const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                              const TransferFileStatus &status)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<std::string> &finals = m_finalFiles[key];
        if (finals.count(fid))
            return;
        if (status.status != 0)
            finals.insert(fid);
    }
    TaskStore store = TaskStore::in(m_dataFolder, key.fromMe);
    if (!store.writeFileStatus(key.tid, fid, status)) {
        // A file that landed as its task was removed has nowhere to be recorded, nor anyone to tell.
        struct stat st {};
        if (::stat(store.taskDir(key.tid).c_str(), &st) != 0)
            return;
        std::cerr << "FileStatusCommitter: " << store.lastError() << std::endl;
    }
    update(key, fid, status);
    if (peer.host.empty())
        return;
    // The sender stores the state from its own side: what we blame on it is its own failure.
    TransferFileStatus report = status;
    report.remote = !status.remote;
    m_client.taskRecvProgress(peer, key.tid, fid, report);
}

} // namespace taskmgr
