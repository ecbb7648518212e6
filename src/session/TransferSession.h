// The application below every face: this device's discovery, its HTTPS
// service, the task engine and the book of offers waiting for an answer. The
// window's models, the command line and the tests all drive one of these.
//
// Lives on the thread that makes it (the main thread) and tells everything on
// it. Calls that need the network or the disk return at once: refused with a
// kind and a text, or taken, in which case their Reply comes later on this
// thread (dropped when the given context object is gone by then). Network
// requests to other devices run one after another on the session's request
// thread; answers to senders on its notice thread.
#pragma once

#include "SessionResult.h"
#include "SessionTypes.h"
#include "TransferRate.h"

#include "client/LanferryHttpClient.h"
#include "core/KeyBook.h"
#include "core/Preferences.h"
#include "discovery/DeviceDiscovery.h"
#include "engine/QueueThread.h"
#include "engine/TaskEngine.h"
#include "server/LanferryHttpServer.h"
#include "store/ShareFile.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class Invoker;
class OfferBook;
class ShareFilesDb;

class TransferSession : public QObject {
    Q_OBJECT
public:
    // An offer nobody answered within this is declined towards its sender.
    static constexpr int kOfferLifetimeMs = 10 * 60 * 1000;
    // After a stop of every task, how long the notices to their senders may take.
    static constexpr int kStopNoticeWaitMs = 3000;

    struct Options {
        // The size of the pieces this device serves its files in.
        int32_t pieceSize = LanferryHttpServer::kReadBufferSize;
        int offerLifetimeMs = kOfferLifetimeMs;
        // Where the identity, the settings, the task stores and the share
        // list are kept; empty: the default data folder. Sessions with
        // folders of their own can share a process.
        std::string dataFolder;
    };

    // Loads the stored tasks (in the background); starts no service.
    explicit TransferSession(QObject *parent = nullptr);
    TransferSession(Options options, QObject *parent = nullptr);
    // Stops the services, ends the requests under way and the engine (which
    // records what has landed, within its bound).
    ~TransferSession() override;

    // Services.
    // Starts discovery and the HTTPS service at the port now in the settings
    // (restarting them when they run), once the settings and this device's
    // key (made at the first start) are read on the store thread. The first start of a session also declines the offers
    // an earlier run left unanswered. A service that cannot start is told by serviceFailed; isServing() tells when the
    // HTTPS service listens.
    SessionResult start();
    // Stops both services; discovery says goodbye. Tasks are left as they are.
    void stop();
    // Stops and starts both services once this call has returned (for a new port).
    void restartLater();
    bool isServing() const { return m_http.isListening(); }
    // Stops every running task (the senders of received ones are told), gives
    // the notices up to kStopNoticeWaitMs, stops the services, then calls done.
    void stopEverything(std::function<void()> done);

    // This device's identity (id, name, port, password, key fingerprint), read on the engine's
    // store thread.
    SessionResult identity(QObject *context, Reply<DeviceIdentity> reply);
    // Saves the name (empty: the home folder's), the port (outside 1..65535:
    // the default) and the password on the store thread; a new port restarts
    // both services. The reply has the identity as saved; StoreFailed when
    // it could not be saved.
    SessionResult saveIdentity(const std::string &name, int port, const std::string &password, QObject *context,
                               Reply<DeviceIdentity> reply);

    // Devices.
    std::vector<Device> devices() const;
    // Asks the device at address for its identity with password; on success it
    // joins the device table (and stays there) and the reply has it, password
    // included. WrongPassword when the device refused the password.
    SessionResult connectTo(const std::string &address, int port, const std::string &password, QObject *context,
                            Reply<Device> reply);

    // The devices met and the keys they showed (the first key a device shows
    // is pinned to its uid), read on the store thread.
    SessionResult knownDevices(QObject *context, Reply<std::vector<KnownDevice>> reply);
    // Forgets the device with this uid or name (a name two devices share
    // names none: NoSuchDevice): the next key it shows is pinned afresh.
    // The reply has the device as it was known.
    SessionResult forgetDevice(const std::string &uidOrName, QObject *context, Reply<KnownDevice> reply);

