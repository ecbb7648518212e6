// The session as the faces drive it, over loopback with pieces of a few KiB:
// two sessions in this process, one in the default data folder and the other
// (the peer) in a folder of its own. Offers accepted and declined either way,
// a password refused then taken, a sender that vanishes in the middle of a
// file, a receiver that restarts, and the typed answer of every call.
#include "FreePort.h"
#include "TempDataHome.h"
#include "TestFiles.h"

#include "core/AtomicFile.h"
#include "core/DataFolder.h"
#include "core/DeviceIdentity.h"
#include "core/DeviceKey.h"
#include "core/KeyBook.h"
#include "core/Uuid.h"
#include "session/TransferSession.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

// Milliseconds to wait for one network answer: a reply to a call, a session starting to serve, or
// a signal from the other session.
constexpr int kNetwork = 20000;
// Milliseconds to wait for a whole transfer to end, or for the first bytes of a partial file,
// which take longer than a single answer.
constexpr int kTransfer = 120000;
// Piece size in bytes given to every session made here, so a file of many pieces stays small: 50 *
// 4096 + 17 bytes is 50 whole pieces and 17 bytes over.
constexpr int32_t kSmallPiece = 4096;

// The reply of one call, once it came.
template <class T> struct Answer {
    // Set only by the callback from reply(); wait() polls it, and it stays false when no reply
    // came in time.
    bool came = false;
    SessionResult result;
    T value{};
    // The callback captures this, so the Answer must still exist when the session delivers the
    // reply.
    Reply<T> reply()
    {
        return [this](const SessionResult &r, const T &v) {
            came = true;
            result = r;
            value = v;
        };
    }
    // qWaitFor keeps running the event loop while it polls, which is what lets the reply arrive;
    // it returns false on timeout.
    bool wait(int ms = kNetwork)
    {
        return QTest::qWaitFor([this] { return came; }, ms);
    }
};

// Another device: a session with a data folder and a port of its own. It
// accepts every offer into acceptInto when that is set, else declines it.
struct Peer {
    // The peer's own data folder below the test's temporary folder; its identity, key and tasks
    // are read from there.
    std::string folder;
    // The port saved in its identity, which it serves on; this session reaches it at 127.0.0.1.
    int port = 0;
    std::string uid;
    // Empty means the peer declines each offer it gets; otherwise it accepts into this folder.
    QString acceptInto;
    // Resetting it ends the peer's session and with it its service, which the interruption tests
    // use as a device that vanishes.
    std::unique_ptr<TransferSession> session;
};

} // namespace

// Each slot runs between init() and cleanup(), so each starts with fresh folders, a fresh identity
// and a fresh session.
class TestTransferSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void offerAcceptedArrivesWhole_data();
    void offerAcceptedArrivesWhole();
    void declinedOfferLeavesNothing();
    void wrongPasswordThenRight();
    void interruptedMidFileResumes_data();
    void interruptedMidFileResumes();
    void callsAnswerTypedErrors();
    void keyChangeIsRefusedUntilForgotten();
    void callsInANameNeedItsKey();
    void trustedDeviceOffersLandUnasked();

private:
    // Gives the device kept in folder a new key (as one that takes its place would have).
    void replaceKey(const std::string &folder);
    void makeSession();
    QString writeFile(const QString &rel, const QByteArray &bytes);
    // The device the session found at the peer's address.
    Device connectTo(Peer &peer, const QString &password = QString());
    // The peer offers paths to this session; the offer as it arrived here.
    Offer offerFrom(Peer &peer, const QStringList &paths);
    // The peer offers paths to this session, which accepts them into m_saveTo.
    TaskKey receiveFrom(Peer &peer, const QStringList &paths);
    bool waitEnded(const TaskKey &key, int ms = kTransfer);
    // A partial file below m_saveTo has some bytes.
    bool partialStarted() const;
    // A peer in a folder named name below the test's folder: the same device
    // (id and port) when one ran there before.
    std::unique_ptr<Peer> makePeer(const QString &name, const QString &password = QString());

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TransferSession> m_session;
    QString m_files, m_saveTo;
};

void TestTransferSession::init()
{
    m_home = std::make_unique<TempDataHome>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_files = m_dir->path() + "/files";
    m_saveTo = m_dir->path() + "/received";
    QVERIFY(QDir().mkpath(m_files));
    QVERIFY(QDir().mkpath(m_saveTo));
    QVERIFY(ShareFilesDb::instance().reopen(std::string()));
    // The identity is saved before makeSession so the session serves on this port; offerFrom and
    // later tests read it back with loadDeviceIdentity() to reach this session.
    DeviceIdentity me = loadDeviceIdentity();
    me.name = "me";
    me.port = freePort();
    QVERIFY(saveDeviceIdentity(me));
    makeSession();
}

void TestTransferSession::cleanup()
{
    // Torn down in reverse order of creation: the session goes before the folders it keeps its
    // data in.
    m_session.reset();
    m_dir.reset();
    m_home.reset();
}

