// Offers and finished transfers as desktop notifications, against a
// notification server played on a private bus: an offer answered from its
// notification is accepted or declined exactly as from the prompt and the
// prompt closes; a prompt answered first closes the notification; a server
// without actions, or an active window, leaves the prompt alone.
#include "FreePort.h"
#include "PrivateBus.h"
#include "TempDataHome.h"
#include "../client/RawTlsServer.h"

#include "client/LanferryHttpClient.h"
#include "core/DeviceIdentity.h"
#include "core/Uuid.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"
#include "session/TransferSession.h"
#include "ui/DesktopNotifier.h"
#include "ui/MessageBoxRequest.h"
#include "ui/ServerModel.h"

#include <QDBusMessage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

// Records what it is asked and can say that the user chose an action.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Keeps only the summary, body and action list of each Notify call. The app name, replaces id,
    // icon, hints and timeout are dropped.
    struct Shown {
        QString summary, body;
        QStringList actions;
    };
    // The bus connection passed in is the one this object is exported on. Signals sent through it
    // therefore come from the connection that owns the notifications service name.
    FakeNotificationServer(QDBusConnection bus, QStringList caps) : m_bus(bus), m_caps(std::move(caps)) {}
    // Holds every Notify call in arrival order. A notification's id is its 1-based position in
    // this list, so the first notification shown in a test is id 1.
    QList<Shown> shown;
    // Holds each id passed to CloseNotification, in call order, with duplicates kept. Tests
    // compare it whole, so a second close of the same id would fail them.
    QList<uint> closed;

    // Plays a user's click by broadcasting ActionInvoked for any id and action key, checked
    // against nothing that was shown. This lets a test send clicks that the notifier has to
    // ignore, such as "accept" on a notification that only offers "show".
    void invoke(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        // The signal carries the notification id first and the action key second.
        signal << id << action;
        m_bus.send(signal);
    }

public slots:
    // Returns the capability list given at construction. The rows that leave out "actions" rely on
    // this to check that the notifier then shows nothing.
    QStringList GetCapabilities() { return m_caps; }
    // The id is the list size after the append: 1 for the first call, 2 for the second, and never
    // 0.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &, int)
    {
        shown << Shown{summary, body, actions};
        return uint(shown.size());
    }
    // Records the id, then emits NotificationClosed with the reason fixed at 3, the code used for
    // a close requested through CloseNotification.
    void CloseNotification(uint id)
    {
        closed << id;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("NotificationClosed"));
        signal << id << uint(3);
        m_bus.send(signal);
    }

private:
    QDBusConnection m_bus;
    QStringList m_caps;
};

// Every test function calls setUp itself, after init, so a row can first choose the window state
// and the server's capabilities.
class TestNotifications : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void offerAnsweredFromNotification_data();
    void offerAnsweredFromNotification();
    void promptAnsweredFirstClosesNotification();
    void promptAloneWithoutActions_data();
    void promptAloneWithoutActions();
    void taskEndedOffersShowInFolder_data();
    void taskEndedOffersShowInFolder();
    void peerTextsGoAsPlainLines_data();
    void peerTextsGoAsPlainLines();

