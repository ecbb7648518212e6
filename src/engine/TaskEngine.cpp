// The task engine's task list: listing, starting, stopping and removing
// tasks, their counters from the statuses that come back, and the end of a
// run; the receive jobs and the folder jobs have files of their own.
#include "TaskEngine.h"
#include "TaskEngineParts.h"

#include "core/DataFolder.h"

#include <sys/stat.h>

#include <chrono>

using namespace engineparts;

int TaskEntry::fileIndex(const std::string &fid) const
{
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].uid == fid)
            return static_cast<int>(i);
    }
    return -1;
}

TaskEngine::TaskEngine(Events events, int batchIntervalMs, std::string dataFolder)
    : m_events(std::move(events)), m_dataFolder(dataFolder.empty() ? dataFolderPath() : std::move(dataFolder)),
      m_invoker(std::make_unique<Invoker>()), m_committer(m_dataFolder)
{
    m_committer.start(
        [this](const TaskKey &key, const TaskStatusUpdater::FileStatusMap &statuses) {
            post([this, key, statuses] { applyBatch(key, statuses); });
        },
        batchIntervalMs);
    m_durable.setRoundEnd([this] { endFolderRound(); });
}

TaskEngine::~TaskEngine()
{
    m_queue.stop();
    m_pool.shutdown();
    // Finished files still waiting for their sync get it, and their statuses
    // reach the store and the senders; the batches that would have brought
    // the counters to this thread are gone with its event loop, so the
    // counters are taken from the store.
    m_durable.stop();
    m_committer.finish(std::chrono::steady_clock::now() + kStopBound);
    // The queue thread is gone: the statuses it had not written yet are
    // written here, before the counters are taken from the store.
    writeStatuses();
    storeCounters(m_committer.tasksWithResults());
    m_entries.clear();
    m_invoker.reset();
}

void TaskEngine::storeCounters(const std::set<TaskKey> &keys) const
{
    for (const TaskKey &key : keys) {
        TaskStore store = TaskStore::in(m_dataFolder, key.fromMe);
        TransferTask task;
        std::vector<TransferFile> files;
        if (store.readTask(key.tid, &task) != 1 || store.readTaskFiles(key.tid, &files) != 1)
            continue;
        TransferTaskStatus counted = task.status;
        countFiles(files, &counted);
        if (counted.successes != task.status.successes || counted.failed != task.status.failed ||
            counted.total != task.status.total)
            store.writeTaskStatus(key.tid, counted);
    }
}

void TaskEngine::setCandidateList(CandidateList candidates)
{
    std::lock_guard<std::mutex> lock(m_candidatesMutex);
    m_candidates = std::move(candidates);
}

void TaskEngine::post(std::function<void()> fn)
{
    if (m_invoker)
        m_invoker->post(std::move(fn));
}

const TaskEntry *TaskEngine::entry(const TaskKey &key) const
{
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second;
}

TaskEntry *TaskEngine::findEntry(const TaskKey &key)
{
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second;
}

TaskEntry *TaskEngine::liveEntry(const TaskKey &key, const WeakRun &run)
{
    TaskEntry *e = findEntry(key);
    if (!e || !e->token || e->token != run.lock())
        return nullptr;
    return e;
}

void TaskEngine::reloadTasks()
{
    m_queue.run([this] {
        std::vector<TransferTask> tasks;
        TaskStore::in(m_dataFolder, true).listTasks(&tasks);
        TaskStore::in(m_dataFolder, false).listTasks(&tasks);
        if (m_queue.isQuitting())
            return;
        post([this, tasks] {
            // A task started before the list arrived keeps its running state.
            for (const TransferTask &task : tasks) {
                const TaskKey key{task.uid, task.from_me != 0};
                if (m_entries.count(key))
                    continue;
                TaskEntry e;
                e.task = task;
                m_entries.emplace(key, std::move(e));
            }
            if (m_events.tasksReset)
                m_events.tasksReset();
        });
    });
}

void TaskEngine::refreshTask(const TaskKey &key)
{
    m_queue.run([this, key] {
        TransferTask task;
        const bool found =
            isValidStoreId(key.tid) && TaskStore::in(m_dataFolder, key.fromMe).readTask(key.tid, &task) == 1;
        post([this, key, found, task] { applyTask(key, found, task); });
    });
}

