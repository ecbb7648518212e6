/*
 * Keeps the state of one folder transfer in its own SQLite file: an entry table keyed by subpath,
 * a one-row context of running totals and a table of per-entry version tags. Every public
 * operation first calls ensureOpen, which opens the file or creates it from schema(), and stores
 * the reason for any failure in m_lastError. The schema's trigger moves the context totals
 * whenever an entry's status or offset is updated, so readContext and failedCount only read those
 * totals back, subtracting entries gone from the sender. toFileStatus then folds that context into
 * the folder's single file status.
 */
#include "TaskDirFileDb.h"

#include "TaskManifestDb.h"
#include "TaskStore.h"

#include "pathutil/PathUtil.h"

namespace {

// Once a read stops yielding rows, the connection's last code tells a normal end (SQLITE_DONE or
// SQLITE_OK) from a step that failed; any other code is a failure.
bool stepFailed(const Sqlite3DB &db)
{
    const int code = db.errorCode();
    return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE;
}

// Columns are read by name, so "select *" works whatever the column order.
DirTaskEntry entryFromRow(Sqlite3ResultSet &rs)
{
    DirTaskEntry e;
    e.subpath = rs.getText("subpath");
    e.isdir = rs.getInt("isdir") != 0;
    e.status = rs.getInt("status");
    e.total = rs.getInt64("total");
    e.offset = rs.getInt64("offset");
    e.error = rs.getText("error");
    return e;
}

} // namespace

const char *TaskDirFileDb::schema()
{
    // The trigger adds each update's offset difference to finished, so finished stays the sum of
    // all offsets: an offset going from 0 to 4096 adds 4096. It counts a failure only when a
    // status goes from non-negative to negative, so failing an already failed entry again adds
    // nothing. The seeded context row lets the plain "update context" statements always find a
    // row.
    return "CREATE TABLE context("
           "finished INTEGER NOT NULL DEFAULT 0, "
           "failed INTEGER NOT NULL DEFAULT 0, "
           "error VARCHAR, "
           "desc VARCHAR, "
           "dt INTEGER);\n"
           "insert into context(finished) values(0);\n"
           "CREATE TABLE dirtask("
           "subpath VARCHAR PRIMARY KEY, "
           "isdir INTEGER, "
           "status INTEGER, "
           "total INTEGER, "
           "offset INTEGER, "
           "error VARCHAR);\n"
           "create index idx_dirtask_status on dirtask(status);\n"
           "CREATE TABLE dirtag(subpath VARCHAR PRIMARY KEY, etag VARCHAR, unverified INTEGER NOT NULL DEFAULT 0);\n"
           "CREATE TRIGGER IF NOT EXISTS dirtask_update_trigger AFTER UPDATE OF status,offset ON dirtask\n"
           "BEGIN\n"
           "UPDATE context SET finished = finished + (NEW.offset - OLD.offset);\n"
           "UPDATE context SET failed = failed + 1, error = NEW.error where NEW.status < 0 and OLD.status >= 0;\n"
           "END;\n"
           "PRAGMA journal_mode=WAL;\n";
}

bool TaskDirFileDb::ensureOpen()
{
    // openDirDb gives an empty path for ids that cannot name a file, so every operation fails
    // here.
    if (m_filePath.empty()) {
        m_lastError = "Invalid task or file ID.";
        return false;
    }
    return openTaskDatabase(*this, m_filePath, schema(), &m_lastError);
}

bool TaskDirFileDb::execOrRecord(const Sqlite3Command &cmd)
{
    if (!ensureOpen())
        return false;
    if (exec(cmd))
        return true;
    m_lastError = errorMessage();
    return false;
}

// Any read error returns a context with failed 1 and the error text, so callers treat an
// unreadable database as a failed folder.
DirTaskContext TaskDirFileDb::readContext()
{
    DirTaskContext ctx;
    auto failed = [&](const std::string &text) {
        m_lastError = text;
        DirTaskContext f;
        f.failed = 1;
        f.error = text;
        return f;
    };
    if (!ensureOpen())
        return failed(m_lastError);
    {
        Sqlite3ResultSet rs;
        if (!query("select 1 from dirtask where status=0 limit 1", rs))
            return failed(errorMessage());
        // No pending row means done, but a false next() may also be a failed step, hence the
        // check.
        ctx.done = !rs.next();
        if (ctx.done && stepFailed(*this))
            return failed(errorMessage());
    }
    Sqlite3ResultSet rs;
    if (!query("select * from context limit 1", rs))
        return failed(errorMessage());
    // With no context row and no error, only done is filled in.
    if (!rs.next())
        return stepFailed(*this) ? failed(errorMessage()) : ctx;
    ctx.finished = rs.getInt64("finished");
    ctx.failed = rs.getInt("failed");
    // Gone entries are counted only when something failed, which saves a query in the common case.
    if (ctx.failed > 0) {
        const int gone = goneCount();
        if (gone < 0)
            return failed(errorMessage());
        ctx.gone = gone;
    }
    ctx.error = rs.getText("error");
    ctx.desc = rs.getText("desc");
    ctx.dt = rs.getInt64("dt");
    return ctx;
}

