// The server model on a session of its own: identity properties, saving
// settings, restarting the services only when the port changes, offers shown
// as prompts and answered through them (one that cannot be kept, caps,
// expiry, leftovers of an earlier run; what the box says and the folder it
// offers), restarts while peers are served, and
// the end of the session while a sender does not answer.
#include "FreePort.h"
#include "RawTlsClient.h"
#include "TempDataHome.h"
#include "../client/RawTlsServer.h"

#include "client/LanferryHttpClient.h"
#include "core/Json.h"
#include "core/DeviceIdentity.h"
#include "core/Uuid.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"
#include "session/OfferBook.h"
#include "session/TransferSession.h"
#include "ui/GlobalModel.h"
#include "ui/MessageBoxRequest.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <thread>

class TestServerModel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void propertiesFollowTheSettings();
    void saveMeDefaults();
    void samePortKeepsServicesRunning();
    void newPortRestartsBothServices();
    void offerThatCannotBeKeptIsDeclined();
    void restartWhilePeersAreServed();
    void progressReportsReachTheSentTask();
    void closingDoesNotWaitForASilentSender();
    void offersLeftByAnEarlierRunAreDeclined();
    void waitingOffersAreCapped();
    void unansweredOffersExpire();
    void offerBoxSaysWhatAndWhereFilesGo();
    void offerNamesTheFirstFewOnOneLine_data();
    void offerNamesTheFirstFewOnOneLine();
    void movedSenderWithoutAKeyIsFollowedOnlyWhenTold();

private:
    // One request on a kept-alive connection.
    static int ask(RawTlsClient &c)
    {
        if (!c.send(RawTlsClient::get("/")))
            return -1;
        return c.readAnswer(3000).status;
    }

    void startAndWait()
    {
        m_model->start();
        QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    }
    PeerEndpoint me() const { return PeerEndpoint{"127.0.0.1", m_model->port(), std::string()}; }
    // Offers a task of one file from a sender listening at senderPort; answers its id.
    std::string offer(int senderPort)
    {
        TransferTask task;
        task.uid = newUuid();
        task.local_uid = loadDeviceIdentity().uid;
        task.remote_uid = "sender-uid";
        task.remote_name = "sender";
        task.remote_type = "win";
        task.port = senderPort;
        task.from_me = 1;
        const TransferFile file = newTransferFile(task.uid, "", "/x/a.txt", "", "a.txt", "text/plain", 3);
        const HttpResponse answer = LanferryHttpClient().taskRecv(me(), task, {file});
        return answer.status == 200 ? task.uid : std::string();
    }
    // The offer's question, as the screen shows it.
    static MessageBoxRequest waitForPrompt(QSignalSpy &boxes)
    {
        if (boxes.isEmpty() && !boxes.wait(10000))
            return MessageBoxRequest();
        return MessageBoxRequest::fromMap(boxes.takeFirst().at(0).toMap());
    }
    // Answers an offer's box as a user does: "Change…", a folder, then Accept.
    void acceptInto(const MessageBoxRequest &prompt, const QString &folder)
    {
        QSignalSpy folders(m_model.get(), &ServerModel::selectSaveRoot);
        MessageBoxContext::instance()->callBack(prompt.changeFolder);
        QCOMPARE(folders.count(), 1);
        InputCallbackModel::instance()->callback(folders.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                                 {QUrl::fromLocalFile(folder)});
        QVERIFY(prompt.press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    }
    // The "accept" field of the notices a sender received.
    static QList<bool> notices(RawTlsServer &sender)
    {
        QList<bool> accepts;
        for (const RawTlsServer::Request &r : sender.requests()) {
            if (r.requestLine().rfind("POST /task/recv/notif ", 0) == 0)
                accepts << QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object()["accept"].toBool();
        }
        return accepts;
    }
    // A session with these options, and the model on it.
    void remake(TransferSession::Options options)
    {
        m_model.reset();
        m_session.reset();
        m_session = std::make_unique<TransferSession>(options);
        m_model = std::make_unique<ServerModel>(nullptr, m_session.get());
        // The identity is read in the background.
        QTRY_VERIFY(!m_model->uid().isEmpty());
    }

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<TransferSession> m_session;
    std::unique_ptr<ServerModel> m_model;
};

