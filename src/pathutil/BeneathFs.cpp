/*
 * Opens, creates and names files beneath a folder descriptor so that paths a peer chose cannot
 * lead out of it or through a link. openBeneath and makeFoldersBeneath check the names with
 * splitNames, try one openat2 call that refuses links and escapes, and fall back to walkBeneath,
 * which opens one name at a time with O_NOFOLLOW. The process-wide g_openat2Usable flag decides
 * whether openat2 is tried; openBeneath clears it on ENOSYS and setOpenat2Allowed sets it. The
 * other helpers rename or link without replacing an entry, and build numbered and partial names
 * cut to kMaxName bytes.
 */
#include "BeneathFs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pathutil {

namespace {

// The longest single name in bytes: the result of numberedName and partialName never exceeds it.
constexpr size_t kMaxName = 255;
constexpr const char *kPartialSuffix = ".downloading";

// Cleared once the kernel (or a sandbox) refused openat2 itself.
std::atomic<bool> g_openat2Usable{true};

// An empty relative yields no names and succeeds. "a/b" gives "a" then "b". "a/", "/a" and "a//b"
// each contain an empty name, so trailing, leading and doubled slashes are all refused.
bool splitNames(const std::string &relative, std::vector<std::string> *names)
{
    size_t begin = 0;
    while (begin <= relative.size() && !relative.empty()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(begin, end - begin);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
            return false;
        names->push_back(name);
        begin = end + 1;
    }
    return true;
}

// Closing could overwrite the errno of the failed step, and callers report that errno. Always
// answers -1, so callers can return its result directly.
int closeKeepingErrno(int fd)
{
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

int openat2Beneath(int dirfd, const std::string &relative, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // The mode is passed only for O_CREAT or O_TMPFILE, because openat2 refuses a nonzero mode
    // without them.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An empty relative opens dirfd itself, through ".".
    const char *path = relative.empty() ? "." : relative.c_str();
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof(how));
        if (fd >= 0 || errno != EINTR)
            return static_cast<int>(fd);
    }
}

// Name by name; every step refuses a link.
int walkBeneath(int dirfd, const std::vector<std::string> &names, int flags, mode_t mode, bool create)
{
    // The walk works on a duplicate, so closing each step's descriptor never closes the caller's
    // dirfd.
    int current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        return -1;
    // Folders are opened first and made only when missing: most exist already.
    const auto openOrMake = [&](const std::string &name, int openFlags, mode_t openMode) {
        int fd = ::openat(current, name.c_str(), openFlags, openMode);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because the folder may have been made between the failed open and
            // mkdirat. The second open still refuses a link put there.
            if (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST)
                return -1;
            fd = ::openat(current, name.c_str(), openFlags, openMode);
        }
        return fd;
    };
    // Every name but the last must be a real directory. O_NOFOLLOW with O_DIRECTORY makes the open
    // fail on a link.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = openOrMake(names[i], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (next < 0)
            return closeKeepingErrno(current);
        ::close(current);
        current = next;
    }
    // Only an empty relative gets here: dirfd itself is opened with the caller's flags.
    if (names.empty()) {
        const int fd = ::openat(current, ".", flags | O_CLOEXEC, mode);
        ::close(current);
        return fd;
    }
    // The last name gets the caller's flags plus O_NOFOLLOW. For makeFoldersBeneath these are
    // O_RDONLY | O_DIRECTORY with create set, so the last folder is made too.
    const int fd = openOrMake(names.back(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return closeKeepingErrno(current);
    ::close(current);
    return fd;
}

// Cuts text to at most max bytes without splitting a UTF-8 character.
std::string cutUtf8(const std::string &text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    // Steps back over continuation bytes (10xxxxxx). For example, with max 4 and a two-byte
    // character at bytes 3 and 4, end moves to 3 and the result keeps 3 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// Hashes bytes from the start value hash. partialName chains two calls by passing the key's hash
// as the start for the name.
uint64_t fnv1a(const std::string &text, uint64_t hash = 1469598103934665603ULL)
{
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

} // namespace

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    // The check matters for self-move: without it, reset would close the descriptor it is about to
    // take back.
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int openBeneath(int dirfd, const std::string &relative, int flags, mode_t mode)
{
    std::vector<std::string> names;
    if (!splitNames(relative, &names)) {
        errno = EINVAL;
        return -1;
    }
    // Errors other than ENOSYS and EPERM, such as ELOOP, EXDEV or ENOENT, are final and no walk is
    // tried.
    if (g_openat2Usable.load(std::memory_order_relaxed)) {
        const int fd = openat2Beneath(dirfd, relative, flags, mode);
        if (fd >= 0)
            return fd;
        // ENOSYS: an older kernel; EPERM: a sandbox that filters the call.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        // ENOSYS turns openat2 off for every later call. EPERM only falls back this time.
        if (errno == ENOSYS)
            g_openat2Usable = false;
    }
    return walkBeneath(dirfd, names, flags, mode, false);
}

bool setOpenat2Allowed(bool allowed)
{
    return g_openat2Usable.exchange(allowed);
}

int makeFoldersBeneath(int dirfd, const std::string &relative)
{
    std::vector<std::string> names;
    if (!splitNames(relative, &names)) {
        errno = EINVAL;
        return -1;
    }
    // Mostly the folders exist: one call opens them, the walk makes what is missing.
    if (g_openat2Usable.load(std::memory_order_relaxed)) {
        // Any failure here, ENOENT for a missing folder included, goes on to the walk. The walk
        // makes what is missing and refuses links itself.
        const int fd = openat2Beneath(dirfd, relative, O_RDONLY | O_DIRECTORY, 0);
        if (fd >= 0)
            return fd;
    }
    return walkBeneath(dirfd, names, O_RDONLY | O_DIRECTORY, 0, true);
}

int renameNoReplace(int dirfd, const std::string &from, const std::string &to)
{
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only an unsupported flag or call (EINVAL, ENOSYS) falls through. EEXIST and every other
    // error are answered as they are.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // The file system cannot refuse to replace in a rename: a link cannot replace either.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
        ::unlinkat(dirfd, from.c_str(), 0);
        return 0;
    }
    if (errno == EEXIST)
        return -1;
    if (existsIn(dirfd, to)) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dirfd, from.c_str(), dirfd, to.c_str());
}

