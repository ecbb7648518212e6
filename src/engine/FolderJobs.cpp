// The task engine's folder jobs: a folder's listing, level by level, the
// jobs of its files (in batches, paired, or one each), its rows in the
// folder's database, and its progress towards the screen and the sender.
#include "TaskEngine.h"
#include "TaskEngineParts.h"

#include "core/Companions.h"
#include "core/ContentCheck.h"
#include "core/DataFolder.h"

#include <algorithm>
#include <deque>

using namespace engineparts;

namespace engineparts {

Companions &companionsOf(LanferryHttpClient &client, std::unique_ptr<Companions> &own)
{
    if (Companions *theirs = client.companions())
        return *theirs;
    own = std::make_unique<Companions>();
    return *own;
}

std::atomic<uint64_t> g_folderFailures{0};

void noteFolderFailure()
{
    ++g_folderFailures;
}

} // namespace engineparts

void TaskEngine::recordLandedRows(TaskDirFileDb &db,
                                  const std::vector<std::pair<std::string, TransferFileStatus>> &rows)
{
    if (std::none_of(rows.begin(), rows.end(), [](const auto &row) { return row.second.status > 0; }))
        return;
    if (!db.ensureOpen() || !db.beginTransaction())
        return;
    for (const auto &row : rows) {
        if (row.second.status > 0 &&
            (!db.updateEntry(row.first, row.second.status, row.second.offset, row.second.error) ||
             (row.second.unverified && !db.markUnverified(row.first)))) {
            db.rollback();
            return;
        }
    }
    if (!db.commit())
        db.rollback();
}

void TaskEngine::startRecvDir(const TaskKey &key, const Device &peer, const TransferFile &folder,
                              const std::optional<DirTaskEntry> &row)
{
    TaskEntry *e = findEntry(key);
    if (!e || !e->running())
        return;
    const WeakRun run = e->token;
    const std::string subpath = row ? row->subpath : std::string();
    const Placement place = placementOf(e->task, folder);
    submit(*e, [this, key, run, peer, folder, place, subpath](LanferryHttpClient *client) {
        dirJob(client, key, run, peer, folder, place, subpath);
    });
}

std::shared_ptr<const TaskEngine::FolderJobs> TaskEngine::folderJobs(const TaskKey &key, const Device &peer,
                                                                     const TransferFile &folder)
{
    TaskEntry *e = findEntry(key);
    if (!e || !e->running())
        return nullptr;
    return std::make_shared<const FolderJobs>(FolderJobs{key, e->token, endpointOf(peer), folder,
                                                         placementOf(e->task, folder),
                                                         hasFeature(peer.info.features, kBatchFeature)});
}

void TaskEngine::startRecvDirFile(const std::shared_ptr<const FolderJobs> &jobs, const DirTaskEntry &row,
                                  int64_t offset)
{
    TaskEntry *e = findEntry(jobs->key);
    if (!e || !e->running() || e->token != jobs->run.lock())
        return;
    submit(*e, [this, jobs, subpath = row.subpath, offset, total = row.total](LanferryHttpClient *client) {
        dirFileJob(client, jobs->key, jobs->run, jobs->peer, jobs->folder, jobs->place, subpath, offset, total);
    });
}

void TaskEngine::DirFileQueue::add(const DirTaskEntry &row, int64_t offset)
{
    if (!m_jobs)
        return;
    if (m_inFlight < 0)
        m_inFlight = static_cast<int>(wholeInFlight(readMaxThreads(m_engine.m_dataFolder)));
    // A resumed file keeps its partial file and goes on from there.
    if (offset != 0 || row.total > kPairedFileMax || m_jobs->peer.host.empty() || m_inFlight == 0 ||
        (row.total > kWholeFileMax && m_inFlight < kPairedMinInFlight)) {
        m_engine.startRecvDirFile(m_jobs, row, offset);
        return;
    }
    if (row.total > kWholeFileMax) {
        m_paired.push_back(row);
        m_pairedBytes += row.total;
        if (m_pairedBytes >= kPairedBatchBytes)
            flushPaired();
        return;
    }
    m_batch.push_back(row);
    if (m_batch.size() >= (m_jobs->batch ? kBatchJobFiles : kWholeBatch))
        flush();
}

