// The task engine's receive jobs: finding a task's sending device, launching
// a run, the jobs of plain files, and the lock that keeps two jobs from
// writing one destination.
#include "TaskEngine.h"
#include "TaskEngineParts.h"

#include <algorithm>

using namespace engineparts;

PeerEndpoint TaskEngine::endpointOf(const Device &peer) const
{
    return PeerEndpoint{peer.ip, peer.port, peer.info.pwd, peer.info.uid, m_keys};
}

PeerEndpoint TaskEngine::endpointOf(const TransferTask &task) const
{
    return PeerEndpoint{task.ip, task.port, task.pwd, task.remote_uid, m_keys};
}

std::string TaskEngine::movedText(const std::string &deviceName, const std::string &address)
{
    return deviceName + " no longer answers at its address, and a device with its id answers at " + address +
           ", but it shows no key of its own that would prove it is the same device. Nothing was sent there.";
}

void TaskEngine::setMovedListener(std::function<void(const TaskKey &, const Device &)> listener)
{
    m_movedListener = std::move(listener);
}

void TaskEngine::followTo(const TaskKey &key, const std::string &ip, int32_t port, StartDone done)
{
    const TaskEntry *e = findEntry(key);
    if (key.fromMe || !e) {
        if (done)
            done(StartResult::NotListed);
        return;
    }
    const std::string pwd = e->task.pwd;
    // The address is stored first: a start reads the task again.
    m_queue.run([this, key, ip, port, pwd, done] {
        TaskStore::in(m_dataFolder, false).updateSenderAddress(key.tid, ip, port, pwd);
        post([this, key, done] { startTask(key, done); });
    });
}

bool TaskEngine::findPeer(LanferryHttpClient &client, const TransferTask &task, const CandidateList &candidates,
                          Device *peer, bool *keyChanged, Device *moved) const
{
    // Each address is asked only after it showed the key pinned for the task's device.
    const auto ask = [&](const std::string &ip, int32_t port, DeviceIdentity *info) {
        PeerEndpoint ep = endpointOf(task);
        ep.host = ip;
        ep.port = port;
        const HttpResponse answer = client.getInfo(ep, info);
        if (answer.keyChanged)
            *keyChanged = true;
        return answer.status == 200;
    };
    // Another device may have taken over the address since: only the task's own device counts.
    const auto isTheDevice = [&task](const DeviceIdentity &info) {
        return task.remote_uid.empty() || info.uid == task.remote_uid;
    };
    const auto answer = [&task](const std::string &ip, int32_t port, DeviceIdentity info, Device *out) {
        out->ip = ip;
        out->port = port;
        // The answer carries the device's password; a device without one takes any.
        if (info.pwd.empty())
            info.pwd = task.pwd;
        out->info = std::move(info);
    };
    if (!task.ip.empty()) {
        DeviceIdentity info;
        if (ask(task.ip, task.port, &info) && isTheDevice(info)) {
            answer(task.ip, task.port, std::move(info), peer);
            return true;
        }
    }
    // Without the device's id every known device would be a candidate.
    if (!candidates || task.remote_uid.empty())
        return false;
    // Only a device that shows the key pinned for it proves that it is the
    // task's device; any other would be sent the task's password unasked.
    const bool provable =
        !m_keys || (!m_keys->pinFor(task.remote_uid).empty() && m_keys->presentsOwnKey(task.remote_uid));
    for (const Device &item : candidates(task.remote_uid)) {
        if (client.isStopped())
            return false;
        if (item.ip.empty())
            continue;
        if (!provable && !m_followMoved) {
            if (moved && moved->ip.empty())
                *moved = item;
            continue;
        }
        DeviceIdentity info;
        if (ask(item.ip, item.port, &info) && isTheDevice(info)) {
            const int32_t id = item.id;
            answer(item.ip, item.port, std::move(info), peer);
            peer->id = id;
            return true;
        }
    }
    return false;
}

void TaskEngine::startJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const TransferTask &task,
                          const CandidateList &candidates)
{
    Device peer, moved;
    bool keyChanged = false;
    if (findPeer(*client, task, candidates, &peer, &keyChanged, &moved)) {
        const PeerEndpoint ep = endpointOf(peer);
        TaskStore::in(m_dataFolder, key.fromMe).updateSenderAddress(key.tid, ep.host, ep.port, ep.pwd);
        post([this, key, ep] {
            if (TaskEntry *e = findEntry(key)) {
                e->task.ip = ep.host;
                e->task.port = ep.port;
                e->task.pwd = ep.pwd;
                if (m_events.taskChanged)
                    m_events.taskChanged(key);
            }
        });
        // The answer changes nothing: the pieces are asked for either way.
        client->taskRecvStart(ep, key.tid);
    }
    // Without a peer every job fails at once with the reason, and the task ends.
    post([this, key, run, peer, moved, keyChanged, name = task.remote_name] {
        if (!liveEntry(key, run))
            return;
        if (keyChanged && peer.ip.empty()) {
            failUnfinished(key, keyChangedText(name));
        } else if (peer.ip.empty() && !moved.ip.empty()) {
            failUnfinished(key, movedText(name, moved.ip + ":" + std::to_string(moved.port)));
            if (m_movedListener)
                m_movedListener(key, moved);
        } else {
            launch(key, peer);
        }
    });
}

