#include "DataFolder.h"

#include "AtomicFile.h"
#include "Json.h"

#include <QDir>
#include <QThreadPool>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {
std::mutex folderMutex;
constexpr const char *kFolderName = "tovantic_lanferry_win";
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

std::string dataFolder()
{
    std::string path = dataFolderPath();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> lock(folderMutex);
        QDir().mkpath(QString::fromStdString(path));
    }
    return path;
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
    const int fallback = std::max(1, QThreadPool::globalInstance()->maxThreadCount() / 2);
    std::string text;
    if (!readWholeFile(dataFilePath("maxthreads"), &text))
        return fallback;
    const auto n = parseLeadingInt(text);
    if (!n || *n <= 0 || *n > INT_MAX)
        return fallback;
    return static_cast<int>(*n);
}