// On any failure ctx keeps files at -1. Over an empty table sum() gives NULL, so coalesce turns it
// into 0. When dirtag does not exist its query fails and unverified stays false.
void TaskDirFileDb::countFiles(DirTaskContext &ctx)
{
    Sqlite3ResultSet rs;
    if (!ensureOpen() ||
        !query("select count(*) as n, coalesce(sum(status=1),0) as done, coalesce(sum(total),0) as bytes "
               "from dirtask where isdir=0",
               rs) ||
        !rs.next())
        return;
    ctx.files = rs.getInt("n");
    ctx.filesDone = rs.getInt("done");
    ctx.filesBytes = rs.getInt64("bytes");
    Sqlite3ResultSet marked;
    ctx.unverified = query("select 1 from dirtag where unverified=1 limit 1", marked) && marked.next();
}

// For example, failed 3 with 2 gone gives 1. A missing context row read without error gives 0.
int TaskDirFileDb::failedCount()
{
    if (!ensureOpen())
        return -1;
    Sqlite3ResultSet rs;
    if (!query("select failed from context limit 1", rs)) {
        m_lastError = errorMessage();
        return -1;
    }
    if (rs.next()) {
        const int failed = rs.getInt("failed");
        const int gone = failed > 0 ? goneCount() : 0;
        if (gone >= 0)
            return failed - gone;
    } else if (!stepFailed(*this)) {
        return 0;
    }
    m_lastError = errorMessage();
    return -1;
}

int TaskDirFileDb::goneCount()
{
    Sqlite3ResultSet rs;
    Sqlite3Command cmd("select count(*) as n from dirtask where status=?");
    cmd.addInt(kGoneFromSender);
    if (!query(std::move(cmd), rs) || !rs.next())
        return -1;
    return rs.getInt("n");
}

int TaskDirFileDb::hasEntry(const std::string &subpath)
{
    if (!ensureOpen())
        return -1;
    Sqlite3ResultSet rs;
    Sqlite3Command cmd("select 1 from dirtask where subpath=?");
    cmd.addText(subpath);
    if (!query(std::move(cmd), rs)) {
        m_lastError = errorMessage();
        return -1;
    }
    if (rs.next())
        return 1;
    if (stepFailed(*this)) {
        m_lastError = errorMessage();
        return -1;
    }
    return 0;
}

// Any failure, including a missing dirtag table, gives an empty tag and records no error.
std::string TaskDirFileDb::entryTag(const std::string &subpath)
{
    Sqlite3ResultSet rs;
    if (!ensureOpen() ||
        !query(std::move(Sqlite3Command("select etag from dirtag where subpath=?").addText(subpath)), rs))
        return std::string(); // no such table yet: no tag
    return rs.next() ? rs.getText("etag") : std::string();
}

// Tags are bound in placeholder order: subpath first, then the tag. If the first write fails, the
// table is created and the write is tried once more.
bool TaskDirFileDb::writeCheck(const std::string &sql, const std::string &subpath, const std::string *tag)
{
    const auto write = [&] {
        Sqlite3Command cmd(sql);
        cmd.addText(subpath);
        if (tag)
            cmd.addText(*tag);
        return exec(cmd);
    };
    if (!ensureOpen())
        return false;
    // A folder's database made before checks were kept gets their table now.
    if (write() || (exec(Sqlite3Command("CREATE TABLE IF NOT EXISTS dirtag(subpath VARCHAR PRIMARY KEY, etag VARCHAR, "
                                        "unverified INTEGER NOT NULL DEFAULT 0)")) &&
                    write()))
        return true;
    m_lastError = errorMessage();
    return false;
}

bool TaskDirFileDb::setEntryTag(const std::string &subpath, const std::string &tag)
{
    return writeCheck("insert into dirtag(subpath, etag) values(?, ?) "
                      "on conflict(subpath) do update set etag=excluded.etag",
                      subpath, &tag);
}

bool TaskDirFileDb::markUnverified(const std::string &subpath)
{
    return writeCheck("insert into dirtag(subpath, unverified) values(?, 1) "
                      "on conflict(subpath) do update set unverified=1",
                      subpath, nullptr);
}