void TaskEngine::DirFileQueue::flushPaired()
{
    m_pairedBytes = 0;
    submitRows(m_paired, [](TaskEngine &engine, LanferryHttpClient *client, const FolderJobs &jobs,
                            const std::vector<DirTaskEntry> &rows) { engine.dirPairedJob(client, jobs, rows); });
}

void TaskEngine::DirFileQueue::flush()
{
    const auto inFlight = static_cast<size_t>(m_inFlight);
    submitRows(m_batch,
               [inFlight](TaskEngine &engine, LanferryHttpClient *client, const FolderJobs &jobs,
                          const std::vector<DirTaskEntry> &rows) { engine.dirFilesJob(client, jobs, rows, inFlight); });
}

void TaskEngine::DirFileQueue::submitRows(std::vector<DirTaskEntry> &queued, RowsJob job)
{
    std::vector<DirTaskEntry> rows;
    rows.swap(queued);
    if (rows.empty())
        return;
    // One file is a file job, which needs nothing of a batch.
    if (rows.size() == 1) {
        m_engine.startRecvDirFile(m_jobs, rows.front(), 0);
        return;
    }
    TaskEntry *e = m_engine.findEntry(m_jobs->key);
    if (e && e->running() && e->token == m_jobs->run.lock()) {
        m_engine.submit(*e, [engine = &m_engine, jobs = m_jobs, rows = std::move(rows),
                             job = std::move(job)](LanferryHttpClient *client) { job(*engine, client, *jobs, rows); });
    }
}

void TaskEngine::failFolder(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key, const TransferFile &folder,
                            const std::string &error)
{
    DirTaskContext ctx = db.readContext();
    db.countFiles(ctx);
    TransferFileStatus status = toFileStatus(ctx);
    status.status = -1;
    status.error = error;
    m_committer.commit(peer, key, folder.uid, status);
}

void TaskEngine::reportFolder(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key,
                              const TransferFile &folder)
{
    DirTaskContext ctx = db.readContext();
    const int64_t now = nowSeconds();
    if (ctx.done || ctx.failed > 0 || now - ctx.dt > kFolderReportSeconds) {
        db.countFiles(ctx);
        m_committer.commit(peer, key, folder.uid, toFileStatus(ctx));
        db.setDt(now);
    }
}

std::shared_ptr<TaskDirFileDb> TaskEngine::openFolderDb(const TaskKey &key, const WeakRun &run,
                                                        const PeerEndpoint &peer, const TransferFile &folder)
{
    std::shared_ptr<TaskDirFileDb> db = workerDirDb(m_dataFolder, key, folder);
    if (folder.save_path.empty() || !db->ensureOpen()) {
        const std::string error = folder.save_path.empty() ? std::string(kNoSavePath) : db->lastError();
        whileLive(run, [&] { failFolder(*db, peer, key, folder, error); });
        return nullptr;
    }
    // A failure inside the folder ends its walk until the task is started
    // again. Asking the database for every file of a large folder costs more
    // than fetching a small file, so a thread that found the folder clean asks
    // again only after some folder row was recorded as failed since then.
    thread_local std::weak_ptr<TaskDirFileDb> cleanDb;
    thread_local uint64_t cleanAt = 0;
    const uint64_t failures = g_folderFailures.load();
    if (cleanDb.lock() == db && cleanAt == failures)
        return db;
    if (db->failedCount() != 0)
        return nullptr;
    cleanDb = db;
    cleanAt = failures;
    return db;
}

