#include "Sqlite3DB.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Sqlite3DB::~Sqlite3DB()
{
    close();
}

void Sqlite3DB::finalizeKept()
{
    std::lock_guard<std::mutex> lock(m_keptMutex);
    for (auto &entry : m_kept)
        sqlite3_finalize(entry.second);
    m_kept.clear();
}

void Sqlite3DB::close()
{
    finalizeKept(); // a statement left over would keep the file open
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    m_depth = 0;
}

bool Sqlite3DB::open(const std::string &path, const std::string &key, int flags)
{
    if (path != m_path)
        m_path = path;
    m_openError.clear();
    close();
    if (!key.empty()) {
        m_openError = "Database keys need an encrypting SQLite build; this build has none.";
        return false;
    }
    // A new database is the owner's alone (SQLite would make it 0644, and
    // its journals take its mode); an existing one keeps its mode.
    if ((flags & SQLITE_OPEN_CREATE) && !path.empty() && path[0] != ':') {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    // One connection may be shared by threads (the share store), so serialise inside SQLite.
    if (sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        if (!m_db)
            m_openError = "out of memory";
        return false;
    }
    sqlite3_busy_timeout(m_db, m_busyTimeout);
    return true;
}

bool Sqlite3DB::openOrCreate(const std::string &path, const char *schema, OpenFailure *failure, std::string *message,
                             int *code)
{
    auto report = [&](OpenFailure f, std::string text, int c) {
        if (failure)
            *failure = f;
        if (message)
            *message = std::move(text);
        if (code)
            *code = c;
        close();
        return false;
    };
    if (failure)
        *failure = OpenFailure::None;
    if (m_db)
        return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        if (!open(path, std::string(), SQLITE_OPEN_READWRITE))
            return report(OpenFailure::OpenExisting, errorMessage(), errorCode());
        return true;
    }
    // A new database is built beside its place without a single sync, then
    // synced once, moved into place and its folder synced: a crash leaves it
    // whole or not there at all. Built in place, SQLite synced nine times
    // (its journal, the file, the folder, each twice, then the WAL): some
    // 25 ms here for each new database (a folder's offer makes one on the
    // sender and three on the receiver).
    // Each build has a name of its own: another thread (or a process that
    // reads the same store) may be making the same database at this moment,
    // and the first one moved into place is the one that stays.
    static std::atomic<unsigned> builds{0};
    const std::string building = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++builds);
    const auto removeFiles = [](const std::string &name) {
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            ::unlink((name + suffix).c_str());
    };
    const auto removeBuilding = [&] { removeFiles(building); };
    removeFiles(path + ".new"); // what an interrupted build of the one shared name left
    if (!open(building, std::string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        report(OpenFailure::Create, errorMessage(), errorCode());
        removeBuilding();
        return false;
    }
    // The tables are made in one transaction, in WAL mode from the start when
    // the schema asks for it. (The schema's own switch to WAL is then no
    // change, which a transaction allows.)
    char *err = nullptr;
    const bool wal = std::strstr(schema, "journal_mode=WAL") != nullptr;
    const std::string script = std::string("PRAGMA synchronous=OFF;\n") + (wal ? "PRAGMA journal_mode=WAL;\n" : "") +
                               "BEGIN;\n" + schema + "COMMIT;\n";
    if (sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : errorMessage();
        const int c = errorCode();
        sqlite3_free(err);
        report(OpenFailure::Script, std::move(text), c);
        removeBuilding();
        return false;
    }
    close(); // the last connection's close moves the WAL into the file
    struct stat left {};
    if (::lstat((building + "-wal").c_str(), &left) == 0) {
        removeBuilding();
        return report(OpenFailure::Create, "The new database's log was not moved into it.", SQLITE_IOERR);
    }
    const auto syncPath = [](const std::string &name, int flags) {
        const int fd = ::open(name.c_str(), flags | O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        errno = error;
        return synced;
    };
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!syncPath(building, O_NOFOLLOW)) {
        std::string text = std::strerror(errno);
        removeBuilding();
        return report(OpenFailure::Create, std::move(text), SQLITE_IOERR);
    }
    int placed = ::renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && errno == EINVAL) // a file system that cannot refuse to replace
        placed = ::rename(building.c_str(), path.c_str());
    if (placed != 0 && errno == EEXIST) {
        removeBuilding(); // made meanwhile by another: that one is the database
    } else if (placed != 0 || !syncPath(folder, O_DIRECTORY)) {
        std::string text = std::strerror(errno);
        removeBuilding();
        return report(OpenFailure::Create, std::move(text), SQLITE_IOERR);
    }
    if (!open(path, std::string(), SQLITE_OPEN_READWRITE))
        return report(OpenFailure::OpenExisting, errorMessage(), errorCode());
    return true;
}