namespace {

// The path that names an open file, for a kernel that does not let this
// user link the descriptor itself (AT_EMPTY_PATH).
std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

int openUnnamed(int dirfd)
{
    // Checked once per process: linkUnnamed may need /proc to name the file, so without it no
    // unnamed file is made.
    static const bool procUsable = ::access("/proc/self/fd", X_OK) == 0;
    if (!procUsable) {
        errno = ENOSYS;
        return -1;
    }
    return ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

int linkUnnamed(int fd, int dirfd, const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // Naming the descriptor itself is cheaper (no walk through /proc), where
    // the kernel lets this user do it; it answers ENOENT where it does not.
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        // linkat never replaces an existing name, so EEXIST comes back from here as -1.
        if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
    }
    // AT_SYMLINK_FOLLOW makes the /proc entry resolve to the open file rather than to the entry
    // itself.
    if (::linkat(AT_FDCWD, procPath(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return -1;
    // Naming by descriptor is turned off for the process only after the /proc way worked.
    byDescriptor.store(false, std::memory_order_relaxed);
    return 0;
}

bool existsIn(int dirfd, const std::string &name)
{
    struct stat st {};
    // Any error but ENOENT counts as existing, for example EACCES. Because links are not followed,
    // a dangling link also counts.
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

std::string numberedName(const std::string &name, int n)
{
    if (n <= 0)
        return name;
    const size_t dot = name.rfind('.');
    // A dot at position 0 starts no suffix, so ".bashrc" keeps its dot in the stem.
    const bool hasSuffix = dot != std::string::npos && dot > 0;
    const std::string stem = hasSuffix ? name.substr(0, dot) : name;
    const std::string suffix = hasSuffix ? name.substr(dot) : std::string();
    const std::string number = " (" + std::to_string(n) + ")";
    if (stem.size() + number.size() + suffix.size() <= kMaxName)
        return stem + number + suffix;
    // Too long: the suffix goes before the stem is cut to nothing.
    if (number.size() + suffix.size() < kMaxName)
        return cutUtf8(stem, kMaxName - number.size() - suffix.size()) + number + suffix;
    // The suffix and number alone leave no room for the stem, so the whole name is cut and the
    // number goes at the end.
    return cutUtf8(name, kMaxName - number.size()) + number;
}

std::string partialName(const std::string &name, const std::string &key)
{
    char tag[18];
    std::snprintf(tag, sizeof(tag), ".%08x", static_cast<unsigned>(fnv1a(name, fnv1a(key)) & 0xffffffffu));
    // The tag is "." plus 8 hex digits, 9 bytes. ".downloading" is 12 bytes, so room is 255 - 9 -
    // 12 = 234 bytes of name.
    const size_t room = kMaxName - std::char_traits<char>::length(tag) - std::char_traits<char>::length(kPartialSuffix);
    return cutUtf8(name, room) + tag + kPartialSuffix;
}

} // namespace pathutil
