// The tasks screen beside a sending instance (a session_peer process): an
// offer answered in the window becomes a task row that shows its progress,
// can be stopped and started again and ends with the success mark and the
// files byte for byte; a task the sender fails shows the sender's error; a
// deleted task goes after confirmation; the rows a user expanded stay
// expanded while a folder of thousands of files arrives; an offer's box
// says what it holds and "Always accept" takes the next one unasked; and a
// closed window, with the status icon, leaves transfers going.
#include "ScreenTest.h"

#include "SessionPeerProcess.h"

#include "app/StatusIcon.h"
#include "ui/MyTreeItemModel.h"
#include "ui/ServerModel.h"
#include "ui/TreeRowsModel.h"

#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QScopeGuard>

using namespace screentest;

// Waits on the other process and the network, under sanitizers and a loaded machine.
constexpr int kNetwork = 30000;
constexpr int kTransfer = 120000;

class TestTasksScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void offerFollowedStoppedAndResumed();
    void failureShownThenTaskDeleted();
    void expandedRowsStayWhileAFolderArrives();
    void alwaysAcceptTakesTheNextOfferUnasked();
    void closedWindowAndStatusIconKeepTransfersAtHand();

private:
    void press(const QString &name)
    {
        QQuickItem *item = nullptr;
        QTRY_VERIFY2_WITH_TIMEOUT((item = m_screen->item(name)), qPrintable(name), kNetwork);
        click(item);
    }
    QVariant propertyOf(const QString &name, const char *property) const
    {
        QQuickItem *item = m_screen->item(name);
        return item ? item->property(property) : QVariant();
    }
    QString boxText() const { return propertyOf("messageBox.text", "text").toString(); }
    void menu(const QString &uid, const QString &entry)
    {
        press("tasks.task." + uid + ".menu");
        // The menu lays its entries out after it opened: until then an entry
        // may lie on top of another one.
        const auto laidOut = [this](const QString &name) {
            QQuickItem *entry = m_screen->item(name);
            if (!entry || entry->height() <= 0 || !entry->parentItem())
                return false;
            for (QQuickItem *other : entry->parentItem()->childItems())
                if (other != entry && other->isVisible() && other->height() > 0 && other->y() == entry->y())
                    return false;
            return true;
        };
        QTRY_VERIFY(laidOut("tasks.task." + uid + ".menu." + entry));
        press("tasks.task." + uid + ".menu." + entry);
    }
    // 16 MiB whose pieces differ: thousands of 4 KiB pieces to fetch.
    QString writeLargeFile()
    {
        QByteArray big(16 * 1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < big.size(); i += 4096)
            big[i] = char(i / 4096);
        return writeFile("out/large.bin", big);
    }
    // Runs a process a tenth of the time while it lives or until stopped.
    class Throttle {
    public:
        explicit Throttle(SessionPeerProcess &peer) : m_peer(peer)
        {
            QObject::connect(&m_timer, &QTimer::timeout,
                             [this] { m_peer.signal(++m_ticks % 10 == 0 ? SIGCONT : SIGSTOP); });
            m_timer.start(20);
        }
        ~Throttle() { stop(); }
        void stop()
        {
            m_timer.stop();
            m_peer.signal(SIGCONT);
        }

    private:
        SessionPeerProcess &m_peer;
        QTimer m_timer;
        int m_ticks = 0;
    };
    QString writeFile(const QString &rel, const QByteArray &bytes)
    {
        const QString path = m_dir->path() + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    bool same(const QString &a, const QString &b) const
    {
        QFile fa(a), fb(b);
        return fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly) && fa.size() == fb.size() &&
               fa.readAll() == fb.readAll();
    }
    // Carol offers the paths; this window's prompt is answered Yes and the folder chosen.
    QString offerAndAccept(const QStringList &paths, const QString &saveTo);
    QString sendCommand(const QStringList &paths) const
    {
        return QString("send 127.0.0.1 %1 - %2").arg(ServerModel::instance()->port()).arg(paths.join(' '));
    }

    std::unique_ptr<Screen> m_screen;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SessionPeerProcess> m_carol;
};