void TestServerModel::init()
{
    m_home = std::make_unique<TempDataHome>();
    QVERIFY(ShareFilesDb::instance().reopen(std::string()));
    DeviceIdentity me = loadDeviceIdentity();
    me.port = freePort();
    QVERIFY(saveDeviceIdentity(me));
    remake(TransferSession::Options());
}

void TestServerModel::cleanup()
{
    m_model.reset();
    m_session.reset();
    m_home.reset();
}

void TestServerModel::propertiesFollowTheSettings()
{
    const DeviceIdentity me = loadDeviceIdentity();
    QCOMPARE(m_model->uid(), QString::fromStdString(me.uid));
    QCOMPARE(m_model->name(), QString("home"));
    QCOMPARE(m_model->port(), me.port);
    QCOMPARE(m_model->defaultPort(), 20168);
    QVERIFY(!m_model->ip().contains("127.0.0.1"));

    // A property write signals only a change, and saves nothing.
    QSignalSpy nameSpy(m_model.get(), &ServerModel::nameChanged);
    m_model->setName("home");
    QCOMPARE(nameSpy.count(), 0);
    m_model->setName("other");
    QCOMPARE(nameSpy.count(), 1);
    QCOMPARE(loadDeviceIdentity().name, std::string("home"));
    m_model->reloadInfo();
    QTRY_COMPARE(m_model->name(), QString("home"));
}

void TestServerModel::saveMeDefaults()
{
    DeviceIdentity me = loadDeviceIdentity();
    me.port = 20168;
    me.pwd = "old";
    QVERIFY(saveDeviceIdentity(me));
    m_model->reloadInfo();
    QTRY_COMPARE(m_model->passcode(), QString("old"));
    QSignalSpy portSpy(m_model.get(), &ServerModel::portChanged);
    QVERIFY(m_model->saveMe(QString(), 0, QString()));
    QTRY_COMPARE(m_model->passcode(), QString());
    const DeviceIdentity saved = loadDeviceIdentity();
    QCOMPARE(saved.name, std::string("home"));
    QCOMPARE(saved.port, 20168);
    QVERIFY(saved.pwd.empty());
    QCOMPARE(saved.uid, me.uid);
    QCOMPARE(m_model->passcode(), QString());
    QCOMPARE(portSpy.count(), 0);
    QVERIFY(m_model->saveMe(QString::fromUtf8("Zoë's laptop"), 70000, "pw"));
    QTRY_COMPARE(loadDeviceIdentity().name, std::string("Zoë's laptop"));
    QCOMPARE(loadDeviceIdentity().pwd, std::string("pw"));
}

void TestServerModel::samePortKeepsServicesRunning()
{
    m_model->start();
    QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    QUdpSocket probe; // discovery holds its port
    QVERIFY(!probe.bind(QHostAddress::AnyIPv4, quint16(m_model->port())));
    RawTlsClient c;
    QVERIFY(c.connect(m_model->port()));
    QCOMPARE(ask(c), 200);
    QVERIFY(m_model->saveMe("renamed", m_model->port(), QString()));
    QTRY_COMPARE(m_model->name(), QString("renamed"));
    QTest::qWait(300);     // a restart would have been posted by now
    QCOMPARE(ask(c), 200); // the same connection still served: nothing restarted
}

void TestServerModel::newPortRestartsBothServices()
{
    m_model->start();
    QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    const int oldPort = m_model->port();
    const int newPort = freePort();
    QSignalSpy portSpy(m_model.get(), &ServerModel::portChanged);
    QVERIFY(m_model->saveMe("moved", newPort, QString()));
    QTRY_COMPARE(portSpy.count(), 1);
    QCOMPARE(m_model->port(), newPort);
    RawTlsClient c;
    QVERIFY(QTest::qWaitFor([&] { return c.connect(newPort) && ask(c) == 200; }, 5000));
    QVERIFY(!RawTlsClient().connect(oldPort));
    // Discovery listens on the new port too: its UDP port is taken now.
    QUdpSocket probe;
    QVERIFY(!probe.bind(QHostAddress::AnyIPv4, quint16(newPort)));
    QVERIFY(probe.bind(QHostAddress::AnyIPv4, quint16(oldPort)));
}