bool Sqlite3DB::exec(const std::string &sql)
{
    return exec(Sqlite3Command(sql));
}

bool Sqlite3DB::exec(const Sqlite3Command &cmd)
{
    if (!m_db)
        return false;
    // A folder's thousands of row updates differ only in their parameters:
    // compiling each one again cost more than running it.
    std::lock_guard<std::mutex> lock(m_keptMutex);
    auto it = m_kept.find(cmd.sql());
    if (it == m_kept.end()) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, cmd.sql().c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK ||
            !stmt) {
            sqlite3_finalize(stmt);
            return false;
        }
        if (m_kept.size() >= kMaxKeptStatements) {
            for (auto &entry : m_kept)
                sqlite3_finalize(entry.second);
            m_kept.clear();
        }
        it = m_kept.emplace(cmd.sql(), stmt).first;
    }
    sqlite3_stmt *stmt = it->second;
    const bool ok = cmd.bindAll(stmt) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
    // The error stays readable through errorMessage() after the reset.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return ok;
}

int Sqlite3DB::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

bool Sqlite3DB::query(const std::string &sql, Sqlite3ResultSet &rs)
{
    return query(Sqlite3Command(sql), rs);
}

bool Sqlite3DB::query(Sqlite3Command cmd, Sqlite3ResultSet &rs)
{
    rs.reset();
    if (!m_db)
        return false;
    rs.m_command = std::move(cmd);
    if (sqlite3_prepare_v2(m_db, rs.m_command.sql().c_str(), -1, &rs.m_stmt, nullptr) != SQLITE_OK || !rs.m_stmt) {
        rs.reset();
        return false;
    }
    return rs.m_command.bindAll(rs.m_stmt) == SQLITE_OK;
}

bool Sqlite3DB::beginTransaction()
{
    if (m_depth > 0) {
        ++m_depth;
        return true;
    }
    if (!exec("BEGIN TRANSACTION"))
        return false;
    m_depth = 1;
    return true;
}

bool Sqlite3DB::commit()
{
    if (m_depth > 1) {
        --m_depth;
        return true;
    }
    if (m_depth == 0)
        return true;
    if (!exec("COMMIT TRANSACTION"))
        return false;
    m_depth = 0;
    return true;
}

bool Sqlite3DB::rollback()
{
    if (m_depth == 0)
        return true;
    const bool rolledBack = exec("ROLLBACK TRANSACTION");
    // A transaction SQLite ended by itself (a failed COMMIT may) has nothing
    // left to roll back; keeping its level would make every later one a
    // nested level that never begins or commits.
    if (rolledBack || (m_db && sqlite3_get_autocommit(m_db)))
        m_depth = 0;
    return rolledBack;
}

std::string Sqlite3DB::errorMessage() const
{
    if (!m_db)
        return m_openError;
    const char *m = sqlite3_errmsg(m_db);
    return m ? m : "";
}

int Sqlite3DB::errorCode() const
{
    return m_db ? sqlite3_errcode(m_db) : 0;
}