void TaskEngine::dirJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const Device &peer,
                        const TransferFile &folder, const Placement &place, const std::string &subpath)
{
    const PeerEndpoint ep = endpointOf(peer);
    std::shared_ptr<TaskDirFileDb> db = openFolderDb(key, run, ep, folder);
    if (!db)
        return;
    db->setDesc(subpath);

    std::vector<DirTaskEntry> listed;
    TransferFileStatus result = makeReceiveFolder(place.folder, joinPath(place.relative, subpath));
    if (result.status == 1)
        result = listRemoteDirectory(*client, ep, key, folder.uid, subpath, &listed);

    if (result.status != 1) {
        whileLive(run, [&] {
            db->updateEntry(subpath, result.status, std::nullopt, result.error);
            noteFolderFailure();
            result.offset = db->readContext().finished;
            m_committer.commit(ep, key, folder.uid, result);
        });
        return;
    }

    // Rows already known are pending (queued when the task started) or done:
    // only the new ones are queued from here, so that none is queued twice.
    std::vector<DirTaskEntry> fresh;
    whileLive(run, [&] {
        std::vector<bool> inserted;
        if (!db->insertEntries(listed, &inserted) || !db->updateEntry(subpath, 1, std::nullopt, std::string())) {
            failFolder(*db, ep, key, folder, db->lastError());
            return;
        }
        reportFolder(*db, ep, key, folder);
        // Moved, not copied: a listing of 100,000 rows is held once.
        size_t kept = 0;
        for (size_t i = 0; i < listed.size(); ++i) {
            if (!inserted[i])
                continue;
            if (kept != i) // a string moved onto itself is left empty
                listed[kept] = std::move(listed[i]);
            ++kept;
        }
        listed.resize(kept);
        listed.shrink_to_fit();
        fresh.swap(listed);
    });
    if (fresh.empty())
        return;
    post([this, key, run, peer, folder, fresh = std::move(fresh)] {
        if (!liveEntry(key, run))
            return;
        DirFileQueue queue(*this, folderJobs(key, peer, folder));
        for (const DirTaskEntry &row : fresh) {
            if (row.isdir)
                startRecvDir(key, peer, folder, row);
            else
                queue.add(row, 0);
        }
    });
}

void TaskEngine::updateFolderRow(TaskDirFileDb &db, const PeerEndpoint &peer, const TaskKey &key,
                                 const TransferFile &folder, const std::string &subpath,
                                 const TransferFileStatus &status)
{
    // A file gone from the sender is reported by name, and the others go on.
    const bool gone = isGoneOnSender(status);
    const bool written = gone ? db.updateEntry(subpath, kGoneFromSender, status.offset,
                                               std::string(kGoneText) + subpath + " (" + status.error + ")")
                              : db.updateEntry(subpath, status.status, status.offset, status.error);
    if (status.status < 0 && !gone)
        noteFolderFailure();
    if (!written) {
        failFolder(db, peer, key, folder, db.lastError());
        return;
    }
    reportFolder(db, peer, key, folder);
}

void TaskEngine::dirFileJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run,
                            const PeerEndpoint &peer, const TransferFile &folder, const Placement &place,
                            const std::string &subpath, int64_t offset, int64_t total)
{
    std::shared_ptr<TaskDirFileDb> db = openFolderDb(key, run, peer, folder);
    if (!db)
        return;
    // A small file is named when its round is written; a large one now,
    // while it is being fetched.
    if (total >= kNamedWhileFetched)
        db->setDesc(subpath);
    const std::string relative = joinPath(place.relative, subpath);

    // The version of the entry its partial file's bytes came from, kept
    // before the offset that counts them.
    TransferFileStatus from;
    from.offset = offset;
    if (offset > 0)
        from.etag = db->entryTag(subpath);
    std::string keptTag = from.etag;
    const auto rowUpdate = [&](const TransferFileStatus &status) {
        whileLive(run, [&] {
            if (status.etag != keptTag && db->setEntryTag(subpath, status.etag))
                keptTag = status.etag;
            updateFolderRow(*db, peer, key, folder, subpath, status);
        });
    };
    PathGuard guard(*this, joinPath(place.folder, relative));
    pathutil::UniqueFd written;
    LandedFile landed;
    const TransferFileStatus result =
        receiveFile(*client, peer, key, folder.uid, subpath, from,
                    ReceiveTarget{place.folder, relative, total, &written}, rowUpdate, nullptr, &landed);
    dirFileDone(*db, run, peer, key, folder, place, subpath, result, landed, std::move(written));
}

