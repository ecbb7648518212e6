// The devices model of a whole local instance against other instances in
// their own processes on 127.0.0.1: the device list and its "add" tile,
// connecting by address with and without passwords, the password loop of a
// send, a send of files and a folder arriving whole, and refused offers.
#include "ui/Catalogue.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/MessageBoxRequest.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include "core/DeviceIdentity.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"
#include "SessionPeerProcess.h"
#include "ThisInstance.h"
#include "TempDataHome.h"
#include "TestFiles.h"
#include "../client/RawTlsServer.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QAbstractItemModelTester>
#include <QtTest>

#include <memory>

// Works on the DevicesModel singleton, so devices added by one test stay for later ones.
// nextAddress gives each peer a loopback host of its own to keep their rows apart.
class TestDevicesModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void listStartsWithTheAddTile();
    void connectByAddress_data();
    void connectByAddress();
    void deviceWithoutAKeyIsUnverified();
    void gotoDeviceOpensItWithItsIdentity();
    void sendAsksForThePasswordUntilItIsRight();
    void failedSends_data();
    void failedSends();
    void help();
    void closingDoesNotWaitForASilentDevice_data();
    void closingDoesNotWaitForASilentDevice();
    void devicesComeAndGoRowByRow();

private:
    DevicesModel *devices() { return DevicesModel::instance(); }
    // Reads row r as a map through FirstRole; a row past the end gives an empty map.
    QVariantMap rowOf(int r) { return devices()->itemModel()->index(r, 0).data(MyItemModel::FirstRole).toMap(); }
    // The row of the device at this address, or an empty map.
    QVariantMap rowAt(const QString &ip)
    {
        // Scans every row. The add tile has no "ip", so it never matches a non-empty address.
        for (int r = 0; r < devices()->itemModel()->rowCount(); ++r) {
            if (rowOf(r)["ip"].toString() == ip)
                return rowOf(r);
        }
        return QVariantMap();
    }
    // Discovery keeps one device per address: every peer gets an address of
    // its own on the loopback network.
    QString nextAddress() { return QString("127.0.0.%1").arg(++m_lastHost); }
    bool waitIdle()
    {
        // Waits up to 30 s for the shared model to finish its requests.
        return QTest::qWaitFor([&] { return !devices()->isLoading(); }, 30000);
    }
    // The boxes shown, less the codes of first contacts (which every first connection shows).
    int boxes()
    {
        // Walks backwards so that removeAt does not shift entries still to be checked. Boxes with
        // an id starting "met:" are dropped for good.
        for (int i = m_boxes->size() - 1; i >= 0; --i) {
            if (m_boxes->at(i).at(0).toMap().value("id").toString().startsWith("met:"))
                m_boxes->removeAt(i);
        }
        return m_boxes->size();
    }
    MessageBoxRequest takeBox()
    {
        // Calls boxes() first, so a "met:" box is never the one taken.
        return boxes() == 0 ? MessageBoxRequest() : MessageBoxRequest::fromMap(m_boxes->takeFirst().at(0).toMap());
    }
    InputCallbackModel::Callback takePrompt()
    {
        // Gives a default callback when no prompt was captured.
        return m_prompts->isEmpty() ? InputCallbackModel::Callback()
                                    : m_prompts->takeFirst().at(0).value<InputCallbackModel::Callback>();
    }
    QString writeFile(const QString &rel, const QByteArray &bytes);

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    // m_prompts captures pwdRequest. The tests read the callback from argument 0 and a
    // wrong-password flag from argument 2.
    std::unique_ptr<QSignalSpy> m_boxes, m_prompts, m_navs;
    QString m_files, m_saveTo;
    // Last host number used by nextAddress.
    int m_lastHost = 10;
};

void TestDevicesModel::initTestCase()
{
    // Starts the local instance once; DevicesModel::instance works through it in every test.
    startThisInstance(m_home);
}

void TestDevicesModel::cleanupTestCase()
{
    ServerModel::instance()->stop();
}