void TestTasksScreen::initTestCase()
{
    m_screen = std::make_unique<Screen>();
    QVERIFY(m_screen->window);
    QVERIFY(QTest::qWaitForWindowExposed(m_screen->window));
    QTRY_VERIFY(ServerModel::instance()->session()->isServing());
}

void TestTasksScreen::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // Carol serves pieces of 4 KiB: a file of 16 MiB takes thousands of them,
    // time enough to stop it in the middle.
    m_carol = std::make_unique<SessionPeerProcess>(m_dir->path() + "/carol", "carol", QString(), SESSION_PEER_PATH,
                                                   QStringList{"--piece-size", "4096"});
    QVERIFY(!m_carol->waitEvent("ready").isEmpty());
}

void TestTasksScreen::cleanup()
{
    m_carol.reset();
    m_dir.reset();
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void TestTasksScreen::cleanupTestCase()
{
    m_screen.reset();
    const QStringList warnings = takeWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

QString TestTasksScreen::offerAndAccept(const QStringList &paths, const QString &saveTo)
{
    const int sent = m_carol->countOf("sent");
    m_carol->command(sendCommand(paths));
    if (!QTest::qWaitFor([&] { return boxText().contains("carol"); }, kNetwork))
        return QString();
    QDir().mkpath(saveTo);
    if (!acceptOfferInto(m_screen->window, saveTo, kNetwork))
        return QString();
    if (!QTest::qWaitFor([&] { return m_carol->countOf("sent") > sent; }, kNetwork))
        return QString();
    for (auto e = m_carol->events.crbegin(); e != m_carol->events.crend(); ++e)
        if ((*e)["event"] == "sent")
            return (*e)["tid"].toString();
    return QString();
}

void TestTasksScreen::offerFollowedStoppedAndResumed()
{
    const QString large = writeLargeFile();
    const QString small = writeFile("out/small.txt", "small");
    const QString inbox = m_dir->path() + "/inbox";
    const QString uid = offerAndAccept({large, small}, inbox);
    QVERIFY(!uid.isEmpty());

    // Carol runs a tenth of the time from here: slow enough to watch the figures move.
    Throttle throttle(*m_carol);

    // The accepted task is on the tasks screen, running with its progress.
    const QString task = "tasks.task." + uid;
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item(task), kNetwork);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item(task + ".progress"), kNetwork);
    QTRY_VERIFY(propertyOf(task + ".mark", "running").toBool());
    QVERIFY(propertyOf(task + ".name", "text").toString().startsWith("carol (127.0.0.1:"));

    // Its figures: bytes done of all, the speed and the time left, moving on.
    const auto figures = [&] { return propertyOf(task + ".figures", "text").toString(); };
    const QRegularExpression running("^(.+) of 16.8 MB \u00B7 .+/s \u00B7 .+ left$");
    QTRY_VERIFY_WITH_TIMEOUT(running.match(figures()).hasMatch(), kNetwork);
    const QString first = running.match(figures()).captured(1);
    QTRY_VERIFY_WITH_TIMEOUT(running.match(figures()).captured(1) != first, kNetwork);
    QVERIFY2(!same(inbox + "/large.bin", large), "the transfer ended before its figures were seen");
    throttle.stop();

    // Stop asks first, then the task stands still with its partial file.
    menu(uid, "stop");
    QTRY_COMPARE(boxText(), QString("Confirm to pause task?"));
    press("messageBox.button.0");
    QTRY_VERIFY_WITH_TIMEOUT(!propertyOf(task + ".mark", "running").toBool(), kNetwork);
    QVERIFY2(!same(inbox + "/large.bin", large), "the stop came too late to test a resume");
    QVERIFY(!m_screen->item(task + ".progress"));

    // Start goes on and ends with the success mark; the files are whole.
    menu(uid, "start");
    QTRY_COMPARE_WITH_TIMEOUT(propertyOf(task + ".mark", "status").toInt(), 1, kTransfer);
    QTRY_VERIFY(!propertyOf(task + ".mark", "running").toBool());
    QVERIFY(same(inbox + "/large.bin", large));
    QVERIFY(same(inbox + "/small.txt", small));
    QCOMPARE(propertyOf(task + ".progressDesc", "text").toString(), QString("Files: 2 / 2"));
    QVERIFY2(figures().startsWith("Ended ") && figures().endsWith(" \u00B7 16.8 MB"), qPrintable(figures()));

    // Pressing the row shows its files, each marked done; again hides them.
    press(task);
    QTRY_COMPARE(propertyOf("tasks.file." + uid + ".1.mark", "status").toInt(), 1);
    QCOMPARE(propertyOf("tasks.file." + uid + ".0.name", "text").toString(), QString("large.bin"));
    QCOMPARE(propertyOf("tasks.file." + uid + ".0.size", "text").toString(), QString("Size: 16M / 16M"));
    QVERIFY(m_screen->item("tasks.file." + uid + ".0.showInFolder"));
    QVERIFY(m_screen->item("tasks.file." + uid + ".0.open"));

    // Another offer accepted meanwhile: its task comes first, the opened one stays open.
    QQuickItem *page = m_screen->item("tasks");
    const QString next = offerAndAccept({small}, m_dir->path() + "/inbox2");
    QVERIFY(!next.isEmpty() && next != uid);
    QTRY_VERIFY_WITH_TIMEOUT(m_screen->item("tasks.task." + next), kNetwork);
    QCOMPARE(m_screen->item("tasks"), page);
    QVERIFY(m_screen->item("tasks.file." + uid + ".1"));
    press(task);
    QTRY_VERIFY(!m_screen->item("tasks.file." + uid + ".0"));
}

