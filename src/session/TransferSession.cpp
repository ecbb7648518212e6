/*
 * Runs the application session on the thread it lives on. It owns discovery, the HTTPS service,
 * the offer and key books and the task engine, and sends slow work to one of three queues: the
 * engine's store queue, a request worker (m_requests) and a notice worker (m_notices). Results
 * return through post and surface as signals or as one Reply call. start and stop count rounds so
 * that a start overtaken by a stop or a later start does nothing. Requests wait, for at most ten
 * seconds, until start has read the device's own key.
 */
#include "TransferSession.h"

#include "OfferBook.h"
#include "ReceiveTasks.h"
#include "ShareList.h"

#include "core/DataFolder.h"
#include "core/Invoker.h"
#include "core/Json.h"
#include "core/PeerText.h"
#include "core/DeviceIdentity.h"
#include "server/FileWork.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

#include <chrono>
#include <mutex>

namespace {

// call_once makes every session after the first register nothing again; the registered types are
// what queued signals and QVariant need to carry these values.
void registerSessionTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<TaskKey>("TaskKey");
        qRegisterMetaType<Offer>("Offer");
        qRegisterMetaType<SessionResult>("SessionResult");
        qRegisterMetaType<Device>("Device");
    });
}

// What a failed request to another device means to the caller.
SessionResult requestFailed(const HttpResponse &answer, KeyBook &keys)
{
    // A changed key is reported under the name the key book has for the pinned uid; known stays
    // empty when the book does not have it.
    if (answer.keyChanged) {
        KnownDevice known, named;
        keys.find(answer.keyUid, &known);
        SessionResult why = SessionResult::failed(SessionError::KeyChanged, keyChangedText(known.name));
        // The device is named for forgetting by its name only when that name finds the same uid
        // again; a name shared with another device falls back to the uid.
        why.device = keys.find(known.name, &named) && named.uid == known.uid ? known.name : answer.keyUid;
        return why;
    }
    const std::string text = clipText(answer.body);
    // Any other status that is positive is the other device refusing, with its status kept; zero
    // or less means no answer came.
    if (answer.status == 401)
        return SessionResult::failed(SessionError::WrongPassword, text, 401);
    if (answer.status <= 0)
        return SessionResult::failed(SessionError::Unreachable, text);
    return SessionResult::failed(SessionError::PeerRefused, text, answer.status);
}

// Ports outside 1 to 65535 are refused, so 0 and 70000 both fail, as does an empty address.
bool validAddress(const std::string &address, int port)
{
    return !address.empty() && port >= 1 && port <= 65535;
}

// Whether the asker of a call is still there when its answer comes: always
// without a context object, else while that object lives. Checked on the
// session's thread.
std::function<bool()> askerStillThere(QObject *context)
{
    // Without a context the answer is always delivered.
    if (!context)
        return [] { return true; };
    // QPointer goes null when the context is destroyed, so the check is just a read on the
    // session's thread.
    return [guard = QPointer<QObject>(context)] { return !guard.isNull(); };
}

// Adds the fingerprint of this device's key (made when there is none yet).
void withFingerprint(const std::string &dataFolder, DeviceIdentity &me)
{
    // An identity without a uid keeps its fingerprint unset; loading the key creates one when none
    // exists.
    if (!me.uid.empty())
        me.fingerprint = loadDeviceKey(dataFolder, me.uid).fingerprint;
}

// The options with the data folder named: the default one when none was given.
TransferSession::Options withDataFolder(TransferSession::Options options)
{
    // The folder is created whether it was named or defaulted.
    if (options.dataFolder.empty())
        options.dataFolder = dataFolderPath();
    makeDataFolder(options.dataFolder);
    return options;
}

} // namespace

// Delegates with default options, so the data folder is the default one.
TransferSession::TransferSession(QObject *parent) : TransferSession(Options(), parent)
{
}

// m_ownShares looks at the caller's options, not the filled-in ones: with no data folder given,
// the process-wide ShareFilesDb is used, otherwise one owned here under dataFolder/share. The HTTP
// service is handed that same store pointer.
TransferSession::TransferSession(Options options, QObject *parent)
    : QObject(parent), m_options(withDataFolder(options)), m_keys(std::make_shared<KeyBook>(m_options.dataFolder)),
      m_udp(m_options.dataFolder),
      m_ownShares(options.dataFolder.empty() ? nullptr
                                             : std::make_unique<ShareFilesDb>(m_options.dataFolder + "/share")),
      m_shares(m_ownShares ? m_ownShares.get() : &ShareFilesDb::instance()),
      m_http(m_options.pieceSize, m_options.dataFolder, m_shares),
      m_offers(std::make_unique<OfferBook>(m_options.dataFolder, m_keys))
{
    registerSessionTypes();
    // The invoker is what post goes through, so every posted function runs on this object's
    // thread.
    m_invoker = new Invoker(this);
    TaskEngine::Events events;
    events.tasksReset = [this] { emit tasksReset(); };
    events.taskAdded = [this](const TaskKey &key) { emit taskAdded(key); };
    events.taskRemoved = [this](const TaskKey &key) { emit taskRemoved(key); };
    events.filesLoaded = [this](const TaskKey &key, int count) { emit filesLoaded(key, count); };
    events.taskChanged = [this](const TaskKey &key) { emit taskChanged(key); };
    // A file's change also counts as a change of its task, so a view that only listens for
    // taskChanged still updates its counters.
    events.fileChanged = [this](const TaskKey &key, int index) {
        emit fileChanged(key, index);
        emit taskChanged(key);
    };
    events.filesChanged = [this](const TaskKey &key) { emit filesChanged(key); };
    m_engine = std::make_unique<TaskEngine>(std::move(events), 1000, m_options.dataFolder);
    // Byte counting runs once a second only while some task is busy; meterTasks stops this timer
    // when nothing runs.
    m_meterTimer = new QTimer(this);
    m_meterTimer->setInterval(1000);
    connect(m_meterTimer, &QTimer::timeout, this, &TransferSession::meterTasks);
    m_engine->setBusyListener([this](bool busy) {
        if (busy) {
            m_meterTimer->start();
            // Soon, not now: the engine is in the middle of starting the task.
            QTimer::singleShot(0, this, &TransferSession::meterTasks);
        }
        emit busyChanged(busy);
    });
    m_engine->setTaskEndListener([this](const TaskKey &key, const TaskEntry &) { emit taskEnded(key); });
    // The task's own remote name is preferred, and the moved device's announced name is used only
    // when the task is no longer listed.
    m_engine->setMovedListener([this](const TaskKey &key, const Device &moved) {
        const TaskEntry *e = m_engine->entry(key);
        emit peerMoved(key, QString::fromStdString(e ? e->task.remote_name : moved.info.name),
                       QString::fromStdString(moved.ip), moved.port);
    });
    // The engine's workers ask from their threads; the table has its own lock.
    m_udp.setKeyBook(m_keys);
    // The engine looks up the addresses a device's uid was last seen at through the discovery
    // table.
    m_engine->setCandidateList([this](const std::string &uid) { return m_udp.listServers(uid); });
    m_engine->setKeyBook(m_keys);
    m_http.setKeyBook(m_keys);
    // Once, before any start: the service's workers call these without a lock,
    // so they must never change while it runs.
    installCallbacks();
    // A request to a device that does not answer must not hold up the end of the program.
    m_requestClient.setCancelCheck([this] {
        // A closing session cancels every request; otherwise only the request in progress is
        // cancelled, and only when its token was marked.
        if (m_closing)
            return true;
        std::lock_guard<std::mutex> lock(m_currentMutex);
        return m_current && m_current->cancelled.load();
    });
    // Notices have no per-request token: only closing cancels them.
    m_noticeClient.setCancelCheck([this] { return m_closing.load(); });
    // The book is read before the task list arrives, so that the faces can
    // ask it about a task's device without reading a file on their thread.
    m_engine->queue().run([keys = m_keys] { keys->problem(); });
    // The preferences are read on the store queue and handed over by post, so m_prefs and
    // m_saveFolder are written only on the session's thread.
    m_engine->queue().run([this] {
        const Preferences prefs = loadPreferences(m_options.dataFolder);
        const std::string folder = defaultSaveFolder(prefs);
        post([this, prefs, folder] {
            m_prefs = prefs;
            m_saveFolder = folder;
            emit preferencesChanged();
        });
    });
    // Task loading starts last, after the key book read was queued ahead of it.
    m_engine->reloadTasks();
}