void TestDevicesModel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_files = m_dir->path() + "/files";
    m_saveTo = m_dir->path() + "/received";
    QDir().mkpath(m_files);
    QDir().mkpath(m_saveTo);
    m_boxes = std::make_unique<QSignalSpy>(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    m_prompts = std::make_unique<QSignalSpy>(devices(), &DevicesModel::pwdRequest);
    m_navs = std::make_unique<QSignalSpy>(GlobalModel::instance(), &GlobalModel::nav);
}

void TestDevicesModel::cleanup()
{
    // The shared model must be idle before a test ends, so one test's requests do not spill into
    // the next.
    QVERIFY(waitIdle());
    m_boxes.reset();
    m_prompts.reset();
    m_navs.reset();
    m_dir.reset();
}

QString TestDevicesModel::writeFile(const QString &rel, const QByteArray &bytes)
{
    return writeFileAt(m_files, rel, bytes);
}

void TestDevicesModel::listStartsWithTheAddTile()
{
    // With no devices known, the only row is the add tile, and its map is exposed under the role
    // name "d".
    QCOMPARE(devices()->itemModel()->rowCount(), 1);
    QCOMPARE(rowOf(0), QVariantMap({{"t", "add"}}));
    QCOMPARE(devices()->itemModel()->roleNames().value(MyItemModel::FirstRole), QByteArray("d"));

    // Neither a negative index nor the "add" tile is a device.
    devices()->gotoDevice(-1);
    devices()->gotoDevice(0);
    // Neither call starts loading.
    QVERIFY(!devices()->isLoading());
    QTest::qWait(200);
    QCOMPARE(m_navs->count(), 0);
    QCOMPARE(boxes(), 0);
}

void TestDevicesModel::connectByAddress_data()
{
    // A peer password of "-" means no peer at all: a free port with nobody listening.
    QTest::addColumn<QString>("peerPassword");
    QTest::addColumn<QString>("passcode");
    QTest::addColumn<QString>("message"); // empty when the device is added
    QTest::addColumn<int>("icon");
    QTest::newRow("no password") << ""
                                 << "" << QString() << 0;
    QTest::newRow("right password") << "secret"
                                    << "secret" << QString() << 0;
    // A peer without a password accepts any passcode.
    QTest::newRow("password not needed") << ""
                                         << "anything" << QString() << 0;
    QTest::newRow("wrong password") << "secret"
                                    << "guess"
                                    << "Incorrect connection password." << int(MessageBoxContext::Warning);
    QTest::newRow("no password given") << "secret"
                                       << ""
                                       << "Incorrect connection password." << int(MessageBoxContext::Warning);
    QTest::newRow("nobody there") << "-"
                                  << ""
                                  << "Device connection failed. CURL: " << int(MessageBoxContext::Error);
}