void TestTasksScreen::failureShownThenTaskDeleted()
{
    const QString gone = writeFile("out/gone.txt", "soon gone");
    const QString inbox = m_dir->path() + "/inbox";
    // The file goes on the sender's side after the offer: the sender fails it.
    m_carol->command(sendCommand({gone}));
    QTRY_VERIFY_WITH_TIMEOUT(boxText().contains("carol"), kNetwork);
    QVERIFY(QFile::remove(gone));
    QDir().mkpath(inbox);
    QVERIFY(acceptOfferInto(m_screen->window, inbox, kNetwork));
    const QString uid = m_carol->waitEvent("sent")["tid"].toString();
    QVERIFY(!uid.isEmpty());

    const QString task = "tasks.task." + uid;
    QTRY_COMPARE_WITH_TIMEOUT(propertyOf(task + ".mark", "status").toInt(), -1, kTransfer);
    QTRY_VERIFY(propertyOf(task + ".error", "text").toString().startsWith("Error in the other device. "));
    QVERIFY(m_screen->item(task + ".menu"));
    press(task);
    QTRY_VERIFY(
        propertyOf("tasks.file." + uid + ".0.size", "text").toString().startsWith("Error in the other device. "));
    QCOMPARE(propertyOf("tasks.file." + uid + ".0.mark", "status").toInt(), -1);

    // A failed task has nothing to show in a folder, and no Stop.
    press(task + ".menu");
    QTRY_VERIFY(m_screen->item(task + ".menu.delete"));
    QVERIFY(m_screen->item(task + ".menu.start"));
    QVERIFY(!m_screen->item(task + ".menu.showInFolder") && !m_screen->item(task + ".menu.stop"));
    QVERIFY(!m_screen->item("tasks.file." + uid + ".0.showInFolder"));

    // Delete asks first; No keeps the row, Yes removes it.
    press(task + ".menu.delete");
    QTRY_VERIFY(m_screen->item("messageBox"));
    press("messageBox.button.1");
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QVERIFY(m_screen->item(task));
    menu(uid, "delete");
    press("messageBox.button.0");
    QTRY_VERIFY_WITH_TIMEOUT(!m_screen->item(task), kNetwork);
}

