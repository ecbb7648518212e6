// Takes the pictures of docs/screenshots: the real program's window beside
// three other instances (session_peer processes), on every screen and form, one
// PNG each. Run by scripts/screenshots under Xvfb; never installed.
#include "ScreenTest.h"

#include "app/StatusIcon.h"
#include "core/AtomicFile.h"
#include "core/DeviceKey.h"
#include "discovery/DeviceDiscovery.h"
#include "store/ShareFilesDb.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"
#include "ui/ToastContext.h"

#include <QDir>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>
#include <list>

using namespace screentest;

namespace {

// One other instance run as a child process. It holds a QProcess, so it can be neither copied nor
// moved; that is why the peers live in a std::list, where emplace_back never relocates existing
// elements and references such as peers.back() stay valid.
struct Peer {
    QString name, type, home, uid;
    int port = 0;
    QProcess process;
};

// Writes the peer's settings before starting it, so the child comes up with this uid, name, type
// and port. HOME and XDG_DATA_HOME both point under home, so the child reads exactly the folder
// written here.
void startPeer(Peer &peer, const QString &home)
{
    peer.home = home;
    // The same data folder is used later for the peer's share database and its device key file.
    const QString folder = home + "/data/tovantic_lanferry_win";
    QDir().mkpath(folder);
    peer.port = freePort();
    QFile settings(folder + "/server");
    settings.open(QIODevice::WriteOnly);
    // A uid already set is kept, so restarting a peer with startPeer (as the old laptop is) keeps
    // its identity and changes only its port and whatever else was rewritten.
    if (peer.uid.isEmpty())
        peer.uid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    settings.write(
        QJsonDocument(QJsonObject{{"uid", peer.uid}, {"name", peer.name}, {"type", peer.type}, {"port", peer.port}})
            .toJson());
    settings.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    peer.process.setProcessEnvironment(env);
    peer.process.start(SESSION_PEER_PATH, QStringList());
    // Returns on the first output or after 20 s; the result is not checked, so a silent peer only
    // shows up later as a failed wait.
    peer.process.waitForReadyRead(20000); // its "ready" line
}

// qWaitFor keeps processing events while it polls, so the window repaints and the network keeps
// running. It gives up after 20 s and returns false.
bool waitFor(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 20000);
}

// A picture with something in it, for thumbnails.
bool writePicture(const QString &path, QColor from, QColor to)
{
    QDir().mkpath(QFileInfo(path).path());
    // Draws a diagonal gradient from the top-left to the bottom-right corner, with a translucent
    // white disc of radius 80 centred at (440, 150). The saved format follows the path's suffix,
    // .jpg or .png.
    QImage image(640, 420, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 640, 420);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(255, 255, 255, 140));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPoint(440, 150), 80, 80);
    painter.end();
    return image.save(path);
}

bool writeBytes(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // At most 1 MiB of 'x' is actually written. For a larger size, resize extends the file: with
    // qint64(6) << 30, 1 MiB is written and the file grows to 6,442,450,944 bytes.
    f.write(QByteArray(int(qMin<qint64>(size, 1 << 20)), 'x'));
    return size <= (1 << 20) || f.resize(size); // large ones sparse: quick to make and to read
}

// The key of the task that is new since before.
QString newTask(const std::vector<TaskKey> &before)
{
    // Returns the first key in the current order that is absent from before, or an empty string.
    // The callers rely on that empty string to mean "not yet" inside waitFor.
    for (const TaskKey &key : TaskMgrModel::instance()->taskOrder())
        if (std::find(before.begin(), before.end(), key) == before.end())
            return QString::fromStdString(key.tid);
    return QString();
}

// Saves PNGs into one folder and prints "wrote PATH" or "FAILED PATH" to standard output for each
// one.
class Camera {
public:
    Camera(Screen &screen, QString folder) : m_screen(screen), m_folder(std::move(folder)) {}

    bool shoot(const QString &name)
    {
        // Each shot waits 400 ms and then grabs the whole window. Dialogs and menus that are
        // separate widgets are grabbed with save() instead.
        QTest::qWait(400); // let images load and the window repaint
        return save(m_screen.window->grabWindow(), name);
    }