    // Marks the device with this uid or name trusted or not. An offer from a
    // trusted device that shows its key lands in autoAcceptFolder without
    // asking when that is not empty (offerAutoAccepted tells it). At once:
    // BadInput for no name. Later: NoSuchDevice, BadInput (the device never
    // showed a key of its own, so it cannot be told from another with its
    // password), NoSuchFolder, StoreFailed. The reply has the device as it
    // is now.
    SessionResult trustDevice(const std::string &uidOrName, bool trusted, const std::string &autoAcceptFolder,
                              QObject *context, Reply<KnownDevice> reply);

    // Whether the device with this uid never showed a key of its own (or was
    // forgotten): what it sends is backed by its password alone. Any thread;
    // the book is read in memory once the task list has arrived.
    bool isUnverified(const std::string &uid) const { return !m_keys->presentsOwnKey(uid); }

    // The book of keys itself, for what fetches from devices outside the
    // session (the thumbnails of the screens).
    std::shared_ptr<KeyBook> keys() const { return m_keys; }

    // The owner's preferences as last read (at once after construction, on
    // the store thread) or changed; their defaults until then.
    const Preferences &preferences() const { return m_prefs; }
    // Where received files go unless the user picks another folder: the
    // last one used, the download folder, or home (see defaultSaveFolder).
    const std::string &saveFolder() const { return m_saveFolder; }
    // Applies change to the preferences and stores them (the autostart entry
    // too, for program); preferencesChanged and reply follow.
    SessionResult changePreferences(std::function<void(Preferences &)> change, QObject *context,
                                    Reply<Preferences> reply);

    // Offers that arrive: offerArrived tells each; accept or decline answers it.
    std::vector<Offer> offers() const;
    bool isWaiting(const std::string &offerId) const;
    // Stores the offer as a receive task into folder, tells its sender and
    // starts pulling its files. At once: NoSuchOffer (a second answer too), or
    // NoSuchFolder for no folder. Later: NoSuchFolder (the offer still waits),
    // NoSuchOffer (it expired or was declined meanwhile), or UnsafeNames or
    // StoreFailed, and the offer was declined.
    SessionResult accept(const std::string &offerId, const std::string &folder, QObject *context = nullptr,
                         Reply<TaskKey> reply = {});
    SessionResult decline(const std::string &offerId);

    // Offers paths (files and folders) to device (as connectTo answered it) and
    // serves them once it accepts. The reply has the sent task's key.
    SessionResult offer(const Device &device, const std::vector<std::string> &paths, QObject *context,
                        Reply<TaskKey> reply);

    // What this device shares, read and changed on the engine's store thread;
    // every reply has the list as it is afterwards.
    SessionResult shares(QObject *context, Reply<Shares> reply);
    // Turns sharing on or off; peers see it on their next request.
    SessionResult setSharing(bool enabled, QObject *context = nullptr, Reply<Shares> reply = {});
    // Shares each path not shared yet (empty paths are skipped: they would
    // read as the current folder).
    SessionResult share(const std::vector<std::string> &paths, QObject *context, Reply<Shares> reply);
    // Shares no more the entries with these ids.
    SessionResult unshare(const std::vector<std::string> &ids, QObject *context, Reply<Shares> reply);

    // Shares of another device.
    SessionResult browse(const Device &device, QObject *context, Reply<std::vector<ShareFile>> reply);
    // Asks the device for the shared entries ids and receives them into folder
    // (NoSuchFolder later when it is not there).
    SessionResult download(const Device &device, const std::vector<std::string> &ids, const std::string &folder,
                           QObject *context, Reply<TaskKey> reply);

