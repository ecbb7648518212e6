// Runs the tasks of this device: starts and stops them, pulls every unfinished
// file or folder of a received task from the sending device on the worker
// pool, and turns the statuses that come back into each task's counters and
// its end. Lives on the owner's (user-interface) thread, which it never makes
// wait for the disk: the task store is read and written on the engine's queue
// thread, and workers hand their results back to the owner's thread as
// posted functions.
#pragma once

#include "DurableBatch.h"
#include "FileStatusCommitter.h"
#include "LanferryHttpClientPool.h"
#include "QueueThread.h"

#include "core/Invoker.h"
#include "core/KeyBook.h"
#include "discovery/DeviceDiscovery.h"
#include "store/TaskDirFileDb.h"
#include "store/TransferRecords.h"

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct LandedFile;

// The runtime state of one listed task.
struct TaskEntry {
    // The task as stored; task.status is its summary (the counters).
    TransferTask task;
    // The task's files in display order, once loaded.
    std::vector<TransferFile> files;
    // The ids of its image files that were on the disk when the files were
    // read, or have landed since: the screens show only those as pictures.
    std::set<std::string> imagesOnDisk;
    bool filesLoaded = false;
    bool filesLoading = false; // a read of them is under way
    // Non-empty while the task runs; all its jobs are queued under it.
    LanferryHttpClientPool::Handler run;
    // Alive exactly while run is: jobs hold weak references to it, so that
    // nothing a stopped run still produces reaches the store or the counters.
    struct RunToken {};
    std::shared_ptr<RunToken> token;

    bool running() const { return !run.empty(); }
    int fileIndex(const std::string &fid) const;
};

class TaskEngine {
public:
    // The devices discovery currently knows with the given uid.
    using CandidateList = std::function<std::vector<Device>(const std::string &uid)>;

    // What changed, told on the owner's thread after the change was made.
    struct Events {
        std::function<void()> tasksReset;                 // the whole list was loaded again
        std::function<void(const TaskKey &)> taskAdded;   // a task was listed
        std::function<void(const TaskKey &)> taskRemoved; // its entry is gone already
        std::function<void(const TaskKey &, int count)> filesLoaded;
        std::function<void(const TaskKey &)> taskChanged; // the task's own row
        std::function<void(const TaskKey &, int index)> fileChanged;
        std::function<void(const TaskKey &)> filesChanged; // every file row (e.g. sorted again)
    };

    // Starts the status batching at once; the task list is loaded by
    // reloadTasks(). The task stores are those of dataFolder (empty: the
    // default data folder).
    explicit TaskEngine(Events events, int batchIntervalMs = 1000, std::string dataFolder = {});
    // Stops the queue thread and the workers (aborting their requests); what
    // had landed by then is still recorded, within kStopBound: its sync, its
    // status in the store and towards its sender, and its task's counters.
    // Other pending work is dropped.
    ~TaskEngine();
    static constexpr std::chrono::seconds kStopBound{5};
    TaskEngine(const TaskEngine &) = delete;
    TaskEngine &operator=(const TaskEngine &) = delete;

    // Any thread. Until set, no device is found through discovery.
    void setCandidateList(CandidateList candidates);
    // The keys of the devices met: every request to a task's device shows
    // first that the device has the key pinned for it. Set before any task
    // starts; without it, any key is taken.
    void setKeyBook(std::shared_ptr<KeyBook> keys) { m_keys = std::move(keys); }
    // Told on the owner's thread when the first task starts running (true)
    // and when the last one stops (false), sending and receiving alike.
    void setBusyListener(std::function<void(bool busy)> listener);
    bool busy() const { return m_runningCount > 0; }
    // Told on the owner's thread when a running task ends because every one
    // of its files is done or failed (not when it is stopped).
    void setTaskEndListener(std::function<void(const TaskKey &, const TaskEntry &)> listener);
    // A received task's sender no longer answers at the task's address, and
    // a device announcing its id answers elsewhere. When the sender proves
    // itself with the key pinned for it, the task moves there. When it cannot
    // (it never showed a key of its own), it is not asked (it would be sent
    // the task's password) unless follow is set: the task's files fail with
    // movedText() and the listener is told, on the owner's thread, where the
    // sender seems to be now.
    void setFollowMoved(bool follow) { m_followMoved = follow; }
    void setMovedListener(std::function<void(const TaskKey &, const Device &moved)> listener);
    static std::string movedText(const std::string &deviceName, const std::string &address);