void TestDevicesModel::connectByAddress()
{
    QFETCH(QString, peerPassword);
    QFETCH(QString, passcode);
    QFETCH(QString, message);
    QFETCH(int, icon);
    std::unique_ptr<SessionPeerProcess> peer;
    // Used as is only when no peer is started; otherwise the peer's own port replaces it.
    int port = freePort();
    if (peerPassword != "-") {
        peer = std::make_unique<SessionPeerProcess>(m_dir->path() + "/peer", "alice", peerPassword);
        QVERIFY(!peer->waitEvent("ready").isEmpty());
        port = peer->port;
    }
    // The connect panel is open. Success closes it, and a failure leaves it open.
    devices()->setConnectPresent(true);
    QSignalSpy inserted(devices()->itemModel(), &QAbstractItemModel::rowsInserted);

    const QString ip = nextAddress();
    // Loading starts at once, and waitIdle allows up to 30 s.
    devices()->connectDevice(ip, port, passcode);
    QVERIFY(devices()->isLoading());
    QVERIFY(waitIdle());

    if (message.isEmpty()) {
        QCOMPARE(boxes(), 0);
        QVERIFY(!devices()->connectPresent());
        QVERIFY(inserted.count() >= 1); // its tile comes in as a row of its own
        // Added by hand: it stays although it never announces itself.
        const QVariantMap row = rowAt(ip);
        QCOMPARE(row["t"].toString(), QString("device"));
        QCOMPARE(row["uid"].toString(), peer->uid);
        QCOMPARE(row["name"].toString(), QString("alice"));
        QCOMPARE(row["type"].toString(), QString("win"));
        QCOMPARE(row["ip"].toString(), ip);
        QCOMPARE(row["port"].toInt(), port);
        QCOMPARE(row["pwd"].toString(), passcode);
        QCOMPARE(row["trust"].toString(), QString()); // it names its key
        QCOMPARE(row["iconsrc"].toString(), QString("qrc:/res/win-device.png"));
        // The row's own "row" field indexes back to the same map.
        QCOMPARE(rowOf(row["row"].toInt()), row);
        // The add tile stays last after the new device is inserted.
        QCOMPARE(rowOf(devices()->itemModel()->rowCount() - 1), QVariantMap({{"t", "add"}}));
    } else {
        QCOMPARE(boxes(), 1);
        const MessageBoxRequest box = takeBox();
        QVERIFY2(box.msg.startsWith(message), qPrintable(box.msg));
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.roles(), QList<int>{MessageBoxContext::OK});
        QCOMPARE(box.buttons.first().label, QString("OK"));
        // press reports that the OK role was handled.
        QVERIFY(box.press(MessageBoxContext::OK, MessageBoxContext::instance()));
        QVERIFY(devices()->connectPresent());
        QVERIFY(rowAt(ip).isEmpty());
    }
    // Connecting never prompts, and a message comes once.
    QTest::qWait(200);
    // Connecting never raised a prompt, and no second box came.
    QCOMPARE(m_prompts->count(), 0);
    QCOMPARE(boxes(), 0);
}

void TestDevicesModel::gotoDeviceOpensItWithItsIdentity()
{
    SessionPeerProcess bob(m_dir->path() + "/bob", "bob", "secret");
    QVERIFY(!bob.waitEvent("ready").isEmpty());
    const QString ip = nextAddress();
    // Connecting first gives bob a row to open.
    devices()->connectDevice(ip, bob.port, "secret");
    QVERIFY(waitIdle());
    const QVariant row = rowAt(ip)["row"];
    QVERIFY(row.isValid());

    // Opening a device row navigates straight away, without asking for a password.
    devices()->gotoDevice(row.toInt());
    QVERIFY(waitIdle());
    QCOMPARE(m_navs->count(), 1);
    const QList<QVariant> nav = m_navs->takeFirst();
    QCOMPARE(nav.at(0).toString(), QString("Device.qml"));
    // The Device arrives under "devItem" in the nav's second argument, carrying the password it
    // was connected with.
    const auto item = nav.at(1).toMap().value("devItem").value<Device>();
    QCOMPARE(QString::fromStdString(item.ip), ip);
    QCOMPARE(item.port, bob.port);
    QCOMPARE(QString::fromStdString(item.info.uid), bob.uid);
    QCOMPARE(item.info.name, std::string("bob"));
    QCOMPARE(item.info.pwd, std::string("secret"));
    QCOMPARE(m_prompts->count(), 0);
}