void TaskEngine::applyTask(const TaskKey &key, bool found, TransferTask task, bool quiet)
{
    if (!found) {
        if (m_entries.count(key)) {
            cancelTask(key);
            m_entries.erase(key);
            if (m_events.taskRemoved)
                m_events.taskRemoved(key);
        }
        return;
    }
    task.from_me = key.fromMe ? 1 : 0;
    TaskEntry *e = findEntry(key);
    if (!e) {
        TaskEntry fresh;
        fresh.task = task;
        m_entries.emplace(key, std::move(fresh));
        if (m_events.taskAdded)
            m_events.taskAdded(key);
        return;
    }
    // The stored counters lag behind a running task's own (successes are
    // written when it ends), so a running task keeps its counters.
    if (e->running())
        task.status = e->task.status;
    e->task = task;
    if (m_events.taskChanged && !quiet)
        m_events.taskChanged(key);
}

void TaskEngine::loadTaskFiles(const TaskKey &key)
{
    TaskEntry *e = findEntry(key);
    if (!e || e->filesLoaded || e->filesLoading)
        return;
    e->filesLoading = true;
    m_queue.run([this, key] {
        StoredFiles files;
        const bool read = readFiles(key, &files);
        post([this, key, read, files] {
            TaskEntry *e = findEntry(key);
            if (!e || !e->filesLoading)
                return;
            e->filesLoading = false;
            if (read)
                applyFiles(key, *e, files);
            applyEarly(key);
        });
    });
}

bool TaskEngine::readFiles(const TaskKey &key, StoredFiles *read) const
{
    if (TaskStore::in(m_dataFolder, key.fromMe).readTaskFiles(key.tid, &read->files) != 1)
        return false;
    for (const TransferFile &f : read->files) {
        const std::string &local = key.fromMe ? f.uri : f.save_path;
        struct stat st;
        if (f.mime.rfind("image/", 0) == 0 && !local.empty() && ::stat(local.c_str(), &st) == 0)
            read->imagesOnDisk.insert(f.uid);
    }
    return true;
}

void TaskEngine::applyFiles(const TaskKey &key, TaskEntry &entry, StoredFiles read, bool quiet)
{
    if (entry.filesLoaded)
        return;
    sortFiles(read.files);
    entry.files = std::move(read.files);
    entry.imagesOnDisk = std::move(read.imagesOnDisk);
    entry.filesLoaded = true;
    entry.filesLoading = false;
    if (m_events.filesLoaded)
        m_events.filesLoaded(key, static_cast<int>(entry.files.size()));
    if (m_events.taskChanged && !quiet)
        m_events.taskChanged(key);
}

void TaskEngine::sortFiles(std::vector<TransferFile> &files)
{
    std::stable_sort(files.begin(), files.end(), [](const TransferFile &a, const TransferFile &b) {
        const int sa = a.status.status < 0 ? -1 : (a.status.status > 0 ? 1 : 0);
        const int sb = b.status.status < 0 ? -1 : (b.status.status > 0 ? 1 : 0);
        if (sa != sb)
            return sa < sb;
        return a.file_name < b.file_name;
    });
}

void TaskEngine::setBusyListener(std::function<void(bool)> listener)
{
    m_busyListener = std::move(listener);
}

void TaskEngine::setTaskEndListener(std::function<void(const TaskKey &, const TaskEntry &)> listener)
{
    m_endListener = std::move(listener);
}

void TaskEngine::setRunning(TaskEntry &entry, bool running)
{
    if (entry.running() != running) {
        m_runningCount += running ? 1 : -1;
        if (m_busyListener && m_runningCount == (running ? 1 : 0))
            m_busyListener(running);
    }
    if (running) {
        entry.run.reset();
    } else {
        m_pool.cancel(entry.run);
        entry.run.clear();
    }
    // Taken after the pool's locks, never while holding them.
    std::lock_guard<std::mutex> lock(m_runMutex);
    entry.token = running ? std::make_shared<TaskEntry::RunToken>() : nullptr;
}

void TaskEngine::recount(TaskEntry &entry)
{
    if (!entry.filesLoaded)
        return;
    countFiles(entry.files, &entry.task.status);
}

void TaskEngine::countFiles(const std::vector<TransferFile> &files, TransferTaskStatus *s)
{
    s->total = static_cast<int32_t>(files.size());
    s->successes = 0;
    s->failed = 0;
    for (const TransferFile &f : files) {
        if (f.status.status > 0)
            ++s->successes;
        else if (f.status.status < 0)
            ++s->failed;
    }
}