void TaskEngine::dirFilesJob(LanferryHttpClient *client, const FolderJobs &jobs, const std::vector<DirTaskEntry> &rows,
                             size_t inFlight)
{
    if (!openFolderDb(jobs.key, jobs.run, jobs.peer, jobs.folder))
        return;
    // Answers are landed on a companion of the worker while the worker
    // fetches the next ones: for small files the disk work weighs as much as
    // the network's, and the two overlap on separate processors.
    std::unique_ptr<Companions> own;
    Companions &side = companionsOf(*client, own);
    struct Answer {
        size_t index;
        HttpResponse answer;
        bool overflow;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable landed;
    // Answers wait here for the disk; when it lags, so does the fetching.
    std::deque<Answer> answers;
    // A batch's answers come in bursts of many files: a longer queue keeps
    // the lander from waking once per file.
    const size_t maxWaiting = jobs.batch ? kBatchWaiting : 2 * std::max<size_t>(inFlight, 1);
    // A fetcher that found the queue full waits until half of it is landed:
    // woken for each landed file, it took the processor from the lander
    // (two thread switches per file) to queue one more answer.
    bool fetcherWaits = false;
    bool fetched = false;
    std::atomic<bool> folderFailed{false};
    std::vector<size_t> piecewise; // answers that were not the whole file
    const std::shared_ptr<Companions::Ticket> lander = side.run([&] {
        LandingFolders folders;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait(lock, [&] { return fetched || !answers.empty(); });
            if (answers.empty())
                return;
            Answer a = std::move(answers.front());
            answers.pop_front();
            const bool wake = fetcherWaits && answers.size() <= maxWaiting / 2;
            if (wake)
                fetcherWaits = false;
            lock.unlock();
            if (wake)
                landed.notify_one();
            // A failed file ends its folder's batches as it ends single jobs.
            const std::shared_ptr<TaskDirFileDb> db =
                folderFailed ? nullptr : openFolderDb(jobs.key, jobs.run, jobs.peer, jobs.folder);
            if (!db) {
                folderFailed = true;
                continue;
            }
            const DirTaskEntry &row = rows[a.index];
            const std::string relative = joinPath(jobs.place.relative, row.subpath);
            PathGuard guard(*this, joinPath(jobs.place.folder, relative));
            LandedFile landed;
            const TransferFileStatus result =
                landWholeFile(a.answer, a.overflow, jobs.key, jobs.folder.uid, row.subpath,
                              ReceiveTarget{jobs.place.folder, relative, row.total, nullptr, &folders}, &landed);
            if (result.status == 0)
                piecewise.push_back(a.index);
            else
                dirFileDone(*db, jobs.run, jobs.peer, jobs.key, jobs.folder, jobs.place, row.subpath, result, landed);
        }
    });
    std::vector<LanferryHttpClient::WholeRead> reads;
    reads.reserve(rows.size());
    for (const DirTaskEntry &row : rows)
        reads.push_back(LanferryHttpClient::WholeRead{jobs.folder.uid, row.subpath, row.total});
    const auto take = [&](size_t index, HttpResponse &answer, bool overflow) {
        if (folderFailed)
            return false;
        bool wasEmpty;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (answers.size() >= maxWaiting) {
                fetcherWaits = true;
                landed.wait(lock, [&] { return !fetcherWaits; });
            }
            wasEmpty = answers.empty();
            answers.push_back(Answer{index, std::move(answer), overflow});
        }
        // Only an empty queue has the lander waiting for it.
        if (wasEmpty)
            arrived.notify_one();
        return true;
    };
    if (jobs.batch)
        client->fileReadBatch(jobs.peer, jobs.key.tid, reads, std::min(inFlight, kBatchInFlight), take);
    else
        client->fileReadWhole(jobs.peer, jobs.key.tid, reads, inFlight, take);
    {
        std::lock_guard<std::mutex> lock(mutex);
        fetched = true;
    }
    arrived.notify_one();
    lander->wait();

    // Not the whole file after all (it grew, or the sender's pieces are
    // shorter): piece by piece, each as a file of its own (which checks the
    // folder and the run as every file job does).
    for (const size_t index : piecewise) {
        const DirTaskEntry &row = rows[index];
        dirFileJob(client, jobs.key, jobs.run, jobs.peer, jobs.folder, jobs.place, row.subpath, 0, row.total);
    }
}