void TestDevicesModel::sendAsksForThePasswordUntilItIsRight()
{
    // 2 * 1024 * 1024 + 3 = 2097155 bytes of pattern 1.
    const QByteArray big = pattern(2 * 1024 * 1024 + 3, 1);
    writeFile("a.txt", "hello");
    writeFile("tree/big.bin", big);
    writeFile("tree/sub/deep.txt", "deep");
    // An empty folder must arrive as well.
    QDir().mkpath(m_files + "/tree/empty");
    SessionPeerProcess bob(m_dir->path() + "/bob", "bob", "secret");
    QVERIFY(!bob.waitEvent("ready").isEmpty());
    // bob accepts incoming offers into m_saveTo.
    QVERIFY(bob.run("accept " + m_saveTo));

    // A discovered device with a password shows "*" as its password.
    devices()->sendFiles("127.0.0.1", bob.port, "*",
                         {QUrl::fromLocalFile(m_files + "/a.txt"), QUrl::fromLocalFile(m_files + "/tree")});
    // The "*" password brings up a prompt instead of a box.
    QVERIFY(QTest::qWaitFor([&] { return m_prompts->count() == 1; }, 20000));
    QCOMPARE(boxes(), 0);
    QCOMPARE(m_prompts->first().at(2).toBool(), false); // nothing was typed yet: nothing was wrong
    // A wrong password gives a warning box and no new prompt until the box is dismissed.
    InputCallbackModel::instance()->callback(takePrompt(), {"wrong"});
    QVERIFY(QTest::qWaitFor([&] { return boxes() == 1; }, 20000));
    const MessageBoxRequest wrong = takeBox();
    QCOMPARE(wrong.msg, QString("Incorrect connection password."));
    QCOMPARE(wrong.icon, int(MessageBoxContext::Warning));
    QCOMPARE(m_prompts->count(), 0);
    QVERIFY(wrong.press(MessageBoxContext::OK, MessageBoxContext::instance()));
    // Pressing OK asks again, this time with the flag at argument 2 set.
    QCOMPARE(m_prompts->count(), 1); // pressing OK asks again
    QCOMPARE(m_prompts->first().at(2).toBool(), true);

    // Giving up on the prompt ends it.
    InputCallbackModel::instance()->callback(takePrompt(), {});
    // Cancelling stops the send with no box, prompt or navigation.
    QTest::qWait(200);
    QVERIFY(!devices()->isLoading());
    QCOMPARE(boxes() + m_prompts->count() + m_navs->count(), 0);

    // The same send again, now answered with the right password.
    devices()->sendFiles("127.0.0.1", bob.port, "*",
                         {QUrl::fromLocalFile(m_files + "/a.txt"), QUrl::fromLocalFile(m_files + "/tree")});
    QVERIFY(QTest::qWaitFor([&] { return m_prompts->count() == 1; }, 20000));
    InputCallbackModel::instance()->callback(takePrompt(), {"secret"});
    QVERIFY(QTest::qWaitFor([&] { return m_navs->count() == 1; }, 20000));
    QCOMPARE(m_navs->first().at(0).toString(), QString("Tasks.qml"));
    QCOMPARE(boxes(), 0);

    // One task in the send store, the same task at the receiver.
    std::vector<TransferTask> sent;
    // TaskStore(true) is the send store and holds exactly this one task, with bob's address and
    // uid.
    QVERIFY(TaskStore(true).listTasks(&sent));
    QCOMPARE(int(sent.size()), 1);
    QCOMPARE(sent[0].ip, std::string("127.0.0.1"));
    QCOMPARE(sent[0].port, bob.port);
    QCOMPARE(QString::fromStdString(sent[0].remote_uid), bob.uid);
    const QJsonObject offer = bob.waitEvent("offer");
    // bob's offer event counts 2 and names the sender "me"; bob then accepts it.
    QCOMPARE(offer["files"].toInt(), 2);
    QCOMPARE(offer["device"].toString(), QString("me"));
    QVERIFY(!bob.waitEvent("accepted").isEmpty());

    // Polls bob's own receive store, under bob's data path, for up to 60 s until both counted
    // files have succeeded.
    QVERIFY(QTest::qWaitFor(
        [&] {
            TransferTask task;
            return TaskStore(false, bob.path("tasks_recv")).readTask(sent[0].uid, &task) == 1 &&
                   task.status.total == 2 && task.status.successes == 2;
        },
        60000));
    QCOMPARE(readAll(m_saveTo + "/a.txt"), QByteArray("hello"));
    QVERIFY(readAll(m_saveTo + "/tree/big.bin") == big);
    QCOMPARE(readAll(m_saveTo + "/tree/sub/deep.txt"), QByteArray("deep"));
    // The whole tree arrives, with the nested file, the large file byte for byte, and the empty
    // folder.
    QVERIFY(QFileInfo(m_saveTo + "/tree/empty").isDir());
    // Removes the task so the send store is empty for later tests.
    TaskStore(true).deleteTask(sent[0].uid, 1000);
}