    bool save(const QImage &image, const QString &name)
    {
        const QString path = m_folder + "/" + name + ".png";
        const bool ok = image.save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
        return ok;
    }

private:
    Screen &m_screen;
    QString m_folder;
};

// Presses the box's button with this label.
bool clickButton(Screen &screen, const QString &label)
{
    // Tries messageBox.button.0, .1, … and stops at the first index with no item, so the buttons
    // must be numbered without gaps. The label must match the text property exactly.
    for (int i = 0; QQuickItem *button = screen.item(QStringLiteral("messageBox.button.%1").arg(i)); ++i) {
        if (button->property("text").toString() == label) {
            click(button);
            return true;
        }
    }
    std::fprintf(stderr, "no button %s\n", qPrintable(label));
    return false;
}

// Answers the window's prompt for an offer: the folder, then Accept.
bool acceptOffer(Screen &screen, const QString &saveTo)
{
    // Button 0 appearing is taken as the sign that the prompt is up. The folder is created before
    // acceptOfferInto picks it.
    if (!waitFor([&] { return screen.item("messageBox.button.0") != nullptr; }))
        return false;
    QDir().mkpath(saveTo);
    return acceptOfferInto(screen.window, saveTo);
}

void offer(Peer &from, const QStringList &paths)
{
    from.process.write(
        QStringLiteral("send 127.0.0.1 %1 - %2\n").arg(ServerModel::instance()->port()).arg(paths.join(' ')).toUtf8());
}