void TaskEngine::startTask(const TaskKey &key, StartDone done)
{
    const TaskEntry *known = entry(key);
    if ((known && known->running()) || m_starting.count(key)) {
        if (done)
            done(StartResult::AlreadyRunning);
        return;
    }
    const uint64_t serial = ++m_startSerial;
    m_starting[key] = serial;
    m_queue.run([this, key, serial, done] {
        TransferTask task;
        StoredFiles files;
        const bool found =
            isValidStoreId(key.tid) && TaskStore::in(m_dataFolder, key.fromMe).readTask(key.tid, &task) == 1;
        const bool filesRead = found && readFiles(key, &files);
        post([this, key, serial, found, task, filesRead, files, done] {
            applyStart(key, serial, found, task, filesRead, files, done);
        });
    });
}

void TaskEngine::applyStart(const TaskKey &key, uint64_t serial, bool found, const TransferTask &task, bool filesRead,
                            StoredFiles files, const StartDone &done)
{
    auto starting = m_starting.find(key);
    if (starting == m_starting.end() || starting->second != serial) {
        if (done)
            done(StartResult::Stopped);
        return;
    }
    m_starting.erase(starting);
    // Whatever the start comes to, the statuses kept for it are applied or dropped.
    const auto tell = [this, &key, &done](StartResult result) {
        applyEarly(key);
        if (done)
            done(result);
    };
    // Quietly: a task whose files all ended in its last run must not look
    // ended to those who follow it before it runs again.
    applyTask(key, found, task, true);
    TaskEntry *e = findEntry(key);
    if (!found || !e) {
        tell(StartResult::NotListed);
        return;
    }
    if (e->running()) {
        tell(StartResult::AlreadyRunning);
        return;
    }
    // Without its files a task cannot know when it is done. Files already
    // listed keep the statuses the last run gave them.
    if (filesRead)
        applyFiles(key, *e, std::move(files), true);
    if (!e->filesLoaded) {
        if (m_events.taskChanged)
            m_events.taskChanged(key);
        tell(StartResult::FilesUnreadable);
        return;
    }
    run(key, *e);
    tell(StartResult::Started);
}

void TaskEngine::applyEarly(const TaskKey &key)
{
    const auto early = m_early.find(key);
    if (early == m_early.end())
        return;
    const std::map<std::string, TransferFileStatus> statuses = std::move(early->second);
    m_early.erase(early);
    const TaskEntry *e = findEntry(key);
    if (e && e->filesLoaded)
        applyBatch(key, statuses);
}

void TaskEngine::run(const TaskKey &key, TaskEntry &entry)
{
    TaskEntry *e = &entry;
    setRunning(*e, true);

    // Unfinished files start over from their offsets; until their new status
    // arrives they show as waiting, and the counters count this run only.
    for (TransferFile &f : e->files) {
        if (f.status.status < 0) {
            f.status.status = 0;
            f.status.remote = false;
            f.status.error.clear();
        }
    }
    recount(*e);
    e->task.status.remote = false;
    storeStatus(key, e->task.status);
    m_committer.forget(key);
    if (m_events.taskChanged)
        m_events.taskChanged(key);
    if (m_events.filesChanged)
        m_events.filesChanged(key);

    // Nothing left to do: no job would ever end the run.
    if (e->task.status.total - e->task.status.successes < 1) {
        finishIfDone(key, *e);
        return;
    }
    if (key.fromMe)
        return; // the receiver reports its progress
    CandidateList candidates;
    {
        std::lock_guard<std::mutex> lock(m_candidatesMutex);
        candidates = m_candidates;
    }
    const WeakRun run = e->token;
    const TransferTask task = e->task;
    submit(*e, [this, key, run, task, candidates](LanferryHttpClient *client) {
        startJob(client, key, run, task, candidates);
    });
}

void TaskEngine::storeStatus(const TaskKey &key, const TransferTaskStatus &status)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_unwritten[key] = status;
    if (m_writeQueued)
        return;
    m_writeQueued = true;
    m_queue.run([this] { writeStatuses(); });
}

void TaskEngine::writeStatuses()
{
    std::map<TaskKey, TransferTaskStatus> statuses;
    {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        statuses.swap(m_unwritten);
        m_writeQueued = false;
    }
    for (const auto &[key, status] : statuses)
        TaskStore::in(m_dataFolder, key.fromMe).writeTaskStatus(key.tid, status);
}

void TaskEngine::submit(TaskEntry &entry, LanferryHttpClientPool::Job job)
{
    m_pool.submit(entry.run, std::move(job), readMaxThreads(m_dataFolder));
}

void TaskEngine::cancelTask(const TaskKey &key)
{
    m_starting.erase(key);
    m_early.erase(key);
    TaskEntry *e = findEntry(key);
    if (e && e->running())
        setRunning(*e, false);
}