private:
    // A notification server with these capabilities (none at all when
    // serve is false), and the notifier and model that use it.
    void setUp(bool serve, const QStringList &caps = {QStringLiteral("actions"), QStringLiteral("body")})
    {
        // Each call builds a new private bus, so no notification or name carries over from an
        // earlier row.
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isUp(), "dbus-daemon did not start");
        // m_round makes the connection names distinct for every setUp in the process: service1 and
        // client1, then service2 and client2, and so on.
        ++m_round;
        if (serve) {
            QDBusConnection service = m_bus->connect(QStringLiteral("service%1").arg(m_round));
            m_server = std::make_unique<FakeNotificationServer>(service, caps);
            // The object is exported before the service name is claimed. A client that sees the
            // name can therefore already call GetCapabilities and Notify.
            QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_server.get(),
                                           QDBusConnection::ExportAllSlots));
            QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
        }
        // The notifier is built on the client connection's name, so it reaches the fake server
        // only through this private bus.
        const QString client = QStringLiteral("client%1").arg(m_round);
        m_bus->connect(client);
        m_notifier = std::make_unique<DesktopNotifier>(client);
        // The lambda reads m_windowActive each time it is called, not a copy. A value the test
        // sets before or after setUp is what the notifier sees.
        m_notifier->setWindowActive([this] { return m_windowActive; });
        // The model is handed the notifier before it starts serving, so the first offer it
        // receives can already raise a notification.
        m_model->setNotifier(m_notifier.get());
        m_model->start();
        // Waits up to 5 s for the session to listen. offer() posts to it straight away and would
        // otherwise get no 200.
        QVERIFY(QTest::qWaitFor([&] { return m_model->session()->isServing(); }, 5000));
    }
    // Offers a task of two files (3 and 5 bytes) from a sender listening at senderPort; answers its id.
    std::string offer(int senderPort)
    {
        // Describes the task as the remote "sender" would post it. Its port is where the test's
        // RawTlsServer listens, so the receiver's accept or decline notice goes back to that
        // server.
        TransferTask task;
        task.uid = newUuid();
        task.local_uid = loadDeviceIdentity().uid;
        task.remote_uid = "sender-uid";
        task.remote_name = "sender";
        task.remote_type = "win";
        task.port = senderPort;
        task.from_me = 1;
        // Sizes 3 and 5 add up to the "2 files, 8B" line that offerAnsweredFromNotification
        // expects in the body.
        const std::vector<TransferFile> files{newTransferFile(task.uid, "", "/x/a.txt", "", "a.txt", "text/plain", 3),
                                              newTransferFile(task.uid, "", "/x/b.txt", "", "b.txt", "text/plain", 5)};
        // The offer goes to this device's own model over loopback. The endpoint's third field is
        // left empty.
        const HttpResponse answer =
            LanferryHttpClient().taskRecv(PeerEndpoint{"127.0.0.1", m_model->port(), std::string()}, task, files);
        // Returns an empty id for any status other than 200. Callers check for this with QVERIFY
        // before waiting for the prompt.
        return answer.status == 200 ? task.uid : std::string();
    }
    // Collects, in arrival order, the "accept" flag of each request whose line starts with "POST
    // /task/recv/notif ". rfind at position 0 is a starts-with test, and the trailing space keeps
    // longer paths out. A body with no boolean "accept" counts as false.
    static QList<bool> notices(RawTlsServer &sender)
    {
        QList<bool> accepts;
        for (const RawTlsServer::Request &r : sender.requests()) {
            if (r.requestLine().rfind("POST /task/recv/notif ", 0) == 0)
                accepts << QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object()["accept"].toBool();
        }
        return accepts;
    }
    // Answers every request with a bare 200, so each call the receiver makes back to the sender
    // succeeds.
    static RawTlsServer::Reply ok(const RawTlsServer::Request &, int)
    {
        return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
    }

    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<TransferSession> m_session;
    std::unique_ptr<ServerModel> m_model;
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<FakeNotificationServer> m_server;
    std::unique_ptr<DesktopNotifier> m_notifier;
    bool m_windowActive = false;
    int m_round = 0;
};

// Each test gets a new data home and an identity whose TCP port is free.
void TestNotifications::init()
{
    m_home = std::make_unique<TempDataHome>();
    QVERIFY(ShareFilesDb::instance().reopen(std::string()));
    DeviceIdentity me = loadDeviceIdentity();
    me.port = freePort();
    QVERIFY(saveDeviceIdentity(me));
    // A session of this test's own: it keeps the data folder it was made in.
    m_session = std::make_unique<TransferSession>();
    m_model = std::make_unique<ServerModel>(nullptr, m_session.get());
    // The model loads the port in the background, so the comparison is retried until it matches
    // the saved port.
    QTRY_COMPARE(m_model->port(), me.port); // read in the background
    // Reset here so that a row which sets the window active does not carry over into the next
    // test.
    m_windowActive = false;
}

void TestNotifications::cleanup()
{
    // The model goes first: it was handed raw pointers to the session and the notifier, and both
    // are released after it. The data home goes last, once nothing can still write there.
    m_model.reset();
    m_session.reset();
    m_notifier.reset();
    m_server.reset();
    m_bus.reset();
    m_home.reset();
}

void TestNotifications::offerAnsweredFromNotification_data()
{
    QTest::addColumn<QString>("action");
    // The two action keys the notification offers, each tried as the user's choice.
    QTest::newRow("accept") << "accept";
    QTest::newRow("decline") << "decline";
}

