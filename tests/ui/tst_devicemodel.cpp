// The device model of a whole local instance browsing another instance in its
// own process on 127.0.0.1: the shared list with its thumbnail addresses,
// checks and selectCount, downloading checked entries into a chosen folder,
// the peer's refusals, and files dropped for sending.
#include "ui/Catalogue.h"
#include "ui/DeviceModel.h"
#include "ui/DevicesModel.h"
#include "ui/GlobalModel.h"
#include "ui/MessageBoxRequest.h"
#include "ui/ServerModel.h"
#include "ui/TaskMgrModel.h"

#include "client/CurlEasy.h"
#include "core/DeviceIdentity.h"
#include "core/Uuid.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"
#include "SessionPeerProcess.h"
#include "ThisInstance.h"
#include "TempDataHome.h"
#include "TestFiles.h"
#include "../client/RawTlsServer.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

// carol's key: the same in every test, as a device keeps its key.
static const DeviceKey &carolKey()
{
    // Built once on first call and kept in a function-local static, so every RawTlsServer that
    // plays carol, in any test, presents the same key.
    static const DeviceKey key = makeDeviceKey("carol-uid");
    return key;
}

// One local instance is started for the whole run in initTestCase. init gives each test a fresh
// temporary folder, a fresh bob process with its share store, and fresh signal spies. cleanup
// tears these down again.
class TestDeviceModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void listsSharesWithThumbnails();
    void header_data();
    void header();
    void selectCount();
    void downloadIntoChosenFolder();
    void refusals_data();
    void refusals();
    void sendFilesGoesThroughTheDevicesModel();
    void unusableTasksAreRefused_data();
    void unusableTasksAreRefused();
    void downloadStartsEveryFileAfresh();
    void closingDoesNotWaitForASilentDevice_data();
    void closingDoesNotWaitForASilentDevice();

private:
    // Builds the entry that DeviceModel::open takes for bob: the loopback address, the port bob's
    // process reported, and an identity with bob's uid, the name "bob", the given password and the
    // platform "win". refusals passes "guess" to get the wrong-password answer.
    Device bobItem(const std::string &pwd = "secret") const
    {
        Device item;
        item.ip = "127.0.0.1";
        item.port = m_bob->port;
        item.info = DeviceIdentity{m_bob->uid.toStdString(), "bob", pwd, "win", m_bob->port};
        return item;
    }
    // Reads row r as a map through FirstRole of column 0. For a row past the end the index is
    // invalid, so the result is an empty map; listsSharesWithThumbnails relies on this for row 3.
    QVariantMap rowOf(DeviceModel &m, int r) { return m.model()->index(r, 0).data(MyItemModel::FirstRole).toMap(); }
    // open must put the model into loading at once. The && makes a call that never started loading
    // count as a failure instead of passing straight through the wait, which then allows up to 30
    // s.
    bool openAndWait(DeviceModel &m, const Device &item)
    {
        m.open(item);
        return m.isLoading() && QTest::qWaitFor([&] { return !m.isLoading(); }, 30000);
    }
    // Pops the oldest captured msgbox signal and rebuilds the request from the map in its first
    // argument. With nothing captured it gives a default request, so a missing box fails a
    // comparison instead of taking from an empty list.
    MessageBoxRequest takeBox()
    {
        return m_boxes->isEmpty() ? MessageBoxRequest()
                                  : MessageBoxRequest::fromMap(m_boxes->takeFirst().at(0).toMap());
    }
    QString writeFile(const QString &rel, const QByteArray &bytes);
    void share(const QString &path, const QString &mime, bool folder);
    std::string shareUid(const QString &name);

    // Filled by startThisInstance and kept for the whole run.
    std::unique_ptr<TempDataHome> m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    // bob runs in its own process under m_dir/bob and is replaced in every init.
    std::unique_ptr<SessionPeerProcess> m_bob;
    std::unique_ptr<ShareFilesDb> m_bobShares;
    // Spies on the global message-box and navigation signals. They are recreated in init, so each
    // test counts only its own boxes and page changes.
    std::unique_ptr<QSignalSpy> m_boxes, m_navs;
    // m_files holds what bob shares; m_saveTo is the folder given to the save picker.
    QString m_files, m_saveTo;
};

void TestDeviceModel::initTestCase()
{
    // Starts the local instance once; every DeviceModel in these tests talks through it.
    startThisInstance(m_home);
}