void TestTransferSession::makeSession()
{
    // The old session is ended first so its port is free again; the restart case relies on the new
    // one serving on the same saved port.
    m_session.reset();
    TransferSession::Options options;
    options.pieceSize = kSmallPiece;
    m_session = std::make_unique<TransferSession>(options);
    // The spy is made before start() so a failure reported while starting is caught, and its text
    // shown if the session never serves.
    QSignalSpy failures(m_session.get(), &TransferSession::serviceFailed);
    // QVERIFY here leaves only this helper on failure, so a caller that goes on must check
    // QTest::currentTestFailed(), as interruptedMidFileResumes does.
    QVERIFY(m_session->start().ok());
    QVERIFY2(QTest::qWaitFor([&] { return m_session->isServing(); }, kNetwork),
             failures.isEmpty() ? "" : failures.first().at(0).value<SessionResult>().text.c_str());
}

std::unique_ptr<Peer> TestTransferSession::makePeer(const QString &name, const QString &password)
{
    auto peer = std::make_unique<Peer>();
    peer->folder = (m_dir->path() + "/" + name).toStdString();
    // Checked before the session is made: when the folder already exists, the identity saved there
    // is kept, so the peer comes back with the same uid and port.
    const bool cameBefore = QFileInfo::exists(QString::fromStdString(peer->folder));
    TransferSession::Options options;
    options.pieceSize = kSmallPiece;
    options.dataFolder = peer->folder;
    peer->session = std::make_unique<TransferSession>(options);
    DeviceIdentity identity = loadDeviceIdentity(peer->folder);
    // Only a new device gets the name, password and a free port; a returning one keeps what it
    // saved, so replaceKey can change its key alone.
    if (!cameBefore) {
        identity.name = name.toStdString();
        identity.pwd = password.toStdString();
        identity.port = freePort();
        // Failures return nullptr rather than using QVERIFY, and every caller checks the pointer.
        if (!saveDeviceIdentity(peer->folder, identity))
            return nullptr;
    }
    peer->port = identity.port;
    peer->uid = identity.uid;
    // The lambda holds a raw pointer; Qt drops the connection when the peer's session, its sender,
    // is destroyed, and the session is destroyed before the rest of its Peer.
    Peer *p = peer.get();
    connect(p->session.get(), &TransferSession::offerArrived, this, [p](const Offer &offer) {
        // Answered without a reply callback; acceptInto is read at each offer, so a test may set
        // it after makePeer.
        if (p->acceptInto.isEmpty())
            p->session->decline(offer.id);
        else
            p->session->accept(offer.id, p->acceptInto.toStdString());
    });
    if (!p->session->start().ok() || !QTest::qWaitFor([p] { return p->session->isServing(); }, kNetwork))
        return nullptr;
    return peer;
}

QString TestTransferSession::writeFile(const QString &rel, const QByteArray &bytes)
{
    return writeFileAt(m_files, rel, bytes);
}

Device TestTransferSession::connectTo(Peer &peer, const QString &password)
{
    Answer<Device> found;
    // On any failure (refused at once, no reply in time, or an error reply) a default Device comes
    // back, which callers catch through their comparisons.
    if (!m_session->connectTo("127.0.0.1", peer.port, password.toStdString(), this, found.reply()).ok() ||
        !found.wait() || !found.result.ok())
        return Device();
    return found.value;
}

Offer TestTransferSession::offerFrom(Peer &peer, const QStringList &paths)
{
    Answer<Device> me;
    // The peer first connects back to this session at its saved port, which gives it the Device to
    // offer to.
    if (!peer.session->connectTo("127.0.0.1", loadDeviceIdentity().port, "", this, me.reply()).ok() || !me.wait() ||
        !me.result.ok())
        return Offer();
    // Spied before the offer is sent, so an offer that arrives while the sender's reply is awaited
    // is not missed.
    QSignalSpy offers(m_session.get(), &TransferSession::offerArrived);
    std::vector<std::string> local;
    for (const QString &p : paths)
        local.push_back(p.toStdString());
    Answer<TaskKey> sent;
    // offers may already hold the signal after sent.wait() ran the event loop; QSignalSpy::wait
    // would then wait for a second one, hence the isEmpty check first.
    if (!peer.session->offer(me.value, local, this, sent.reply()).ok() || !sent.wait() || !sent.result.ok() ||
        (offers.isEmpty() && !offers.wait(kNetwork)))
        return Offer();
    return offers.first().at(0).value<Offer>();
}

TaskKey TestTransferSession::receiveFrom(Peer &peer, const QStringList &paths)
{
    const Offer offer = offerFrom(peer, paths);
    Answer<TaskKey> stored;
    // An empty offer id means offerFrom failed; the accept is skipped and an empty TaskKey, with
    // an empty tid, comes back.
    if (offer.id.empty() || !m_session->accept(offer.id, m_saveTo.toStdString(), this, stored.reply()).ok() ||
        !stored.wait() || !stored.result.ok())
        return TaskKey();
    return stored.value;
}

bool TestTransferSession::waitEnded(const TaskKey &key, int ms)
{
    // Polls the task's progress; the key must be one this session knows, sent or received.
    return QTest::qWaitFor([&] { return m_session->progress(key).ended(); }, ms);
}

bool TestTransferSession::partialStarted() const
{
    // Only files ending in .downloading count, hidden ones included, and only when they hold at
    // least one byte, which shows the transfer got under way.
    for (const QFileInfo &f : QDir(m_saveTo).entryInfoList({"*.downloading"}, QDir::Files | QDir::Hidden)) {
        if (f.size() > 0)
            return true;
    }
    return false;
}