void TestTasksScreen::expandedRowsStayWhileAFolderArrives()
{
    // A folder of 2,000 files and 500 files beside it: 501 file rows that change while they arrive.
    for (int i = 0; i < 2000; ++i)
        writeFile(QString("out/many/f%1.txt").arg(i, 4, 10, QChar('0')), QByteArray::number(i));
    QStringList paths{m_dir->path() + "/out/many"};
    for (int i = 0; i < 500; ++i)
        paths << writeFile(QString("out/loose/g%1.txt").arg(i, 3, 10, QChar('0')), QByteArray::number(i));
    const QString inbox = m_dir->path() + "/inbox";
    const QString uid = offerAndAccept(paths, inbox);
    QVERIFY(!uid.isEmpty());
    const QString task = "tasks.task." + uid;

    // Opened while its files arrive.
    press(task);
    QQuickItem *view = m_screen->item("tasks.tree");
    auto *rows = qobject_cast<TreeRowsModel *>(view->property("rows").value<QObject *>());
    QVERIFY(rows);
    auto taskRow = [&] {
        for (int r = 0; r < rows->rowCount(); ++r)
            if (rows->index(r).data(MyTreeItemModel::RowRole).toMap().value("uid") == uid)
                return r;
        return -1;
    };
    // The last file's row, far below the view: read from the list the view shows.
    auto lastFile = [&] {
        for (int r = 0; r < rows->rowCount(); ++r) {
            const QVariantMap d = rows->index(r).data(MyTreeItemModel::RowRole).toMap();
            if (d.value("t") == "file" && d.value("uid") == uid && d.value("row") == 500)
                return d;
        }
        return QVariantMap();
    };
    QTRY_VERIFY_WITH_TIMEOUT(taskRow() >= 0 && rows->isExpanded(taskRow()), kNetwork);
    QTRY_VERIFY_WITH_TIMEOUT(!lastFile().isEmpty(), kNetwork);
    const int shown = rows->rowCount();
    QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    QTRY_COMPARE_WITH_TIMEOUT(propertyOf(task + ".mark", "status").toInt(), 1, kTransfer);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(removed.count(), 0);
    QVERIFY(!changed.isEmpty());
    QCOMPARE(rows->rowCount(), shown);
    QVERIFY(rows->isExpanded(taskRow()));
    QTRY_COMPARE(lastFile().value("status").toInt(), 1);
    // The folder's row: a folder, with its files counted (6,890 bytes in all).
    const auto folderRow = [&] {
        for (int r = 0; r < rows->rowCount(); ++r) {
            const QVariantMap d = rows->index(r).data(MyTreeItemModel::RowRole).toMap();
            if (d.value("t") == "file" && d.value("uid") == uid && d.value("name") == "many")
                return d;
        }
        return QVariantMap();
    };
    QCOMPARE(folderRow().value("thumb").toString(), QString("qrc:/res/icon_folder.png"));
    QTRY_COMPARE(folderRow().value("folderDesc").toString(), QString("2000 of 2000 files \u00B7 7 kB"));
    QCOMPARE(QDir(inbox + "/many").entryList(QDir::Files).size(), 2000);
    QVERIFY(same(inbox + "/many/f1999.txt", m_dir->path() + "/out/many/f1999.txt"));
    QVERIFY(same(inbox + "/g499.txt", m_dir->path() + "/out/loose/g499.txt"));
}