void TestDeviceModel::cleanupTestCase()
{
    // Stops the local server after the last test.
    ServerModel::instance()->stop();
}

void TestDeviceModel::init()
{
    // A new temporary directory per test keeps shared files, bob's data and received files apart
    // between tests, and resetting it in cleanup removes them.
    m_dir = std::make_unique<QTemporaryDir>();
    m_files = m_dir->path() + "/files";
    m_saveTo = m_dir->path() + "/received";
    QDir().mkpath(m_files);
    QDir().mkpath(m_saveTo);
    // "secret" is the password that bobItem passes by default.
    m_bob = std::make_unique<SessionPeerProcess>(m_dir->path() + "/bob", "bob", "secret");
    // An empty event means bob never reported ready, and the test stops here.
    QVERIFY(!m_bob->waitEvent("ready").isEmpty());
    // The other instance's share store, written as its share screen would.
    m_bobShares = std::make_unique<ShareFilesDb>(m_bob->path("share"));
    // The store must be open before entries can be added to it.
    QVERIFY(m_bobShares->open());
    // The folder "album" holds two files, one of them in a subfolder and 300000 bytes long. a.txt
    // is a lone file.
    writeFile("album/one.txt", "one");
    writeFile("album/sub/two.bin", pattern(300000, 2));
    writeFile("a.txt", "a");
    // 256x128, so listsSharesWithThumbnails can check the size of the thumbnail that comes back.
    QImage image(256, 128, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QVERIFY(image.save(m_files + "/b.png"));
    // Three top-level shares. Only the image gets a thumbnail source (see share).
    share(m_files + "/b.png", "image/png", false);
    share(m_files + "/a.txt", "text/plain", false);
    share(m_files + "/album", "application/octet-stream", true);
    // Sharing is switched on after the entries are in; refusals switches it off again to get the
    // disabled message.
    m_bobShares->setEnabled(true);

    m_boxes = std::make_unique<QSignalSpy>(MessageBoxContext::instance(), &MessageBoxContext::msgbox);
    m_navs = std::make_unique<QSignalSpy>(GlobalModel::instance(), &GlobalModel::nav);
}

void TestDeviceModel::cleanup()
{
    // Spies go first, then the share store and bob's process, with the directory last since the
    // other two live inside it.
    m_boxes.reset();
    m_navs.reset();
    m_bobShares.reset();
    m_bob.reset();
    m_dir.reset();
}

QString TestDeviceModel::writeFile(const QString &rel, const QByteArray &bytes)
{
    // Returns whatever path writeFileAt gives back for rel under m_files.
    return writeFileAt(m_files, rel, bytes);
}

void TestDeviceModel::share(const QString &path, const QString &mime, bool folder)
{
    // The file's own path is used as its uri.
    const std::string uri = path.toStdString();
    m_bobShares->addFile(newShareFile(QFileInfo(path).fileName().toStdString(), uri, mime.toStdString(),
                                      mime.startsWith("image/") ? uri : std::string(), folder));
}

// Finds a share's uid by exact name in bob's store, giving an empty string when no entry has that
// name.
std::string TestDeviceModel::shareUid(const QString &name)
{
    std::vector<ShareFile> files;
    m_bobShares->listFiles(ShareFilesDb::All, &files);
    for (const ShareFile &f : files) {
        if (QString::fromStdString(f.name) == name)
            return f.uid;
    }
    return std::string();
}

void TestDeviceModel::listsSharesWithThumbnails()
{
    DeviceModel m;
    // Before open the model holds no items.
    QCOMPARE(m.itemsCount(), 0);
    QVERIFY(openAndWait(m, bobItem()));
    QCOMPARE(m_boxes->count(), 0);
    // Only the three top-level shares become rows; album's inner files do not.
    QCOMPARE(m.itemsCount(), 3);
    QCOMPARE(m.model()->rowCount(), 3);
    QCOMPARE(rowOf(m, 0)["name"].toString(), QString("album")); // folders first
    QCOMPARE(rowOf(m, 1)["name"].toString(), QString("a.txt"));
    QCOMPARE(rowOf(m, 2)["name"].toString(), QString("b.png"));

    // Rows 0 and 1 have no thumbnail source, so icon falls back to the stock folder or file image
    // and thumb is empty.
    for (int r : {0, 1}) {
        const QVariantMap row = rowOf(m, r);
        // QVariantMap keys come back sorted, so this pins the exact set of eight fields.
        QCOMPARE(row.keys(), QStringList({"checked", "folder", "icon", "name", "row", "sizeText", "thumb", "uid"}));
        QCOMPARE(row["row"].toInt(), r);
        QCOMPARE(row["folder"].toBool(), r == 0);
        QCOMPARE(row["icon"].toString(), QString(r == 0 ? "qrc:/res/icon_folder.png" : "qrc:/res/icon_file.png"));
        QCOMPARE(row["thumb"].toString(), QString());
        QCOMPARE(row["checked"].toBool(), false);
    }
    const QVariantMap png = rowOf(m, 2);
    const QString uid = QString::fromStdString(shareUid("b.png"));
    QCOMPARE(png["uid"].toString(), uid);
    const QString address =
        QString("image://curl/https://127.0.0.1:%1/share/thumb/%2?mime=image/png").arg(m_bob->port).arg(uid);
    QCOMPARE(png["icon"].toString(), address);
    QCOMPARE(png["thumb"].toString(), address);
    // Row 3 is past the end and gives an empty map.
    QVERIFY(rowOf(m, 3).isEmpty());

    // The address reaches the other device's thumbnail without a password.
    CurlEasy request;
    QVERIFY(request.prepare(address.mid(QString("image://curl/").size()).toStdString(), {}));
    const std::string body = request.response();
    QCOMPARE(request.statusCode(), 200);
    // The body decodes back to the 256x128 image written in init.
    QCOMPARE(QImage::fromData(QByteArray::fromStdString(body)).size(), QSize(256, 128));
}

// In the rows, port 20168 leaves the port out of subName, while any other port, even 1, is
// appended after a colon. The platform type picks the icon.
void TestDeviceModel::header_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subName");
    QTest::addColumn<QString>("icon");
    QTest::newRow("default port") << 20168 << "mac"
                                  << "127.0.0.9"
                                  << "qrc:/res/mac-device.png";
    QTest::newRow("other port") << 20200 << "android"
                                << "127.0.0.9:20200"
                                << "qrc:/res/android-device.png";
    QTest::newRow("this platform") << 1 << "win"
                                   << "127.0.0.9:1"
                                   << "qrc:/res/win-device.png";
}