void TestNotifications::offerAnsweredFromNotification()
{
    QFETCH(QString, action);
    setUp(true);
    RawTlsServer sender(&TestNotifications::ok);
    // Spies on the prompt being shown and closed, and on the notifier's acceptChosen signal.
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    QSignalSpy closes(MessageBoxContext::instance(), &MessageBoxContext::closeMsgbox);
    QSignalSpy accepted(m_notifier.get(), &DesktopNotifier::acceptChosen);
    // Where the files go unless the box's folder is changed.
    const QString home = QDir::homePath();
    // The prompt's folder defaults to home, and an accepted task is recorded under it, so the
    // folder must exist.
    QVERIFY(QDir().mkpath(home));
    const std::string tid = offer(sender.port());
    QVERIFY(!tid.empty());
    // The prompt is raised within 10 s of the offer. Its map supplies the id and folder checked
    // further down.
    QVERIFY(boxes.wait(10000));
    const QVariantMap box = boxes.takeFirst().at(0).toMap();
    QTRY_COMPARE(m_server->shown.size(), 1);
    const FakeNotificationServer::Shown note = m_server->shown[0];
    QVERIFY2(note.summary.contains("sender"), qPrintable(note.summary));
    // The lines are: file count with the 3+5=8 byte total, the file names, and a warning because
    // the offer carried no key of the sender's own.
    QCOMPARE(note.body, QString("2 files, 8B\na.txt, b.txt\nUnverified: this device did not show a key of its own."));
    // Actions alternate key and label, as the notifications protocol pairs them.
    QCOMPARE(note.actions, (QStringList{"accept", "Accept", "decline", "Decline"}));

    // Id 1, because this is the first Notify of the fresh server.
    m_server->invoke(1, action);
    // Answering from the notification closes the prompt with this box's id, and the notifier then
    // closes the notification it came from.
    QTRY_COMPARE(closes.count(), 1);
    QCOMPARE(closes[0][0].toString(), box["id"].toString());
    QTRY_COMPARE(m_server->closed, QList<uint>{1});
    if (action == "accept") {
        // Into the folder the prompt shows, exactly as the prompt's Accept.
        QCOMPARE(box["folder"].toString(), home);
        QCOMPARE(accepted.count(), 1);
        // Exactly one notice reaches the sender, with accept set to true.
        QTRY_COMPARE(notices(sender), QList<bool>{true});
        TransferTask stored;
        // readTask returns 1 when the task is stored. Its root must be the prompt's default
        // folder.
        QCOMPARE(TaskStore(false).readTask(tid, &stored), 1);
        QCOMPARE(QString::fromStdString(stored.root), home);
    } else {
        QTRY_COMPARE(notices(sender), QList<bool>{false});
        QCOMPARE(accepted.count(), 0);
    }
    // Whichever the answer, the task's temporary folder under tmpTasksRoot is removed.
    QTRY_VERIFY(!QFileInfo::exists(QString::fromStdString(tmpTasksRoot() + "/" + tid)));
    // The prompt's buttons, had the screen not closed it, change nothing now.
    MessageBoxRequest::fromMap(box).press(MessageBoxContext::Yes, MessageBoxContext::instance());
    // After 200 ms the count must still be one: the stale prompt sent no second notice for either
    // button.
    MessageBoxRequest::fromMap(box).press(MessageBoxContext::No, MessageBoxContext::instance());
    QTest::qWait(200);
    QCOMPARE(notices(sender).size(), 1);
}

void TestNotifications::promptAnsweredFirstClosesNotification()
{
    setUp(true);
    RawTlsServer sender(&TestNotifications::ok);
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    QVERIFY(!offer(sender.port()).empty());
    QVERIFY(boxes.wait(10000));
    QTRY_COMPARE(m_server->shown.size(), 1);
    // Declines through the prompt's own button before the notification is touched.
    QVERIFY(MessageBoxRequest::fromMap(boxes.takeFirst().at(0).toMap())
                .press(MessageBoxContext::No, MessageBoxContext::instance()));
    // Closing the notification is the notifier's answer to the prompt being settled elsewhere.
    QTRY_COMPARE(m_server->closed, QList<uint>{1});
    QTRY_COMPARE(notices(sender), QList<bool>{false});
    // A late click on the notification's Accept changes nothing.
    m_server->invoke(1, "accept");
    // Waits 300 ms so that a wrongly sent second notice would have arrived before the count is
    // checked.
    QTest::qWait(300);
    QCOMPARE(notices(sender), QList<bool>{false});
}

void TestNotifications::promptAloneWithoutActions_data()
{
    QTest::addColumn<bool>("serve");
    QTest::addColumn<QStringList>("caps");
    QTest::addColumn<bool>("windowActive");
    // In each row the notifier shows nothing: with no service on the bus, with a server lacking
    // the "actions" capability, or with the window active.
    QTest::newRow("no server") << false << QStringList() << false;
    QTest::newRow("server without actions") << true << QStringList{"body"} << false;
    QTest::newRow("window active") << true << QStringList{"actions", "body"} << true;
}