TransferSession::~TransferSession()
{
    // Both services stop first, so no callback of theirs posts into a session being torn down.
    m_http.stop();
    m_udp.stop();
    // The flag first: a request that starts after the abort sees it and goes nowhere.
    m_closing = true;
    // Releases a request worker still waiting for the key, so it can run its request into the
    // abort instead of waiting out its ten seconds.
    keyRead();
    m_requestClient.abort();
    m_noticeClient.abort();
    // The queues are stopped only after their clients were aborted, so a waiting network call does
    // not hold the stop.
    m_requests.stop();
    m_notices.stop();
    // The engine goes last; service callbacks call into it, and they were stopped above.
    m_engine.reset();
}

// The flag is cleared under the lock that runRequest waits with, so a waiter cannot miss the
// change between its check and its wait.
void TransferSession::keyRead()
{
    {
        std::lock_guard<std::mutex> lock(m_keyMutex);
        m_keyPending = false;
    }
    m_keyRead.notify_all();
}

void TransferSession::post(std::function<void()> fn)
{
    m_invoker->post(std::move(fn));
}

SessionResult TransferSession::start()
{
    // Once per session: a later start (a new port, a retry) finds offers that are still being answered.
    const bool first = !m_startedOnce;
    m_startedOnce = true;
    // Each start and each stop moves the round on; the work queued here keeps its own round to
    // compare when it comes back.
    const int round = ++m_serviceRound;
    {
        // Set before the work is queued, so a request queued right after this call waits for the
        // key set below.
        std::lock_guard<std::mutex> lock(m_keyMutex);
        m_keyPending = true;
    }
    // The offer book and the identity file are read on the store thread; the
    // services start on this one afterwards, so an offer that comes then is
    // never taken for one left over.
    m_engine->queue().run([this, first, round] {
        if (first)
            dropLeftoverOffers();
        std::string error, keyError;
        const DeviceIdentity me = loadDeviceIdentity(m_options.dataFolder, &error);
        // No uid means no key is loaded; the empty key then stops the HTTPS service in
        // startServices.
        const DeviceKey key = me.uid.empty() ? DeviceKey() : loadDeviceKey(m_options.dataFolder, me.uid, &keyError);
        m_keys->setOwnKey(key);
        // Released as soon as the own key is in the book, before the rest of this work, so waiting
        // requests go out with it.
        keyRead();
        const std::string keysProblem = m_keys->problem();
        post([this, round, me, error, key, keyError, keysProblem] {
            // A key book problem is reported only for the current round, so a voided start does
            // not repeat it.
            if (!keysProblem.empty() && round == m_serviceRound)
                emit keysUnusable(SessionResult::failed(SessionError::StoreFailed, keysProblem));
            // A stop or another start came meanwhile: this start is void.
            if (round == m_serviceRound)
                startServices(me, error, key, keyError);
        });
    });
    return SessionResult();
}

// Discovery and the HTTPS service start independently: a failed discovery still lets the service
// try to start, and each failure is reported on its own through serviceFailed.
void TransferSession::startServices(const DeviceIdentity &me, const std::string &identityError, const DeviceKey &key,
                                    const std::string &keyError)
{
    const auto failed = [this](SessionError kind, const std::string &text) {
        emit serviceFailed(SessionResult::failed(kind, text));
    };
    // Without an identity neither service can say who it is, so both are stopped and both failures
    // carry the identity's error.
    if (me.uid.empty()) {
        m_udp.stop();
        m_http.stop();
        failed(SessionError::DiscoveryFailed, identityError);
        failed(SessionError::ServiceFailed, identityError);
        return;
    }
    DeviceIdentity announced = me;
    announced.fingerprint = key.fingerprint;
    // Discovery calls back from its own thread; the change is posted, so devicesChanged is emitted
    // on the session's thread.
    const bool discovery = m_udp.start(
        announced, [this](const Device &, DeviceDiscovery::DeviceStatus) { post([this] { emit devicesChanged(); }); },
        nullptr);
    if (!discovery)
        failed(SessionError::DiscoveryFailed, m_udp.lastError());
    // Never another key in place of this device's own.
    if (!key.valid()) {
        m_http.stop();
        failed(SessionError::ServiceFailed, keyError);
    } else if (!m_http.start(me.port, key)) {
        failed(SessionError::ServiceFailed, m_http.lastError());
    }
}