void TestDeviceModel::header()
{
    QFETCH(int, port);
    QFETCH(QString, type);
    QFETCH(QString, subName);
    QFETCH(QString, icon);
    DeviceModel m;
    QSignalSpy names(&m, &DeviceModel::nameChanged);
    Device item;
    item.ip = "127.0.0.9";
    item.port = port;
    item.info = DeviceIdentity{"uid", "Carol's laptop", "", type.toStdString(), port};
    m.open(item);
    // name, subName and iconSrc are set right after open, before any reply arrives.
    QCOMPARE(m.name(), QString("Carol's laptop"));
    QCOMPARE(m.subName(), subName);
    QCOMPARE(m.iconSrc(), icon);
    // One open emits exactly one nameChanged.
    QCOMPARE(names.count(), 1);
    QVERIFY(QTest::qWaitFor([&] { return !m.isLoading(); }, 30000));
    m_boxes->clear(); // whatever answers at that address, if anything
}

void TestDeviceModel::selectCount()
{
    DeviceModel m;
    QVERIFY(openAndWait(m, bobItem()));
    QSignalSpy counts(&m, &DeviceModel::selectCountChanged);
    QSignalSpy changed(m.model(), &QAbstractItemModel::dataChanged);

    // checkAll(true) gives 3 and check(0, false) gives 2. Each of these changes emits one
    // selectCountChanged, so two in all.
    m.checkAll(true);
    QCOMPARE(m.selectCount(), 3);
    QVERIFY(rowOf(m, 2)["checked"].toBool());
    m.check(0, false);
    QCOMPARE(m.selectCount(), 2);
    QVERIFY(!rowOf(m, 0)["checked"].toBool());
    QCOMPARE(counts.count(), 2);
    changed.clear();
    // Rows outside 0..2 are ignored: no dataChanged and no change in the count.
    m.check(3, true);
    m.check(-1, false);
    QCOMPARE(m.selectCount(), 2);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(counts.count(), 2);

    // A fresh list clears the checks but leaves the count to the next check.
    QVERIFY(openAndWait(m, bobItem()));
    QCOMPARE(m.itemsCount(), 3);
    for (int r = 0; r < 3; ++r)
        QVERIFY(!rowOf(m, r)["checked"].toBool());
    // The stale 2 remains after reopening. The next check counts afresh: only row 1 is checked, so
    // the count becomes 1, not 3.
    QCOMPARE(m.selectCount(), 2);
    m.check(1, true);
    QCOMPARE(m.selectCount(), 1);
    m.checkAll(false);
    QCOMPARE(m.selectCount(), 0);
}

