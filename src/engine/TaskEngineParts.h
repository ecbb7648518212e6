// What the parts of the task engine share (TaskEngine.cpp: the task list;
// ReceiveJobs.cpp: finding the sender and pulling plain files; FolderJobs.cpp:
// folders and their rows): the sizes that decide how files are fetched, small
// helpers of the jobs, and the lock of a destination path. Not for use
// outside the engine.
#pragma once

#include "TaskEngine.h"

#include "client/FileReceive.h"
#include "core/Companions.h"
#include "store/TaskStore.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

using Device = Device;

namespace engineparts {

// A folder's progress reaches the store, the screen and the sender at most
// this often while it runs (plus its final state).
constexpr int64_t kFolderReportSeconds = 2;
// Files up to this size are fetched whole into memory, several at a time
// (well below the piece a sender answers with, so one answer is the whole
// file). A larger file's transfer outlasts its round trip by far: it streams
// to the disk on its own.
constexpr int64_t kWholeFileMax = 256 * 1024;
// Files per batch job: enough that its start and end, where requests and
// landing do not overlap, are rare (32 was 10% slower over 10,000 files), few
// enough that a stop or another task's jobs wait little (some 30 ms).
constexpr size_t kWholeBatch = 128;
// The same for a sender that serves many files per request: one job asks in
// several requests, two at a time, so that the sender reads the next files
// while the last ones are landed here. Between two jobs the two sides wait
// for each other (some 40 ms: jobs of 4,096 files cost a tenth of the time
// of 10,000), so a job is about a second of small files.
constexpr size_t kBatchJobFiles = 16384;
constexpr size_t kBatchInFlight = 2;
// Files of a batch's answers that wait to be landed (at most kWholeFileMax each).
constexpr size_t kBatchWaiting = 64;
// Larger files up to this size are streamed two at a time per worker. One at
// a time, both processors sat idle between files: while the request of the
// next one went out and the sender read its start, and while the last one was
// landed (closed, renamed, its row written).
constexpr int64_t kPairedFileMax = 8 * 1024 * 1024;
// Files of a folder from this size on are named in its progress while
// fetched. A smaller one is mostly landed before the progress is shown again,
// and naming it cost a write to the folder's database for each file.
constexpr int64_t kNamedWhileFetched = kPairedFileMax + 1;
// Bytes per paired job: about a second at 100 Mbit/s, so that a stop or
// another task's jobs wait little.
constexpr int64_t kPairedBatchBytes = 16 * 1024 * 1024;
// A paired job uses two connections, and each of its files a second one when
// the sender answers in pieces shorter than the file: it runs only where a
// batch could have three requests in flight.
constexpr int kPairedMinInFlight = 3;
// Connections of all workers to one sender stay well below what a sender
// takes from one address (32): each worker keeps its own connection beside
// those of its batch.
constexpr int kConnectionBudget = 23;

// Requests of one batch at once; 0 when batches would cost more connections
// than there are to spare (then every file has a job of its own).
inline size_t wholeInFlight(int workers)
{
    const int each = kConnectionBudget / std::max(workers, 1) - 1;
    return each < 1 ? 0 : static_cast<size_t>(std::min<int>(each, LanferryHttpClient::kWholeInFlight));
}
constexpr const char *kNoSavePath = "The file has no save path.";
// Before the path of a file of a folder that the sender no longer has.
constexpr const char *kGoneText = "Gone from the sending device: ";

inline int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

inline std::string joinPath(const std::string &folder, const std::string &subpath)
{
    return subpath.empty() ? folder : folder + "/" + subpath;
}

// The folder's database for a job on a pool worker. Each worker keeps the one
// it used last open: for a folder of many small files, opening, checking and
// closing it (which checkpoints its journal) cost more than the file itself.
// Commits are not flushed to the disk one by one (still atomic, and safe when
// the program dies): a row lost to a power cut only fetches its file again.
inline std::shared_ptr<TaskDirFileDb> workerDirDb(const std::string &dataFolder, const TaskKey &key,
                                                  const TransferFile &folder)
{
    thread_local std::string lastId;
    thread_local std::shared_ptr<TaskDirFileDb> last;
    const std::string id = dataFolder + (key.fromMe ? "/send/" : "/recv/") + key.tid + "/" + folder.uid;
    if (last && id == lastId && last->isOpen())
        return last;
    std::shared_ptr<TaskDirFileDb> db = openDirDb(dataFolder, key, folder);
    if (db->ensureOpen()) {
        db->exec("PRAGMA synchronous=NORMAL");
        last = db;
        lastId = id;
    }
    return db;
}

// A landed file whose sync failed: some of its bytes may exist only in the
// page cache, so its name goes and the next attempt fetches it from the start.
inline void failUndurable(const std::string &saveFolder, const LandedFile &landed, int syncError,
                          TransferFileStatus &status)
{
    withdrawLanded(saveFolder, landed);
    status.status = -1;
    status.remote = false;
    status.offset = 0;
    status.error = std::string("Failed to write file. ") + std::strerror(syncError);
}

// Counts the failures recorded in folder rows, by every engine of the
// process; bumped after the row is written, so a reader that saw the count
// unchanged since its last query of a folder can trust that answer.
extern std::atomic<uint64_t> g_folderFailures;
void noteFolderFailure();

// The worker's companions of client, or fresh ones kept in own.
Companions &companionsOf(LanferryHttpClient &client, std::unique_ptr<Companions> &own);

} // namespace engineparts

// Holds a destination path for one job.
class TaskEngine::PathGuard {
public:
    PathGuard(TaskEngine &engine, std::string path) : m_engine(engine), m_path(std::move(path))
    {
        m_engine.acquirePath(m_path);
    }
    ~PathGuard() { m_engine.releasePath(m_path); }
    PathGuard(const PathGuard &) = delete;
    PathGuard &operator=(const PathGuard &) = delete;

private:
    TaskEngine &m_engine;
    std::string m_path;
};