// Moving the round on voids any start whose store work has not come back yet.
void TransferSession::stop()
{
    ++m_serviceRound;
    m_udp.stop();
    m_http.stop();
}

// Both are posted, so they run in this order after the current call has finished, never inside it.
void TransferSession::restartLater()
{
    post([this] { stop(); });
    post([this] { start(); });
}

// Stops every running task, then stops the services and calls done exactly once.
void TransferSession::stopEverything(std::function<void()> done)
{
    bool told = false;
    for (const auto &item : m_engine->entries()) {
        if (!item.second.running())
            continue;
        m_engine->stopTask(item.first);
        // Only a receive task that was stopped makes this wait for the engine's stop notices to go
        // out.
        told = told || !item.first.fromMe;
    }
    // The shared flag makes sure that finish runs once, whether the engine's notice or the timer
    // comes first.
    auto finished = std::make_shared<bool>(false);
    auto finish = [this, finished, done] {
        if (*finished)
            return;
        *finished = true;
        stop();
        if (done)
            done();
    };
    if (!told) {
        finish();
        return;
    }
    // The engine says when the stop notices are out; the wait has a bound.
    m_engine->afterStopNotices(finish);
    // The timer bounds the wait at kStopNoticeWaitMs if the engine never reports.
    QTimer::singleShot(kStopNoticeWaitMs, this, finish);
}

// Runs on the store queue at the first start only: each offer that was still waiting when the
// program last ended is declined to its sender on the notice worker, then dropped.
void TransferSession::dropLeftoverOffers()
{
    for (const auto &offer : m_offers->leftovers()) {
        const std::string id = offer.first;
        const PeerEndpoint sender = offer.second;
        m_notices.run([this, id, sender] {
            // An offer whose sender has no host is dropped without a notice.
            if (!sender.host.empty())
                m_noticeClient.taskRecvNotif(sender, id, false);
            m_offers->drop(id);
        });
    }
}

void TransferSession::installCallbacks()
{
    // These run on the service's workers and must stay valid for as long as the service runs.
    m_http.onReadFile = readFileForPeer;
    m_http.onReadThumb = makeThumbnail;
    // A shared entry asked for by another device is added to the outgoing task under its share
    // uid.
    m_http.onShareFile = [](const std::string &tid, const ShareFile &entry, std::vector<TransferFile> &files) {
        addLocalPath(tid, files, entry.uri, std::string(), entry.uid);
    };
    // Service errors arrive on a worker thread and are reported through a post.
    m_http.onServerError = [this](const std::string &message) {
        const SessionResult why = SessionResult::failed(SessionError::ServiceFailed, message);
        post([this, why] { emit serviceFailed(why); });
    };
    m_http.onTaskRecv = [this](const TransferTask &task, const std::vector<TransferFile> &files,
                               const LanferryHttpServer::Caller &caller) {
        // Runs on a service worker. The offer book decides whether the offer is kept; TooMany
        // answers 429 and StoreFailed answers 500. The HTTP answer goes out before the user is
        // asked anything.
        Offer offer;
        std::string error;
        switch (m_offers->take(task, files, &offer, &error)) {
        case OfferBook::Taken::TooMany:
            return OnTaskRecvResult{429, "Too many offers are waiting for an answer."};
        case OfferBook::Taken::StoreFailed:
            return OnTaskRecvResult{500, error};
        case OfferBook::Taken::Yes:
            break;
        }
        // A device met for the first time gets a comparison code and is never treated as trusted,
        // even if the book already lists it.
        offer.verified = caller.verified;
        KnownDevice known;
        if (caller.met) {
            offer.code = codeWith(caller.key);
        } else if (caller.verified && !caller.key.empty() && m_keys->find(task.remote_uid, &known) &&
                   known.uid == task.remote_uid && known.fingerprint == caller.key && known.trusted) {
            // Trust holds for the key only: a caller without it is asked about like anyone.
            offer.trusted = true;
            offer.folder = known.autoAcceptFolder;
        }
        // The expiry timer is started on the session's thread, since a worker thread has no event
        // loop for it. It is started for offers accepted without asking as well; decline then
        // finds them already claimed and does nothing.
        post([this, offer] {
            QTimer::singleShot(m_options.offerLifetimeMs, this, [this, id = offer.id] { expire(id); });
            if (offer.folder.empty())
                emit offerArrived(offer);
            else
                acceptUnasked(offer);
        });
        return OnTaskRecvResult();
    };
    m_http.onTaskProgress = [this](const std::string &tid, const std::string &fid, const TransferFileStatus &status) {
        // On a service worker; the engine takes statuses from any thread and
        // outlives the service.
        m_engine->updateFileStatus(TaskKey{tid, true}, fid, status);
    };
    m_http.onTaskNotif = [this](const TransferTask &task, bool accepted) {
        // from_me tells which store the answered task is in.
        const TaskKey key{task.uid, task.from_me != 0};
        const QString name = QString::fromStdString(task.remote_name);
        post([this, key, accepted, name] {
            m_engine->refreshTask(key);
            emit offerAnswered(key, accepted, name);
        });
    };
    // Start and stop asked for by the other device always refer to this device's send tasks, and
    // run on the session's thread.
    m_http.onTaskStart = [this](const std::string &tid) { post([this, tid] { m_engine->startTask({tid, true}); }); };
    m_http.onTaskStop = [this](const std::string &tid) { post([this, tid] { m_engine->stopTask({tid, true}); }); };
    m_http.onShareReq = [this](const std::string &address, const DeviceIdentity &requester) {
        const QString name = QString::fromStdString(requester.name);
        const QString from = QString::fromStdString(address);
        post([this, name, from] { emit shareRequested(name, from); });
    };
}