void TestDeviceModel::downloadIntoChosenFolder()
{
    DeviceModel m;
    QVERIFY(openAndWait(m, bobItem()));
    QSignalSpy asks(&m, &DeviceModel::selectSaveRoot);
    // With nothing checked, download does not even ask for a folder.
    m.download(); // nothing checked
    QCOMPARE(asks.count(), 0);

    m.check(0, true); // album
    m.check(2, true); // b.png
    m.download();
    // The one selectSaveRoot signal carries the callback that answers the picker.
    QCOMPARE(asks.count(), 1);
    // The folder picker was cancelled.
    InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(), {});
    // An empty answer leaves the model idle and sends nothing. The 300 ms wait gives a stray
    // request time to show up as a shareRequested event at bob.
    QVERIFY(!m.isLoading());
    QTest::qWait(300);
    QCOMPARE(m_bob->countOf("shareRequested"), 0);
    QCOMPARE(m_navs->count(), 0);

    m.download();
    QCOMPARE(asks.count(), 1);
    // Answering with m_saveTo as a local file URL starts the request at once, so the model is
    // loading right after.
    InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                             {QUrl::fromLocalFile(m_saveTo)});
    QVERIFY(m.isLoading());
    // Success shows as one nav to Tasks.qml, and loading has ended by then.
    QVERIFY(QTest::qWaitFor([&] { return m_navs->count() == 1; }, 20000));
    QVERIFY(!m.isLoading());
    QCOMPARE(m_navs->first().at(0).toString(), QString("Tasks.qml"));
    QCOMPARE(m_boxes->count(), 0);
    // bob reports the request as coming from the device named "me".
    QCOMPARE(m_bob->waitEvent("shareRequested")["device"].toString(), QString("me"));

    std::vector<TransferTask> tasks;
    // The download leaves exactly one task in TaskStore(false), holding bob's address, bob's
    // password, the chosen root and from_me 0.
    QVERIFY(TaskStore(false).listTasks(&tasks));
    QCOMPARE(int(tasks.size()), 1);
    const TransferTask stored = tasks[0];
    QCOMPARE(stored.ip, std::string("127.0.0.1"));
    QCOMPARE(stored.port, m_bob->port);
    QCOMPARE(stored.pwd, std::string("secret"));
    QCOMPARE(stored.root, m_saveTo.toStdString());
    QCOMPARE(stored.from_me, 0);
    // Polls for up to 60 s. readTask returns 1 when the task is found, and the task must report
    // total 2 and successes 2.
    QVERIFY(QTest::qWaitFor(
        [&] {
            TransferTask task;
            return TaskStore(false).readTask(stored.uid, &task) == 1 && task.status.total == 2 &&
                   task.status.successes == 2;
        },
        60000));
    // The album's tree is rebuilt under the chosen root, and the unchecked a.txt is not fetched.
    QCOMPARE(readAll(m_saveTo + "/album/one.txt"), QByteArray("one"));
    QVERIFY(readAll(m_saveTo + "/album/sub/two.bin") == pattern(300000, 2));
    QVERIFY(readAll(m_saveTo + "/b.png") == readAll(m_files + "/b.png"));
    QVERIFY(!QFileInfo::exists(m_saveTo + "/a.txt"));
    // Removes the task so later tests that expect an empty TaskStore(false), such as refusals,
    // find it empty.
    TaskStore(false).deleteTask(stored.uid, 1000);
}

// Each row names one way bob turns a request down, and the exact text the error box must show.
void TestDeviceModel::refusals_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("message");
    QTest::newRow("wrong password") << "password"
                                    << "Invalid password.";
    QTest::newRow("sharing turned off") << "disabled"
                                        << "The sharing function has been disabled.";
    QTest::newRow("entry no longer shared") << "gone"
                                            << "Invalid Request(no files).";
}