void TestServerModel::offerThatCannotBeKeptIsDeclined()
{
    RawTlsServer sender([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply {
        return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
    });
    startAndWait();
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    QSignalSpy navs(GlobalModel::instance(), &GlobalModel::nav);
    const std::string tid = offer(sender.port());
    QVERIFY(!tid.empty());
    const MessageBoxRequest prompt = waitForPrompt(boxes);
    QCOMPARE(prompt.icon, int(MessageBoxContext::Question));

    // Something that is not a folder stands where the received task's folder goes.
    QFile planted(QString::fromStdString(TaskStore(false).root() + "/" + tid));
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.close();
    QTemporaryDir saveTo;
    acceptInto(prompt, saveTo.path());

    QTRY_COMPARE(boxes.count(), 1);
    const MessageBoxRequest error = MessageBoxRequest::fromMap(boxes.takeFirst().at(0).toMap());
    QCOMPARE(error.icon, int(MessageBoxContext::Error));
    QVERIFY2(error.msg.startsWith("Create task failed."), qPrintable(error.msg));
    QVERIFY(sender.waitForRequests(1));
    QCOMPARE(notices(sender), QList<bool>{false});
    QCOMPARE(navs.count(), 0);
    QVERIFY(!QFileInfo::exists(QString::fromStdString(tmpTasksRoot() + "/" + tid)));
    QCoreApplication::processEvents();
    QVERIFY(!m_session->engine().entry(TaskKey{tid, false}));
}

void TestServerModel::restartWhilePeersAreServed()
{
    // Peers keep reporting, which runs a callback on the service's workers,
    // while the service restarts under them; the thread sanitizer build is
    // what sees callbacks being replaced beneath a worker.
    startAndWait();
    const PeerEndpoint peer = me();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread reporter([&] {
        LanferryHttpClient client;
        TransferFileStatus status;
        status.offset = 1;
        while (!done) {
            if (client.taskRecvProgress(peer, "no-task", "no-file", status).status == 200)
                ++answered;
        }
    });
    for (int i = 0; i < 5; ++i) {
        const int before = answered;
        QVERIFY(QTest::qWaitFor([&] { return answered > before; }, 10000));
        m_model->start();
    }
    QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    const int before = answered;
    QVERIFY(QTest::qWaitFor([&] { return answered > before; }, 10000));
    done = true;
    reporter.join();
}

void TestServerModel::progressReportsReachTheSentTask()
{
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "127.0.0.1", 1, "peer-uid", "peer", "win");
    const TransferFile file = newTransferFile(task.uid, "", "/x/b.bin", "", "b.bin", "application/octet-stream", 100);
    QVERIFY(TaskStore(true).createTask(task, {file}));
    startAndWait();
    const TaskKey key{task.uid, true};
    m_session->refresh(key);
    QTRY_VERIFY(m_session->engine().entry(key));
    m_session->loadFiles(key);
    QTRY_VERIFY(m_session->engine().entry(key)->filesLoaded);

    // The receiver's reports reach the task...
    TransferFileStatus status;
    status.offset = 50;
    LanferryHttpClient client;
    QCOMPARE(client.taskRecvProgress(me(), task.uid, file.uid, status).status, 200);
    QTRY_COMPARE(m_session->engine().entry(key)->files.at(0).status.offset, int64_t(50));

    // ...and the end of the session while they come ends the service before the engine.
    std::atomic<bool> done{false};
    const PeerEndpoint peer = me();
    std::thread reporter([&] {
        LanferryHttpClient late;
        while (!done)
            late.taskRecvProgress(peer, task.uid, file.uid, status);
    });
    QTest::qWait(200);
    m_model.reset();
    m_session.reset();
    done = true;
    reporter.join();
}