// work runs on the request worker with the shared client and returns what to do on the session's
// thread. Requests run one at a time, in order.
void TransferSession::runRequest(QObject *context, std::function<std::function<void()>(LanferryHttpClient &)> work)
{
    const auto asker = askerStillThere(context);
    // A request whose asker is gone is not made, or is ended where it stands:
    // a device that does not answer must not hold up the requests of others.
    const auto token = std::make_shared<RequestToken>();
    // The connection is kept so the queued work can disconnect it once the request is done, on the
    // session's thread.
    const auto watch = std::make_shared<QMetaObject::Connection>();
    if (context) {
        *watch = connect(context, &QObject::destroyed, this, [this, token] {
            token->cancelled = true;
            std::lock_guard<std::mutex> lock(m_currentMutex);
            if (m_current == token)
                m_requestClient.abort();
        });
    }
    // The captured connection and token keep the request's state alive until the posted tail below
    // has run.
    m_requests.run([this, asker, token, watch, work] {
        {
            std::unique_lock<std::mutex> lock(m_keyMutex);
            // Waits for start to set the own key, giving up after ten seconds so a session that
            // never starts does not block requests for good.
            m_keyRead.wait_for(lock, std::chrono::seconds(10), [this] { return !m_keyPending; });
        }
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> lock(m_currentMutex);
            m_current = token;
        }
        // A token cancelled before its turn makes no request at all, and then has no tail to run.
        if (!token->cancelled)
            then = work(m_requestClient);
        {
            std::lock_guard<std::mutex> lock(m_currentMutex);
            m_current.reset();
        }
        // The connection is dropped in any case, so a later destruction of the asker does not
        // touch an ended request.
        post([asker, watch, then] {
            QObject::disconnect(*watch);
            if (then && asker())
                then();
        });
    });
}

// An empty uid lists every device found.
std::vector<Device> TransferSession::devices() const
{
    return m_udp.listServers(std::string());
}

// Asks the device at the address for its info with the given password. On success the device is
// added to discovery's list so it shows like a found one. The reply gets the device either way.
SessionResult TransferSession::connectTo(const std::string &address, int port, const std::string &password,
                                         QObject *context, Reply<Device> reply)
{
    if (!validAddress(address, port))
        return SessionResult::failed(SessionError::BadInput, "Not a device address.");
    runRequest(context, [this, address, port, password, reply](LanferryHttpClient &client) {
        Device device;
        device.ip = address;
        device.port = port;
        const HttpResponse answer =
            client.getInfo(PeerEndpoint{address, port, password, std::string(), m_keys}, &device.info);
        // The port and password used are kept with the info, whatever the device reported.
        device.info.port = port;
        if (!password.empty())
            device.info.pwd = password;
        SessionResult why;
        if (answer.status != 200) {
            why = requestFailed(answer, *m_keys);
            // device then describes the device the old key belongs to, not the one that answered.
            if (why.error == SessionError::KeyChanged) {
                // The device whose key was expected, for the one who may trust the new key.
                KnownDevice known;
                m_keys->find(answer.keyUid, &known);
                device.info.uid = known.uid;
                device.info.name = known.name;
                device.info.fingerprint = known.fingerprint;
            } else if (why.error == SessionError::WrongPassword) {
                why.text = "Incorrect connection password.";
            } else {
                why.text = "Device connection failed. " + why.text;
            }
        }
        // A device that names no key of its own shows no code to compare with.
        const QString code = answer.keyPinned && !device.info.fingerprint.empty()
                                 ? QString::fromStdString(codeWith(answer.peerKey))
                                 : QString();
        // The tail runs on the session's thread only if the asker is still there.
        return std::function<void()>([this, why, device, reply, code] {
            if (!why.ok()) {
                reply(why, device);
                return;
            }
            m_udp.addServer(device.ip, device.port, device.info);
            emit devicesChanged();
            if (!code.isEmpty())
                emit deviceMet(device, code);
            reply(SessionResult(), device);
        });
    });
    return SessionResult();
}

// Empty until start has set this device's own key.
std::string TransferSession::codeWith(const std::string &peerKey) const
{
    const std::shared_ptr<const DeviceKey> me = m_keys->ownKey();
    return me ? comparisonCode(me->fingerprint, peerKey) : std::string();
}

// The list is read on the store queue. A key book problem fails the result, but the devices read
// are still passed along.
SessionResult TransferSession::knownDevices(QObject *context, Reply<std::vector<KnownDevice>> reply)
{
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, asker, reply] {
        const std::vector<KnownDevice> devices = m_keys->list();
        const std::string problem = m_keys->problem();
        post([asker, reply, devices, problem] {
            if (reply && asker())
                reply(problem.empty() ? SessionResult() : SessionResult::failed(SessionError::StoreFailed, problem),
                      devices);
        });
    });
    return SessionResult();
}

// Looks up by uid or name, then forgets by the uid found, so a name resolves to exactly one
// device.
SessionResult TransferSession::forgetDevice(const std::string &uidOrName, QObject *context, Reply<KnownDevice> reply)
{
    return changeKnownDevice(uidOrName, context, reply, [this](KnownDevice &known) {
        return m_keys->forget(known.uid) ? SessionResult() : keysUnwritten();
    });
}

// The key book's own problem text is preferred over the fixed message.
SessionResult TransferSession::keysUnwritten() const
{
    const std::string problem = m_keys->problem();
    return SessionResult::failed(SessionError::StoreFailed,
                                 problem.empty() ? "The list of known devices cannot be written." : problem);
}

// change runs on the store queue with the found device and may edit it; the reply gets that
// device. An empty name is refused at once, before anything is queued.
SessionResult TransferSession::changeKnownDevice(const std::string &uidOrName, QObject *context,
                                                 Reply<KnownDevice> reply,
                                                 std::function<SessionResult(KnownDevice &)> change)
{
    if (uidOrName.empty())
        return SessionResult::failed(SessionError::BadInput, "No device was named.");
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, uidOrName, asker, reply, change] {
        KnownDevice known;
        const SessionResult result =
            m_keys->find(uidOrName, &known)
                ? change(known)
                : SessionResult::failed(SessionError::NoSuchDevice, "No known device is called " + uidOrName + ".");
        // knownDevicesChanged is emitted on success even when the asker is gone, so other views
        // still refresh.
        post([this, asker, reply, result, known] {
            if (result.ok())
                emit knownDevicesChanged();
            if (reply && asker())
                reply(result, known);
        });
    });
    return SessionResult();
}