void TestDeviceModel::refusals()
{
    QFETCH(QString, what);
    QFETCH(QString, message);
    DeviceModel m;
    // A wrong password fails at listing, so there are no rows and no download to try.
    if (what == "password") {
        QVERIFY(openAndWait(m, bobItem("guess")));
        QCOMPARE(m.itemsCount(), 0);
    } else {
        QVERIFY(openAndWait(m, bobItem()));
        // a.txt is checked while it is still listed. bob's side then changes under the open list,
        // so the refusal comes on the download request.
        m.check(1, true); // a.txt
        if (what == "disabled")
            m_bobShares->setEnabled(false);
        else
            m_bobShares->removeFile(shareUid("a.txt"));
        QSignalSpy asks(&m, &DeviceModel::selectSaveRoot);
        m.download();
        QCOMPARE(asks.count(), 1);
        InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                                 {QUrl::fromLocalFile(m_saveTo)});
        QVERIFY(QTest::qWaitFor([&] { return !m.isLoading(); }, 30000));
        QCOMPARE(m.itemsCount(), 3); // the list stays
    }
    // Exactly one box: an error with no title and a single OK button.
    QCOMPARE(m_boxes->count(), 1);
    const MessageBoxRequest box = takeBox();
    QCOMPARE(box.msg, message);
    QCOMPARE(box.title, QString());
    QCOMPARE(box.icon, int(MessageBoxContext::Error));
    QCOMPARE(box.roles(), QList<int>{MessageBoxContext::OK});
    QCOMPARE(box.buttons.first().label, QString("OK"));
    // A refusal neither navigates nor stores a task.
    QCOMPARE(m_navs->count(), 0);
    std::vector<TransferTask> tasks;
    QVERIFY(TaskStore(false).listTasks(&tasks));
    QVERIFY(tasks.empty());
}

void TestDeviceModel::sendFilesGoesThroughTheDevicesModel()
{
    // bob accepts incoming offers into m_saveTo.
    QVERIFY(m_bob->run("accept " + m_saveTo));
    DeviceModel m;
    QVERIFY(openAndWait(m, bobItem()));
    // Watches DevicesModel's password prompt to show that none is raised.
    QSignalSpy prompts(DevicesModel::instance(), &DevicesModel::pwdRequest);
    // An empty list starts nothing, and DevicesModel is still idle 200 ms later.
    m.sendFiles({});
    QTest::qWait(200);
    QVERIFY(!DevicesModel::instance()->isLoading());

    // The file goes out through DevicesModel using the password from bobItem.
    m.sendFiles({QUrl::fromLocalFile(writeFile("note.txt", "sent"))});
    QVERIFY(QTest::qWaitFor([&] { return m_navs->count() == 1; }, 20000));
    QCOMPARE(m_navs->first().at(0).toString(), QString("Tasks.qml"));
    QCOMPARE(prompts.count(), 0); // the device's own password was used
    QVERIFY(QTest::qWaitFor([&] { return readAll(m_saveTo + "/note.txt") == "sent"; }, 60000));
    std::vector<TransferTask> sent;
    // Clears the send store so later tests that expect it empty, such as failedSends in the other
    // suite, are not misled.
    TaskStore(true).listTasks(&sent);
    for (const TransferTask &t : sent)
        TaskStore(true).deleteTask(t.uid, 1000);
}

// The first row gives a well-formed task id whose file root leads out of the chosen folder. The
// second gives a task id made of path parts and no root; its empty message matches any prefix, so
// only a non-empty box text is checked.
void TestDeviceModel::unusableTasksAreRefused_data()
{
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("message");
    QTest::newRow("file placed outside the folder") << "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
                                                    << "../../outside"
                                                    << "The files from carol were refused: ";
    QTest::newRow("task id that names no folder") << "../../evil"
                                                  << ""
                                                  << "";
}

