#include "DataFolder.h"

#include "AtomicFile.h"
#include "Json.h"

#include <QDir>
#include <QThreadPool>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex folderMutex;
constexpr const char *kFolderName = "tovantic_lanferry_win";

// The data folder, readable by its owner only.
void makePrivate(const std::string &folder)
{
    if (::chmod(folder.c_str(), 0700) != 0) {
        // A folder that cannot be changed is reported by its first user (usableDataFolder), or is someone else's.
    }
}
} // namespace

std::string dataFolderPath()
{
    // Asked for on every request a peer makes: worked out again only when the
    // environment it comes from changed, without a lock or a system call.
    struct Known {
        std::string xdg;
        std::string home;
        std::string path;
    };
    thread_local Known known;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    if (!known.path.empty() && known.xdg == (xdg ? xdg : "") && known.home == (home ? home : ""))
        return known.path;
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // XDG says a relative XDG_DATA_HOME is to be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    known.xdg = xdg ? xdg : "";
    known.home = home ? home : "";
    known.path = QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(kFolderName)).toStdString();
    return known.path;
}

void makeDataFolder(const std::string &folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> lock(folderMutex);
        QDir().mkpath(QString::fromStdString(folder));
        makePrivate(folder);
    }
}

std::string dataFolder()
{
    std::string path = dataFolderPath();
    makeDataFolder(path);
    return path;
}

namespace {

// Makes the entry name of dir (never a link) private: 0600 for a file, 0700 for a folder.
void makePrivateAt(int dir, const char *name, bool folders)
{
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & 077) == 0)
        return;
    if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode)))
        return;
    if (::fchmodat(dir, name, S_ISREG(st.st_mode) ? 0600 : 0700, 0) != 0) {
        // Left as it is (a file of another owner): the folder around it is private all the same.
    }
}

bool isDatabaseName(const std::string &name)
{
    const auto endsWith = [&name](const char *end) {
        const size_t n = std::strlen(end);
        return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
    };
    return name.rfind("manifest.db", 0) == 0 || name.find(".dirdb") != std::string::npos || endsWith("-wal") ||
           endsWith("-shm");
}

// Calls visit(dirFd, name) for every entry of the folder at dir/name, or of dir itself when name is null.
template <class Visit> void forEachEntry(int dir, const char *name, Visit visit)
{
    const int fd = name ? ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : ::dup(dir);
    if (fd < 0)
        return;
    DIR *entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return;
    }
    while (const dirent *e = ::readdir(entries)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            visit(::dirfd(entries), e->d_name, e->d_type);
    }
    ::closedir(entries);
}

} // namespace

void secureDataFolder(const std::string &folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if ((st.st_mode & 077) != 0)
        makePrivate(folder);
    const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0)
        return;
    forEachEntry(root, nullptr, [](int dir, const char *name, unsigned char type) {
        makePrivateAt(dir, name, false);
        if (type != DT_DIR || std::strncmp(name, "tasks_", 6) != 0)
            return;
        // Each task's folder: its databases (its status files were always private).
        forEachEntry(dir, name, [](int tasks, const char *task, unsigned char taskType) {
            if (taskType != DT_DIR)
                return;
            forEachEntry(tasks, task, [](int files, const char *file, unsigned char) {
                if (isDatabaseName(file))
                    makePrivateAt(files, file, false);
            });
        });
    });
    ::close(root);
}

std::string dataFile(const std::string &name)
{
    return dataFolder() + "/" + name;
}

std::string dataFilePath(const std::string &name)
{
    return dataFolderPath() + "/" + name;
}

std::string homeFolderName()
{
    return QDir(QDir::homePath()).dirName().toStdString();
}

int readMaxThreads()
{
    return readMaxThreads(dataFolderPath());
}

int readMaxThreads(const std::string &folder)
{
    const int fallback = std::max(1, QThreadPool::globalInstance()->maxThreadCount() / 2);
    std::string text;
    if (!readWholeFile(folder + "/maxthreads", &text))
        return fallback;
    const auto n = parseLeadingInt(text);
    if (!n || *n <= 0 || *n > INT_MAX)
        return fallback;
    return static_cast<int>(*n);
}