// change is applied on the caller's thread to a copy of the current preferences. The disk write
// happens on the store queue.
SessionResult TransferSession::changePreferences(std::function<void(Preferences &)> change, QObject *context,
                                                 Reply<Preferences> reply)
{
    Preferences changed = m_prefs;
    change(changed);
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, changed, program, asker, reply] {
        std::string why;
        const bool saved = savePreferences(m_options.dataFolder, changed, program, &why);
        // What is on the disk now: an autostart entry that could not be written is not there.
        const Preferences now = saved ? changed : loadPreferences(m_options.dataFolder);
        const std::string folder = defaultSaveFolder(now);
        // m_prefs and the save folder are replaced on either outcome with what is on disk, and
        // preferencesChanged is emitted.
        post([this, saved, why, now, folder, asker, reply] {
            m_prefs = now;
            m_saveFolder = folder;
            emit preferencesChanged();
            if (reply && asker())
                reply(saved ? SessionResult()
                            : SessionResult::failed(SessionError::StoreFailed, "Could not keep the settings: " + why),
                      now);
        });
    });
    return SessionResult();
}

std::vector<Offer> TransferSession::offers() const
{
    return m_offers->list();
}

bool TransferSession::isWaiting(const std::string &offerId) const
{
    return m_offers->isWaiting(offerId);
}

// A second answer to the same offer is not prevented here.
void TransferSession::notifySender(const std::string &tid, const PeerEndpoint &peer, bool accept)
{
    // The answer is not looked at; a network wait must not hold this thread.
    m_notices.run([this, tid, peer, accept] { m_noticeClient.taskRecvNotif(peer, tid, accept); });
}

// Accepting takes four steps: the offer is held, so a second answer is refused; the folder is
// checked off this thread; the offer is claimed and stored as a receive task; the sender is told.
// The engine starts the task only after the reply comes back on the session's thread.
SessionResult TransferSession::accept(const std::string &offerId, const std::string &folder, QObject *context,
                                      Reply<TaskKey> reply)
{
    const auto late = [] {
        return SessionResult::failed(SessionError::NoSuchOffer,
                                     "The offer was not answered in time and has been declined.");
    };
    // An empty folder on a waiting offer fails with NoSuchFolder and leaves the offer untouched
    // and waiting.
    if (folder.empty() && m_offers->isWaiting(offerId))
        return checkSaveFolder(folder);
    // Held while its folder is looked at off this thread: a second answer meanwhile is refused.
    if (!m_offers->hold(offerId))
        return late();
    // Made absolute here, because the current folder is this thread's; the check runs on the
    // notice worker.
    const std::string absolute = QDir(QString::fromStdString(folder)).absolutePath().toStdString();
    const auto asker = askerStillThere(context);
    // The result is posted so that startTask and the reply happen on the session's thread,
    // whichever worker produced it.
    const auto answer = [this, asker, reply](const SessionResult &result, const TaskKey &key) {
        post([this, result, key, asker, reply] {
            if (result.ok())
                m_engine->startTask(key);
            if (reply && asker())
                reply(result, key);
        });
    };
    // The store work and the answer to the sender, in this order, off this thread.
    m_notices.run([this, offerId, absolute, answer, late] {
        // A receive task has the offer's id as its task id.
        const TaskKey key{offerId, false};
        // A folder that is not there leaves the offer waiting.
        const SessionResult saveFolder = checkSaveFolder(absolute);
        // Unholding lets the user answer again with another folder.
        if (!saveFolder.ok()) {
            m_offers->unhold(offerId);
            answer(saveFolder, key);
            return;
        }
        PeerEndpoint sender;
        // Claiming fails when the offer was declined or expired while it was held.
        if (!m_offers->claim(offerId, &sender)) {
            answer(late(), key);
            return;
        }
        TransferTask task;
        std::vector<TransferFile> files;
        SessionResult stored;
        // storeReceiveTask takes its endpoint from the task read back, while the notice goes to
        // the endpoint the claim gave.
        if (!m_offers->read(offerId, &task, &files)) {
            stored = SessionResult::failed(SessionError::StoreFailed, "The offered task cannot be read.");
        } else {
            stored = storeReceiveTask(m_options.dataFolder, task, files, absolute,
                                      PeerEndpoint{task.ip, task.port, task.pwd});
            if (!stored.ok() && stored.error == SessionError::UnsafeNames)
                stored.text = "The task from " + task.remote_name + " was refused: " + stored.text;
        }
        // A task that cannot be kept cannot be received: the sender must not wait for pulls.
        m_noticeClient.taskRecvNotif(sender, offerId, stored.ok());
        // Dropped after the notice in every case, so the offer cannot be answered twice.
        m_offers->drop(offerId);
        answer(stored, key);
    });
    return SessionResult();
}

// The claim is made on the caller's thread, so the result tells at once whether the decline
// counted; the notice and the drop follow on the notice worker.
SessionResult TransferSession::decline(const std::string &offerId)
{
    PeerEndpoint sender;
    if (!m_offers->claim(offerId, &sender))
        return SessionResult::failed(SessionError::NoSuchOffer, "The offer was answered already.");
    m_notices.run([this, offerId, sender] {
        m_noticeClient.taskRecvNotif(sender, offerId, false);
        m_offers->drop(offerId);
    });
    return SessionResult();
}

// Accepts a trusted device's offer into its auto-accept folder, with the session itself as the
// asker.
void TransferSession::acceptUnasked(const Offer &offer)
{
    const auto asked = [this, offer](const SessionResult &result, const TaskKey &) {
        // A success, or a failure after the offer stopped waiting, is reported as auto-accepted;
        // only a folder that is missing, which leaves the offer waiting, falls back to asking.
        if (result.ok() || !m_offers->isWaiting(offer.id)) {
            emit offerAutoAccepted(offer, result);
            return;
        }
        Offer ask = offer; // its folder is gone: the offer is put to the user
        ask.folder.clear();
        emit offerArrived(ask);
    };
    // A refusal made at once (the offer was held or answered already) goes through the same path,
    // and is reported as auto-accepted with its failure.
    const SessionResult taken = accept(offer.id, offer.folder, this, asked);
    if (!taken.ok())
        asked(taken, TaskKey{offer.id, false});
}