void TestTransferSession::offerAcceptedArrivesWhole_data()
{
    // The same transfer both ways, so sending and receiving are each checked against the same
    // three files.
    QTest::addColumn<bool>("fromMe");
    QTest::newRow("this session sends") << true;
    QTest::newRow("this session receives") << false;
}

void TestTransferSession::offerAcceptedArrivesWhole()
{
    QFETCH(bool, fromMe);
    // 50 * 4096 + 17 = 204817 bytes, so the last piece is a short one of 17 bytes.
    const QByteArray many = pattern(50 * kSmallPiece + 17, 1);
    writeFile("tree/sub/deep.bin", pattern(3 * kSmallPiece, 2));
    // Two files and a folder; the folder's one nested file is counted on its own, so the task
    // holds three files and not the folder itself.
    const QStringList paths{writeFile("a.txt", "hello"), writeFile("many.bin", many), m_files + "/tree"};
    auto peer = makePeer("peer");
    QVERIFY(peer);
    // Where the files land: this session's m_saveTo when it receives, a separate folder that the
    // peer accepts into when it receives.
    QString saveTo = m_saveTo;
    TaskKey key;
    // Spied before the transfer starts so a task that ends quickly is still seen.
    QSignalSpy ended(m_session.get(), &TransferSession::taskEnded);
    if (fromMe) {
        saveTo = m_dir->path() + "/peer-received";
        QVERIFY(QDir().mkpath(saveTo));
        peer->acceptInto = saveTo;
        // offerAnswered carries the task key and whether the peer accepted; the peer accepts
        // because acceptInto is set.
        QSignalSpy answered(m_session.get(), &TransferSession::offerAnswered);
        const Device device = connectTo(*peer);
        QCOMPARE(QString::fromStdString(device.info.name), QString("peer"));
        Answer<TaskKey> sent;
        std::vector<std::string> local;
        for (const QString &p : paths)
            local.push_back(p.toStdString());
        QVERIFY(m_session->offer(device, local, this, sent.reply()).ok());
        QVERIFY(sent.wait());
        QVERIFY2(sent.result.ok(), sent.result.text.c_str());
        key = sent.value;
        // fromMe marks a task this session sent; received tasks are keyed with false.
        QVERIFY(key.fromMe);
        QVERIFY(answered.wait(kNetwork));
        QCOMPARE(answered.first().at(0).value<TaskKey>(), key);
        QCOMPARE(answered.first().at(1).toBool(), true);
    } else {
        key = receiveFrom(*peer, paths);
        QVERIFY(!key.tid.empty());
    }
    QVERIFY(waitEnded(key));
    QTRY_VERIFY(!ended.isEmpty());
    QCOMPARE(ended.first().at(0).value<TaskKey>(), key);
    const TaskProgress done = m_session->progress(key);
    // total 3 counts a.txt, many.bin and tree/sub/deep.bin.
    QCOMPARE(done.total, 3);
    QCOMPARE(done.successes, 3);
    QCOMPARE(done.failed, 0);
    QCOMPARE(readAll(saveTo + "/a.txt"), QByteArray("hello"));
    QVERIFY(readAll(saveTo + "/many.bin") == many);
    QVERIFY(readAll(saveTo + "/tree/sub/deep.bin") == pattern(3 * kSmallPiece, 2));
    // Each session keeps its tasks in its own data folder.
    std::vector<TransferTask> here, there, leaked;
    // TaskStore's flag picks sent (true) or received (false) tasks. here is this session's side in
    // the default folder, there the peer's opposite side in its own folder, and leaked the
    // opposite side in the default folder, which must stay empty.
    TaskStore(fromMe).listTasks(&here);
    TaskStore::in(peer->folder, !fromMe).listTasks(&there);
    TaskStore(!fromMe).listTasks(&leaked);
    QCOMPARE(here.size(), size_t(1));
    QCOMPARE(there.size(), size_t(1));
    QVERIFY(leaked.empty());
}

void TestTransferSession::declinedOfferLeavesNothing()
{
    auto peer = makePeer("peer");
    QVERIFY(peer);
    // Spied on the peer, since the sender is the one told of the answer.
    QSignalSpy answered(peer->session.get(), &TransferSession::offerAnswered);
    const Offer offer = offerFrom(*peer, {writeFile("x.txt", "x")});
    QVERIFY(!offer.id.empty());
    QCOMPARE(offer.deviceName, std::string("peer"));
    QCOMPARE(offer.files, 1);
    // "x" is one byte, so the offer counts one file and one byte.
    QCOMPARE(offer.bytes, int64_t(1));
    QCOMPARE(m_session->offers().size(), size_t(1));
    QVERIFY(m_session->decline(offer.id).ok());
    // Refused at once for lack of the offer, which shows the first decline removed it.
    QCOMPARE(m_session->decline(offer.id).error, SessionError::NoSuchOffer); // one answer counts
    QVERIFY(m_session->offers().empty());
    QVERIFY(answered.wait(kNetwork));
    QCOMPARE(answered.first().at(0).value<TaskKey>().tid, offer.id);
    QCOMPARE(answered.first().at(1).toBool(), false);
    // QTRY waits until the temporary task folder is empty, in case its removal comes after the
    // decline.
    QTRY_VERIFY(QDir(QString::fromStdString(tmpTasksRoot())).isEmpty());
    std::vector<TransferTask> received;
    TaskStore(false).listTasks(&received);
    QVERIFY(received.empty());
}