// The share list, another device's shares with the save-folder dialog, and
// the tasks: one failed, one finished, a folder task opened, one running.
bool shootShareDeviceAndTasks(Screen &screen, Camera &camera, std::list<Peer> &peers)
{
    // Everything written under this folder is removed when the function returns.
    QTemporaryDir files;
    const QString mine = files.path() + "/mine";
    bool ok = writePicture(mine + "/Holiday photos/beach.jpg", QColor("#1E6FD9"), QColor("#F2C94C"));
    ok &= writePicture(mine + "/sunset.jpg", QColor("#F2994A"), QColor("#6C3483"));
    ok &= writeBytes(mine + "/Budget 2026.xlsx", 48000);
    ok &= writeBytes(mine + "/Concert.mp4", 250000);
    // Each entry is a name, a MIME type and whether it is a folder. Image entries pass their own
    // uri as the thumbnail; all other entries pass an empty string.
    for (const auto &[name, mime, folder] : {std::tuple<QString, QString, bool>{"Holiday photos", "", true},
                                             {"sunset.jpg", "image/jpeg", false},
                                             {"Budget 2026.xlsx", "application/vnd.ms-excel", false},
                                             {"Concert.mp4", "video/mp4", false}}) {
        const std::string uri = (mine + "/" + name).toStdString();
        ShareFilesDb::instance().addFile(newShareFile(name.toStdString(), uri, mime.toStdString(),
                                                      mime.startsWith("image/") ? uri : std::string(), folder));
    }
    ShareFilesDb::instance().setEnabled(true);
    GlobalModel::instance()->navTo("Share.qml");
    // Waiting for row index 3 means all four rows have been listed.
    ok &= waitFor([&] { return screen.item("share.file.3") != nullptr; });
    click(screen.item("share.file.2"));
    ok &= camera.shoot("share");
    // The pointer leaves the rows before the page goes: a tooltip on its way
    // would open with its page out of the window.
    QTest::mouseMove(screen.window, QPoint(5, 5));

    // The office computer shares a few files; this window browses them.
    Peer &office = peers.back();
    const QString theirs = files.path() + "/office";
    ok &= writePicture(theirs + "/garden.png", QColor("#27AE60"), QColor("#D5F5E3"));
    ok &= writePicture(theirs + "/team.jpg", QColor("#8E44AD"), QColor("#F5B7B1"));
    ok &= writeBytes(theirs + "/Reports/q3.pdf", 90000);
    ok &= writeBytes(theirs + "/minutes.docx", 30000);
    {
        // Writes straight into the office peer's own share database, in the data folder startPeer
        // gave it. The block limits this object to the writing.
        ShareFilesDb shares((office.home + "/data/tovantic_lanferry_win/share").toStdString());
        ok &= shares.open();
        for (const auto &[name, mime, folder] : {std::tuple<QString, QString, bool>{"Reports", "", true},
                                                 {"garden.png", "image/png", false},
                                                 {"team.jpg", "image/jpeg", false},
                                                 {"minutes.docx", "application/msword", false}}) {
            const std::string uri = (theirs + "/" + name).toStdString();
            shares.addFile(newShareFile(name.toStdString(), uri, mime.toStdString(),
                                        mime.startsWith("image/") ? uri : std::string(), folder));
        }
        shares.setEnabled(true);
    }
    Device item;
    item.ip = "127.0.0.5";
    item.port = office.port;
    item.info = DeviceIdentity{"", office.name.toStdString(), "", office.type.toStdString(), office.port};
    GlobalModel::instance()->navTo("Device.qml", {{"devItem", QVariant::fromValue(item)}});
    ok &= waitFor([&] { return screen.item("device.file.3") != nullptr; });
    // Waits until the icon of row 2 reports status 1, the same value the task marks are waited on
    // for below.
    ok &= waitFor([&] { return screen.item("device.file.2.icon")->property("status").toInt() == 1; });
    click(screen.item("device.file.1"));
    click(screen.item("device.file.2"));
    ok &= camera.shoot("device");

    // The task order is snapshotted before each action, so newTask can pick out the one task that
    // action created.
    std::vector<TaskKey> before = TaskMgrModel::instance()->taskOrder();
    click(screen.item("device.download"));
    QFileDialog *dialog = nullptr;
    ok &= waitFor([&] { return (dialog = openFileDialog()) != nullptr; });
    if (!dialog)
        return false;
    // The file dialog is a separate widget, so it is grabbed on its own after 400 ms.
    QTest::qWait(400);
    ok &= camera.save(dialog->grab().toImage(), "save-folder-dialog");
    QDir().mkpath(files.path() + "/downloads");
    choose(dialog, {files.path() + "/downloads"});
    ok &= waitFor([&] { return !newTask(before).isEmpty(); });
    const QString downloaded = newTask(before);

    // A file that is gone by the time it is fetched: a failed task.
    auto it = peers.begin();
    // A std::list has no indexing, so std::next is used: index 1 is "Pixel 8" and index 2 is
    // "Tom's iPhone", in the order shootAll started them.
    Peer &phone = *std::next(it, 1);
    ok &= writeBytes(files.path() + "/phone/VoiceMemo.m4a", 12000);
    offer(phone, {files.path() + "/phone/VoiceMemo.m4a"});
    ok &= waitFor([&] { return screen.item("messageBox.button.0") != nullptr; });
    // The file is removed only after the prompt shows and before Accept, so it is missing when it
    // is fetched and the task fails.
    QFile::remove(files.path() + "/phone/VoiceMemo.m4a");
    before = TaskMgrModel::instance()->taskOrder();
    ok &= acceptOffer(screen, files.path() + "/inbox");
    ok &= waitFor([&] { return !newTask(before).isEmpty(); });
    const QString failed = newTask(before);
    // The task row's error item appearing confirms the failure has reached the screen.
    ok &= waitFor([&] { return screen.item("tasks.task." + failed + ".error") != nullptr; });

    // A folder and a note from the laptop, opened to show its rows.
    Peer &laptop = peers.front();
    // Makes 24 pictures, IMG_4101 through IMG_4124, with hue i*15 mod 360: i = 1 gives 15, and i =
    // 24 wraps to 0.
    for (int i = 1; i <= 24; ++i)
        ok &= writePicture(files.path() + QStringLiteral("/laptop/Photos2026/IMG_%1.jpg").arg(4100 + i),
                           QColor::fromHsv(i * 15 % 360, 160, 200), QColor("#FFFFFF"));
    ok &= writeBytes(files.path() + "/laptop/notes.txt", 2300);
    before = TaskMgrModel::instance()->taskOrder();
    offer(laptop, {files.path() + "/laptop/Photos2026", files.path() + "/laptop/notes.txt"});
    ok &= acceptOffer(screen, files.path() + "/inbox");
    ok &= waitFor([&] { return !newTask(before).isEmpty(); });
    const QString folderTask = newTask(before);
    // Both the folder task and the earlier download must show mark status 1 before the tasks
    // picture is taken.
    ok &= waitFor([&] {
        return screen.item("tasks.task." + folderTask + ".mark") &&
               screen.item("tasks.task." + folderTask + ".mark")->property("status").toInt() == 1;
    });
    ok &= waitFor([&] {
        QQuickItem *mark = screen.item("tasks.task." + downloaded + ".mark");
        return mark && mark->property("status").toInt() == 1;
    });

    // Opens the folder task, then waits for its file row 1 so the expanded rows are in the
    // picture.
    click(screen.item("tasks.task." + folderTask));
    ok &= waitFor([&] { return screen.item("tasks.file." + folderTask + ".1") != nullptr; });

    // A large video from the phone, caught while it arrives.
    Peer &iphone = *std::next(it, 2);
    // The sparse 6 GiB file keeps its task running long enough to be caught mid-transfer.
    ok &= writeBytes(files.path() + "/iphone/Birthday.mov", qint64(6) << 30);
    ok &= writePicture(files.path() + "/iphone/cake.jpg", QColor("#E74C3C"), QColor("#FDEBD0"));
    before = TaskMgrModel::instance()->taskOrder();
    offer(iphone, {files.path() + "/iphone/cake.jpg", files.path() + "/iphone/Birthday.mov"});
    ok &= acceptOffer(screen, files.path() + "/inbox");
    ok &= waitFor([&] { return !newTask(before).isEmpty(); });
    const QString running = newTask(before);
    QTest::qWait(300); // the rows below move down first
    click(screen.item("tasks.task." + running));
    // The picture is taken only once row 0's progress bar is above 3.
    ok &= waitFor([&] {
        QQuickItem *bar = screen.item("tasks.file." + running + ".0.progress");
        return bar && bar->property("value").toDouble() > 3;
    });
    ok &= camera.shoot("tasks");

    // The status icon while the video arrives: its badged picture beside its menu.
    StatusIcon status(
        *ServerModel::instance()->session(), [] {}, [] {});
    // Drawn without opening it: an open menu would take the keyboard from the window.
    status.menu()->ensurePolished();
    status.menu()->adjustSize();
    const QImage menu = status.menu()->grab().toImage();
    const qreal ratio = menu.devicePixelRatio();
    // Sizes scale with the menu's device pixel ratio. At ratio 1 the icon is 48 and the gap 12, so
    // the picture is 72 + menu width wide and max(menu height, 72) high; at ratio 2 the icon is 96
    // and the gap 24.
    const int icon = int(48 * ratio), gap = int(12 * ratio);
    QImage picture(icon + 2 * gap + menu.width(), qMax(menu.height(), icon + 2 * gap), QImage::Format_ARGB32);
    picture.fill(QColor("#2B2D31")); // a dark panel
    {
        QPainter p(&picture);
        // pixmap() may return a smaller size than asked for, so the result is scaled to exactly
        // icon × icon.
        p.drawPixmap(gap, gap, status.icon().pixmap(icon, icon).scaled(icon, icon));
        p.drawImage(icon + 2 * gap, 0, menu);
    }
    ok &= camera.save(picture, "status-menu");
    // Stops the 6 GiB transfer so it does not keep running into the later screens.
    TaskMgrModel::instance()->stopTask(running, false);
    return ok;
}