void TaskEngine::launch(const TaskKey &key, const Device &peer)
{
    TaskEntry *e = findEntry(key);
    if (!e)
        return;
    const PeerEndpoint ep = endpointOf(peer);
    const WeakRun run = e->token;
    const std::vector<TransferFile> files = e->files;
    for (const TransferFile &file : files) {
        if (file.status.status >= 1)
            continue;
        if (file.mime != kDirectoryMime) {
            startRecvFile(key, peer, file);
            continue;
        }
        std::shared_ptr<TaskDirFileDb> db = openDirDb(m_dataFolder, key, file);
        std::vector<DirTaskEntry> pending;
        bool ok = db->ensureOpen();
        if (ok) {
            // Its failure only leaves the database's text behind; the rows are read either way.
            db->resetFailed();
            ok = db->pendingEntries(&pending);
        }
        if (!ok) {
            TransferFileStatus status = toFileStatus(db->readContext());
            status.status = -1;
            status.error = db->lastError();
            commit(run, ep, key, file.uid, status);
            continue;
        }
        if (pending.empty()) {
            startRecvDir(key, peer, file, std::nullopt);
            continue;
        }
        DirFileQueue queue(*this, folderJobs(key, peer, file));
        for (const DirTaskEntry &row : pending) {
            if (row.isdir)
                startRecvDir(key, peer, file, row);
            else
                queue.add(row, row.offset);
        }
    }
}

void TaskEngine::startRecvFile(const TaskKey &key, const Device &peer, const TransferFile &file)
{
    TaskEntry *e = findEntry(key);
    if (!e || !e->running())
        return;
    const WeakRun run = e->token;
    const PeerEndpoint ep = endpointOf(peer);
    const Placement place = placementOf(e->task, file);
    submit(*e, [this, key, run, ep, file, place](LanferryHttpClient *client) {
        fileJob(client, key, run, ep, file, place);
    });
}

void TaskEngine::acquirePath(const std::string &path)
{
    std::unique_lock<std::mutex> lock(m_pathMutex);
    m_pathFreed.wait(lock, [&] { return !m_busyPaths.count(path); });
    m_busyPaths.insert(path);
}

void TaskEngine::releasePath(const std::string &path)
{
    {
        std::lock_guard<std::mutex> lock(m_pathMutex);
        m_busyPaths.erase(path);
    }
    m_pathFreed.notify_all();
}

TaskEngine::Placement TaskEngine::placementOf(const TransferTask &task, const TransferFile &file)
{
    std::string root = task.root;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    const std::string prefix = root == "/" ? root : root + "/";
    if (!root.empty() && file.save_path.size() > prefix.size() && file.save_path.compare(0, prefix.size(), prefix) == 0)
        return Placement{root, file.save_path.substr(prefix.size())};
    // Without a root that holds it: the save path's own folder.
    const size_t slash = file.save_path.rfind('/');
    if (slash == std::string::npos)
        return Placement{std::string(), file.save_path};
    return Placement{slash == 0 ? std::string("/") : file.save_path.substr(0, slash), file.save_path.substr(slash + 1)};
}

void TaskEngine::fileJob(LanferryHttpClient *client, const TaskKey &key, const WeakRun &run, const PeerEndpoint &peer,
                         const TransferFile &file, const Placement &place)
{
    if (file.save_path.empty()) {
        TransferFileStatus status = file.status;
        status.status = -1;
        status.remote = false;
        status.error = kNoSavePath;
        commit(run, peer, key, file.uid, status);
        return;
    }
    // A job of a stopped run may still be ending on this file.
    PathGuard guard(*this, file.save_path);
    // The store is ahead of the screen's copy (which is updated once a second).
    TransferFileStatus from = file.status;
    TransferFile stored;
    if (TaskStore::in(m_dataFolder, key.fromMe).readTaskFile(key.tid, file.uid, &stored) == 1) {
        if (stored.status.status >= 1) {
            commit(run, peer, key, file.uid, stored.status); // done meanwhile: nothing to fetch
            return;
        }
        // Its offset with the version its bytes came from.
        if (stored.status.offset >= from.offset)
            from = stored.status;
    }
    LandedFile landed;
    pathutil::UniqueFd written;
    TransferFileStatus result = receiveFile(
        *client, peer, key, file.uid, std::string(), from,
        ReceiveTarget{place.folder, place.relative, file.total, &written},
        [&](const TransferFileStatus &status) { commit(run, peer, key, file.uid, status); }, nullptr, &landed);
    if (result.status != 1) {
        commit(run, peer, key, file.uid, result);
        return;
    }
    const std::string landedPath = joinPath(place.folder, landed.relative);
    const std::string fid = file.uid;
    const bool moved = landedPath != file.save_path;
    m_durable.add(
        place.folder,
        [this, run, peer, key, fid, result, landedPath, moved, folder = place.folder, landed](int syncError) mutable {
            if (syncError) {
                failUndurable(folder, landed, syncError, result);
            } else if (moved) {
                // Its name was taken meanwhile: the task follows the file.
                TaskStore::in(m_dataFolder, key.fromMe).updateSavePath(key.tid, fid, landedPath);
                post([this, key, fid, landedPath] {
                    TaskEntry *e = findEntry(key);
                    const int index = e ? e->fileIndex(fid) : -1;
                    if (index < 0)
                        return;
                    e->files[static_cast<size_t>(index)].save_path = landedPath;
                    if (m_events.fileChanged)
                        m_events.fileChanged(key, index);
                });
            }
            commitLanded(run, peer, key, fid, result);
        },
        std::move(written));
}