void TestDeviceModel::unusableTasksAreRefused()
{
    QFETCH(QString, taskId);
    QFETCH(QString, root);
    QFETCH(QString, message);
    // A device that shares one entry and answers a download with a task of its making.
    TransferTask task;
    // The task that the fake device returns for the download, with the row's id.
    task.uid = taskId.toStdString();
    task.from_me = 0;
    // One file named planted.txt, of size 1, with the row's root.
    TransferFile file = newTransferFile(task.uid, root.toStdString(), "/x", "", "planted.txt", "text/plain", 1);
    // The wire form carries no folder of its own: a misbehaving device adds one by hand.
    JsonPtr json = transferTaskToJson(task, {file});
    // Finds the "files" array in the serialized task and adds "root" to its first element.
    json_object *files = nullptr;
    json_object_object_get_ex(json.get(), "files", &files);
    json_object_object_add(json_object_array_get_idx(files, 0), "root",
                           json_object_new_string(root.toUtf8().constData()));
    const std::string answer = jsonText(json.get());
    // Fake carol: POST /share/files gets a one-entry list, so the model shows one row. Every other
    // request, the download request among them, gets the crafted task.
    RawTlsServer carol(
        [&](const RawTlsServer::Request &req, int) -> RawTlsServer::Reply {
            if (req.requestLine().rfind("POST /share/files ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK", R"([{"uid":"e1","name":"planted.txt","uri":"/x"}])")};
            return {RawTlsServer::answer("HTTP/1.1 200 OK", answer)};
        },
        carolKey());
    Device item;
    item.ip = "127.0.0.1";
    item.port = carol.port();
    // Carol has no password.
    item.info = DeviceIdentity{"carol-uid", "carol", "", "win", carol.port()};
    DeviceModel m;
    QVERIFY(openAndWait(m, item));
    QCOMPARE(m.itemsCount(), 1);
    m.check(0, true);
    QSignalSpy asks(&m, &DeviceModel::selectSaveRoot);
    m.download();
    InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                             {QUrl::fromLocalFile(m_saveTo)});
    QVERIFY(QTest::qWaitFor([&] { return !m.isLoading(); }, 30000));
    QCOMPARE(m_boxes->count(), 1);
    const MessageBoxRequest box = takeBox();
    // startsWith("") is always true, so !isEmpty keeps the second row's check meaningful.
    QVERIFY2(box.msg.startsWith(message) && !box.msg.isEmpty(), qPrintable(box.msg));
    QCOMPARE(box.icon, int(MessageBoxContext::Error));
    QCOMPARE(m_navs->count(), 0);
    std::vector<TransferTask> tasks;
    QVERIFY(TaskStore(false).listTasks(&tasks));
    // No task is stored, and nothing appears at m_dir/outside.
    QVERIFY(tasks.empty());
    QVERIFY(!QFileInfo::exists(m_dir->path() + "/outside"));
}