    const std::map<TaskKey, TaskEntry> &entries() const { return m_entries; }
    const TaskEntry *entry(const TaskKey &key) const;

    // The store is read on the queue thread; what was read is applied on the
    // owner's thread later, and the events tell it.
    // Reads every sent and received task and lists them (not running, files
    // not loaded). Tasks already listed keep their state.
    void reloadTasks();
    // Re-reads one task from its store: unlisted when it cannot be read,
    // listed when new, else its record and (when not running) its counters replaced.
    void refreshTask(const TaskKey &key);
    // Reads the task's files once, in display order.
    void loadTaskFiles(const TaskKey &key);
    // How a start came out, told on the owner's thread.
    enum class StartResult {
        Started,         // running (or ended at once: nothing was left to do)
        AlreadyRunning,  // running before, or being started already
        NotListed,       // the store has no such task
        FilesUnreadable, // its files could not be read
        Stopped,         // stopped or removed before its store was read
    };
    using StartDone = std::function<void(StartResult)>;
    // Reads the task and its files again, then starts or restarts it.
    void startTask(const TaskKey &key, StartDone done = {});
    // Starts a received task again, taking its sender at ip and port from now on.
    void followTo(const TaskKey &key, const std::string &ip, int32_t port, StartDone done = {});
    // Stops a task (or its start under way): its queued jobs are dropped, its
    // running requests aborted, and the sending device of a received task is told.
    void stopTask(const TaskKey &key);
    // Runs fn on the owner's thread once the stop notices told so far are out
    // (or could not be delivered).
    void afterStopNotices(std::function<void()> fn);
    // Drops the task's jobs without telling anyone (before it is removed).
    void cancelTask(const TaskKey &key);
    // Unlists a task (after its removal from the store).
    void removeEntry(const TaskKey &key);

    // Any thread: a status of a file of a sent task, reported by the receiver.
    void updateFileStatus(const TaskKey &key, const std::string &fid, const TransferFileStatus &status);
    // Applies one batch of file statuses to a task and ends it when all its files are final.
    void applyBatch(const TaskKey &key, const std::map<std::string, TransferFileStatus> &statuses);

    // Queue the job of one plain file, one folder level (row empty: the top),
    // or one file inside a folder, under the task's run. Nothing when the task
    // is not running.
    void startRecvFile(const TaskKey &key, const Device &peer, const TransferFile &file);
    void startRecvDir(const TaskKey &key, const Device &peer, const TransferFile &folder,
                      const std::optional<DirTaskEntry> &row);

    // The sending device of a task: the stored address when the device there
    // answers with the task's device id, else the first candidate with that id
    // that answers. False (and *peer untouched) when none does; keyChanged is
    // then set when a device answered with another key than the one pinned,
    // and *moved names a candidate left unasked (see setFollowMoved).
    bool findPeer(LanferryHttpClient &client, const TransferTask &task, const CandidateList &candidates, Device *peer,
                  bool *keyChanged, Device *moved) const;
    PeerEndpoint endpointOf(const Device &peer) const;
    PeerEndpoint endpointOf(const TransferTask &task) const;
    // Fails every unfinished file of a task with why (its device cannot be used).
    void failUnfinished(const TaskKey &key, const std::string &why);

    // Ordered background work on the task store: loads, status writes, removals.
    QueueThread &queue() { return m_queue; }
    // Any thread: runs fn on the owner's thread, in posting order.
    void post(std::function<void()> fn);

    // Files sorted for display: failed first, then waiting, then done; by name within.
    static void sortFiles(std::vector<TransferFile> &files);

    // Where a file (or folder) of a received task goes: its save folder (the
    // task's root when its save path lies below it, else the save path's own
    // folder) and the path below that.
    struct Placement {
        std::string folder;
        std::string relative;
    };
    static Placement placementOf(const TransferTask &task, const TransferFile &file);