void TestDevicesModel::deviceWithoutAKeyIsUnverified()
{
    // Every request gets the same identity JSON. This server is built without a DeviceKey
    // argument, unlike the others.
    RawTlsServer peer([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply {
        return {RawTlsServer::answer("HTTP/1.1 200 OK",
                                     R"({"uid":"c0ffee00-0000-4000-8000-000000000002","name":"old",)"
                                     R"("type":"win","port":1})",
                                     "Content-Type: application/json\r\n")};
    });
    const QString ip = "127.0.0.1"; // where the server listens
    devices()->connectDevice(ip, peer.port(), "");
    QVERIFY(waitIdle());
    // QTRY_VERIFY2 retries until the row appears; if it never does, the text of any box shown
    // becomes the failure message.
    QTRY_VERIFY2(!rowAt(ip).isEmpty(), qPrintable(takeBox().msg));
    // A device that shows no key is marked "unverified".
    QCOMPARE(rowAt(ip)["trust"].toString(), QString("unverified"));
    QCOMPARE(boxes(), 0); // and no code to compare: it cannot show one
}

// With "refuse", x.txt exists, one offer is posted and the 500 reply's body "boom" ends up in the
// message. With "missing", the file is never written, so no offer is posted.
void TestDevicesModel::failedSends_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("offers");
    QTest::newRow("device refuses") << "refuse"
                                    << "Remote error, return 500. error: boom" << 1;
    QTest::newRow("nothing left to send") << "missing"
                                          << "The file does not exist." << 0;
}

void TestDevicesModel::failedSends()
{
    QFETCH(QString, what);
    QFETCH(QString, message);
    QFETCH(int, offers);
    // A device that answers who it is and refuses every offer, with the same key every time.
    static const DeviceKey carolKey = makeDeviceKey("carol");
    RawTlsServer peer(
        [](const RawTlsServer::Request &req, int) -> RawTlsServer::Reply {
            // Only GET / gets the identity. Every other request, POST /task/recv among them, gets
            // a 500 with the body "boom".
            if (req.requestLine().rfind("GET / ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK",
                                             R"({"uid":"c0ffee00-0000-4000-8000-000000000001","name":"carol",)"
                                             R"("type":"win","port":1})",
                                             "Content-Type: application/json\r\n")};
            return {RawTlsServer::answer("HTTP/1.1 500 Internal Server Error", "boom")};
        },
        carolKey);
    // For "missing" the path names a file that was never written.
    const QString path = what == "missing" ? m_files + "/gone.txt" : writeFile("x.txt", "x");
    devices()->sendFiles("127.0.0.1", peer.port(), "", {QUrl::fromLocalFile(path)});
    QVERIFY(QTest::qWaitFor([&] { return boxes() == 1; }, 20000));
    const MessageBoxRequest box = takeBox();
    QCOMPARE(box.msg, message);
    QCOMPARE(box.icon, int(MessageBoxContext::Error));
    QCOMPARE(box.roles(), QList<int>{MessageBoxContext::OK});
    QVERIFY(!devices()->isLoading());
    QCOMPARE(m_navs->count(), 0);
    // Counts the offers that reached the peer.
    int posted = 0;
    for (const RawTlsServer::Request &r : peer.requests())
        posted += r.requestLine().rfind("POST /task/recv ", 0) == 0 ? 1 : 0;
    QCOMPARE(posted, offers);
    // No send task is left that the device never took.
    std::vector<TransferTask> sent;
    QVERIFY(TaskStore(true).listTasks(&sent));
    // Neither failure leaves a task in the send store.
    QVERIFY(sent.empty());
}

void TestDevicesModel::help()
{
    // The box is taken right after the call with no wait, so getHelp shows it at once.
    devices()->getHelp();
    const MessageBoxRequest box = takeBox();
    QCOMPARE(box.title, QString());
    QCOMPARE(box.msg, QString("If no local area network available, you can turn on your phone's hotspot to connect "
                              "your computer."));
    QCOMPARE(box.icon, int(MessageBoxContext::Alert));
    QCOMPARE(box.roles(), QList<int>{MessageBoxContext::OK});
    QCOMPARE(box.buttons.first().label, QString("OK"));
}