void TestNotifications::promptAloneWithoutActions()
{
    QFETCH(bool, serve);
    QFETCH(QStringList, caps);
    QFETCH(bool, windowActive);
    // Set before setUp, although the lambda would read a later change as well.
    m_windowActive = windowActive;
    setUp(serve, caps);
    RawTlsServer sender(&TestNotifications::ok);
    QSignalSpy boxes(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    QVERIFY(QDir().mkpath(QDir::homePath()));
    QVERIFY(!offer(sender.port()).empty());
    QVERIFY(boxes.wait(10000));
    // Waits 300 ms after the prompt so that a late Notify would still show up in shown.
    QTest::qWait(300);
    // m_server stays null in the "no server" row, so there is nothing to inspect.
    if (m_server)
        QVERIFY(m_server->shown.isEmpty());
    // The prompt works as ever.
    QVERIFY(MessageBoxRequest::fromMap(boxes.takeFirst().at(0).toMap())
                .press(MessageBoxContext::Yes, MessageBoxContext::instance()));
    QTRY_COMPARE(notices(sender), QList<bool>{true});
}

void TestNotifications::taskEndedOffersShowInFolder_data()
{
    QTest::addColumn<int>("done");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    // With 2 of 2 done the summary says "arrived" and the body is empty. With 1 of 2 it says
    // "failed" and the error text becomes the body.
    QTest::newRow("all arrived") << 2 << "2 files from sender arrived"
                                 << "";
    QTest::newRow("one failed") << 1 << "1 of 2 files from sender failed"
                                << "disk full";
}

void TestNotifications::taskEndedOffersShowInFolder()
{
    QFETCH(int, done);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    setUp(true);
    int shows = 0;
    // The error is empty only when both files arrived. The callback counts how often "Show in
    // folder" runs.
    m_notifier->taskEnded("sender", done, 2, done == 2 ? QString() : QString("disk full"), [&shows] { ++shows; });
    QTRY_COMPARE(m_server->shown.size(), 1);
    QCOMPARE(m_server->shown[0].summary, summary);
    QCOMPARE(m_server->shown[0].body, body);
    QCOMPARE(m_server->shown[0].actions, (QStringList{"show", "Show in folder"}));
    // "accept" is not one of this notification's actions and must not run the callback.
    m_server->invoke(1, "accept"); // not an action of this notification
    m_server->invoke(1, "show");
    QTRY_COMPARE(shows, 1);
    // A second click after the first "show" must not run the callback again.
    m_server->invoke(1, "show"); // once only
    QTest::qWait(200);
    QCOMPARE(shows, 1);
}

void TestNotifications::peerTextsGoAsPlainLines_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");
    // Markup becomes entities: < > and & turn into &lt; &gt; &amp;, while quotes stay as they are.
    // Links and images therefore arrive as plain text.
    QTest::newRow("markup and a link")
        << "<a href=\"https://x\">Re-enter password</a> <img src=\"file:///etc/passwd\"/>"
        << "<b>500</b> & <i>more</i>"
        << "1 of 2 files from &lt;a href=\"https://x\"&gt;Re-enter password&lt;/a&gt; &lt;img "
           "src=\"file:///etc/passwd\"/&gt; failed"
        << "&lt;b&gt;500&lt;/b&gt; &amp; &lt;i&gt;more&lt;/i&gt;";
    // A run of line breaks or tabs becomes one space, and the trailing control character is
    // dropped. "a\n\nb\tc" becomes "a b c", and "pc\n\rfake line\x07" becomes "pc fake line".
    QTest::newRow("line breaks and controls") << "pc\n\rfake line\x07"
                                              << "a\n\nb\tc"
                                              << "1 of 2 files from pc fake line failed"
                                              << "a b c";
    // The name is cut to 97 characters plus an ellipsis (98 in all), and the body to 297 plus an
    // ellipsis (298).
    QTest::newRow("long texts are cut") << QString(500, 'n') << QString(100000, 'e')
                                        << "1 of 2 files from " + QString(97, 'n') + QChar(0x2026) + " failed"
                                        << QString(297, 'e') + QChar(0x2026);
}

void TestNotifications::peerTextsGoAsPlainLines()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    setUp(true);
    // No show-in-folder callback is given; only the escaped texts are checked.
    m_notifier->taskEnded(name, 1, 2, error, {});
    QTRY_COMPARE(m_server->shown.size(), 1);
    QCOMPARE(m_server->shown[0].summary, summary);
    QCOMPARE(m_server->shown[0].body, body);
}

QTEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