void TestDeviceModel::downloadStartsEveryFileAfresh()
{
    // A device whose download answer says that its file has arrived already,
    // and at a place of its choosing.
    const QString elsewhere = m_dir->path() + "/elsewhere/hello.txt";
    // Fresh uids for the task and its file, so no earlier task collides with them.
    const std::string tid = newUuid(), fid = newUuid();
    // The file record claims status 1, an offset of 999999, an error, and a save_path outside
    // m_saveTo. The model must ignore all of these.
    QJsonObject file{{"uid", QString::fromStdString(fid)},
                     {"tid", QString::fromStdString(tid)},
                     {"total", 5},
                     {"file_name", "hello.txt"},
                     {"mime", "text/plain"},
                     {"uri", "/x/hello.txt"},
                     {"status", 1},
                     {"offset", 999999},
                     {"error", "planted"},
                     {"save_path", elsewhere}};
    // from_me is 1, although to this side the task is a download.
    const QJsonObject task{{"uid", QString::fromStdString(tid)},
                           {"remote_uid", "carol-uid"},
                           {"remote_name", "carol"},
                           {"from_me", 1},
                           {"files", QJsonArray{file}}};
    const std::string answer = QJsonDocument(task).toJson(QJsonDocument::Compact).toStdString();
    RawTlsServer carol(
        [&](const RawTlsServer::Request &req, int) -> RawTlsServer::Reply {
            const std::string line = req.requestLine();
            // GET / answers carol's identity, /share/files gives one entry, /share/req gives the
            // crafted task, and /file/read serves "hello". Anything else gets an empty 200.
            if (line.rfind("GET / ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK", R"({"uid":"carol-uid","name":"carol","type":"win"})")};
            if (line.rfind("POST /share/files ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK", R"([{"uid":"e1","name":"hello.txt","uri":"/x"}])")};
            if (line.rfind("POST /share/req ", 0) == 0)
                return {RawTlsServer::answer("HTTP/1.1 200 OK", answer)};
            if (line.rfind("POST /file/read ", 0) == 0) {
                // Reads the offset the client asks for; a missing offset reads as 0.
                const qint64 from =
                    QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object()["offset"].toInt();
                // The offset is clamped to 5 before substr. Offset 0 gives "hello", 2 gives "llo",
                // and 999999 is clamped to 5 and gives an empty body. X-EOF marks the end in every
                // case.
                return {RawTlsServer::answer(
                    "HTTP/1.1 200 OK", std::string("hello").substr(size_t(qMin(from, qint64(5)))), "X-EOF: 1\r\n")};
            }
            return {RawTlsServer::answer("HTTP/1.1 200 OK", std::string())};
        },
        carolKey());
    Device item;
    item.ip = "127.0.0.1";
    item.port = carol.port();
    item.info = DeviceIdentity{"carol-uid", "carol", "", "win", carol.port()};
    DeviceModel m;
    QVERIFY(openAndWait(m, item));
    m.check(0, true);
    QSignalSpy asks(&m, &DeviceModel::selectSaveRoot);
    m.download();
    InputCallbackModel::instance()->callback(asks.takeFirst().at(0).value<InputCallbackModel::Callback>(),
                                             {QUrl::fromLocalFile(m_saveTo)});
    // The download is accepted once the model navigates to the task list.
    QVERIFY(QTest::qWaitFor([&] { return m_navs->count() == 1; }, 20000));

    // The file is fetched from its first byte into the chosen folder.
    QVERIFY(QTest::qWaitFor(
        [&] {
            TransferTask stored;
            // Waits until the stored task records one successful file.
            return TaskStore(false).readTask(tid, &stored) == 1 && stored.status.successes == 1;
        },
        30000));
    // The content lands in m_saveTo, and nothing is written at the planted save_path.
    QCOMPARE(readAll(m_saveTo + "/hello.txt"), QByteArray("hello"));
    QVERIFY(!QFileInfo::exists(elsewhere));
    QStringList reads;
    // Collects the offset of each read request. reads.value(0) is empty if no read was seen, so
    // the compare fails then too.
    for (const RawTlsServer::Request &r : carol.requests()) {
        if (r.requestLine().rfind("POST /file/read ", 0) == 0)
            reads << QString::number(
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object()["offset"].toInt());
    }
    QCOMPARE(reads.value(0), QString("0"));
    QCOMPARE(m_boxes->count(), 0);
    // Removes the task so TaskStore(false) is empty for the next test.
    TaskStore(false).deleteTask(tid, 1000);
}

void TestDeviceModel::closingDoesNotWaitForASilentDevice_data()
{
    QTest::addColumn<bool>("asking");
    QTest::addColumn<int>("rounds");
    // The first row waits until the silent server holds the first request before closing. The
    // second closes at once and repeats 30 times to land in the short window around taking up the
    // request.
    QTest::newRow("while it asks") << true << 3;
    // The worker may take up the request as the screen begins to close.
    QTest::newRow("as it is about to ask") << false << 30;
}

void TestDeviceModel::closingDoesNotWaitForASilentDevice()
{
    QFETCH(bool, asking);
    QFETCH(int, rounds);
    // A device that takes requests and never answers them: each would wait
    // for the 30 s stall limit.
    RawTlsServer silent([](const RawTlsServer::Request &, int) -> RawTlsServer::Reply { return {{}, true}; });
    Device item;
    item.ip = "127.0.0.1";
    item.port = silent.port();
    item.info = DeviceIdentity{"silent-uid", "silent", "", "win", silent.port()};
    // Each round makes a new model, opens the device twice, and destroys the model.
    for (int round = 0; round < rounds; ++round) {
        const size_t before = silent.requests().size();
        auto model = std::make_unique<DeviceModel>();
        model->open(item);
        model->open(item); // queued behind the first
        // Waits until this round's first request has reached the server.
        if (asking)
            QVERIFY(silent.waitForRequests(before + 1));
        QElapsedTimer closing;
        closing.start();
        // Destroying the model must return within 10 s, well under the 30 s a stalled request
        // would take.
        model.reset();
        QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
        // The queued request never went out.
        QVERIFY(silent.requests().size() <= before + 1);
    }
    // Closing raised no box.
    QCOMPARE(m_boxes->count(), 0);
}

QTEST_GUILESS_MAIN(TestDeviceModel)
#include "tst_devicemodel.moc"