    // Tasks.
    TaskProgress progress(const TaskKey &key) const;
    // The task engine's listing, for the faces that show every file.
    const TaskEngine &engine() const { return *m_engine; }
    // Starts a received task again (or a sent one's bookkeeping), once its
    // store has been read. At once: NoSuchTask for an id no task can have.
    // Later: NoSuchTask, StoreFailed (its files cannot be read), or started
    // (the value is false when it was running already).
    SessionResult resume(const TaskKey &key, QObject *context = nullptr, Reply<bool> reply = {});
    // A received task whose sender seems to have moved to an address where
    // it cannot prove itself (peerMoved) is started again there: at once
    // NoSuchTask for a task not listed or a sent one; later as resume.
    SessionResult followMoved(const TaskKey &key, const std::string &address, int port, QObject *context = nullptr,
                              Reply<bool> reply = {});
    // Whether such a sender is followed without asking (peerMoved is then never told).
    void setFollowMovedPeers(bool follow) { m_engine->setFollowMoved(follow); }
    // Stops a task; the sending device of a received one is told.
    SessionResult pause(const TaskKey &key);
    // Stops every running task and keeps which they were, until resumeAll
    // starts those that are still listed again. Each answers how many.
    int pauseAll();
    int resumeAll();
    // Tasks that pauseAll stopped wait for resumeAll.
    bool pausedAll() const { return !m_pausedAll.empty(); }
    // Stops and removes tasks from the store and the listing (the store work in
    // the background); the reply tells how many are gone.
    SessionResult remove(const std::vector<TaskKey> &keys, QObject *context, Reply<int> reply);
    // Reads a task's files into the listing once.
    void loadFiles(const TaskKey &key);
    // Reads a task again from its store.
    void refresh(const TaskKey &key);

signals:
    void devicesChanged();
    void offerArrived(const Offer &offer);
    // An offer of a trusted device was taken into offer.folder without asking
    // (the task runs, its key is {offer.id, false}), or refused with why
    // (files that cannot be kept). A trusted device's offer whose folder is
    // gone is asked about instead, with offerArrived.
    void offerAutoAccepted(const Offer &offer, const SessionResult &why);
    // A device was trusted, no longer trusted or forgotten.
    void knownDevicesChanged();
    // The preferences were read or changed.
    void preferencesChanged();
    // The offer expired before anyone answered it; its sender was told no.
    void offerExpired(const QString &offerId);
    // A device answered an offer of ours.
    void offerAnswered(const TaskKey &key, bool accepted, const QString &deviceName);
    // A device began to download what this one shares.
    void shareRequested(const QString &deviceName, const QString &address);
    void serviceFailed(const SessionResult &why);
    // This device met device for the first time (connecting to it, or
    // offering to it): both show code, which matches unless someone is in
    // between. An offer from a device met for the first time carries its code.
    void deviceMet(const Device &device, const QString &code);
    // The list of known devices cannot be used (why.text names the file):
    // nothing in it is pinned or trusted, and it is not written over.
    void keysUnusable(const SessionResult &why);
    // A task's files and counters moved on (at most about once a second).
    void taskChanged(const TaskKey &key);
    // A received task's sender no longer answers at its address; a device
    // with its id answers at address:port but shows no key to prove it is
    // the same one, so it was not asked (nor sent the task's password). The
    // task's files failed with why; followMoved goes there.
    void peerMoved(const TaskKey &key, const QString &deviceName, const QString &address, int port);
    // A running task ended because every file is done or failed.
    void taskEnded(const TaskKey &key);
    // The first task began to run (true), or the last one stopped (false).
    void busyChanged(bool busy);
    // pausedAll() changed.
    void pausedAllChanged();