// Sets or clears trust for a known device on the store queue. When trusting, the auto-accept
// folder is made absolute on the caller's thread.
SessionResult TransferSession::trustDevice(const std::string &uidOrName, bool trusted,
                                           const std::string &autoAcceptFolder, QObject *context,
                                           Reply<KnownDevice> reply)
{
    const std::string folder = autoAcceptFolder.empty()
                                   ? std::string()
                                   : QDir(QString::fromStdString(autoAcceptFolder)).absolutePath().toStdString();
    return changeKnownDevice(uidOrName, context, reply, [this, trusted, folder](KnownDevice &known) {
        // Trust needs a device that showed its own key (mutual); untrusting has no such condition.
        if (trusted && !known.mutual)
            return SessionResult::failed(SessionError::BadInput,
                                         known.name + " has not shown a key of its own, so it cannot be told "
                                                      "apart from another device that knows its password.");
        // An empty folder means offers are asked about; only a named folder is checked for
        // existence.
        if (trusted && !folder.empty()) {
            const SessionResult there = checkSaveFolder(folder);
            if (!there.ok())
                return there;
        }
        // Untrusting always clears the auto-accept folder.
        if (!m_keys->setTrusted(known.uid, trusted, trusted ? folder : std::string()))
            return keysUnwritten();
        // Read again so the reply carries the stored state.
        m_keys->find(known.uid, &known);
        return SessionResult();
    });
}

// Runs offerLifetimeMs after an offer arrives; only an offer still claimable expires, so one
// already answered sends no signal.
void TransferSession::expire(const std::string &offerId)
{
    if (decline(offerId).ok())
        emit offerExpired(QString::fromStdString(offerId));
}

// Builds an outgoing task from the paths on the request worker, stores it in the send store, and
// offers it to the device; the engine starts it only when the device accepted with status 200.
SessionResult TransferSession::offer(const Device &device, const std::vector<std::string> &paths, QObject *context,
                                     Reply<TaskKey> reply)
{
    if (!validAddress(device.ip, device.port))
        return SessionResult::failed(SessionError::BadInput, "Not a device address.");
    runRequest(context, [this, device, paths, reply](LanferryHttpClient &client) {
        // Read per offer, so the identity saved last is the one offered with.
        const DeviceIdentity me = loadDeviceIdentity(m_options.dataFolder);
        TransferTask task =
            newOutgoingTask(me.uid, device.ip, device.port, device.info.uid, device.info.name, device.info.type);
        std::vector<TransferFile> files;
        // Paths that no longer exist add nothing; a folder may add many entries.
        for (const std::string &path : paths)
            addLocalPath(task.uid, files, path, std::string(), std::string());
        SessionResult result;
        QString code; // the device was met just now
        TaskStore store = TaskStore::in(m_options.dataFolder, true);
        if (files.empty()) {
            // Nothing left to send (the paths are gone): offer no empty task.
            result = SessionResult::failed(SessionError::NothingToSend, "The file does not exist.");
        } else if (!store.createTask(task, files)) {
            result = SessionResult::failed(SessionError::StoreFailed, store.lastError());
        } else {
            const HttpResponse answer = client.taskRecv(endpointOf(device), mirrorForPeer(task, me), files);
            // The code is shown for a pinned key of a device that named a fingerprint, even when
            // the offer then failed.
            if (answer.keyPinned && !device.info.fingerprint.empty())
                code = QString::fromStdString(codeWith(answer.peerKey));
            if (answer.status != 200) {
                // The device does not have the task: keep no send task that can never run.
                store.deleteTask(task.uid, 200);
                // A changed key keeps the text from requestFailed, which names the device.
                result = requestFailed(answer, *m_keys);
                if (result.error != SessionError::KeyChanged)
                    result.text = "Remote error, return " + std::to_string(answer.status) + ". error: " + result.text;
            }
        }
        const TaskKey key{task.uid, true};
        // The device-met signal comes before the start, so the device shows up before its task
        // begins.
        return std::function<void()>([this, result, key, reply, device, code] {
            if (!code.isEmpty())
                emit deviceMet(device, code);
            if (result.ok())
                m_engine->startTask(key);
            reply(result, key);
        });
    });
    return SessionResult();
}

// Asks the device for its share list. A 200 answer whose body is not a JSON array counts as
// success with no entries.
SessionResult TransferSession::browse(const Device &device, QObject *context, Reply<std::vector<ShareFile>> reply)
{
    if (!validAddress(device.ip, device.port))
        return SessionResult::failed(SessionError::BadInput, "Not a device address.");
    runRequest(context, [this, device, reply](LanferryHttpClient &client) {
        const HttpResponse answer = client.shareFiles(endpointOf(device));
        std::vector<ShareFile> entries;
        SessionResult result;
        if (answer.status != 200) {
            result = requestFailed(answer, *m_keys);
        } else {
            const JsonPtr list = jsonParse(answer.body);
            if (list && json_object_is_type(list.get(), json_type_array)) {
                const size_t n = json_object_array_length(list.get());
                for (size_t i = 0; i < n; ++i)
                    entries.push_back(shareFileFromJson(json_object_array_get_idx(list.get(), i)));
            }
        }
        return std::function<void()>([result, entries, reply] { reply(result, entries); });
    });
    return SessionResult();
}

// Asks the device for the chosen shared entries and stores its answer as a receive task into
// folder.
SessionResult TransferSession::download(const Device &device, const std::vector<std::string> &ids,
                                        const std::string &folder, QObject *context, Reply<TaskKey> reply)
{
    if (!validAddress(device.ip, device.port))
        return SessionResult::failed(SessionError::BadInput, "Not a device address.");
    if (ids.empty())
        return SessionResult::failed(SessionError::BadInput, "No shared entry was chosen.");
    // An empty folder fails at once with NoSuchFolder.
    if (folder.empty())
        return checkSaveFolder(folder);
    // Made absolute on the caller's thread, since the current folder is read here.
    const std::string absolute = QDir(QString::fromStdString(folder)).absolutePath().toStdString();
    runRequest(context, [this, device, ids, absolute, reply](LanferryHttpClient &client) {
        // Looked at here, off the caller's thread; nothing is asked for without it.
        SessionResult result = checkSaveFolder(absolute);
        TransferTask task;
        if (result.ok()) {
            const HttpResponse answer =
                client.shareReq(endpointOf(device), loadDeviceIdentity(m_options.dataFolder), ids);
            if (answer.status != 200) {
                result = requestFailed(answer, *m_keys);
            } else {
                const JsonPtr body = jsonParse(answer.body);
                std::vector<TransferFile> files;
                // storeReceiveTask resets what the device wrote about statuses and paths, and
                // picks names that stay below the folder.
                task = transferTaskFromJson(body.get(), &files);
                result = storeReceiveTask(m_options.dataFolder, task, files, absolute, endpointOf(device));
                if (result.error == SessionError::UnsafeNames)
                    result.text = "The files from " + device.info.name + " were refused: " + result.text;
            }
        }
        // When nothing was stored, task.uid and so the key's id stay empty.
        const TaskKey key{task.uid, false};
        return std::function<void()>([this, result, key, reply] {
            if (result.ok())
                m_engine->startTask(key);
            reply(result, key);
        });
    });
    return SessionResult();
}