void TaskEngine::dirPairedJob(LanferryHttpClient *client, const FolderJobs &jobs, const std::vector<DirTaskEntry> &rows)
{
    std::atomic<size_t> next{0};
    // A stopped job takes no further rows: they stay pending, as queued jobs do.
    const auto fetchRows = [&](LanferryHttpClient &c) {
        for (;;) {
            if (c.cancelled())
                return;
            const size_t i = next++;
            if (i >= rows.size())
                return;
            dirFileJob(&c, jobs.key, jobs.run, jobs.peer, jobs.folder, jobs.place, rows[i].subpath, 0, rows[i].total);
        }
    };
    std::unique_ptr<Companions> own;
    Companions &side = companionsOf(*client, own);
    LanferryHttpClient partner;
    partner.setCancelCheck(client->cancelCheck());
    partner.setStallTimeout(client->stallTimeout());
    partner.setCompanions(&side);
    std::mutex mutex;
    std::condition_variable ended;
    bool partnerDone = false;
    const std::shared_ptr<Companions::Ticket> partnerRun = side.run([&] {
        fetchRows(partner);
        std::lock_guard<std::mutex> lock(mutex);
        partnerDone = true;
        ended.notify_one();
    });
    fetchRows(*client);
    {
        // A stop aborts the worker's own request only: the partner's must end too.
        std::unique_lock<std::mutex> lock(mutex);
        while (!ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return partnerDone; })) {
            if (client->cancelled())
                partner.abort();
        }
    }
    partnerRun->wait();
}

void TaskEngine::dirFileDone(TaskDirFileDb &db, const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key,
                             const TransferFile &folder, const Placement &place, const std::string &subpath,
                             const TransferFileStatus &result, const LandedFile &landed, pathutil::UniqueFd written)
{
    if (result.status != 1) {
        whileLive(run, [&] { updateFolderRow(db, peer, key, folder, subpath, result); });
        return;
    }
    m_durable.add(
        place.folder,
        [this, run, peer, key, folder, subpath, status = result, saveFolder = place.folder,
         landed](int syncError) mutable {
            if (syncError)
                failUndurable(saveFolder, landed, syncError, status);
            queueFolderRow(run, peer, key, folder, subpath, status);
        },
        std::move(written));
}

std::vector<TaskEngine::FolderRound> &TaskEngine::folderRound()
{
    thread_local std::vector<FolderRound> round;
    return round;
}

void TaskEngine::queueFolderRow(const WeakRun &run, const PeerEndpoint &peer, const TaskKey &key,
                                const TransferFile &folder, const std::string &subpath,
                                const TransferFileStatus &status)
{
    std::vector<FolderRound> &round = folderRound();
    auto it = std::find_if(round.begin(), round.end(), [&](const FolderRound &r) {
        return r.key == key && r.folder.uid == folder.uid && !r.run.owner_before(run) && !run.owner_before(r.run);
    });
    if (it == round.end())
        it = round.insert(round.end(), FolderRound{run, peer, key, folder, {}});
    it->rows.emplace_back(subpath, status);
}

void TaskEngine::endFolderRound()
{
    std::vector<FolderRound> round;
    round.swap(folderRound());
    for (const FolderRound &r : round) {
        // This thread's own connection to the folder's database.
        std::shared_ptr<TaskDirFileDb> db = workerDirDb(m_dataFolder, r.key, r.folder);
        const bool live = whileLive(r.run, [&] {
            std::string error;
            if (!db->ensureOpen())
                error = db->lastError();
            else if (!db->beginTransaction())
                error = db->errorMessage();
            for (size_t i = 0; error.empty() && i < r.rows.size(); ++i) {
                const TransferFileStatus &s = r.rows[i].second;
                if (!db->updateEntry(r.rows[i].first, s.status, s.offset, s.error) ||
                    (s.status > 0 && s.unverified && !db->markUnverified(r.rows[i].first)))
                    error = db->lastError();
            }
            if (error.empty() && !db->setDesc(r.rows.back().first))
                error = db->lastError();
            if (error.empty() && !db->commit())
                error = db->errorMessage();
            if (std::any_of(r.rows.begin(), r.rows.end(), [](const auto &row) { return row.second.status < 0; }))
                noteFolderFailure();
            if (!error.empty()) {
                db->rollback();
                failFolder(*db, r.peer, r.key, r.folder, error);
                return;
            }
            reportFolder(*db, r.peer, r.key, r.folder);
        });
        // Stopped while these rows waited for their sync: what landed is done all the same.
        if (!live)
            recordLandedRows(*db, r.rows);
    }
}