    // Returns once every finished file handed to the durability batch so far
    // has its status recorded.
    void flushFinished() { m_durable.flush(); }

private:
    using WeakRun = std::weak_ptr<TaskEntry::RunToken>;
    // What every file job of one folder shares: one copy for all its queued
    // jobs, which may be 100,000. Null when the task is not running.
    struct FolderJobs {
        TaskKey key;
        WeakRun run;
        PeerEndpoint peer;
        TransferFile folder;
        Placement place;
        // The sender serves many small files in one exchange ("/file/batch").
        bool batch = false;
    };
    std::shared_ptr<const FolderJobs> folderJobs(const TaskKey &key, const Device &peer, const TransferFile &folder);
    void startRecvDirFile(const std::shared_ptr<const FolderJobs> &jobs, const DirTaskEntry &row, int64_t offset);
    // Queues the jobs of a folder's file rows as they are added: the files
    // that come whole in one answer in batch jobs, whose requests overlap
    // (a small file costs little more than its round trip), files of a few
    // MiB in jobs that stream two at a time, the others one job each. The
    // last batches are queued when the queue goes.
    class DirFileQueue {
    public:
        DirFileQueue(TaskEngine &engine, std::shared_ptr<const FolderJobs> jobs)
            : m_engine(engine), m_jobs(std::move(jobs))
        {
        }
        ~DirFileQueue()
        {
            flush();
            flushPaired();
        }
        DirFileQueue(const DirFileQueue &) = delete;
        DirFileQueue &operator=(const DirFileQueue &) = delete;
        // The row's file, resumed at offset.
        void add(const DirTaskEntry &row, int64_t offset);

    private:
        using RowsJob = std::function<void(TaskEngine &, LanferryHttpClient *, const FolderJobs &,
                                           const std::vector<DirTaskEntry> &)>;
        void flush();
        void flushPaired();
        // Queues the rows (leaving queued empty) as one job, or one row as its file's job.
        void submitRows(std::vector<DirTaskEntry> &queued, RowsJob job);
        TaskEngine &m_engine;
        std::shared_ptr<const FolderJobs> m_jobs;
        std::vector<DirTaskEntry> m_batch;
        std::vector<DirTaskEntry> m_paired;
        int64_t m_pairedBytes = 0;
        int m_inFlight = -1; // requests at once in a batch; read at the first row
    };

    TaskEntry *findEntry(const TaskKey &key);
    // The entry when it is still running the run that run refers to.
    TaskEntry *liveEntry(const TaskKey &key, const WeakRun &run);
    void setRunning(TaskEntry &entry, bool running);
    void launch(const TaskKey &key, const Device &peer);
    void recount(TaskEntry &entry);
    // A task's counters (total, successes, failed) from its files' statuses.
    static void countFiles(const std::vector<TransferFile> &files, TransferTaskStatus *status);
    void finishIfDone(const TaskKey &key, TaskEntry &entry);
    // What a read of the store found, applied on the owner's thread.
    // quiet: without taskChanged, which the caller tells once it is done.
    void applyTask(const TaskKey &key, bool found, TransferTask task, bool quiet = false);
    // A task's files as the queue thread read them.
    struct StoredFiles {
        std::vector<TransferFile> files;
        std::set<std::string> imagesOnDisk;
    };
    // On the queue thread.
    bool readFiles(const TaskKey &key, StoredFiles *read) const;
    void applyFiles(const TaskKey &key, TaskEntry &entry, StoredFiles read, bool quiet = false);
    void applyStart(const TaskKey &key, uint64_t serial, bool found, const TransferTask &task, bool filesRead,
                    StoredFiles files, const StartDone &done);
    void run(const TaskKey &key, TaskEntry &entry);
    // Applies the statuses that arrived before the task's files were read.
    void applyEarly(const TaskKey &key);
    // The task's status into its store, on the queue thread; a later status
    // of the same task replaces one not yet written.
    void storeStatus(const TaskKey &key, const TransferTaskStatus &status);
    void writeStatuses();
    void submit(TaskEntry &entry, LanferryHttpClientPool::Job job);

    // Runs fn (which may commit or write the folder database) only while run
    // is live; a stop or restart waits for it, so nothing of an ended run
    // lands after the next run started.
    bool whileLive(const WeakRun &run, const std::function<void()> &fn);
    void commit(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                const TransferFileStatus &status);
    // A file that landed is done whatever became of its run (a stop while its
    // sync ran): its status is committed all the same.
    void commitLanded(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
                      const TransferFileStatus &status);
    // Rows of folder files that landed after their run ended, into the folder's database.
    static void recordLandedRows(TaskDirFileDb &db,
                                 const std::vector<std::pair<std::string, TransferFileStatus>> &rows);
    // The counters of each task, from its files' stored statuses, into its task status.
    void storeCounters(const std::set<TaskKey> &keys) const;