namespace {

// The bytes of a task's files done and in all; total is -1 while the files
// are not read or a folder is not counted yet.
void countBytes(const TaskEntry &e, int64_t *done, int64_t *total)
{
    *done = 0;
    *total = e.filesLoaded ? 0 : -1;
    // A folder's size is the bytes of its files as far as they are counted, and it makes the total
    // unknown (-1) while its file count is below zero.
    for (const TransferFile &f : e.files) {
        const bool folder = f.mime == kDirectoryMime;
        const int64_t size = folder ? f.status.filesBytes : f.total;
        // Once the total is -1 it stays so for the rest of the files, while the bytes done still
        // add up.
        if (folder && f.status.files < 0)
            *total = -1;
        else if (*total >= 0)
            *total += size;
        // A file that arrived counts whole: its offset is not always kept.
        *done += f.status.status > 0 && !folder ? size : f.status.offset;
    }
}

// A steady clock, so a change of the wall clock cannot make the rate's samples go back in time.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Runs each second while tasks are busy. It samples the bytes of each running task into its meter,
// drops the meters of tasks that no longer run or are gone, and emits taskChanged for each one
// sampled.
void TransferSession::meterTasks()
{
    const int64_t now = steadyMs();
    std::vector<TaskKey> running;
    for (const auto &[key, entry] : m_engine->entries()) {
        if (!entry.running())
            continue;
        // A meter is created on a task's first sample.
        Meter &m = m_meters[key];
        countBytes(entry, &m.done, &m.total);
        m.rate.add(now, m.done);
        running.push_back(key);
    }
    // Meters are removed here rather than in the first loop, which only sees the tasks that run.
    for (auto it = m_meters.begin(); it != m_meters.end();) {
        const TaskEntry *e = m_engine->entry(it->first);
        it = e && e->running() ? std::next(it) : m_meters.erase(it);
    }
    // The timer stops when nothing runs; the busy listener restarts it.
    if (running.empty())
        m_meterTimer->stop();
    for (const TaskKey &key : running)
        emit taskChanged(key);
}

// Builds what a view shows for one task from the engine's entry. An unlisted task gives listed
// false and the default counters.
TaskProgress TransferSession::progress(const TaskKey &key) const
{
    TaskProgress p;
    p.key = key;
    const TaskEntry *e = m_engine->entry(key);
    if (!e)
        return p;
    const TransferTaskStatus &s = e->task.status;
    p.listed = true;
    p.deviceName = e->task.remote_name;
    p.total = s.total;
    p.successes = s.successes;
    p.failed = s.failed;
    p.running = e->running();
    p.filesLoaded = e->filesLoaded;
    p.error = s.error;
    p.remoteError = s.remote;
    const auto meter = m_meters.find(key);
    // A running task uses the meter's last sample; secondsLeft is set only when the total is
    // known.
    if (p.running && meter != m_meters.end()) {
        // Summed once a second: a row asks on every change of a file.
        p.bytesDone = meter->second.done;
        p.bytesTotal = meter->second.total;
        p.bytesPerSecond = meter->second.rate.bytesPerSecond();
        if (p.bytesTotal >= 0)
            p.secondsLeft = meter->second.rate.secondsFor(p.bytesTotal - p.bytesDone);
    } else if (!p.running) {
        countBytes(*e, &p.bytesDone, &p.bytesTotal);
    } // else it is counted within a second: not on every row update before that
    // Same test as TaskProgress::ended, except that filesLoaded is not required.
    if (!p.running && p.total - p.successes - p.failed < 1)
        p.endedAt = e->task.status_time;
    return p;
}

// Task ids that the store would not accept are refused before the engine is asked.
SessionResult TransferSession::resume(const TaskKey &key, QObject *context, Reply<bool> reply)
{
    if (!isValidStoreId(key.tid))
        return SessionResult::failed(SessionError::NoSuchTask, "No such task: " + key.tid);
    m_engine->startTask(key, startAnswer(key, context, reply));
    return SessionResult();
}

SessionResult TransferSession::followMoved(const TaskKey &key, const std::string &address, int port, QObject *context,
                                           Reply<bool> reply)
{
    // Only a listed receive task can follow its sender to a new address.
    if (key.fromMe || !m_engine->entry(key))
        return SessionResult::failed(SessionError::NoSuchTask, "No such task: " + key.tid);
    if (!validAddress(address, port))
        return SessionResult::failed(SessionError::BadInput, "Not a device address.");
    m_engine->followTo(key, address, port, startAnswer(key, context, reply));
    return SessionResult();
}

// Turns the engine's start result into the reply: true only when this call started the task, false
// with success when it already ran.
TaskEngine::StartDone TransferSession::startAnswer(const TaskKey &key, QObject *context, Reply<bool> reply)
{
    const auto asker = askerStillThere(context);
    return [key, asker, reply](TaskEngine::StartResult started) {
        if (!reply || !asker())
            return;
        switch (started) {
        case TaskEngine::StartResult::Started:
            reply(SessionResult(), true);
            break;
        case TaskEngine::StartResult::AlreadyRunning:
            reply(SessionResult(), false);
            break;
        case TaskEngine::StartResult::NotListed:
        // A task that was stopped before it could start reads to the caller as one that is not
        // there.
        case TaskEngine::StartResult::Stopped:
            reply(SessionResult::failed(SessionError::NoSuchTask, "No such task: " + key.tid), false);
            break;
        case TaskEngine::StartResult::FilesUnreadable:
            reply(SessionResult::failed(SessionError::StoreFailed, "The files of task " + key.tid + " cannot be read."),
                  false);
            break;
        }
    };
}

SessionResult TransferSession::pause(const TaskKey &key)
{
    if (!m_engine->entry(key))
        return SessionResult::failed(SessionError::NoSuchTask, "No such task: " + key.tid);
    m_engine->stopTask(key);
    return SessionResult();
}

// Stops every running task and remembers each one in m_pausedAll once, across repeated calls, so
// resumeAll starts these alone and not tasks paused by hand.
int TransferSession::pauseAll()
{
    std::vector<TaskKey> running;
    for (const auto &[key, entry] : m_engine->entries())
        if (entry.running())
            running.push_back(key);
    for (const TaskKey &key : running) {
        m_engine->stopTask(key);
        if (std::find(m_pausedAll.begin(), m_pausedAll.end(), key) == m_pausedAll.end())
            m_pausedAll.push_back(key);
    }
    if (!running.empty())
        emit pausedAllChanged();
    return static_cast<int>(running.size());
}

// Takes the remembered list, leaving it empty, and starts each task still listed; the count is of
// the tasks started.
int TransferSession::resumeAll()
{
    std::vector<TaskKey> paused;
    paused.swap(m_pausedAll);
    int resumed = 0;
    for (const TaskKey &key : paused) {
        if (!m_engine->entry(key))
            continue; // removed meanwhile
        m_engine->startTask(key, {});
        ++resumed;
    }
    if (!paused.empty())
        emit pausedAllChanged();
    return resumed;
}

// Each task is cancelled in the engine at once, then deleted from its store on the store queue.
// Only the tasks deleted leave the engine's list, on the session's thread.
SessionResult TransferSession::remove(const std::vector<TaskKey> &keys, QObject *context, Reply<int> reply)
{
    const auto asker = askerStillThere(context);
    for (const TaskKey &key : keys)
        m_engine->cancelTask(key);
    // The engine pointer is captured for the posted tail, which calls removeEntry through it.
    TaskEngine *engine = m_engine.get();
    engine->queue().run([this, engine, keys, asker, reply] {
        std::vector<TaskKey> removed;
        std::string error;
        for (const TaskKey &key : keys) {
            TaskStore store = TaskStore::in(m_options.dataFolder, key.fromMe);
            if (store.deleteTask(key.tid, 200))
                removed.push_back(key);
            else if (error.empty())
                error = store.lastError();
        }
        post([engine, removed, error, keys, asker, reply] {
            for (const TaskKey &key : removed)
                engine->removeEntry(key);
            // Fails if any key was not deleted, with the first store error; the count is of the
            // tasks removed.
            const SessionResult result = removed.size() == keys.size()
                                             ? SessionResult()
                                             : SessionResult::failed(SessionError::StoreFailed, error);
            if (reply && asker())
                reply(result, static_cast<int>(removed.size()));
        });
    });
    return SessionResult();
}

// Reads the identity on the store queue and adds its key fingerprint.
SessionResult TransferSession::identity(QObject *context, Reply<DeviceIdentity> reply)
{
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, asker, reply] {
        std::string error;
        DeviceIdentity me = loadDeviceIdentity(m_options.dataFolder, &error);
        withFingerprint(m_options.dataFolder, me);
        const SessionResult result =
            error.empty() ? SessionResult() : SessionResult::failed(SessionError::StoreFailed, error);
        post([asker, reply, result, me] {
            if (reply && asker())
                reply(result, me);
        });
    });
    return SessionResult();
}

