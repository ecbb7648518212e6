#include "Landing.h"

#include "SavePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

using pathutil::UniqueFd;

namespace {

// Numbered names tried for a finished file whose name is taken.
constexpr int kMaxNumbered = 10000;

std::string errnoText(int err)
{
    return std::strerror(err);
}

// The folder part of a path: up to its last "/", trailing "/" removed.
std::string parentFolder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    return parent.empty() ? std::string("/") : parent;
}

std::string joinPath(const std::string &folder, const std::string &relative)
{
    if (relative.empty())
        return folder;
    return !folder.empty() && folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

std::string folderFailure(const std::string &folder, int err)
{
    if (err == ELOOP || err == ENOTDIR)
        return "Failed to create folder " + folder + ". A link or a file is in the way; links are not followed.";
    return "Failed to create folder " + folder + ". " + errnoText(err);
}

// The save folder the user chose; made again (with its parents) when it went
// missing since.
int openSaveFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || folder.empty())
        return fd;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The folder relative below the save folder, made as needed; every folder
// below the save folder is entered without following a link. -1 with error.
int openLandingFolder(const std::string &saveFolder, const std::string &relative, std::string *error)
{
    const UniqueFd root(openSaveFolder(saveFolder));
    if (!root.valid()) {
        *error = "Failed to open folder " + saveFolder + ". " + errnoText(errno);
        return -1;
    }
    const int fd = pathutil::makeFoldersBeneath(root.get(), relative);
    if (fd < 0)
        *error = folderFailure(joinPath(saveFolder, relative), errno);
    return fd;
}