    // The listing, for the task screen.
    void tasksReset();
    void taskAdded(const TaskKey &key);
    void taskRemoved(const TaskKey &key);
    void filesLoaded(const TaskKey &key, int count);
    void fileChanged(const TaskKey &key, int index);
    void filesChanged(const TaskKey &key);

private:
    void installCallbacks();
    // The code shown beside the device with this key; any thread.
    std::string codeWith(const std::string &peerKey) const;
    PeerEndpoint endpointOf(const Device &device) const
    {
        return PeerEndpoint{device.ip, device.port, device.info.pwd, device.info.uid, m_keys};
    }
    void post(std::function<void()> fn);
    // Lets the requests that wait for this device's key go (read, or never to be).
    void keyRead();
    // Runs work on the request thread with its client; what work answers runs
    // on this thread when context (if given) is still there.
    void runRequest(QObject *context, std::function<std::function<void()>(LanferryHttpClient &)> work);
    // In the background, in order: the answer to an offer's sender.
    void notifySender(const std::string &tid, const PeerEndpoint &peer, bool accept);
    // On the store thread: declines the offers an earlier run left.
    void dropLeftoverOffers();
    void startServices(const DeviceIdentity &me, const std::string &identityError, const DeviceKey &key,
                       const std::string &keyError);
    // Runs change on the store thread, then answers the share list.
    SessionResult changeShares(QObject *context, Reply<Shares> reply, std::function<void()> change);
    void expire(const std::string &offerId);
    // Tells reply how a start went, when context is still there.
    TaskEngine::StartDone startAnswer(const TaskKey &key, QObject *context, Reply<bool> reply);
    // On the store thread: finds the known device, runs change on it (which
    // answers how it went and may update it), and replies.
    SessionResult changeKnownDevice(const std::string &uidOrName, QObject *context, Reply<KnownDevice> reply,
                                    std::function<SessionResult(KnownDevice &)> change);
    // The list of known devices could not be written: why.
    SessionResult keysUnwritten() const;
    // Takes the offer of a trusted device into its folder, or asks about it.
    void acceptUnasked(const Offer &offer);
    // Once a second while tasks run: their bytes and speeds are sampled, and
    // each running task is told changed, so that its figures move on even
    // when no file changed.
    void meterTasks();

    Options m_options;
    std::shared_ptr<KeyBook> m_keys; // any thread
    Invoker *m_invoker = nullptr;
    DeviceDiscovery m_udp;
    std::unique_ptr<TaskEngine> m_engine;      // after discovery: its workers ask discovery
    std::unique_ptr<ShareFilesDb> m_ownShares; // with a data folder of its own
    ShareFilesDb *m_shares;                    // that, or the process-wide one
    LanferryHttpServer m_http;                 // after the engine: its workers report to it
    std::unique_ptr<OfferBook> m_offers;
    // The running tasks' figures as last sampled.
    struct Meter {
        TransferRate rate;
        int64_t done = 0;
        int64_t total = -1;
    };
    std::map<TaskKey, Meter> m_meters;
    Preferences m_prefs;
    std::vector<TaskKey> m_pausedAll;
    std::string m_saveFolder;
    QTimer *m_meterTimer = nullptr;
    bool m_startedOnce = false;
    // Counts starts and stops: a start whose settings come after a later call is void.
    int m_serviceRound = 0;
    std::atomic<bool> m_closing{false};
    // The request on the request thread, and whether its asker has gone.
    struct RequestToken {
        std::atomic<bool> cancelled{false};
    };
    std::mutex m_currentMutex;
    std::shared_ptr<RequestToken> m_current;
    // Set by start() until this device's key is read: a request made
    // meanwhile waits for it, or it would go out without the key that the
    // other device has pinned for this one (and be refused).
    std::mutex m_keyMutex;
    std::condition_variable m_keyRead;
    bool m_keyPending = false;
    LanferryHttpClient m_requestClient; // used on m_requests only
    LanferryHttpClient m_noticeClient;  // used on m_notices only
    QueueThread m_requests;             // after what its functions use, so it ends first
    QueueThread m_notices;
};

Q_DECLARE_METATYPE(SessionResult)