void TestTransferSession::wrongPasswordThenRight()
{
    // A peer whose saved identity holds the password "secret".
    auto peer = makePeer("locked", "secret");
    QVERIFY(peer);
    Answer<Device> wrong;
    QVERIFY(m_session->connectTo("127.0.0.1", peer->port, "guess", this, wrong.reply()).ok());
    QVERIFY(wrong.wait());
    // The call itself is taken, and the refusal comes in the reply.
    QCOMPARE(wrong.result.error, SessionError::WrongPassword);
    QCOMPARE(wrong.result.text, std::string("Incorrect connection password."));
    // True when this session lists a device at the peer's address and port.
    const auto listed = [&] {
        for (const Device &d : m_session->devices()) {
            if (d.ip == "127.0.0.1" && d.port == peer->port)
                return true;
        }
        return false;
    };
    // A refused connection adds no device.
    QVERIFY(!listed());

    // devicesChanged is spied before the good connection, which must emit it.
    QSignalSpy changed(m_session.get(), &TransferSession::devicesChanged);
    const Device device = connectTo(*peer, "secret");
    QCOMPARE(device.info.uid, peer->uid);
    // The fingerprint matches the key kept in the peer's own folder.
    QCOMPARE(device.info.fingerprint, loadDeviceKey(peer->folder, peer->uid).fingerprint);
    QCOMPARE(device.info.pwd, std::string("secret"));
    QVERIFY(listed());
    QVERIFY(!changed.isEmpty());
    // The device's shares are open with the password it took.
    Answer<std::vector<ShareFile>> shares;
    QVERIFY(m_session->browse(device, this, shares.reply()).ok());
    QVERIFY(shares.wait());
    QVERIFY2(shares.result.ok() || shares.result.error == SessionError::PeerRefused, shares.result.text.c_str());
}

void TestTransferSession::interruptedMidFileResumes_data()
{
    // senderVanishes picks which side is interrupted; withAnotherKey is only set together with a
    // vanished sender.
    QTest::addColumn<bool>("senderVanishes");
    QTest::addColumn<bool>("withAnotherKey");
    QTest::newRow("the sender vanishes, then comes back") << true << false;
    QTest::newRow("this receiving session ends, and a new one starts") << false << false;
    QTest::newRow("the sender's id and address come back with another key") << true << true;
}

void TestTransferSession::interruptedMidFileResumes()
{
    QFETCH(bool, senderVanishes);
    QFETCH(bool, withAnotherKey);
    // 4096 pieces of 4096 bytes make 16 MiB, enough for the transfer to still be running when it
    // is interrupted.
    const QByteArray content = pattern(4096 * kSmallPiece, 3); // 16 MiB
    const QString path = writeFile("large.bin", content);
    auto peer = makePeer("sender");
    QVERIFY(peer);
    const TaskKey key = receiveFrom(*peer, {path});
    QVERIFY(!key.tid.empty());
    // Interrupted only once a partial file holds bytes, so a resume has something to continue
    // from.
    QVERIFY(QTest::qWaitFor([&] { return partialStarted(); }, kTransfer));
    if (senderVanishes) {
        peer.reset(); // its service goes away with it
        // Without its sender the task stops with the file unfinished, and the bytes it has stay.
        QVERIFY(QTest::qWaitFor([&] { return !m_session->progress(key).running; }, kTransfer));
        QVERIFY(!QFileInfo::exists(m_saveTo + "/large.bin"));
        QVERIFY(partialStarted());
        // The key is replaced while the peer is down; makePeer then keeps its uid and port, so
        // only the key differs.
        if (withAnotherKey)
            replaceKey((m_dir->path() + "/sender").toStdString());
        peer = makePeer("sender"); // the same device, back
        QVERIFY(peer);
    } else {
        makeSession(); // as the program ends and starts again
        // makeSession's QVERIFY only leaves that helper, so its failure is checked here before
        // going on.
        if (QTest::currentTestFailed())
            return;
        // The new session must find the unfinished task in its data folder before it can be
        // resumed.
        QVERIFY(QTest::qWaitFor([&] { return m_session->progress(key).listed; }, kNetwork));
    }
    Answer<bool> resumed;
    // resume is taken at once, and the reply's value tells whether the task runs again.
    QVERIFY(m_session->resume(key, this, resumed.reply()).ok());
    QVERIFY(resumed.wait());
    QVERIFY(resumed.result.ok());
    QVERIFY(resumed.value);
    QVERIFY(waitEnded(key));
    // With another key the task ends with its one file failed, the partial bytes kept and no
    // finished file.
    if (withAnotherKey) {
        // Whoever answers there now is not asked for a single piece.
        const TaskProgress p = m_session->progress(key);
        QCOMPARE(p.failed, 1);
        QCOMPARE(QString::fromStdString(p.error),
                 "The key of sender has changed since you last connected. Someone else may be answering in its place.");
        QVERIFY(!QFileInfo::exists(m_saveTo + "/large.bin"));
        QVERIFY(partialStarted());
        return;
    }
    // One file, now whole and byte for byte the same as the one sent.
    QCOMPARE(m_session->progress(key).successes, 1);
    QVERIFY(readAll(m_saveTo + "/large.bin") == content);
}