// True when the regular file name in dir holds exactly the bytes of fd.
bool holdsSameBytes(int dir, const std::string &name, int fd)
{
    const UniqueFd other(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat a {
    }, b{};
    if (!other.valid() || ::fstat(other.get(), &a) != 0 || ::fstat(fd, &b) != 0 || !S_ISREG(a.st_mode) ||
        a.st_size != b.st_size)
        return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t at = 0; at < b.st_size;) {
        const ssize_t n = ::pread(fd, x.data(), x.size(), at);
        if (n <= 0 || ::pread(other.get(), y.data(), static_cast<size_t>(n), at) != n ||
            std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

// Gives the finished partial file (or the unnamed file) its name, or the
// first free numbered name when that is taken. A file already there with
// exactly these bytes is this file landed before (the program ended before
// its status was stored): the partial file goes and that name counts
// (renamed false). Answers the name, or "" with status failed.
std::string landAt(const PartialFile &file, TransferFileStatus *status, bool *renamed)
{
    const int dir = file.parent;
    *renamed = false;
    const bool unnamed = file.leaf.empty();
    for (int n = 0; n <= kMaxNumbered; ++n) {
        const std::string candidate = pathutil::numberedName(file.name, n);
        if ((unnamed ? pathutil::linkUnnamed(file.fd, dir, candidate)
                     : pathutil::renameNoReplace(dir, file.leaf, candidate)) == 0) {
            *renamed = true;
            return candidate;
        }
        if (errno != EEXIST) {
            failStatus(*status, false, errnoText(errno));
            return std::string();
        }
        if (unnamed) {
            if (holdsSameBytes(dir, candidate, file.fd))
                return candidate; // the unnamed file goes when it is closed
            continue;
        }
        const UniqueFd mine(::openat(dir, file.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (mine.valid() && holdsSameBytes(dir, candidate, mine.get())) {
            ::unlinkat(dir, file.leaf.c_str(), 0);
            return candidate;
        }
    }
    failStatus(*status, false, "No free name.");
    return std::string();
}

} // namespace

bool writeAllAt(int fd, const char *p, size_t left, int64_t position)
{
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        position += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Opens the folder of target's destination (creating it and the folders on
// the way) into file->parent. False with status failed.
bool openDestinationFolder(const ReceiveTarget &target, PartialFile *file, TransferFileStatus &status)
{
    file->destination = joinPath(target.folder, target.relative);
    file->name = target.relative;
    const size_t slash = target.relative.rfind('/');
    if (slash != std::string::npos) {
        file->parentRelative = target.relative.substr(0, slash);
        file->name = target.relative.substr(slash + 1);
    }
    if (target.folder.empty() || target.relative.empty()) {
        failStatus(status, false, "The file has no save path.");
        return false;
    }
    std::string error;
    if (target.folders) {
        file->parent = target.folders->open(target.folder, file->parentRelative, &error);
    } else {
        file->ownParent = UniqueFd(openLandingFolder(target.folder, file->parentRelative, &error));
        file->parent = file->ownParent.get();
    }
    if (file->parent < 0) {
        failStatus(status, false, error);
        return false;
    }
    return true;
}

// Opens the folder that a kept one was (removed meanwhile) again, as for a first file.
bool reopenKeptFolder(const ReceiveTarget &target, PartialFile *file, TransferFileStatus &status)
{
    std::string error;
    target.folders->clear();
    file->parent = target.folders->open(target.folder, file->parentRelative, &error);
    if (file->parent < 0) {
        failStatus(status, false, error);
        return false;
    }
    return true;
}

} // namespace

bool openUnnamedFile(const ReceiveTarget &target, PartialFile *file, TransferFileStatus &status)
{
    if (!openDestinationFolder(target, file, status))
        return false;
    int fd = pathutil::openUnnamed(file->parent);
    // A kept folder that was removed meanwhile refuses new files (EPERM, or ENOENT).
    const auto unsupported = [] {
        return errno == EOPNOTSUPP || errno == EISDIR || errno == ENOSYS || errno == EINVAL;
    };
    if (fd < 0 && !unsupported() && target.folders) {
        if (!reopenKeptFolder(target, file, status))
            return false;
        fd = pathutil::openUnnamed(file->parent);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false; // the caller goes by a partial file, which reports what fails
    }
    file->leaf.clear();
    file->fd = fd;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    return true;
}

// Opens the partial file of target (creating it and its folders as needed),
// keeping status.offset bytes of it when it exists (fewer when it is
// shorter) and dropping the rest. False with status failed.
bool openPartial(const ReceiveTarget &target, const TaskKey &key, const std::string &fid, const std::string &subpath,
                 PartialFile *file, TransferFileStatus &status)
{
    if (!openDestinationFolder(target, file, status))
        return false;
    file->leaf = partialFileName(file->name, key.tid, fid, subpath);
    const std::string partial = joinPath(parentFolder(file->destination), file->leaf);

    struct stat st {};
    // A recorded offset without its partial file is worthless.
    if (status.offset > 0 && ::fstatat(file->parent, file->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        status.offset = 0;

    // Never write through a link or into a pipe or device planted at the partial file's name.
    const auto openLeaf = [&] {
        return ::openat(file->parent, file->leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    };
    int fd = openLeaf();
    if (fd < 0 && errno == ENOENT && target.folders) {
        if (!reopenKeptFolder(target, file, status))
            return false;
        fd = openLeaf();
    }
    if (fd < 0) {
        failStatus(status, false, "Failed to open file " + partial + ". " + errnoText(errno));
        return false;
    }
    int statErr = 0;
    if (::fstat(fd, &st) != 0)
        statErr = errno;
    if (statErr || !S_ISREG(st.st_mode)) {
        const int err = statErr;
        ::close(fd);
        failStatus(status, false,
                   "Failed to open file " + partial + ". " + (err ? errnoText(err) : "Not a regular file"));
        return false;
    }
    // Bytes beyond the recorded offset were never confirmed: past the end of
    // the partial file there is nothing to resume (the hole would count as
    // received), and a stale tail would survive a shorter final file.
    if (status.offset > st.st_size)
        status.offset = st.st_size;
    if (st.st_size > status.offset && ::ftruncate(fd, status.offset) != 0) {
        const int err = errno;
        ::close(fd);
        failStatus(status, false, "Failed to initialize the file open,  " + partial + ". " + errnoText(err));
        return false;
    }
    file->fd = fd;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    return true;
}

// Cuts the complete partial file to status.offset bytes (unless it holds
// exactly those: cut false), closes it (or, with written, hands it over
// there) and gives it its name. False with status failed.
bool landPartial(PartialFile &file, TransferFileStatus &status, LandedFile *landed, UniqueFd *written, bool cut)
{
    UniqueFd fd(file.fd);
    file.fd = -1;
    if (cut && ::ftruncate(fd.get(), status.offset) != 0) {
        failStatus(status, false, "Failed to write file. " + errnoText(errno));
        return false;
    }
    // An unnamed file is named through its descriptor, and closed after.
    const bool unnamed = file.leaf.empty();
    if (!written && !unnamed && ::close(fd.release()) != 0) {
        failStatus(status, false, "Failed to write file. " + errnoText(errno));
        return false;
    }
    // Whatever holds the name now is never replaced.
    bool renamed = false;
    file.fd = fd.get();
    const std::string leaf = landAt(file, &status, &renamed);
    file.fd = -1;
    if (!written && unnamed && ::close(fd.release()) != 0 && !leaf.empty()) {
        const int err = errno;
        if (renamed)
            ::unlinkat(file.parent, leaf.c_str(), 0);
        failStatus(status, false, "Failed to write file. " + errnoText(err));
        return false;
    }
    if (leaf.empty()) {
        status.error = "File rename failed. file: " + file.destination + ". " + status.error;
        return false;
    }
    if (landed)
        *landed = LandedFile{file.parentRelative.empty() ? leaf : file.parentRelative + "/" + leaf, renamed, file.dev,
                             file.ino};
    if (written && renamed)
        *written = std::move(fd);
    return true;
}

int LandingFolders::open(const std::string &saveFolder, const std::string &relative, std::string *error)
{
    auto key = std::make_pair(saveFolder, relative);
    const auto kept = m_open.find(key);
    if (kept != m_open.end())
        return kept->second.get();
    UniqueFd fd(openLandingFolder(saveFolder, relative, error));
    if (!fd.valid())
        return -1;
    if (m_open.size() >= kMaxKept)
        m_open.clear();
    return m_open.emplace(std::move(key), std::move(fd)).first->second.get();
}

int withdrawLanded(const std::string &folder, const LandedFile &landed)
{
    if (!landed.renamed)
        return 0;
    const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return errno;
    const size_t slash = landed.relative.rfind('/');
    const std::string parentRelative = slash == std::string::npos ? std::string() : landed.relative.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? landed.relative : landed.relative.substr(slash + 1);
    const UniqueFd parent(pathutil::openBeneath(root.get(), parentRelative, O_RDONLY | O_DIRECTORY));
    if (!parent.valid())
        return errno;
    struct stat st {};
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // The user may have renamed it and put another file there meanwhile.
    if (st.st_dev != landed.dev || st.st_ino != landed.ino)
        return 0;
    return ::unlinkat(parent.get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

TransferFileStatus makeReceiveFolder(const std::string &folder, const std::string &relative)
{
    TransferFileStatus status;
    const UniqueFd root(openSaveFolder(folder));
    if (folder.empty() || !root.valid()) {
        failStatus(status, false,
                   "Failed to open folder " + folder + ". " + errnoText(folder.empty() ? ENOENT : errno));
        return status;
    }
    if (!UniqueFd(pathutil::makeFoldersBeneath(root.get(), relative)).valid()) {
        failStatus(status, false, folderFailure(joinPath(folder, relative), errno));
        return status;
    }
    status.status = 1;
    return status;
}