void TestServerModel::closingDoesNotWaitForASilentSender()
{
    // A sender that takes the decline notice and never answers it.
    RawTlsServer sender([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply { return {{}, true}; });
    startAndWait();
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    const std::string tid = offer(sender.port());
    QVERIFY(!tid.empty());
    QVERIFY(waitForPrompt(boxes).press(MessageBoxContext::No, MessageBoxContext::instance()));
    QVERIFY(sender.waitForRequests(1));

    // The notice waits for an answer that the stall limit would end after 30 s.
    QElapsedTimer closing;
    closing.start();
    m_model.reset();
    m_session.reset();
    QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
}

void TestServerModel::offersLeftByAnEarlierRunAreDeclined()
{
    RawTlsServer sender([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply {
        return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
    });
    // An offer an earlier run never answered, and a folder a crash left half made.
    TransferTask left =
        newOutgoingTask(loadDeviceIdentity().uid, "127.0.0.1", sender.port(), "sender-uid", "sender", "win");
    left.from_me = 0;
    TaskStore waiting(false, tmpTasksRoot());
    QVERIFY(waiting.createTask(left, {newTransferFile(left.uid, "", "/x/a.txt", "", "a.txt", "text/plain", 3)}));
    const QString halfMade = QString::fromStdString(tmpTasksRoot() + "/" + newUuid());
    QVERIFY(QDir().mkpath(halfMade));

    startAndWait();
    QVERIFY(sender.waitForRequests(1));
    QCOMPARE(notices(sender), QList<bool>{false});
    QTRY_VERIFY(QDir(QString::fromStdString(tmpTasksRoot())).isEmpty());

    // An offer waiting for its answer survives a restart of the services (a new port, a retry).
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    const std::string tid = offer(sender.port());
    QVERIFY(!tid.empty());
    QVERIFY(!waitForPrompt(boxes).msg.isEmpty());
    m_model->start();
    QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    QVERIFY(QFileInfo::exists(QString::fromStdString(tmpTasksRoot() + "/" + tid)));
    QCOMPARE(notices(sender), QList<bool>{false});
}

void TestServerModel::waitingOffersAreCapped()
{
    startAndWait();
    // An offer of one file from a device, sent from an address of its own
    // (one address may offer only so often), answered with this status.
    const auto offerFrom = [&](const std::string &device, const char *address, std::string *text = nullptr) {
        TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "", 1, loadDeviceIdentity().uid, "sender", "win");
        task.remote_uid = device;
        task.local_uid = loadDeviceIdentity().uid;
        const std::vector<TransferFile> files{newTransferFile(task.uid, "", "/x/a.txt", "", "a.txt", "text/plain", 3)};
        RawTlsClient c;
        if (!c.connect(loadDeviceIdentity().port, address) ||
            !c.send(RawTlsClient::post("/task/recv", jsonText(transferTaskToJson(task, files).get()))))
            return -1;
        const RawTlsClient::Answer a = c.readAnswer();
        if (text)
            *text = a.body;
        return a.status;
    };
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    for (size_t i = 0; i < OfferBook::kMaxWaitingOffersPerDevice; ++i)
        QCOMPARE(offerFrom("device-x", i < 8 ? "127.0.0.2" : "127.0.0.3"), 200);
    std::string text;
    QCOMPARE(offerFrom("device-x", "127.0.0.4", &text), 429);
    QCOMPARE(text, std::string("Too many offers are waiting for an answer."));
    QCOMPARE(offerFrom("device-y", "127.0.0.5"), 200); // another device is not held up
    // One address cannot fill the book under made-up device ids.
    for (size_t i = 1; i < OfferBook::kMaxWaitingOffersPerAddress; ++i)
        QCOMPARE(offerFrom("made-up-" + std::to_string(i), "127.0.0.6"), 200);
    QCOMPARE(offerFrom("made-up-last", "127.0.0.6"), 200);
    QCOMPARE(offerFrom("made-up-more", "127.0.0.6"), 429);
    QCOMPARE(offerFrom("device-z", "127.0.0.7"), 200);
    // One answered, device x may offer one more.
    QVERIFY(waitForPrompt(boxes).press(MessageBoxContext::No, MessageBoxContext::instance()));
    QCOMPARE(offerFrom("device-x", "127.0.0.4"), 200);
    QCOMPARE(QDir(QString::fromStdString(tmpTasksRoot())).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
             int(OfferBook::kMaxWaitingOffersPerDevice + OfferBook::kMaxWaitingOffersPerAddress) + 2);
}

void TestServerModel::unansweredOffersExpire()
{
    RawTlsServer sender([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply {
        return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
    });
    TransferSession::Options shortLived;
    shortLived.offerLifetimeMs = 300;
    remake(shortLived);
    startAndWait();
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    const std::string tid = offer(sender.port());
    QVERIFY(!tid.empty());
    const MessageBoxRequest prompt = waitForPrompt(boxes);
    // Nobody answers: the sender hears a decline and the offer goes.
    QVERIFY(QTest::qWaitFor([&] { return !notices(sender).isEmpty(); }, 10000));
    QCOMPARE(notices(sender), QList<bool>{false});
    QTRY_VERIFY(!QFileInfo::exists(QString::fromStdString(tmpTasksRoot() + "/" + tid)));
    // A late Accept changes nothing.
    QVERIFY(prompt.press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    QCoreApplication::processEvents();
    QVERIFY(!m_session->engine().entry(TaskKey{tid, false}));
    QCOMPARE(notices(sender), QList<bool>{false});
}

void TestServerModel::offerBoxSaysWhatAndWhereFilesGo()
{
    // The user's download folder, as the desktop names it.
    const QString downloads = m_home->path() + "/home/Incoming";
    QVERIFY(QDir().mkpath(downloads));
    QVERIFY(QDir().mkpath(m_home->path() + "/config"));
    QFile dirs(m_home->path() + "/config/user-dirs.dirs");
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    dirs.close();
    remake(TransferSession::Options()); // the preferences are read as a session starts
    int senderPort = 0;
    RawTlsServer sender([&senderPort](const RawTlsServer::Request &req, int) -> RawTlsServer::Reply {
        if (req.requestLine().rfind("GET / ", 0) == 0)
            return {RawTlsServer::answer("HTTP/1.1 200 OK",
                                         R"({"uid":"sender-uid","name":"sender","type":"win","port":)" +
                                             std::to_string(senderPort) + "}",
                                         "Content-Type: application/json\r\n")};
        if (req.requestLine().rfind("POST /file/read ", 0) == 0)
            return {RawTlsServer::answer("HTTP/1.1 200 OK", "abc",
                                         "Content-Type: application/octet-stream\r\nX-EOF: 1\r\n")};
        return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
    });
    senderPort = sender.port();
    startAndWait();
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    QVERIFY(!offer(sender.port()).empty());
    MessageBoxRequest prompt = waitForPrompt(boxes);
    const QStringList lines = prompt.msg.split("<br/>"); // the box's own line breaks
    QVERIFY2(lines.size() == 3, qPrintable(prompt.msg));
    QCOMPARE(lines[0], QString("Want to start receiving 1 files sent by the device (sender)?"));
    QCOMPARE(lines[1], TaskMgrModel::bytesText(3) + " in all: a.txt");
    QVERIFY2(lines[2].startsWith("Unverified"), qPrintable(lines[2]));
    // Without a key of its own the device cannot be trusted, so it is not offered.
    QCOMPARE(prompt.roles(), (QList<int>{MessageBoxContext::Yes, MessageBoxContext::No}));
    QCOMPARE(prompt.folder, downloads);
    QVERIFY(prompt.press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(downloads + "/a.txt").size() == 3, 10000);

    // Another folder: the box shows it, the files go there, and it is where the next offer starts.
    QTemporaryDir other;
    QVERIFY(!offer(sender.port()).empty());
    prompt = waitForPrompt(boxes);
    QSignalSpy shown(MessageBoxContext::instance(), &MessageBoxContext::boxFolderChanged);
    acceptInto(prompt, other.path());
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.at(0).at(1).toString(), other.path());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(other.path() + "/a.txt").size() == 3, 10000);
    QTRY_COMPARE(m_session->saveFolder(), other.path().toStdString());
    remake(TransferSession::Options());
    startAndWait();
    QVERIFY(!offer(sender.port()).empty());
    QCOMPARE(waitForPrompt(boxes).folder, other.path());
}

void TestServerModel::offerNamesTheFirstFewOnOneLine_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<QStringList>("names"); // the first few, as the sender wrote them
    QTest::addColumn<QString>("expected");
    QTest::newRow("one") << 1 << QStringList{"a.txt"} << "a.txt";
    QTest::newRow("three") << 3 << QStringList{"a", "b", "c"} << "a, b, c";
    QTest::newRow("and more") << 5 << QStringList{"a", "b", "c"} << "a, b, c and 2 more";
    QTest::newRow("a line of its own") << 1 << QStringList{"x\nTrusted: carol showed the key\r\n"}
                                       << "x Trusted: carol showed the key";
    QTest::newRow("long") << 1 << QStringList{QString(200, 'n')} << QString(77, 'n') + QString::fromUtf8("\u2026");
}