void TestTransferSession::callsInANameNeedItsKey()
{
    auto peer = makePeer("desk");
    QVERIFY(peer);
    // Its offer comes with its key: verified, and its key is pinned here. The
    // two met for the first time: both show the same code.
    QSignalSpy met(peer->session.get(), &TransferSession::deviceMet);
    const Offer first = offerFrom(*peer, {writeFile("a.txt", "a")});
    QVERIFY(!first.id.empty());
    QVERIFY(first.verified);
    QCOMPARE(met.size(), 1);
    // deviceMet's second argument is the same code the offer shows.
    QCOMPARE(met.first().at(1).toString().toStdString(), first.code);
    // The code is derived from both fingerprints, the peer's and this device's, and is two groups
    // of three digits.
    QCOMPARE(first.code, comparisonCode(loadDeviceKey(peer->folder, peer->uid).fingerprint,
                                        loadDeviceKey(dataFolderPath(), loadDeviceIdentity().uid).fingerprint));
    QVERIFY(QRegularExpression("^[0-9]{3} [0-9]{3}$").match(QString::fromStdString(first.code)).hasMatch());
    QVERIFY(m_session->decline(first.id).ok());

    // The same offer in its name, made without its key or with another one.
    const DeviceIdentity me = loadDeviceIdentity();
    // Makes a taskRecv call to this session that claims to come from the peer and describes one
    // six-byte file, with caller as the KeyBook in the endpoint; a null KeyBook means no key at
    // all.
    const auto forged = [&](std::shared_ptr<KeyBook> caller) {
        TransferTask task = newOutgoingTask(peer->uid, std::string(), 0, me.uid, me.name, me.type);
        std::vector<TransferFile> files(1);
        files[0].uid = newUuid();
        files[0].tid = task.uid;
        files[0].file_name = "forged.txt";
        files[0].total = 6;
        DeviceIdentity claimed = loadDeviceIdentity(peer->folder);
        LanferryHttpClient client;
        return client.taskRecv(PeerEndpoint{"127.0.0.1", me.port, "", std::string(), caller},
                               mirrorForPeer(task, claimed), files);
    };
    QSignalSpy offers(m_session.get(), &TransferSession::offerArrived);
    QTemporaryDir otherFolder;
    // A KeyBook in a folder of its own holding a new key made for the peer's uid: the right id
    // with the wrong key.
    auto other = std::make_shared<KeyBook>(otherFolder.path().toStdString());
    other->setOwnKey(makeDeviceKey(peer->uid));
    // Both without a key and with the wrong one, the call is refused with 403 and the server's
    // wrong-caller body.
    for (const auto &caller : {std::shared_ptr<KeyBook>(), other}) {
        const HttpResponse answer = forged(caller);
        QCOMPARE(answer.status, 403);
        QCOMPARE(answer.body, std::string(LanferryHttpServer::kWrongCallerKey));
    }
    // Made with its own key, it passes.
    auto own = std::make_shared<KeyBook>(otherFolder.path().toStdString() + "/own");
    // A second KeyBook, holding the peer's real key read from its folder.
    own->setOwnKey(loadDeviceKey(peer->folder, peer->uid));
    QCOMPARE(forged(own).status, 200);
    // The call that passed raises one offer, verified, with no code since the two have already
    // met.
    QVERIFY(offers.wait(kNetwork));
    QCOMPARE(offers.size(), 1);
    QVERIFY(offers.first().at(0).value<Offer>().verified);
    QVERIFY2(offers.first().at(0).value<Offer>().code.empty(), "met before: no code");

    // A task sent to it: its pieces, statuses, starts and stops are its alone.
    peer->acceptInto = m_dir->path() + "/desk-received";
    QVERIFY(QDir().mkpath(peer->acceptInto));
    Answer<TaskKey> sent;
    // connectTo(*peer) gives the Device for the offer; the peer accepts it into desk-received.
    QVERIFY(m_session->offer(connectTo(*peer), {writeFile("b.txt", "bee").toStdString()}, this, sent.reply()).ok());
    QVERIFY(sent.wait() && sent.result.ok());
    QVERIFY(waitEnded(sent.value));
    std::vector<TransferFile> files;
    // The sent task holds one file; its uid names it in the calls below.
    QCOMPARE(TaskStore(true).readTaskFiles(sent.value.tid, &files), 1);
    const std::string tid = sent.value.tid, fid = files.at(0).uid;
    // The four calls a receiver makes on a task sent to it: read the file, report progress at
    // offset 3, start and stop, each using the given KeyBook.
    const auto calls = [&](std::shared_ptr<KeyBook> caller) {
        const PeerEndpoint to{"127.0.0.1", me.port, "", std::string(), caller};
        LanferryHttpClient client;
        TransferFileStatus status;
        status.status = 1;
        status.offset = 3;
        return std::vector<HttpResponse>{client.fileRead(to, tid, fid, std::string(), 0),
                                         client.taskRecvProgress(to, tid, fid, status), client.taskRecvStart(to, tid),
                                         client.taskRecvStop(to, tid)};
    };
    // Each of the four is refused without the peer's key and with the wrong one.
    for (const auto &caller : {std::shared_ptr<KeyBook>(), other}) {
        for (const HttpResponse &answer : calls(caller)) {
            QCOMPARE(answer.status, 403);
            QCOMPARE(answer.body, std::string(LanferryHttpServer::kWrongCallerKey));
        }
    }
    const std::vector<HttpResponse> real = calls(own);
    // With the real key the read returns the file's three bytes, and every call gets 200.
    QCOMPARE(real.at(0).body, std::string("bee"));
    for (const HttpResponse &answer : real)
        QCOMPARE(answer.status, 200);
}