void TaskEngine::stopTask(const TaskKey &key)
{
    m_starting.erase(key);
    m_early.erase(key);
    TaskEntry *e = findEntry(key);
    if (!e)
        return;
    cancelTask(key);
    sortFiles(e->files);
    if (m_events.taskChanged)
        m_events.taskChanged(key);
    if (m_events.filesChanged)
        m_events.filesChanged(key);
    if (key.fromMe)
        return;
    const TransferTask &task = e->task;
    if (!task.ip.empty())
        m_committer.tellStopped(endpointOf(task), task.uid);
}

void TaskEngine::afterStopNotices(std::function<void()> fn)
{
    m_committer.afterQueued([this, fn = std::move(fn)] { post(fn); });
}

void TaskEngine::removeEntry(const TaskKey &key)
{
    m_starting.erase(key);
    m_early.erase(key);
    if (!m_entries.count(key))
        return;
    cancelTask(key);
    m_entries.erase(key);
    if (m_events.taskRemoved)
        m_events.taskRemoved(key);
}

void TaskEngine::updateFileStatus(const TaskKey &key, const std::string &fid, const TransferFileStatus &status)
{
    m_committer.update(key, fid, status);
}

void TaskEngine::applyBatch(const TaskKey &key, const std::map<std::string, TransferFileStatus> &statuses)
{
    TaskEntry *e = findEntry(key);
    if (!e || !e->filesLoaded) {
        // Statuses can overtake the read of the task's files: they are kept
        // until the files are listed, so that none is lost.
        if (m_starting.count(key) || (e && e->filesLoading)) {
            auto &early = m_early[key];
            // Ids that name no file are not known yet: a sender's made-up ones are capped.
            for (const auto &[fid, status] : statuses)
                if (early.size() < kMaxEarlyStatuses || early.count(fid))
                    early[fid] = status;
        }
        return;
    }
    bool failure = false;
    for (const auto &[fid, status] : statuses) {
        const int index = e->fileIndex(fid);
        if (index < 0)
            continue;
        TransferFile &file = e->files[static_cast<size_t>(index)];
        file.status = status;
        // A received file that has landed is on the disk.
        if (!key.fromMe && status.status == 1 && file.mime.rfind("image/", 0) == 0 && !file.save_path.empty())
            e->imagesOnDisk.insert(fid);
        if (status.status < 0) {
            e->task.status.remote = status.remote;
            e->task.status.error = status.error;
            failure = true;
        }
        if (m_events.fileChanged)
            m_events.fileChanged(key, index);
    }
    // Counted from the files, so a file reported final twice counts once.
    recount(*e);
    if (failure)
        storeStatus(key, e->task.status);
    finishIfDone(key, *e);
    if (m_events.taskChanged)
        m_events.taskChanged(key);
}

void TaskEngine::finishIfDone(const TaskKey &key, TaskEntry &entry)
{
    const TransferTaskStatus &s = entry.task.status;
    if (!entry.filesLoaded || s.total - s.successes - s.failed >= 1)
        return;
    const bool ended = entry.running();
    if (ended)
        setRunning(entry, false);
    entry.task.status_time = nowSeconds(); // what the status file's time says after a restart
    storeStatus(key, s);
    sortFiles(entry.files);
    if (m_events.taskChanged)
        m_events.taskChanged(key);
    if (m_events.filesChanged)
        m_events.filesChanged(key);
    if (ended && m_endListener)
        m_endListener(key, entry);
}

bool TaskEngine::whileLive(const WeakRun &run, const std::function<void()> &fn)
{
    std::lock_guard<std::mutex> lock(m_runMutex);
    if (run.expired())
        return false;
    fn();
    return true;
}

void TaskEngine::failUnfinished(const TaskKey &key, const std::string &why)
{
    TaskEntry *e = findEntry(key);
    if (!e)
        return;
    for (const TransferFile &file : e->files) {
        if (file.status.status >= 1)
            continue;
        TransferFileStatus status = file.status;
        failStatus(status, true, why);
        // Nobody is told: the device at its address is not the one the task is with.
        commit(e->token, PeerEndpoint(), key, file.uid, status);
    }
}

void TaskEngine::commit(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                        const TransferFileStatus &status)
{
    whileLive(run, [&] { m_committer.commit(peer, key, fid, status); });
}

void TaskEngine::commitLanded(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                              const TransferFileStatus &status)
{
    if (!whileLive(run, [&] { m_committer.commit(peer, key, fid, status); }) && status.status > 0)
        m_committer.commit(peer, key, fid, status);
}