void TestDevicesModel::closingDoesNotWaitForASilentDevice_data()
{
    QTest::addColumn<bool>("asking");
    QTest::addColumn<int>("rounds");
    // The first row waits until the silent server holds the first request before closing. The
    // second closes at once and repeats 30 times to land in the short window around taking up the
    // request.
    QTest::newRow("while it asks") << true << 3;
    // The worker may take up the request as the model begins to close.
    QTest::newRow("as it is about to ask") << false << 30;
}

void TestDevicesModel::closingDoesNotWaitForASilentDevice()
{
    QFETCH(bool, asking);
    QFETCH(int, rounds);
    // A device that takes requests and never answers them: each would wait
    // for the 30 s stall limit.
    RawTlsServer silent([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply { return {{}, true}; });
    for (int round = 0; round < rounds; ++round) {
        const size_t before = silent.requests().size();
        // A separate DevicesModel, not the singleton, so it can be destroyed each round.
        auto model = std::make_unique<DevicesModel>();
        model->connectDevice("127.0.0.1", silent.port(), QString());
        model->connectDevice("127.0.0.1", silent.port(), QString()); // queued behind the first
        if (asking)
            QVERIFY(silent.waitForRequests(before + 1));
        QElapsedTimer closing;
        closing.start();
        // Destroying it must return within 10 s, well under the 30 s a stalled request would take.
        model.reset();
        QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
        // The queued request never went out.
        QVERIFY(silent.requests().size() <= before + 1);
    }
    // Nothing in the rounds raised a box.
    QCOMPARE(boxes(), 0);
}

void TestDevicesModel::devicesComeAndGoRowByRow()
{
    QAbstractItemModel *model = devices()->itemModel();
    // Checks every signal and answer of the model for consistency while the test runs, and reports
    // failures through QtTest.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    // Sends one UDP announcement to the local instance's discovery port. The uid doubles as the
    // name, and the port is 1.
    const auto say = [](const char *from, const char *uid, const char *msg) {
        QUdpSocket socket;
        // Binds to the given loopback host on any port, so that host is the source address the
        // announcement comes from.
        QVERIFY(socket.bind(QHostAddress(QString(from)), 0));
        const QByteArray text = QByteArray("{ \"uid\": \"") + uid + "\", \"name\": \"" + uid +
                                "\", \"type\": \"win\", \"port\": 1, \"msg\": \"" + msg + "\" }";
        // The whole datagram must be written in one go.
        QCOMPARE(socket.writeDatagram(text, QHostAddress::LocalHost, quint16(loadDeviceIdentity().port)),
                 qint64(text.size()));
    };
    say("127.0.0.30", "later-in-order", "server");
    QTRY_VERIFY(!rowAt("127.0.0.30").isEmpty());
    say("127.0.0.29", "earlier-in-order", "server");
    QTRY_VERIFY(!rowAt("127.0.0.29").isEmpty());
    // Each row still tells its own number after one came in before it.
    QCOMPARE(rowOf(rowAt("127.0.0.30")["row"].toInt())["ip"].toString(), QString("127.0.0.30"));
    QCOMPARE(rowAt("127.0.0.30")["row"].toInt(), rowAt("127.0.0.29")["row"].toInt() + 1);
    // "bye" removes the device's tile; .30's row number must follow again.
    say("127.0.0.29", "earlier-in-order", "bye");
    QTRY_VERIFY(rowAt("127.0.0.29").isEmpty());
    QCOMPARE(rowOf(rowAt("127.0.0.30")["row"].toInt())["ip"].toString(), QString("127.0.0.30"));
    // Tiles come and go one by one (the list is never reset).
    QCOMPARE(resets.count(), 0);
    // At least one insert per announced device and one removal for the bye.
    QVERIFY(inserted.count() >= 2);
    QVERIFY(removed.count() >= 1);
    // The add tile is still the last row.
    QCOMPARE(rowOf(model->rowCount() - 1)["t"].toString(), QString("add"));
}

QTEST_GUILESS_MAIN(TestDevicesModel)
#include "tst_devicesmodel.moc"