void TestTransferSession::trustedDeviceOffersLandUnasked()
{
    auto peer = makePeer("desk");
    QVERIFY(peer);
    const Offer first = offerFrom(*peer, {writeFile("a.txt", "a")});
    QVERIFY(!first.trusted && first.folder.empty()); // met just now: asked about
    QVERIFY(m_session->decline(first.id).ok());

    // Returns the immediate refusal when the call is not taken, else the reply's result, or
    // Unreachable when no reply came in time.
    const auto trust = [&](const std::string &who, bool trusted, const QString &folder) {
        Answer<KnownDevice> done;
        const SessionResult asked = m_session->trustDevice(who, trusted, folder.toStdString(), this, done.reply());
        if (!asked.ok())
            return asked;
        return done.wait() ? done.result : SessionResult::failed(SessionError::Unreachable, "no reply");
    };
    // A device that never called with a key of its own cannot be trusted.
    m_session->keys()->record("old-uid", "old", std::string(64, 'a'), "10.0.0.9", 1, false);
    struct Refused {
        std::string who;
        QString folder;
        SessionError error;
    };
    // An empty name is bad input, an unknown name has no device, "old" is refused as bad input,
    // and a folder that does not exist is refused as no such folder.
    for (const Refused &r :
         {Refused{"", QString(), SessionError::BadInput}, Refused{"nobody", QString(), SessionError::NoSuchDevice},
          Refused{"old", QString(), SessionError::BadInput},
          Refused{"desk", m_dir->path() + "/no-such-folder", SessionError::NoSuchFolder}})
        QCOMPARE(trust(r.who, true, r.folder).error, r.error);

    // Trusted with a folder: its next offer lands there without asking.
    const QString unasked = m_dir->path() + "/from-desk";
    QVERIFY(QDir().mkpath(unasked));
    // Exactly one change is signalled for the trust call.
    QSignalSpy changed(m_session.get(), &TransferSession::knownDevicesChanged);
    QVERIFY(trust("desk", true, unasked).ok());
    QCOMPARE(changed.size(), 1);
    KnownDevice known;
    QVERIFY(m_session->keys()->find("desk", &known));
    // trustedSince is set above zero once the device is trusted.
    QVERIFY(known.trusted && known.trustedSince > 0);
    QCOMPARE(QString::fromStdString(known.autoAcceptFolder), unasked);

    // Both are spied before the offer: a trusted one must raise offerAutoAccepted and never
    // offerArrived.
    QSignalSpy prompts(m_session.get(), &TransferSession::offerArrived);
    QSignalSpy landed(m_session.get(), &TransferSession::offerAutoAccepted);
    Answer<Device> me;
    QVERIFY(peer->session->connectTo("127.0.0.1", loadDeviceIdentity().port, "", this, me.reply()).ok());
    QVERIFY(me.wait() && me.result.ok());
    Answer<TaskKey> sent;
    QVERIFY(peer->session->offer(me.value, {writeFile("b.txt", "bee").toStdString()}, this, sent.reply()).ok());
    QVERIFY(sent.wait() && sent.result.ok());
    QTRY_VERIFY_WITH_TIMEOUT(!landed.isEmpty(), kNetwork); // it may come while the sender waits for its answer
    const Offer offer = landed.first().at(0).value<Offer>();
    // offerAutoAccepted carries the offer and the result of accepting it.
    QVERIFY(landed.first().at(1).value<SessionResult>().ok());
    QVERIFY(offer.trusted);
    QCOMPARE(QString::fromStdString(offer.folder), unasked);
    // Received tasks are keyed by the offer id with fromMe false.
    QVERIFY(waitEnded(TaskKey{offer.id, false}));
    QCOMPARE(readAll(unasked + "/b.txt"), QByteArray("bee"));
    QVERIFY(prompts.isEmpty());

    // Its folder gone, the offer is asked about instead.
    QVERIFY(QDir(unasked).removeRecursively());
    Answer<TaskKey> again;
    QVERIFY(peer->session->offer(me.value, {writeFile("c.txt", "c").toStdString()}, this, again.reply()).ok());
    QVERIFY(again.wait() && again.result.ok());
    QTRY_VERIFY_WITH_TIMEOUT(!prompts.isEmpty(), kNetwork);
    // The device is still trusted, but with its folder gone the offer shows no folder and is asked
    // about; landed stays at one.
    QVERIFY(prompts.first().at(0).value<Offer>().trusted);
    QVERIFY(prompts.first().at(0).value<Offer>().folder.empty());
    QCOMPARE(landed.size(), 1);
    QVERIFY(m_session->decline(prompts.first().at(0).value<Offer>().id).ok());

    // No longer trusted: asked about again, and the folder is dropped.
    QVERIFY(trust("desk", false, unasked).ok());
    QVERIFY(m_session->keys()->find("desk", &known));
    QVERIFY(!known.trusted && known.autoAcceptFolder.empty());
}