void TestServerModel::offerNamesTheFirstFewOnOneLine()
{
    QFETCH(int, files);
    QFETCH(QStringList, names);
    QFETCH(QString, expected);
    Offer offer;
    offer.files = files;
    offer.bytes = 1200000;
    for (const QString &n : names)
        offer.names.push_back(n.toStdString());
    QCOMPARE(ServerModel::offerNames(offer), expected);
    QCOMPARE(ServerModel::offerContents(offer), "1.2 MB in all: " + expected);
}

void TestServerModel::movedSenderWithoutAKeyIsFollowedOnlyWhenTold()
{
    // One device at two addresses, with the one key of its package (not one of its own).
    const DeviceKey packageKey = makeDeviceKey("package");
    // The sender's first address takes the answer to its offer; then it is gone.
    auto first = std::make_unique<RawTlsServer>(
        [](const RawTlsServer::Request &, int) -> RawTlsServer::Reply {
            return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
        },
        packageKey);
    // Where a device with its id, and no key of its own, answers now.
    int movedPort = 0;
    RawTlsServer moved(
        [&movedPort](const RawTlsServer::Request &req, int) -> RawTlsServer::Reply {
            const std::string line = req.requestLine();
            if (line.rfind("GET / ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK",
                                             R"({"uid":"sender-uid","name":"sender","type":"win","port":)" +
                                                 std::to_string(movedPort) + "}",
                                             "Content-Type: application/json\r\n")};
            if (line.rfind("POST /file/read ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK", "abc",
                                             "Content-Type: application/octet-stream\r\nX-EOF: 1\r\n")};
            return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
        },
        packageKey);
    movedPort = moved.port();
    startAndWait();
    bool known = false;
    QVERIFY(m_session
                ->connectTo("127.0.0.1", movedPort, "", this,
                            [&](const SessionResult &r, const Device &) { known = r.ok(); })
                .ok());
    QTRY_VERIFY(known);
    QVERIFY(moved.waitForRequests(1));

    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    const std::string tid = offer(first->port());
    QVERIFY(!tid.empty());
    QTemporaryDir saveTo;
    acceptInto(waitForPrompt(boxes), saveTo.path());
    QVERIFY(first->waitForRequests(1)); // the answer to its offer
    first.reset();

    // It is not asked (nor sent the task's password) before the user says so.
    const MessageBoxRequest ask = waitForPrompt(boxes);
    QVERIFY2(ask.msg.startsWith("sender no longer answers at its address. A device with its id answers at 127.0.0.1:" +
                                QString::number(movedPort)),
             qPrintable(ask.msg));
    QCOMPARE(ask.roles(), (QList<int>{MessageBoxContext::Yes, MessageBoxContext::No}));
    QCOMPARE(moved.requests().size(), size_t(1));
    QTRY_COMPARE(m_session->progress(TaskKey{tid, false}).failed, 1);

    QVERIFY(ask.press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    QTRY_COMPARE_WITH_TIMEOUT(m_session->progress(TaskKey{tid, false}).successes, 1, 20000);
    QFile arrived(saveTo.path() + "/a.txt");
    QVERIFY(arrived.open(QIODevice::ReadOnly));
    QCOMPARE(arrived.readAll(), QByteArray("abc"));
}

QTEST_GUILESS_MAIN(TestServerModel)
#include "tst_servermodel.moc"