// Every path is checked before the database is opened, so a bad listing writes nothing. If a
// caller already holds a transaction, beginTransaction only nests into it.
bool TaskDirFileDb::insertEntries(const std::vector<DirTaskEntry> &entries, std::vector<bool> *inserted)
{
    for (const DirTaskEntry &e : entries) {
        if (e.subpath.empty() || !pathutil::isSafeRelativePath(e.subpath)) {
            m_lastError = "Unsafe entry path in folder listing: " + e.subpath;
            return false;
        }
    }
    if (!ensureOpen())
        return false;
    // One transaction: a listing of thousands is one commit, and all or nothing.
    if (!beginTransaction()) {
        m_lastError = errorMessage();
        return false;
    }
    std::vector<bool> added(entries.size());
    // One statement text for every row, not assembled again per row from a
    // map of values: listings of 100,000 rows are inserted here.
    static const std::string kInsert =
        "INSERT OR IGNORE INTO [dirtask]([subpath],[isdir],[status],[total],[offset],[error]) VALUES(?,?,?,?,?,?)";
    for (size_t i = 0; i < entries.size(); ++i) {
        const DirTaskEntry &e = entries[i];
        Sqlite3Command insert(kInsert);
        insert.addText(e.subpath)
            .addInt(e.isdir ? 1 : 0)
            .addInt(e.status)
            .addInt64(e.total)
            .addInt64(e.offset)
            .addText(e.error);
        // A row already there (its subpath is the key) keeps its state.
        if (!execOrRecord(insert)) {
            rollback();
            return false;
        }
        // INSERT OR IGNORE changes no row for a subpath that is already there. For example,
        // entries "a", "a" give true, false.
        added[i] = changes() > 0;
    }
    // rollback resets the nesting level when a failed COMMIT has already ended the transaction
    // inside SQLite. inserted is filled only on success.
    if (!commit()) {
        m_lastError = errorMessage();
        rollback();
        return false;
    }
    if (inserted)
        inserted->swap(added);
    return true;
}

// The list is cleared only after the open succeeds, and it may be partly filled when a step fails.
bool TaskDirFileDb::pendingEntries(std::vector<DirTaskEntry> *entries)
{
    if (!ensureOpen())
        return false;
    entries->clear();
    Sqlite3ResultSet rs;
    if (!query("select * from dirtask where status=0 order by subpath asc", rs)) {
        m_lastError = errorMessage();
        return false;
    }
    while (rs.next())
        entries->push_back(entryFromRow(rs));
    if (stepFailed(*this)) {
        m_lastError = errorMessage();
        return false;
    }
    return true;
}

// Parameters follow the placeholders: status, error, offset when given, then subpath. Without an
// offset the trigger sees equal offsets and adds 0. A non-negative status turning negative raises
// failed and copies error into the context.
bool TaskDirFileDb::updateEntry(const std::string &subpath, int32_t status, std::optional<int64_t> offset,
                                const std::string &error)
{
    Sqlite3Command cmd(std::string("update dirtask set status=?, error=?") + (offset ? ", offset=?" : "") +
                       " where subpath=?");
    cmd.addInt(status).addText(error);
    if (offset)
        cmd.addInt64(*offset);
    cmd.addText(subpath);
    return execOrRecord(cmd);
}

bool TaskDirFileDb::setDesc(const std::string &desc)
{
    Sqlite3Command cmd("update context set desc=?");
    cmd.addText(desc);
    return execOrRecord(cmd);
}

bool TaskDirFileDb::setDt(int64_t dt)
{
    Sqlite3Command cmd("update context set dt=?");
    cmd.addInt64(dt);
    return execOrRecord(cmd);
}

// The trigger never lowers failed, so the context is cleared separately. Entries gone from the
// sender (status -2) become pending again as well. The two statements are not wrapped in one
// transaction.
bool TaskDirFileDb::resetFailed()
{
    return execOrRecord(Sqlite3Command("update dirtask set status=0, error='' where status < 0")) &&
           execOrRecord(Sqlite3Command("update context set failed=0, error=''"));
}

// Invalid ids give an empty path, which ensureOpen refuses. Otherwise the file is "<folder
// uid>.dirdb" in the task's folder.
std::shared_ptr<TaskDirFileDb> openDirDb(const std::string &dataFolder, const TaskKey &key, const TransferFile &folder)
{
    if (!isValidStoreId(key.tid) || !isValidStoreId(folder.uid))
        return std::make_shared<TaskDirFileDb>(std::string());
    return std::make_shared<TaskDirFileDb>(TaskStore(key.fromMe, tasksRoot(dataFolder, key.fromMe)).taskDir(key.tid) +
                                           "/" + folder.uid + ".dirdb");
}

// For example, done false with failed 2 and gone 2 gives 0, because only gone files failed. done
// true with failed 0 gives 1. Any other failure count gives -1, and only then is the error copied.
TransferFileStatus toFileStatus(const DirTaskContext &context)
{
    TransferFileStatus s;
    if (!context.done && context.failed == context.gone)
        s.status = 0;
    else
        s.status = context.failed != 0 ? -1 : 1;
    if (s.status < 0)
        s.error = context.error;
    s.offset = context.finished;
    s.desc = context.desc;
    s.files = context.files;
    s.filesDone = context.filesDone;
    s.filesBytes = context.filesBytes;
    s.unverified = context.unverified;
    s.remote = false;
    return s;
}