void TestTransferSession::replaceKey(const std::string &folder)
{
    // The uid is kept, so the device keeps its id while its key changes.
    const std::string uid = loadDeviceIdentity(folder).uid;
    const DeviceKey key = makeDeviceKey(uid);
    // The key and certificate PEM are written together into the one key file.
    QVERIFY(writeFileAtomic(deviceKeyPath(folder), key.keyPem + key.certificatePem));
}

void TestTransferSession::keyChangeIsRefusedUntilForgotten()
{
    auto peer = makePeer("desk");
    QVERIFY(peer);
    // The first connection pins the peer's key; knownDevices then reports one device with that
    // fingerprint.
    const Device device = connectTo(*peer);
    QCOMPARE(device.info.uid, peer->uid);
    Answer<std::vector<KnownDevice>> known;
    QVERIFY(m_session->knownDevices(this, known.reply()).ok());
    QVERIFY(known.wait());
    QCOMPARE(known.value.size(), size_t(1));
    QCOMPARE(known.value[0].fingerprint, device.info.fingerprint);

    // The same id, name and port, with another key.
    peer.reset();
    replaceKey((m_dir->path() + "/desk").toStdString());
    peer = makePeer("desk");
    QVERIFY(peer);
    // Spied on the peer to show that no offer reaches it while its key is refused.
    QSignalSpy offers(peer->session.get(), &TransferSession::offerArrived);
    const std::string changed =
        "The key of desk has changed since you last connected. Someone else may be answering in its place.";
    Answer<Device> again;
    QVERIFY(m_session->connectTo("127.0.0.1", peer->port, "", this, again.reply()).ok());
    QVERIFY(again.wait());
    // The connection is refused as KeyChanged and names the device, yet the reply still carries
    // the uid that answered.
    QCOMPARE(again.result.error, SessionError::KeyChanged);
    QCOMPARE(again.result.text, changed);
    QCOMPARE(again.result.device, std::string("desk"));
    QCOMPARE(again.value.info.uid, peer->uid);
    Answer<TaskKey> sent;
    // device is the Device from before the change; offer and browse with it meet the same refusal.
    QVERIFY(m_session->offer(device, {writeFile("a.txt", "a").toStdString()}, this, sent.reply()).ok());
    QVERIFY(sent.wait());
    QCOMPARE(sent.result.error, SessionError::KeyChanged);
    QCOMPARE(sent.result.text, changed);
    Answer<std::vector<ShareFile>> shares;
    QVERIFY(m_session->browse(device, this, shares.reply()).ok());
    QVERIFY(shares.wait());
    QCOMPARE(shares.result.error, SessionError::KeyChanged);
    QVERIFY(offers.isEmpty());

    // Forgotten, the device's next key is taken.
    Answer<KnownDevice> forgot;
    // Forgetting is answered with the forgotten device, after which the next connection takes the
    // new key.
    QVERIFY(m_session->forgetDevice("desk", this, forgot.reply()).ok());
    QVERIFY(forgot.wait());
    QVERIFY(forgot.result.ok());
    QCOMPARE(forgot.value.uid, peer->uid);
    const Device taken = connectTo(*peer);
    QCOMPARE(taken.info.uid, peer->uid);
    QCOMPARE(taken.info.fingerprint, loadDeviceKey(peer->folder, peer->uid).fingerprint);
    QVERIFY(taken.info.fingerprint != device.info.fingerprint);
    Answer<KnownDevice> unknown;
    // An unknown name is taken at the call and refused in the reply.
    QVERIFY(m_session->forgetDevice("nobody", this, unknown.reply()).ok());
    QVERIFY(unknown.wait());
    QCOMPARE(unknown.result.error, SessionError::NoSuchDevice);
}