void TestTasksScreen::alwaysAcceptTakesTheNextOfferUnasked()
{
    const QString first = writeFile("out/first.txt", "first");
    const QString second = writeFile("out/second.txt", "second");
    const QString inbox = m_dir->path() + "/inbox";
    QVERIFY(QDir().mkpath(inbox));
    m_carol->command(sendCommand({first}));
    QTRY_VERIFY_WITH_TIMEOUT(boxText().contains("carol"), kNetwork);
    // What is offered and by whom: its names and size, and what is known of the device.
    QVERIFY2(boxText().contains(TaskMgrModel::bytesText(5) + " in all: first.txt<br/>First contact: carol shows"),
             qPrintable(boxText()));
    QCOMPARE(propertyOf("messageBox.button.2", "text").toString(), QString("Always accept from this device"));
    QVERIFY(acceptOfferInto(m_screen->window, inbox, kNetwork, "messageBox.button.2"));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(inbox + "/first.txt").size(), qint64(5), kTransfer);
    QTRY_VERIFY(!m_screen->item("messageBox"));

    // The next offer is not asked about: it lands in the same folder.
    m_carol->command(sendCommand({second}));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(inbox + "/second.txt").size(), qint64(6), kTransfer);
    QVERIFY(!m_screen->item("messageBox"));
}

void TestTasksScreen::closedWindowAndStatusIconKeepTransfersAtHand()
{
    const QString large = writeLargeFile();
    const QString inbox = m_dir->path() + "/inbox";
    const QString uid = offerAndAccept({large}, inbox);
    QVERIFY(!uid.isEmpty());
    Throttle throttle(*m_carol);

    TransferSession &session = *ServerModel::instance()->session();
    QQuickWindow *window = m_screen->window;
    bool quitChosen = false;
    StatusIcon icon(
        session, [&] { window->show(); }, [&] { quitChosen = true; });
    const auto action = [&](const char *name) { return icon.menu()->findChild<QAction *>(name); };
    QVERIFY(action("statusIcon.show") && action("statusIcon.pause") && action("statusIcon.quit"));
    const QImage idle = QIcon(":/res/app-icon.svg").pixmap(32, 32).toImage();
    QTRY_VERIFY_WITH_TIMEOUT(session.engine().busy(), kNetwork);
    QTRY_VERIFY(icon.busy());
    QVERIFY(icon.icon().pixmap(32, 32).toImage() != idle);
    QCOMPARE(action("statusIcon.pause")->text(), QString("Pause all"));
    QVERIFY(action("statusIcon.pause")->isEnabled());
    QSignalSpy quits(m_screen->engine.get(), &QQmlEngine::quit);

    // Without a status icon, closing while files move asks; "Keep running" keeps the window.
    ServerModel::instance()->setStatusIcon(false);
    window->close();
    QTRY_VERIFY(boxText().startsWith("Files are still being sent or received."));
    QCOMPARE(propertyOf("messageBox.button.1", "text").toString(), QString("Keep running"));
    press("messageBox.button.1");
    QTRY_VERIFY(!m_screen->item("messageBox"));
    QVERIFY(window->isVisible());
    QCOMPARE(quits.count(), 0);

    // With it, closing hides the window and the transfer goes on.
    ServerModel::instance()->setStatusIcon(true);
    const auto noStatusIcon = qScopeGuard([] { ServerModel::instance()->setStatusIcon(false); });
    window->close();
    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(quits.count(), 0);
    QVERIFY(session.engine().busy());

    // Pause all stops it, Resume all goes on to the end.
    action("statusIcon.pause")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!session.engine().busy(), kNetwork);
    QCOMPARE(action("statusIcon.pause")->text(), QString("Resume all"));
    QVERIFY(icon.icon().pixmap(32, 32).toImage() == idle);
    QVERIFY2(!same(inbox + "/large.bin", large), "the transfer ended before it was paused");
    throttle.stop();
    action("statusIcon.pause")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(same(inbox + "/large.bin", large), kTransfer);
    QTRY_VERIFY_WITH_TIMEOUT(!icon.busy(), kNetwork);
    QCOMPARE(action("statusIcon.pause")->text(), QString("Pause all"));
    QVERIFY(!action("statusIcon.pause")->isEnabled());

    // Show brings the window back; Quit is handed on.
    action("statusIcon.show")->trigger();
    QTRY_VERIFY(window->isVisible());
    action("statusIcon.quit")->trigger();
    QVERIFY(quitChosen);
    QCOMPARE(quits.count(), 0);
}

SCREEN_TEST_MAIN(TestTasksScreen, "me")
#include "tst_tasksscreen.moc"
