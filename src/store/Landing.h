// Received files on the disk: the partial file beside the destination,
// opened and cut below the save folder without following a link; its landing
// under the destination's name, or the first free numbered one, never
// replacing anything; the withdrawal of a landed file; and the writeback of
// its bytes while they arrive. Failures come back as a failed file status.
#pragma once

#include "TransferRecords.h"

#include "pathutil/BeneathFs.h"
#include "pathutil/Writeback.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// The folders of one job's files, each opened once below its save folder
// (made as needed, links refused) and kept open for the job's later files:
// opening the save folder and the file's folder again for each small file
// was four of the nine system calls that landed it. A kept folder that is
// removed meanwhile is made again; one the user moves takes the job's later
// files with it. One thread's.
class LandingFolders {
public:
    // The open folder relative below saveFolder (kept here; the caller
    // never closes it), or -1 with error set.
    int open(const std::string &saveFolder, const std::string &relative, std::string *error);
    // Closes every kept folder: the next open looks again.
    void clear() { m_open.clear(); }

private:
    // A job's files lie in a few folders; more are closed and opened again.
    static constexpr size_t kMaxKept = 16;
    std::map<std::pair<std::string, std::string>, pathutil::UniqueFd> m_open;
};

// Where a received file goes.
struct ReceiveTarget {
    // The save folder. Nothing outside it is created, opened or replaced.
    std::string folder;
    // The destination below folder, "/"-separated; its folders are created
    // as needed, and a link on the way is refused, never followed.
    std::string relative;
    // Bytes the sender offered: a sender that sends more fails the file.
    int64_t total = 0;
    // When set, a landed file's descriptor comes back here instead of being
    // closed, so that the caller can drop the file's cached pages once its
    // bytes are on the disk. Its writeback starts as its pieces arrive, and
    // all but the last kCachedBehind bytes leave the page cache meanwhile.
    pathutil::UniqueFd *written = nullptr;
    // When set, the file's folder is taken from there (and kept there).
    LandingFolders *folders = nullptr;
};

// Bytes of a file being received, before the confirmed offset, that stay in
// the page cache (see ReceiveTarget::written).
constexpr int64_t kCachedBehind = 32 * 1024 * 1024;

// The name a received file got and which file took it, so that the name can
// be taken back from exactly that file (withdrawLanded).
struct LandedFile {
    std::string relative; // below the save folder
    bool renamed = false; // false: a file with its bytes held the name already
    dev_t dev = 0;
    ino_t ino = 0;
};

// The partial file of one received file, open beside its destination.
struct PartialFile {
    std::string destination;
    std::string parentRelative; // the destination's folder below the save folder
    std::string name;           // the destination's own name
    int parent = -1;            // the destination's folder: ownParent's, or a kept one's
    pathutil::UniqueFd ownParent;
    std::string leaf; // the partial file's name in parent; empty for an unnamed file
    int fd = -1;
    dev_t dev = 0; // the partial file's identity
    ino_t ino = 0;
};

// Opens the partial file of target (creating it and its folders as needed),
// keeping status.offset bytes of it when it exists (fewer when it is
// shorter) and dropping the rest. False with status failed.
bool openPartial(const ReceiveTarget &target, const TaskKey &key, const std::string &fid, const std::string &subpath,
                 PartialFile *file, TransferFileStatus &status);

// For a file written whole at once: opens a new file without a name in
// target's folder (creating the folders as needed), which landPartial names.
// False when the folder cannot be opened (status failed) or the file system
// has no files without a name (status untouched: openPartial serves then).
bool openUnnamedFile(const ReceiveTarget &target, PartialFile *file, TransferFileStatus &status);

// Cuts the complete partial file to status.offset bytes (unless it holds
// exactly those: cut false), closes it (or, with written, hands it over
// there) and gives it its name. False with status failed.
bool landPartial(PartialFile &file, TransferFileStatus &status, LandedFile *landed, pathutil::UniqueFd *written,
                 bool cut = true);

// Keeps a file's pages from piling up in the page cache while it is
// received: the writeback of confirmed bytes starts piece by piece, and what
// lies more than kCachedBehind before the confirmed offset is waited for and
// dropped. The next pieces then reuse memory the system used a moment ago
// instead of untouched memory, and the sync at the end finds little to write.
class DropBehind {
public:
    explicit DropBehind(int64_t from) : m_started(from), m_dropped(from) {}

    // After the bytes up to confirmed are in the file: 0, or the errno of a
    // failed writeback, whose bytes from dropped() on cannot be trusted.
    int advance(int fd, int64_t confirmed)
    {
        if (confirmed > m_started) {
            pathutil::startWriteback(fd, m_started, confirmed - m_started);
            m_started = confirmed;
        }
        if (m_started - m_dropped <= kCachedBehind)
            return 0;
        const int64_t end = m_started - kCachedBehind;
        if (const int err = pathutil::waitForWriteback(fd, m_dropped, end - m_dropped))
            return err;
        pathutil::dropCached(fd, m_dropped, end - m_dropped);
        m_dropped = end;
        return 0;
    }
    int64_t dropped() const { return m_dropped; }

private:
    int64_t m_started; // writeback started up to here
    int64_t m_dropped; // written back and dropped up to here
};

// Removes a file this program landed (receiveFile, landWholeFile) whose bytes
// did not all reach the disk: a failed sync must not leave a file under its
// name that looks complete until its pages leave the cache. Only the very
// file that was renamed there goes; anything else holding the name now, and
// a file that held it already, stays. 0, or the errno of what failed.
int withdrawLanded(const std::string &folder, const LandedFile &landed);

// Creates the folder relative below folder (and the folders on the way) as
// receiveFile creates a file's folders: no link is followed. Status 1, or -1
// with the reason.
TransferFileStatus makeReceiveFolder(const std::string &folder, const std::string &relative);

// Writes all of p at position; false with errno set.
bool writeAllAt(int fd, const char *p, size_t left, int64_t position);