// Saves name, port and password over the stored identity on the store queue. A load that fails
// saves nothing.
SessionResult TransferSession::saveIdentity(const std::string &name, int port, const std::string &password,
                                            QObject *context, Reply<DeviceIdentity> reply)
{
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, name, port, password, asker, reply] {
        std::string error;
        DeviceIdentity me = loadDeviceIdentity(m_options.dataFolder, &error);
        const int oldPort = me.port;
        if (error.empty()) {
            // An empty name falls back to the home folder's name, and a port outside 1 to 65535 to
            // kDefaultPort.
            me.name = name.empty() ? homeFolderName() : name;
            me.pwd = password;
            me.port = port >= 1 && port <= 65535 ? port : kDefaultPort;
            saveDeviceIdentity(m_options.dataFolder, me, &error);
            withFingerprint(m_options.dataFolder, me);
        }
        // Only a saved change of port restarts the services.
        const bool moved = error.empty() && me.port != oldPort;
        const SessionResult result =
            error.empty() ? SessionResult() : SessionResult::failed(SessionError::StoreFailed, error);
        post([this, asker, reply, result, me, moved] {
            // Both services go down, then come up on the new port.
            if (moved)
                restartLater();
            if (reply && asker())
                reply(result, me);
        });
    });
    return SessionResult();
}

// Runs change and then reads the whole share state on the store queue, so each share call answers
// with the list as it now stands; the result is always success.
SessionResult TransferSession::changeShares(QObject *context, Reply<Shares> reply, std::function<void()> change)
{
    const auto asker = askerStillThere(context);
    m_engine->queue().run([this, asker, reply, change] {
        if (change)
            change();
        Shares now;
        now.enabled = ShareList::enabled(*m_shares);
        now.entries = ShareList::entries(*m_shares);
        for (ShareFile &entry : now.entries) {
            // present and entries have the same length and order, one flag for each entry.
            now.present.push_back(QFileInfo::exists(QString::fromStdString(entry.uri)));
            measureShareFile(entry);
        }
        post([asker, reply, now] {
            if (reply && asker())
                reply(SessionResult(), now);
        });
    });
    return SessionResult();
}

SessionResult TransferSession::shares(QObject *context, Reply<Shares> reply)
{
    return changeShares(context, std::move(reply), {});
}

SessionResult TransferSession::setSharing(bool enabled, QObject *context, Reply<Shares> reply)
{
    return changeShares(context, std::move(reply), [this, enabled] { ShareList::setEnabled(*m_shares, enabled); });
}

SessionResult TransferSession::share(const std::vector<std::string> &paths, QObject *context, Reply<Shares> reply)
{
    return changeShares(context, std::move(reply), [this, paths] { ShareList::add(*m_shares, paths); });
}

SessionResult TransferSession::unshare(const std::vector<std::string> &ids, QObject *context, Reply<Shares> reply)
{
    return changeShares(context, std::move(reply), [this, ids] { ShareList::remove(*m_shares, ids); });
}

void TransferSession::loadFiles(const TaskKey &key)
{
    m_engine->loadTaskFiles(key);
}

void TransferSession::refresh(const TaskKey &key)
{
    m_engine->refreshTask(key);
}