// Returns the process exit code: 0 only when every shot succeeded and no warning was collected.
int shootAll(const QString &folder)
{
    QTemporaryDir peersHome;
    std::list<Peer> peers;
    // The order matters: front is the laptop, back is Office-PC, and indexes 1 and 2 are the
    // phones used in shootShareDeviceAndTasks.
    for (const auto &[name, type] : {std::pair<const char *, const char *>{"Alice's MacBook", "mac"},
                                     {"Pixel 8", "android"},
                                     {"Tom's iPhone", "ios"},
                                     {"Office-PC", "win"}}) {
        peers.emplace_back();
        peers.back().name = name;
        peers.back().type = type;
        // peers.size() is read after emplace_back, so the homes are peersHome/1 through
        // peersHome/4.
        startPeer(peers.back(), peersHome.path() + "/" + QString::number(peers.size()));
    }

    Screen screen;
    if (!screen.window || !QTest::qWaitForWindowExposed(screen.window))
        return 1;
    Camera camera(screen, folder);
    bool ok = camera.shoot("home");

    GlobalModel::instance()->navTo("Devices.qml");
    // One loopback address each: the devices screen lists one device per address.
    int host = 2;
    for (const Peer &peer : peers)
        DevicesModel::instance()->connectDevice(QStringLiteral("127.0.0.%1").arg(host++), peer.port, QString());
    ok &= waitFor([&] { return screen.eval("navUtil.currentPage.objectName").toString() == "devices"; });
    // The grid must hold one more item than there are peers.
    ok &= waitFor([&] { return screen.item("devices.grid")->property("count").toInt() == int(peers.size()) + 1; });
    // Each device met for the first time shows its code.
    ok &= waitFor([&] { return screen.item("messageBox.text") != nullptr; });
    ok &= camera.shoot("first-contact");
    // Each peer met for the first time opens its own code box. Each is closed with button 1, with
    // a 300 ms pause so the next box can take its place.
    for (size_t i = 0; i < peers.size(); ++i) {
        ok &= waitFor([&] { return screen.item("messageBox.button.1") != nullptr; });
        click(screen.item("messageBox.button.1"));
        QTest::qWait(300);
    }
    ok &= waitFor([&] { return screen.item("messageBox") == nullptr; });
    ok &= camera.shoot("devices");

    // The laptop is trusted, and the office computer's files land without asking.
    QTemporaryDir fromOffice;
    TransferSession *session = ServerModel::instance()->session();
    int trusted = 0;
    // The laptop is trusted with no folder. Office-PC is trusted with a folder, so its offers land
    // without asking. The counter is captured by reference, and the waitFor below keeps the
    // function alive until both callbacks have run.
    for (const auto &[peer, folder] : {std::pair<const Peer *, QString>{&peers.front(), QString()},
                                       {&peers.back(), fromOffice.path() + "/Office-PC"}}) {
        if (!folder.isEmpty())
            QDir().mkpath(folder);
        session->trustDevice(peer->uid.toStdString(), true, folder.toStdString(), nullptr,
                             [&](const SessionResult &r, const KnownDevice &) { trusted += r.ok() ? 1 : 0; });
    }
    ok &= waitFor([&] { return trusted == 2; });
    DevicesModel::instance()->setServerSettingPresent(true);
    ok &= waitFor([&] { return screen.item("serverSettingForm.trusted." + peers.back().uid) != nullptr; });
    ok &= camera.shoot("settings-form");
    DevicesModel::instance()->setServerSettingPresent(false);
    // Office-PC is untrusted again, so its later offer brings up the prompt for the message-box
    // picture.
    session->trustDevice(peers.back().uid.toStdString(), false, std::string(), nullptr, {});

    // A device comes back with another key: nothing is sent until the user says so.
    {
        Peer old;
        old.name = "Old laptop";
        old.type = "win";
        startPeer(old, peersHome.path() + "/old");
        DevicesModel::instance()->connectDevice("127.0.0.9", old.port, QString());
        ok &= waitFor([&] { return screen.item("messageBox.button.1") != nullptr; });
        click(screen.item("messageBox.button.1"));
        ok &= waitFor([&] { return screen.item("messageBox") == nullptr; });
        old.process.write("quit\n");
        old.process.waitForFinished(10000);
        // A new key under the same uid: on restart the peer keeps its id and name but answers with
        // another key.
        const DeviceKey other = makeDeviceKey(old.uid.toStdString());
        ok &= writeFileAtomic(deviceKeyPath((old.home + "/data/tovantic_lanferry_win").toStdString()),
                              other.keyPem + other.certificatePem);
        // Restarting with the same home keeps the uid, which is already set, but picks a fresh
        // port and rewrites the settings.
        startPeer(old, old.home);
        DevicesModel::instance()->connectDevice("127.0.0.9", old.port, QString());
        ok &= waitFor([&] { return screen.item("messageBox.button.1") != nullptr; });
        ok &= camera.shoot("key-changed");
        // Button 0 refuses the new key, so the device is not trusted.
        click(screen.item("messageBox.button.0"));
        ok &= waitFor([&] { return screen.item("messageBox") == nullptr; });
        old.process.write("quit\n");
        old.process.waitForFinished(10000);
    }

    DevicesModel::instance()->setConnectPresent(true);
    ok &= waitFor([&] { return screen.item("connectForm.ip") != nullptr; });
    // The address is typed only for the picture; the form is closed without connecting.
    typeInto(screen.item("connectForm.ip"), "192.168.1.23");
    ok &= camera.shoot("connect-form");
    DevicesModel::instance()->setConnectPresent(false);

    // Emitting the request directly, with an empty callback, shows the password form without a
    // real device; Escape then dismisses it.
    emit DevicesModel::instance()->pwdRequest(InputCallbackModel::Callback(), "Office-PC", false);
    ok &= waitFor([&] { return screen.item("passowrdInputForm.password") != nullptr; });
    ok &= camera.shoot("password-form");
    QTest::keyClick(screen.window, Qt::Key_Escape);
    ok &= waitFor([&] { return screen.item("passowrdInputForm") == nullptr; });

    // A real offer from another device: the receiving prompt.
    QTemporaryDir outbox;
    // Three one-byte files, enough for the prompt to list names.
    for (const char *name : {"holiday.jpg", "notes.txt", "slides.pdf"}) {
        QFile f(outbox.path() + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write("x");
    }
    Peer &office = peers.back();
    office.process.write(QStringLiteral("send 127.0.0.1 %1 - %2/holiday.jpg %2/notes.txt %2/slides.pdf\n")
                             .arg(ServerModel::instance()->port())
                             .arg(outbox.path())
                             .toUtf8());
    ok &= waitFor([&] { return screen.item("messageBox.button.1") != nullptr; });
    ok &= camera.shoot("message-box");
    ok &= clickButton(screen, "Decline");
    ok &= waitFor([&] { return screen.item("messageBox") == nullptr; });

    ok &= shootShareDeviceAndTasks(screen, camera, peers);

    GlobalModel::instance()->navTo("home.qml");
    emit ToastContext::instance()->toast(ServerModel::tr("IDS_%1_DOWNLOAD_SHARE_FILES").arg("Pixel 8"), 3000);
    // 1200 ms lets the toast appear. The later wait for it to disappear keeps it out of the next
    // pictures.
    QTest::qWait(1200);
    ok &= camera.shoot("toast");
    ok &= waitFor([&] { return screen.item("myToast") == nullptr; });

    click(screen.item("mainHeader.menu"));
    ok &= waitFor([&] { return screen.item("mainHeader.menu.help") != nullptr; });
    click(screen.item("mainHeader.menu.help"));
    ok &= waitFor([&] { return screen.item("helpBox") != nullptr; });
    ok &= camera.shoot("help");
    click(screen.item("helpBox.close"));
    ok &= waitFor([&] { return screen.item("helpBox") == nullptr; });

    click(screen.item("mainHeader.menu"));
    ok &= waitFor([&] { return screen.item("mainHeader.menu.about") != nullptr; });
    click(screen.item("mainHeader.menu.about"));
    ok &= waitFor([&] { return screen.item("aboutBox") != nullptr; });
    ok &= camera.shoot("about");
    click(screen.item("aboutBox.close"));

    // Each peer is asked to quit and is killed if it has not exited after 10 s.
    for (Peer &peer : peers) {
        peer.process.write("quit\n");
        if (!peer.process.waitForFinished(10000))
            peer.process.kill();
    }
    // Any warning collected during the run is printed and makes the exit code 1.
    const QStringList warnings = takeWarnings();
    for (const QString &w : warnings)
        std::fprintf(stderr, "warning: %s\n", qPrintable(w));
    return ok && warnings.isEmpty() ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Exactly one argument, the output folder, is required; a wrong count exits with 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // The environment is set before prepareApplication and before the QApplication is built.
    Environment environment("Studio-PC");
    DesktopApp::prepareApplication();
    QApplication app(argc, argv);
    return shootAll(folder);
}