    // Jobs (pool workers).
    void startJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const TransferTask &task,
                  const CandidateList &candidates);
    void fileJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const PeerEndpoint &peer,
                 const TransferFile &file, const Placement &place);
    void dirJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const Device &peer,
                const TransferFile &folder, const Placement &place, const std::string &subpath);
    void dirFileJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const PeerEndpoint &peer,
                    const TransferFile &folder, const Placement &place, const std::string &subpath, int64_t offset,
                    int64_t total);
    // Files of a folder, each fetched whole from its start, inFlight at once.
    void dirFilesJob(LanferryHttpClient *client, const FolderJobs &jobs, const std::vector<DirTaskEntry> &rows,
                     size_t inFlight);
    // Files of a folder, each fetched from its start as its own file job, two
    // at a time: the worker's connection and one of the job's own.
    void dirPairedJob(LanferryHttpClient *client, const FolderJobs &jobs, const std::vector<DirTaskEntry> &rows);
    // A folder's file received (status 1) or failed: its row is written now
    // when it failed, else once the file is on the disk.
    void dirFileDone(TaskDirFileDb &db, const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key,
                     const TransferFile &folder, const Placement &place, const std::string &subpath,
                     const TransferFileStatus &result, const LandedFile &landed,
                     pathutil::UniqueFd written = pathutil::UniqueFd());
    // Writes the state of the file at subpath into its folder's database and
    // reports the folder when due. Called with the run live.
    void updateFolderRow(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key, const TransferFile &folder,
                         const std::string &subpath, const TransferFileStatus &status);
    // Finished files of folders wait here for the end of their sync round
    // (on the batch's thread), then each folder's rows are written in one
    // transaction: one commit for a round's hundreds of small files.
    struct FolderRound {
        WeakRun run;
        PeerEndpoint peer;
        TaskKey key;
        TransferFile folder;
        std::vector<std::pair<std::string, TransferFileStatus>> rows;
    };
    static std::vector<FolderRound> &folderRound();
    void queueFolderRow(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key, const TransferFile &folder,
                        const std::string &subpath, const TransferFileStatus &status);
    void endFolderRound();
    // Reports the folder's state when it is complete, failed, or last reported
    // over 2 seconds ago. Called with the run live.
    void reportFolder(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key, const TransferFile &folder);
    void failFolder(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key, const TransferFile &folder,
                    const std::string &error);

    // The folder's database, or null (after reporting an open failure) when
    // the folder cannot be worked on now.
    std::shared_ptr<TaskDirFileDb> openFolderDb(const TaskKey &key, const WeakRun &run, const PeerEndpoint &peer,
                                                const TransferFile &folder);

    // Only one job at a time writes a given destination file.
    class PathGuard;
    void acquirePath(const std::string &path);
    void releasePath(const std::string &path);

    Events m_events;
    std::map<TaskKey, TaskEntry> m_entries;
    int m_runningCount = 0;
    std::function<void(bool)> m_busyListener;
    std::function<void(const TaskKey &, const TaskEntry &)> m_endListener;
    std::function<void(const TaskKey &, const Device &)> m_movedListener;
    std::atomic<bool> m_followMoved{false};

    std::mutex m_candidatesMutex;
    CandidateList m_candidates;

    std::mutex m_runMutex;

    // Starts whose store reads are under way, by serial: a stop forgets them.
    std::map<TaskKey, uint64_t> m_starting;
    uint64_t m_startSerial = 0;
    // Statuses that arrived while the task's files were being read, of at
    // most kMaxEarlyStatuses files per task.
    static constexpr size_t kMaxEarlyStatuses = 100000;
    std::map<TaskKey, std::map<std::string, TransferFileStatus>> m_early;

    std::mutex m_statusMutex;
    std::map<TaskKey, TransferTaskStatus> m_unwritten;
    bool m_writeQueued = false;

    std::mutex m_pathMutex;
    std::condition_variable m_pathFreed;
    std::set<std::string> m_busyPaths;

    const std::string m_dataFolder;
    std::shared_ptr<KeyBook> m_keys;
    std::unique_ptr<Invoker> m_invoker;
    QueueThread m_queue;
    taskmgr::FileStatusCommitter m_committer;
    taskmgr::DurableBatch m_durable;
    LanferryHttpClientPool m_pool;
};