void TestTransferSession::callsAnswerTypedErrors()
{
    Device nowhere;
    nowhere.ip = "127.0.0.1";
    QTcpServer closed; // a port nobody serves: taken, then given up
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // The port is read before close(), so nothing serves there afterwards unless another socket
    // takes it.
    nowhere.port = closed.serverPort();
    closed.close();
    // A Device with no address set, for the calls refused at once.
    Device noAddress;

    // Refused at once: no reply comes.
    QCOMPARE(m_session->connectTo("", 1, "", this, {}).error, SessionError::BadInput);
    // 70000 is above the highest TCP port, 65535.
    QCOMPARE(m_session->connectTo("127.0.0.1", 70000, "", this, {}).error, SessionError::BadInput);
    QCOMPARE(m_session->offer(noAddress, {"/x"}, this, {}).error, SessionError::BadInput);
    QCOMPARE(m_session->browse(noAddress, this, {}).error, SessionError::BadInput);
    // No ids to download is bad input; an empty folder is refused at once on the next line, while
    // a folder that does not exist is only refused in the reply further down.
    QCOMPARE(m_session->download(nowhere, {}, m_saveTo.toStdString(), this, {}).error, SessionError::BadInput);
    QCOMPARE(m_session->download(nowhere, {"id"}, "", this, {}).error, SessionError::NoSuchFolder);
    QCOMPARE(m_session->accept("no-such-offer", m_saveTo.toStdString()).error, SessionError::NoSuchOffer);
    QCOMPARE(m_session->decline("no-such-offer").error, SessionError::NoSuchOffer);
    // An id holding "../" is refused at once, while a plain unknown id is only refused in the
    // reply below.
    QCOMPARE(m_session->resume(TaskKey{"../not-an-id", false}).error, SessionError::NoSuchTask);
    QCOMPARE(m_session->pause(TaskKey{"no-such-task", true}).error, SessionError::NoSuchTask);

    // Answered later.
    Answer<bool> resumed;
    QVERIFY(m_session->resume(TaskKey{"no-such-task", false}, this, resumed.reply()).ok());
    QVERIFY(resumed.wait());
    QCOMPARE(resumed.result.error, SessionError::NoSuchTask);
    Answer<Device> unreachable;
    QVERIFY(m_session->connectTo(nowhere.ip, nowhere.port, "", this, unreachable.reply()).ok());
    QVERIFY(unreachable.wait());
    QCOMPARE(unreachable.result.error, SessionError::Unreachable);
    QVERIFY(QString::fromStdString(unreachable.result.text).startsWith("Device connection failed."));
    Answer<TaskKey> noFolder; // looked at before the device is asked
    QVERIFY(m_session->download(nowhere, {"id"}, "/no/such/folder", this, noFolder.reply()).ok());
    QVERIFY(noFolder.wait());
    QCOMPARE(noFolder.result.error, SessionError::NoSuchFolder);

    auto peer = makePeer("peer");
    QVERIFY(peer);
    const Device device = connectTo(*peer);
    Answer<TaskKey> nothing;
    // A path that does not exist leaves nothing to send, and no task is stored for it.
    QVERIFY(m_session->offer(device, {(m_files + "/gone.txt").toStdString()}, this, nothing.reply()).ok());
    QVERIFY(nothing.wait());
    QCOMPARE(nothing.result.error, SessionError::NothingToSend);
    std::vector<TransferTask> sent;
    TaskStore(true).listTasks(&sent);
    QVERIFY(sent.empty()); // no task that can never run

    // An offer waits while its folder is missing, and can still be accepted.
    const Offer offer = offerFrom(*peer, {writeFile("y.txt", "y")});
    QVERIFY(!offer.id.empty());
    // An empty folder is refused at once, and the offer stays waiting for another answer.
    QCOMPARE(m_session->accept(offer.id, "").error, SessionError::NoSuchFolder);
    QVERIFY(m_session->isWaiting(offer.id));
    Answer<TaskKey> missing;
    // A folder that does not exist is refused in the reply, and the offer still waits.
    QVERIFY(m_session->accept(offer.id, "/no/such/folder", this, missing.reply()).ok());
    QVERIFY(missing.wait());
    QCOMPARE(missing.result.error, SessionError::NoSuchFolder);
    QVERIFY(m_session->isWaiting(offer.id));
    Answer<TaskKey> stored;
    QVERIFY(m_session->accept(offer.id, m_saveTo.toStdString(), this, stored.reply()).ok());
    // While the first accept is under way the offer is already taken, so a second accept finds
    // none.
    QCOMPARE(m_session->accept(offer.id, m_saveTo.toStdString()).error, SessionError::NoSuchOffer);
    QVERIFY(stored.wait());
    QVERIFY(stored.result.ok());
    QVERIFY(waitEnded(stored.value));

    // A second session on the same port: its service cannot listen, and says so.
    QSignalSpy failures(m_session.get(), &TransferSession::serviceFailed);
    // Default options mean the default data folder, and so the same saved port as m_session.
    TransferSession second;
    QSignalSpy secondFailures(&second, &TransferSession::serviceFailed);
    second.start();
    const auto serviceFailed = [&] {
        for (const QList<QVariant> &f : secondFailures) {
            if (f.at(0).value<SessionResult>().error == SessionError::ServiceFailed)
                return true;
        }
        return false;
    };
    QVERIFY(QTest::qWaitFor(serviceFailed, kNetwork));
    // The failure is reported on the second session only; m_session reports none.
    QVERIFY(failures.isEmpty());

    // A key file that cannot be used: the service does not start, and the file is named.
    const std::string broken = m_dir->filePath("broken").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(broken)));
    // The key file is given content that is not a key.
    QVERIFY(writeFileAtomic(deviceKeyPath(broken), "not a key"));
    TransferSession::Options options;
    options.dataFolder = broken;
    TransferSession keyless(options);
    QSignalSpy keyFailures(&keyless, &TransferSession::serviceFailed);
    keyless.start();
    const auto keyFailed = [&] {
        for (const QList<QVariant> &f : keyFailures) {
            const SessionResult why = f.at(0).value<SessionResult>();
            // The failure counts only when its text names the key file's path.
            if (why.error == SessionError::ServiceFailed && why.text.find(deviceKeyPath(broken)) != std::string::npos)
                return true;
        }
        return false;
    };
    QVERIFY(QTest::qWaitFor(keyFailed, kNetwork));
    QVERIFY(!keyless.isServing());
}

// Runs the slots with a core application and no GUI, which gives the event loop that every wait
// relies on.
QTEST_GUILESS_MAIN(TestTransferSession)
#include "tst_transfersession.moc"
