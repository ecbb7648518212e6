// The HTTPS service end to end: the real server on 127.0.0.1, a real TLS
// client, real files and stores in a temporary data folder.
#include "BlankPng.h"
#include "RawTlsClient.h"
#include "TempDataHome.h"
#include "TestServer.h"

#include "core/AtomicFile.h"
#include "core/BatchFrame.h"
#include "core/ContentCheck.h"
#include "core/DataFolder.h"
#include "core/DeviceKey.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <cstring>

namespace {

// Each test slot runs against a fresh service: init makes a temporary data folder, reopens the
// share database on it and starts a TestServer, and cleanup destroys them in the reverse order. A
// test first prepares state through the same stores the service reads, such as send tasks from
// makeSendTask, share entries from ShareFilesDb, the password through setPassword and files under
// m_files. It then sends raw HTTP over TLS with RawTlsClient and compares the status, headers and
// body. request and post open one connection per call, while tests that need kept-alive behaviour
// hold their own client across several requests. kChunk ties the piece sizes expected here to the
// server's own read buffer, so the row counts in pullWholeFile_data follow any change to that
// constant.
constexpr int kChunk = LanferryHttpServer::kReadBufferSize;

// Builds a flat JSON object whose members are all strings, in the order given, and returns its
// text; for example body({{"tid", "t"}, {"fid", "f"}}) yields an object with the two string
// members tid and fid.
std::string body(const std::initializer_list<std::pair<const char *, std::string>> &strings)
{
    JsonPtr o(json_object_new_object());
    for (const auto &[k, v] : strings)
        jsonAdd(o.get(), k, v);
    return jsonText(o.get());
}

} // namespace

// Qt Test calls init before and cleanup after every private slot, and calls each slot named X_data
// first to make one run of X per row.
class TestHttpServer : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test, so no test sees the tasks, shares, password or server of another.
    void init();
    // Runs after every test, even one that failed, so the next init starts from nothing.
    void cleanup();

    void identityAndPassword();
    void passwordChangeAppliesToNextRequest();
    void thumbnailRoutesNeedNoPassword();
    void thumbnailTypes_data();
    void thumbnailTypes();
    void thumbnailsOfHugeImagesAreRefused();
    void pullWholeFile_data();
    void pullWholeFile();
    void readFailures();
    void piecesCarryTheirVersionAndDigest();
    void manyFilesInOneAnswer();
    void folderListingAndSubPaths();
    void linksCannotLeadOutOfASentFolder();
    void sharedFileNeedsSharingAndEntry();
    void taskOffer();
    void taskNotif();
    void progressStartStop();
    void shareFiles();
    void shareReq();
    void badRequests_data();
    void badRequests();
    void guessingIsSlowedPerAddress();
    void restartAndBindFailure();
    void presentsThisDevicesOwnKey();
    void programsStartedMeanwhileHoldNoSocket();
    void oversizedAndChunkedBodies();
    void bodiesAreJsonWhateverTheirLabel_data();
    void bodiesAreJsonWhateverTheirLabel();
    void compressedBodiesAreRefused();

private:
    RawTlsClient::Answer request(const std::string &raw, const char *source = "127.0.0.1");
    // With an empty pwd no X-PWD header is sent at all, which is different from sending an empty
    // one.
    RawTlsClient::Answer post(const std::string &path, const std::string &json, const std::string &pwd = {});
    // A send task with one record per local path, stored under "tasks_send".
    TransferTask makeSendTask(const QStringList &paths, std::vector<TransferFile> *files,
                              const std::string &shareId = {});
    // Writes bytes under m_files, creating parent folders first so names such as "dir/sub/b.bin"
    // work, and returns the full path.
    QString writeFile(const QString &name, const QByteArray &bytes);
    // Stores the password in the saved device identity, which is where the server looks for it on
    // each request.
    void setPassword(const std::string &pwd);

    // The temporary data folder; it must outlive m_server, which reads and writes inside it.
    std::unique_ptr<TempDataHome> m_home;
    // The service under test together with the calls it reported to its owner (recv, notif,
    // progress, starts, stops, shareReqs, errors).
    std::unique_ptr<TestServer> m_server;
    // The folder under the data home where tests put the files they send or share.
    QString m_files;
};

void TestHttpServer::init()
{
    m_home = std::make_unique<TempDataHome>();
    // The share database is one process-wide instance, so it is reopened for each test after the
    // new data folder exists rather than left pointing at the previous test's.
    QVERIFY(ShareFilesDb::instance().reopen(std::string()));
    // Made after the data home so the server loads this test's identity and device key.
    m_server = std::make_unique<TestServer>();
    QVERIFY(m_server->start());
    m_files = m_home->path() + "/files";
    // Tests write their files below this folder; writeFile also creates subfolders on demand.
    QVERIFY(QDir().mkpath(m_files));
}

void TestHttpServer::cleanup()
{
    // The server goes first so it stops while the data folder it uses still exists.
    m_server.reset();
    m_home.reset();
}

RawTlsClient::Answer TestHttpServer::request(const std::string &raw, const char *source)
{
    // A fresh client per call, so every request made through request or post is the first one on
    // its connection.
    RawTlsClient c;
    if (!c.connect(m_server->port, source))
        return {};
    c.send(raw);
    return c.readAnswer();
}

RawTlsClient::Answer TestHttpServer::post(const std::string &path, const std::string &json, const std::string &pwd)
{
    // The password travels as one extra header line, for example "X-PWD: pw\r\n".
    return request(RawTlsClient::post(path, json, pwd.empty() ? std::string() : "X-PWD: " + pwd + "\r\n"));
}

QString TestHttpServer::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile f(m_files + "/" + name);
    QDir().mkpath(QFileInfo(f).path());
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    // The returned name is the absolute path, which is what makeSendTask and newShareFile take.
    return f.fileName();
}

void TestHttpServer::setPassword(const std::string &pwd)
{
    // Reads, changes and saves the whole identity so that its other fields stay as they were.
    DeviceIdentity me = loadDeviceIdentity();
    me.pwd = pwd;
    // QVERIFY only leaves this helper on failure; the caller then goes on, which is why tests
    // check their answers afterwards.
    QVERIFY(saveDeviceIdentity(me));
}

TransferTask TestHttpServer::makeSendTask(const QStringList &paths, std::vector<TransferFile> *files,
                                          const std::string &shareId)
{
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "127.0.0.1", 1, "peer-uid", "peer", "win");
    // Cleared so that files[i] is the record for paths[i]; tests index it in that order, for
    // example files[0] for the first folder.
    files->clear();
    for (const QString &p : paths)
        addLocalPath(task.uid, *files, p.toStdString(), std::string(), shareId);
    // The task is stored before returning, because the service finds tasks and files only through
    // the store.
    TaskStore store(true);
    // A failed store only warns; the test then fails later when the server answers that the file
    // is unknown.
    if (!store.createTask(task, *files))
        qWarning("createTask: %s", store.lastError().c_str());
    return task;
}

void TestHttpServer::identityAndPassword()
{
    // The expected body is built from the stored identity plus the fingerprint and features the
    // service adds when it answers.
    DeviceIdentity me = loadDeviceIdentity();
    me.fingerprint = loadDeviceKey(dataFolderPath(), me.uid).fingerprint; // the key presented
    me.features = kOwnFeatures;
    // The fingerprint must not be empty or truncated before it is compared with the answer.
    QCOMPARE(me.fingerprint.size(), size_t(64));
    RawTlsClient::Answer a = request(RawTlsClient::get("/"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("application/json"));
    // With no password set, GET / answers the identity as JSON without any X-PWD header.
    QCOMPARE(a.body, jsonText(deviceIdentityToJson(me, false).get()));

    // Once a password is set, even the identity route needs it and answers a plain-text 401
    // without it.
    setPassword("s3cret");
    a = request(RawTlsClient::get("/"));
    QCOMPARE(a.status, 401);
    QCOMPARE(a.body, std::string("Invalid password."));
    QCOMPARE(a.header("content-type"), std::string("text/plain"));
    // A wrong password gets the same 401 as a missing one.
    QCOMPARE(request(RawTlsClient::get("/", "X-PWD: wrong\r\n")).status, 401);
    // Header names are matched in any case; the real password comes back unmasked.
    a = request(RawTlsClient::get("/", "x-pwd: s3cret\r\n"));
    QCOMPARE(a.status, 200);
    QCOMPARE(jsonString(jsonParse(a.body).get(), "pwd"), std::string("s3cret"));
}

void TestHttpServer::passwordChangeAppliesToNextRequest()
{
    // One kept-alive connection: the change applies between two of its requests.
    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    // "{}" is enough for the start route, and the owner's start callback hears an empty task id.
    c.send(RawTlsClient::post("/task/recv/start", "{}"));
    QCOMPARE(c.readAnswer().status, 200);
    // The password changes between two requests on the same connection; the 401 that follows shows
    // it is read again for every request, not once per connection.
    setPassword("new");
    c.send(RawTlsClient::post("/task/recv/start", "{}"));
    QCOMPARE(c.readAnswer().status, 401);
    c.send(RawTlsClient::post("/task/recv/start", "{}", "X-PWD: new\r\n"));
    QCOMPARE(c.readAnswer().status, 200);
    // An empty password turns the check off again, as the 200 without any header shows.
    setPassword("");
    c.send(RawTlsClient::post("/task/recv/start", "{}"));
    QCOMPARE(c.readAnswer().status, 200);
}

void TestHttpServer::thumbnailRoutesNeedNoPassword()
{
    QImage image(QSize(1000, 500), QImage::Format_RGB32);
    image.fill(Qt::green);
    const QString path = m_files + "/wide.png";
    QVERIFY(image.save(path));
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({path}, &files);
    // An entry whose file is a real PNG; the blank entry below has the same path but no type and
    // an empty fourth field, and its thumbnail fails with 500.
    ShareFile entry = newShareFile("wide.png", path.toStdString(), "image/png", path.toStdString(), false);
    ShareFilesDb::instance().addFile(entry);
    ShareFile blank = newShareFile("blank", path.toStdString(), "", "", false);
    ShareFilesDb::instance().addFile(blank);
    // Set after the files are prepared, so the 200 answers below show thumbnail routes skip the
    // password check.
    setPassword("pw");

    RawTlsClient::Answer a =
        request(RawTlsClient::get("/file/thumb/" + task.uid + "/" + files[0].uid + "?mime=image/png"));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("image/png"));
    QCOMPARE(QImage::fromData(QByteArray::fromStdString(a.body)).size(), QSize(256, 128));

    // While sharing is off, share thumbnails are refused like every share route.
    for (const std::string &uid : {entry.uid, blank.uid, std::string("nosuch")}) {
        a = request(RawTlsClient::get("/share/thumb/" + uid));
        QCOMPARE(a.status, 403);
        QCOMPARE(a.body, std::string("The sharing function has been disabled."));
    }
    ShareFilesDb::instance().setEnabled(true);
    // No mime gives a JPEG.
    a = request(RawTlsClient::get("/share/thumb/" + entry.uid));
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("image/jpeg"));
    QVERIFY(!QImage::fromData(QByteArray::fromStdString(a.body)).isNull());

    // The blank entry exists but gives no thumbnail: 500 with an empty body, unlike the 404 for an
    // unknown id.
    a = request(RawTlsClient::get("/share/thumb/" + blank.uid));
    QCOMPARE(a.status, 500);
    QVERIFY(a.body.empty());
    QCOMPARE(request(RawTlsClient::get("/share/thumb/nosuch")).status, 404);
    // An unknown file in a real task is refused with a text body rather than a bare status.
    QCOMPARE(request(RawTlsClient::get("/file/thumb/" + task.uid + "/nosuch")).body, std::string("Invalid File."));
    // An entry taken off the list is no longer shown.
    ShareFilesDb::instance().removeFile(entry.uid);
    QCOMPARE(request(RawTlsClient::get("/share/thumb/" + entry.uid)).status, 404);
}

void TestHttpServer::thumbnailTypes_data()
{
    QTest::addColumn<QString>("mime"); // the query parameter as sent
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("type"); // the answer's content type
    QTest::newRow("png") << "image/png" << 200 << "image/png";
    // The type is matched in any case, and the answer always names it in lower case.
    QTest::newRow("png in capitals") << "IMAGE/PNG" << 200 << "image/png";
    // A peer names the shared file's own type: it gets a JPEG, and is told so.
    QTest::newRow("another image type") << "image/gif" << 200 << "image/jpeg";
    // A type that is not an image is refused with 400 rather than served as something else.
    QTest::newRow("not an image type") << "text/html" << 400 << "text/plain";
    // %0d%0a decodes to a line break; written into a header it would start a new header line, so
    // the row expects 400 and no X-Injected header.
    QTest::newRow("a header smuggled in") << "image/png%0d%0aX-Injected:%20yes" << 400 << "text/plain";
    // The same with a blank line and a whole status line after it, which would make a second
    // answer if it reached the head.
    QTest::newRow("a status line smuggled in")
        << "image/png%0d%0a%0d%0aHTTP/1.1%20200%20OK%0d%0aX-Injected:%20yes" << 400 << "text/plain";
}

// Nothing of the request reaches the answer's head.
void TestHttpServer::thumbnailTypes()
{
    QFETCH(QString, mime);
    QFETCH(int, status);
    QFETCH(QString, type);
    QImage image(QSize(64, 32), QImage::Format_RGB32);
    image.fill(Qt::blue);
    const QString path = m_files + "/small.png";
    QVERIFY(image.save(path));
    ShareFile entry = newShareFile("small.png", path.toStdString(), "image/png", path.toStdString(), false);
    ShareFilesDb::instance().addFile(entry);
    // Sharing is on here, so only the mime parameter decides the outcome of each row.
    ShareFilesDb::instance().setEnabled(true);
    const RawTlsClient::Answer a =
        request(RawTlsClient::get("/share/thumb/" + entry.uid + "?mime=" + mime.toStdString()));
    QCOMPARE(a.status, status);
    QCOMPARE(QString::fromStdString(a.header("content-type")), type);
    // Checked on every row, not only the refused ones.
    QVERIFY(a.header("x-injected").empty());
    if (status == 200)
        QVERIFY(!QImage::fromData(QByteArray::fromStdString(a.body)).isNull());
}

void TestHttpServer::thumbnailsOfHugeImagesAreRefused()
{
    // Under 1 MiB on disk, over 100 MB once decoded.
    const QString path = writeFile("huge.png", blankpng::make(30000, 30000));
    QVERIFY(QFileInfo(path).size() < 1024 * 1024);
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({path}, &files);
    ShareFile entry = newShareFile("huge.png", path.toStdString(), "image/png", path.toStdString(), false);
    ShareFilesDb::instance().addFile(entry);
    ShareFilesDb::instance().setEnabled(true);
    // Both thumbnail routes, share entry and task file, must refuse it the same way: 500 and no
    // body.
    for (const std::string &route : {"/share/thumb/" + entry.uid, "/file/thumb/" + task.uid + "/" + files[0].uid}) {
        const RawTlsClient::Answer a = request(RawTlsClient::get(route + "?mime=image/png"));
        QCOMPARE(a.status, 500);
        QVERIFY(a.body.empty());
    }
}

void TestHttpServer::pullWholeFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("requests");
    // An empty file ends in one answer that is empty and carries x-eof.
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("small") << 1000 << 1;
    // kChunk + 1 bytes: one full chunk without the end marker, then one byte with it, so 2
    // requests.
    QTest::newRow("chunk and a byte") << kChunk + 1 << 2;
    // 2 * kChunk bytes: two full chunks, neither marked as the end, then an empty answer with
    // x-eof, so 3 requests.
    QTest::newRow("exactly two chunks") << 2 * kChunk << 3;
}

void TestHttpServer::pullWholeFile()
{
    QFETCH(int, size);
    QFETCH(int, requests);
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char((uint32_t(i) * 7919u) >> 3);
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({writeFile("data.bin", content)}, &files);

    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    QByteArray received;
    int count = 0;
    bool ended = false;
    // At most 10 rounds, so a server that never sends x-eof fails the test instead of looping for
    // ever.
    while (!ended && count < 10) {
        JsonPtr req(json_object_new_object());
        jsonAdd(req.get(), "tid", task.uid);
        jsonAdd(req.get(), "fid", files[0].uid);
        jsonAdd(req.get(), "subpath", "");
        // The offset is the number of bytes received so far, so each request resumes where the
        // last answer stopped.
        jsonAddInt64(req.get(), "offset", received.size());
        QVERIFY(c.send(RawTlsClient::post("/file/read", jsonText(req.get()))));
        const RawTlsClient::Answer a = c.readAnswer();
        QCOMPARE(a.status, 200);
        QCOMPARE(a.header("content-type"), std::string("application/octet-stream"));
        ++count;
        ended = a.header("x-eof") == "1";
        // A full chunk never carries the end marker; the answer after it does, empty.
        if (int(a.body.size()) == kChunk)
            QVERIFY(!ended);
        received += QByteArray::fromStdString(a.body);
    }
    QVERIFY(ended);
    QCOMPARE(count, requests);
    QVERIFY(received == content);
}

void TestHttpServer::piecesCarryTheirVersionAndDigest()
{
    const QString path = writeFile("v.bin", "version one");
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({path}, &files);
    JsonPtr req(json_object_new_object());
    jsonAdd(req.get(), "tid", task.uid);
    jsonAdd(req.get(), "fid", files[0].uid);
    jsonAddInt64(req.get(), "offset", 0);
    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    // Every read sends the same body for offset 0 on the same connection; only the extra headers
    // differ.
    const auto read = [&](const std::string &headers) {
        c.send(RawTlsClient::post("/file/read", jsonText(req.get()), headers));
        return c.readAnswer();
    };

    // Without asking: bytes and their version, no digest (as peers of the original protocol get).
    RawTlsClient::Answer a = read("");
    QCOMPARE(a.status, 200);
    const std::string tag = a.header("etag");
    // The version is a quoted ETag with something between the quotes.
    QVERIFY2(tag.size() > 2 && tag.front() == '"' && tag.back() == '"', tag.c_str());
    QVERIFY(a.header("content-digest").empty());
    // Asked for: the digest of exactly the bytes sent, and the same version again.
    a = read("Want-Content-Digest: sha-512=5, sha-256=1\r\nIf-Match: " + tag + "\r\n");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.body, std::string("version one"));
    // 11 is the length of "version one", so the digest covers exactly the bytes sent.
    QCOMPARE(a.header("content-digest"), PieceDigest::field(DigestKind::Sha256, "version one", 11));
    // The cheaper CRC32C when it weighs more.
    a = read("Want-Content-Digest: crc32c=2, sha-256=1\r\n");
    QCOMPARE(a.header("content-digest"), PieceDigest::field(DigestKind::Crc32c, "version one", 11));
    // Choosing another digest does not change the version of the same bytes.
    QCOMPARE(a.header("etag"), tag);

    // Changed since: 412 with the new version, and no bytes of it.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // "VERSION TWO" is also 11 bytes, so the file's size does not change.
    file.write("VERSION TWO");
    file.close();
    // The access time is left alone and the modification time set to 12345 s and 678 ns, so the
    // file differs from what it was even though its size is the same.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    QVERIFY(::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0) == 0);
    a = read("If-Match: " + tag + "\r\n");
    QCOMPARE(a.status, 412);
    // The 412 answer carries the new version, which the next read then uses successfully.
    QVERIFY(a.header("etag") != tag);
    QVERIFY(a.body.find("VERSION") == std::string::npos);
    QCOMPARE(read("If-Match: " + a.header("etag") + "\r\n").body, std::string("VERSION TWO"));
    // "*" matches whatever version the file has.
    QCOMPARE(read("If-Match: *\r\n").status, 200);
}

namespace {

// One frame of a batch answer: the parsed header and the payload bytes it announces.
struct Frame {
    BatchFrame head;
    std::string bytes;
};

// The frames of a "/file/batch" answer; none when it is not made of whole frames.
std::vector<Frame> framesOf(const std::string &body)
{
    std::vector<Frame> frames;
    size_t at = 0;
    // Each frame is kHeaderSize bytes of header followed by head.size bytes of payload; any short
    // or unreadable frame discards the whole result so the caller's size checks fail.
    while (at < body.size()) {
        Frame f;
        // The first check guarantees at least a header remains, so the subtraction in the third
        // cannot go below zero.
        if (body.size() - at < BatchFrame::kHeaderSize || !BatchFrame::read(body.data() + at, &f.head) ||
            body.size() - at - BatchFrame::kHeaderSize < f.head.size)
            return {};
        f.bytes = body.substr(at + BatchFrame::kHeaderSize, f.head.size);
        // Moves past this frame; for example a header followed by 5 payload bytes leaves at at
        // kHeaderSize + 5.
        at += BatchFrame::kHeaderSize + f.head.size;
        frames.push_back(std::move(f));
    }
    return frames;
}

} // namespace

void TestHttpServer::manyFilesInOneAnswer()
{
    // Frames of 8 KiB at most: room for a few small files per answer.
    constexpr int kBuffer = 8192;
    // Replaces the server started by init with one whose answers hold at most kBuffer bytes; the
    // old one is destroyed by the assignment.
    m_server = std::make_unique<TestServer>(kBuffer);
    QVERIFY(m_server->start());
    // The layout: a folder "dir" with files of 5, 3000, 6000 and 20000 bytes and a subfolder, a
    // file beside it, a second folder "other" and a lone file.
    writeFile("dir/a.txt", "alpha");
    writeFile("dir/sub/b.bin", QByteArray(3000, 'b'));
    writeFile("dir/c.bin", QByteArray(6000, 'c'));
    writeFile("dir/big.bin", QByteArray(20000, 'd'));
    writeFile("outside.txt", "outside");
    writeFile("other/a.txt", "beta");
    const QString plain = writeFile("plain.txt", "plain");
    std::vector<TransferFile> files;
    // files[0] is the "dir" folder, files[1] the lone plain.txt and files[2] the "other" folder.
    const TransferTask task = makeSendTask({m_files + "/dir", plain, m_files + "/other"}, &files);
    const std::string dir = files[0].uid;
    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    // Posts {"tid", "files": [{fid, subpath}, ...]} on one kept-alive connection and returns the
    // parsed frames; an unexpected status or type only warns, and then framesOf yields frames the
    // checks reject.
    const auto batch = [&](const std::vector<std::pair<std::string, std::string>> &asked, const std::string &headers) {
        JsonPtr req(json_object_new_object());
        jsonAdd(req.get(), "tid", task.uid);
        json_object *list = json_object_new_array();
        for (const auto &entry : asked) {
            json_object *item = json_object_new_object();
            jsonAdd(item, "fid", entry.first);
            jsonAdd(item, "subpath", entry.second);
            json_object_array_add(list, item);
        }
        // The array is attached to req, so it is freed together with it.
        json_object_object_add(req.get(), "files", list);
        c.send(RawTlsClient::post("/file/batch", jsonText(req.get()), headers));
        const RawTlsClient::Answer a = c.readAnswer();
        if (a.status != 200 || a.header("content-type") != BatchFrame::kContentType)
            qWarning("answered %d: %s", a.status, a.body.c_str());
        return framesOf(a.body);
    };

    // What fits, in the order asked: c.bin would not, and is left for the next request.
    std::vector<Frame> got = batch({{dir, "a.txt"}, {dir, "sub/b.bin"}, {dir, "c.bin"}}, "");
    QCOMPARE(got.size(), size_t(2));
    QCOMPARE(got[0].head.index, 0u);
    QCOMPARE(got[0].head.status, 200u);
    QCOMPARE(got[0].bytes, std::string("alpha"));
    QVERIFY(got[0].head.eof);
    // No Want-Content-Digest header was sent, so the frame has no digest.
    QVERIFY(got[0].head.digest.kind == DigestKind::None); // not asked for
    QVERIFY(got[0].head.etag.size() > 2 && got[0].head.etag.front() == '"');
    QCOMPARE(got[1].head.index, 1u);
    QCOMPARE(got[1].bytes, std::string(3000, 'b'));

    // Files of two folders of the task, taken in turns: each from its own.
    got = batch({{dir, "a.txt"}, {files[2].uid, "a.txt"}, {dir, "a.txt"}, {files[2].uid, "../dir/a.txt"}}, "");
    QCOMPARE(got.size(), size_t(4));
    QCOMPARE(got[0].bytes, std::string("alpha"));
    QCOMPARE(got[1].bytes, std::string("beta"));
    QCOMPARE(got[2].bytes, std::string("alpha"));
    QCOMPARE(got[3].head.status, 403u);

    // Asked for alone, it fits; digests when asked for.
    got = batch({{dir, "c.bin"}}, "Want-Content-Digest: sha-256\r\n");
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got[0].bytes, std::string(6000, 'c'));
    QVERIFY(got[0].head.eof);
    Sha256 sha;
    sha.add(got[0].bytes.data(), got[0].bytes.size());
    QVERIFY(got[0].head.digest == (DigestValue{DigestKind::Sha256, sha.finish()}));

    // A first file larger than the answer comes as its first piece, without the end.
    got = batch({{dir, "big.bin"}, {dir, "a.txt"}}, "");
    QCOMPARE(got.size(), size_t(1));
    QVERIFY(!got[0].head.eof);
    QCOMPARE(got[0].bytes, std::string(kBuffer - BatchFrame::kHeaderSize, 'd'));

    // Each file that cannot be served says why in its own frame; the others come all the same.
    got = batch({{dir, "../outside.txt"},
                 {dir, "missing.txt"},
                 {"no-such-file", ""},
                 {dir, ""},
                 {files[1].uid, "x"},
                 {files[1].uid, ""},
                 {dir, "sub"}},
                "");
    QCOMPARE(got.size(), size_t(7));
    const std::vector<std::pair<uint32_t, std::string>> expected{
        {403, "Invalid File."}, {500, "No such file or directory"},
        {404, "Invalid File."}, {403, "Invalid File."},
        {403, "Invalid File."}, {200, "plain"},
        {403, "Invalid File."}};
    for (size_t i = 0; i < got.size(); ++i) {
        // Every frame's index is its position in the request, including the failed ones.
        QCOMPARE(got[i].head.index, uint32_t(i));
        QCOMPARE(got[i].head.status, expected[i].first);
        // The texts are looked for inside the payload rather than compared whole.
        QVERIFY2(got[i].bytes.find(expected[i].second) != std::string::npos, got[i].bytes.c_str());
    }
}

void TestHttpServer::readFailures()
{
    const QString path = writeFile("gone.txt", "bye");
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({path}, &files);
    auto read = [&](const std::string &fid, int64_t offset) {
        JsonPtr req(json_object_new_object());
        jsonAdd(req.get(), "tid", task.uid);
        jsonAdd(req.get(), "fid", fid);
        jsonAddInt64(req.get(), "offset", offset);
        return post("/file/read", jsonText(req.get()));
    };
    // Reading at offset 3 of a 3-byte file is not an error: an empty body with x-eof.
    RawTlsClient::Answer a = read(files[0].uid, 3); // offset equal to the size
    QCOMPARE(a.status, 200);
    QVERIFY(a.body.empty());
    QCOMPARE(a.header("x-eof"), std::string("1"));

    QCOMPARE(read("unknown-file", 0).status, 404);
    // The record stays but its file is gone: the answer is 500 with the system's error text as
    // plain text.
    QFile::remove(path);
    a = read(files[0].uid, 0);
    QCOMPARE(a.status, 500);
    QCOMPARE(a.body, std::string("No such file or directory"));
    QCOMPARE(a.header("content-type"), std::string("text/plain"));

    // A file read before is no longer served once its task is removed.
    writeFile("gone.txt", "back");
    QCOMPARE(read(files[0].uid, 0).status, 200);
    QVERIFY(TaskStore(true).deleteTask(task.uid, 1000));
    a = read(files[0].uid, 0);
    QCOMPARE(a.status, 404);
    QCOMPARE(a.body, std::string("Invalid File."));
}

void TestHttpServer::folderListingAndSubPaths()
{
    writeFile("album/f.txt", "12345");
    writeFile("album/a/g.bin", "abc");
    const QString album = m_files + "/album";
    // A FIFO, a bound Unix socket and a symbolic link go beside the files; none of them may appear
    // in the listing.
    QVERIFY(::mkfifo((album + "/fifo").toUtf8().constData(), 0600) == 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray sockPath = (album + "/sock").toUtf8();
    ::strncpy(addr.sun_path, sockPath.constData(), sizeof addr.sun_path - 1);
    QVERIFY(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    QVERIFY(QFile::link(album + "/f.txt", album + "/link"));
    // Names whose text needs escaping, or is not UTF-8, come back as they are.
    const std::vector<std::string> oddNames{"q\"b\\s", "t\tn\nr\rb\bf\f", std::string("c\x01\x1f\x7f"), "\xff\xfe",
                                            "na\xc3\xafve \xe2\x9c\x93"};
    for (const std::string &name : oddNames) {
        const std::string path = album.toStdString() + "/" + name;
        // O_EXCL makes each odd name a new file, and each holds exactly two bytes, which the
        // expected totals use.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "xy", 2), ssize_t(2));
        ::close(fd);
    }
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({album}, &files);
    // A folder record is typed inode/directory; a read of it answers a listing instead of bytes.
    QCOMPARE(files[0].mime, std::string("inode/directory"));

    auto read = [&](const std::string &subpath) {
        return post("/file/read", body({{"tid", task.uid}, {"fid", files[0].uid}, {"subpath", subpath}}));
    };
    RawTlsClient::Answer a = read("");
    ::close(sock);
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("inode/directory"));
    QCOMPARE(a.header("x-eof"), std::string("1"));
    JsonPtr list = jsonParse(a.body);
    QVERIFY(json_object_is_type(list.get(), json_type_array));
    // subpath maps to (isdir, total); a subfolder is listed with total 0.
    std::map<std::string, std::pair<bool, int64_t>> entries;
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
        json_object *e = json_object_array_get_idx(list.get(), i);
        entries[jsonString(e, "subpath")] = {jsonBool(e, "isdir"), jsonInt64(e, "total")};
    }
    std::map<std::string, std::pair<bool, int64_t>> expected{{"a", {true, 0}}, {"f.txt", {false, 5}}};
    for (const std::string &name : oddNames)
        expected[name] = {false, 2};
    QVERIFY(entries == expected); // no FIFO, socket or link

    // A subpath naming a subfolder lists that subfolder the same way.
    a = read("a");
    QCOMPARE(a.header("content-type"), std::string("inode/directory"));
    QVERIFY(a.body.find("g.bin") != std::string::npos);
    a = read("a/g.bin");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.body, std::string("abc"));
    QCOMPARE(a.header("x-eof"), std::string("1"));
    // A missing name inside the folder gives the system's error text, not a 403.
    a = read("a/missing");
    QCOMPARE(a.status, 500);
    QCOMPARE(a.body, std::string("No such file or directory"));
}

void TestHttpServer::linksCannotLeadOutOfASentFolder()
{
    writeFile("outside/secret.txt", "secret");
    writeFile("shared/in.txt", "in");
    // "door" links to a folder outside, "peek" to a file outside, and "inner" to a file inside the
    // sent folder.
    QVERIFY(QFile::link(m_files + "/outside", m_files + "/shared/door"));
    QVERIFY(QFile::link(m_files + "/outside/secret.txt", m_files + "/shared/peek"));
    QVERIFY(QFile::link(m_files + "/shared/in.txt", m_files + "/shared/inner"));
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({m_files + "/shared"}, &files);
    auto read = [&](const std::string &subpath) {
        return post("/file/read", body({{"tid", task.uid}, {"fid", files[0].uid}, {"subpath", subpath}}));
    };
    // Links are never listed, so a peer has no business naming one: refused
    // wherever they lead, as a later swap could make any of them lead out.
    for (const char *sub : {"door/secret.txt", "peek", "door", "inner"}) {
        const RawTlsClient::Answer a = read(sub);
        QCOMPARE(a.status, 500);
        QCOMPARE(a.body, std::string("Invalid File."));
    }
    // Plain files of the same folder are still served.
    QCOMPARE(read("in.txt").body, std::string("in"));
}

void TestHttpServer::sharedFileNeedsSharingAndEntry()
{
    const QString path = writeFile("s.txt", "shared");
    ShareFile entry = newShareFile("s.txt", path.toStdString(), "text/plain", "", false);
    ShareFilesDb &shares = ShareFilesDb::instance();
    shares.addFile(entry);
    std::vector<TransferFile> files;
    // The send task's record carries the share entry's uid, which ties the read to that entry.
    const TransferTask task = makeSendTask({path}, &files, entry.uid);
    const std::string req = body({{"tid", task.uid}, {"fid", files[0].uid}});

    // Sharing is still off, so even a record of a real task is refused.
    RawTlsClient::Answer a = post("/file/read", req);
    QCOMPARE(a.status, 403);
    QCOMPARE(a.body, std::string("Invalid Share-File."));
    shares.setEnabled(true);
    QCOMPARE(post("/file/read", req).body, std::string("shared"));
    // Removing the entry alone makes reads fail again, although the task and file still exist.
    shares.removeFile(entry.uid);
    QCOMPARE(post("/file/read", req).status, 403);
    // The thumbnail route of the same record gives the same refusal.
    QCOMPARE(request(RawTlsClient::get("/file/thumb/" + task.uid + "/" + files[0].uid)).body,
             std::string("Invalid Share-File."));
}

void TestHttpServer::taskOffer()
{
    const DeviceIdentity me = loadDeviceIdentity();
    // An offer made as if by another device but addressed to this one, with port 4242.
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "", 4242, me.uid, me.name, "win");
    task.local_uid = me.uid; // addressed to this device
    std::vector<TransferFile> files{newTransferFile(task.uid, "", "/x", "", "x.txt", "text/plain", 3)};
    // save_path, status, ip and from_me are all set to values the server must replace with its
    // own.
    files[0].save_path = "/etc/passwd"; // never taken from the sender
    files[0].status.status = 1;
    task.ip = "10.9.9.9"; // the address comes from the connection
    task.from_me = 1;

    QCOMPARE(post("/task/recv", jsonText(transferTaskToJson(task, files).get())).status, 200);
    TestServer::Calls calls = m_server->calls();
    QCOMPARE(calls.recv.size(), size_t(1));
    QCOMPARE(calls.recv[0].first.ip, std::string("127.0.0.1"));
    QCOMPARE(calls.recv[0].first.from_me, 0);
    QCOMPARE(calls.recv[0].first.port, 4242);
    QCOMPARE(calls.recv[0].second.size(), size_t(1));
    QCOMPARE(calls.recv[0].second[0].file_name, std::string("x.txt"));
    QVERIFY(calls.recv[0].second[0].save_path.empty());
    // The status set to 1 above arrives as 0.
    QCOMPARE(calls.recv[0].second[0].status.status, 0);

    TransferTask other = task;
    other.local_uid = "someone-else";
    RawTlsClient::Answer a = post("/task/recv", jsonText(transferTaskToJson(other, files).get()));
    QCOMPARE(a.status, 403);
    QCOMPARE(a.body, std::string("Invalid Target."));
    // A task with no uid is refused as a task before its target is looked at.
    other.uid.clear();
    a = post("/task/recv", jsonText(transferTaskToJson(other, files).get()));
    QCOMPARE(a.body, std::string("Invalid Task."));
    QCOMPARE(m_server->calls().recv.size(), size_t(1)); // the owner heard of neither

    // Each offer is a prompt and a task folder: one address gets 16 a minute.
    const std::string offer = jsonText(transferTaskToJson(task, files).get());
    for (int i = 1; i < LanferryHttpServer::kMaxOffersPerMinute; ++i)
        QCOMPARE(post("/task/recv", offer).status, 200);
    a = post("/task/recv", offer);
    QCOMPARE(a.status, 429);
    QCOMPARE(a.body, std::string("Too many offers."));
    // The refused offer did not reach the owner; only the accepted ones did.
    QCOMPARE(m_server->calls().recv.size(), size_t(LanferryHttpServer::kMaxOffersPerMinute));
    QCOMPARE(request(RawTlsClient::post("/task/recv", offer), "127.0.0.2").status, 200); // another address
}

void TestHttpServer::taskNotif()
{
    const DeviceIdentity me = loadDeviceIdentity();
    std::vector<TransferFile> files;
    TransferTask declined = makeSendTask({writeFile("a", "a")}, &files);
    // The second call overwrites files, which then holds the record of "b".
    TransferTask accepted = makeSendTask({writeFile("b", "b")}, &files);
    // Sent to another device: its notices are not ours to take.
    TransferTask foreign = newOutgoingTask(loadDeviceIdentity().uid, "127.0.0.1", 1, "p", "p", "win");
    // Not addressed to this device; it reuses the last file list.
    foreign.local_uid = "not-me";
    QVERIFY(TaskStore(true).createTask(foreign, files));
    // Our send tasks carry our own uid as local_uid.
    QCOMPARE(declined.local_uid, me.uid);

    // Computed before the notice, since the folder is expected to be gone after a decline.
    const std::string folder = TaskStore(true).taskDir(declined.uid);
    bool folderGoneWhenTold = false;
    // Runs when the owner is told; it records whether the declined task's folder was already
    // removed by then.
    m_server->onNotif = [&](const TransferTask &t, bool accept) {
        if (t.uid == declined.uid && !accept)
            folderGoneWhenTold = !QFileInfo::exists(QString::fromStdString(folder));
    };
    QJsonObject unused;
    // The notices are written as raw JSON with a boolean accept member.
    QCOMPARE(post("/task/recv/notif", "{ \"tid\": \"" + declined.uid + "\", \"accept\": false }").status, 200);
    QVERIFY(folderGoneWhenTold);
    QCOMPARE(post("/task/recv/notif", "{ \"tid\": \"" + accepted.uid + "\", \"accept\": true }").status, 200);
    QVERIFY(QFileInfo::exists(QString::fromStdString(TaskStore(true).taskDir(accepted.uid))));
    const TestServer::Calls calls = m_server->calls();
    QCOMPARE(calls.notif.size(), size_t(2));
    // The declined notice came first, so the accepted one is second.
    QCOMPARE(calls.notif[1].first.uid, accepted.uid);
    QVERIFY(calls.notif[1].second);

    RawTlsClient::Answer a = post("/task/recv/notif", "{ \"tid\": \"" + foreign.uid + "\", \"accept\": false }");
    QCOMPARE(a.status, 403);
    QCOMPARE(a.body, std::string("Invalid Target."));
    // A refused notice leaves the other device's task folder in place.
    QVERIFY(QFileInfo::exists(QString::fromStdString(TaskStore(true).taskDir(foreign.uid))));

    a = post("/task/recv/notif", "{ \"tid\": \"no-such-task\", \"accept\": true }");
    QCOMPARE(a.status, 500);
    // rfind at position 0 checks that the body starts with the text; what follows it is not
    // compared.
    QVERIFY2(a.body.rfind("Read task failed. ", 0) == 0, a.body.c_str());

    // A manifest that holds no task.
    Sqlite3DB db;
    // Opens the task's manifest directly and deletes its task rows, leaving the folder and file in
    // place.
    QVERIFY(db.open(TaskStore(true).taskDir(accepted.uid) + "/manifest.db", std::string(), SQLITE_OPEN_READWRITE));
    QVERIFY(db.exec("delete from task"));
    db.close();
    a = post("/task/recv/notif", "{ \"tid\": \"" + accepted.uid + "\", \"accept\": true }");
    QCOMPARE(a.status, 403);
    // A folder whose manifest has no task is refused as an invalid task, not as a read failure.
    QCOMPARE(a.body, std::string("Invalid Task."));
}

void TestHttpServer::progressStartStop()
{
    std::vector<TransferFile> files;
    const TransferTask task = makeSendTask({writeFile("p", "p")}, &files);
    // The offset 5000000000 is above the 32-bit range, so it only survives if kept as 64 bits
    // throughout.
    const std::string report = "{ \"tid\": \"" + task.uid + "\", \"fid\": \"" + files[0].uid +
                               "\", \"status\": -2, \"remote\": true, \"offset\": 5000000000, \"err\": \"disk full\", "
                               "\"desc\": \"half\" }";
    QCOMPARE(post("/task/recv/progress", report).status, 200);
    TransferFile stored;
    // 1 means the record was found.
    QCOMPARE(TaskStore(true).readTaskFile(task.uid, files[0].uid, &stored), 1);
    QCOMPARE(stored.status.status, -2);
    QVERIFY(stored.status.remote);
    QCOMPARE(stored.status.offset, int64_t(5000000000));
    QCOMPARE(stored.status.error, std::string("disk full"));
    QCOMPARE(stored.status.desc, std::string("half"));

    // The owner hears the tid given; a body that is not JSON still answers 200 and the stop is
    // reported with an empty id.
    QCOMPARE(post("/task/recv/start", "{ \"tid\": \"t-1\" }").status, 200);
    QCOMPARE(post("/task/recv/stop", "not json").status, 200);
    const TestServer::Calls calls = m_server->calls();
    QCOMPARE(calls.progress.size(), size_t(1));
    QCOMPARE(std::get<2>(calls.progress[0]).offset, int64_t(5000000000));
    QCOMPARE(calls.starts, std::vector<std::string>{"t-1"});
    QCOMPARE(calls.stops, std::vector<std::string>{""});
}

void TestHttpServer::shareFiles()
{
    ShareFilesDb &shares = ShareFilesDb::instance();
    shares.addFile(newShareFile("b.txt", "/b", "text/plain", "", false));
    shares.addFile(newShareFile("a.txt", "/a", "text/plain", "", false));
    shares.addFile(newShareFile("z-folder", "/z", "application/octet-stream", "", true));
    shares.addFile(newShareFile("m-folder", "/m", "application/octet-stream", "", true));
    RawTlsClient::Answer a = post("/share/files", "{}");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("application/json"));
    // With sharing off the list answers 200 with an empty JSON array, not the 403 of the thumbnail
    // and request routes.
    QCOMPARE(a.body, std::string("[ ]"));

    shares.setEnabled(true);
    a = post("/share/files", "{}");
    JsonPtr list = jsonParse(a.body);
    QStringList names;
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i)
        names << QString::fromStdString(jsonString(json_object_array_get_idx(list.get(), i), "name"));
    // Added as b, a, z, m, but listed folders first and then files, each group by name.
    QCOMPARE(names, QStringList({"m-folder", "z-folder", "a.txt", "b.txt"}));
    QVERIFY(jsonBool(json_object_array_get_idx(list.get(), 0), "isFolder"));
}

void TestHttpServer::shareReq()
{
    ShareFilesDb &shares = ShareFilesDb::instance();
    const QString path = writeFile("wanted.txt", "wanted");
    ShareFile wanted = newShareFile("wanted.txt", path.toStdString(), "text/plain", "", false);
    ShareFile gone = newShareFile("gone.txt", (m_files + "/gone.txt").toStdString(), "text/plain", "", false);
    shares.addFile(wanted);
    shares.addFile(gone);
    setPassword("pw");
    // The requester describes itself with a masked pwd "*" and the port its own server listens on.
    const std::string requester = "{ \"uid\": \"req-uid\", \"name\": \"asker\", \"type\": \"win\", \"pwd\": \"*\", "
                                  "\"port\": 30000 }";
    auto req = [&](const std::string &fids) {
        // Every request carries the right password, so only the sharing switch and the ids decide
        // the outcome.
        return post("/share/req", "{ \"server\": " + requester + ", \"fids\": " + fids + " }", "pw");
    };
    RawTlsClient::Answer a = req("[ \"" + wanted.uid + "\" ]");
    QCOMPARE(a.status, 403);
    QCOMPARE(a.body, std::string("The sharing function has been disabled."));

    shares.setEnabled(true);
    // An unknown id next to a real one is skipped: 200 with only the real file.
    a = req("[ \"unknown\", \"" + wanted.uid + "\" ]");
    QCOMPARE(a.status, 200);
    QCOMPARE(a.header("content-type"), std::string("application/json"));
    std::vector<TransferFile> files;
    const TransferTask task = transferTaskFromJson(jsonParse(a.body).get(), &files);
    const DeviceIdentity me = loadDeviceIdentity();
    QCOMPARE(task.pwd, std::string("pw")); // the real password, so the requester can read
    QCOMPARE(task.port, m_server->port);
    QCOMPARE(task.remote_uid, me.uid);
    QCOMPARE(task.local_uid, std::string("req-uid"));
    QCOMPARE(task.from_me, 0);
    // In the answer the task is seen from the requester's side: its address is left empty and it
    // is not from them.
    QVERIFY(task.ip.empty());
    QCOMPARE(files.size(), size_t(1));
    QCOMPARE(files[0].shareid, wanted.uid);
    QCOMPARE(files[0].file_name, std::string("wanted.txt"));
    // Stored as a send task addressed to the requester's connection and port.
    TransferTask stored;
    // The stored copy is a send task addressed to the connection's address and the requester's
    // port.
    QCOMPARE(TaskStore(true).readTask(task.uid, &stored), 1);
    QCOMPARE(stored.ip, std::string("127.0.0.1"));
    QCOMPARE(stored.port, 30000);
    QCOMPARE(stored.from_me, 1);
    const TestServer::Calls calls = m_server->calls();
    QCOMPARE(calls.shareReqs.size(), size_t(1));
    QCOMPARE(calls.shareReqs[0].first, std::string("127.0.0.1"));
    QCOMPARE(calls.shareReqs[0].second.name, std::string("asker"));

    std::vector<TransferTask> before;
    TaskStore(true).listTasks(&before);
    // gone.txt is listed but not on disk, so no file can be offered: 500, and the task count is
    // unchanged.
    a = req("[ \"" + gone.uid + "\" ]");
    QCOMPARE(a.status, 500);
    QCOMPARE(a.body, std::string("Invalid Request(no files)."));
    std::vector<TransferTask> after;
    TaskStore(true).listTasks(&after);
    QCOMPARE(after.size(), before.size()); // nothing stored

    // An empty id list and a server that is not an object are both refused with the same text.
    QCOMPARE(req("[ ]").body, std::string("Invalid Request."));
    QCOMPARE(post("/share/req", "{ \"server\": \"x\", \"fids\": [ \"a\" ] }", "pw").body,
             std::string("Invalid Request."));
}

void TestHttpServer::badRequests_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    auto read = [](const std::string &json) {
        return QByteArray::fromStdString(RawTlsClient::post("/file/read", json));
    };
    // Filled in badRequests(): TID and FID name a real folder record, FILE a real file record.
    const QByteArray folder = "\"tid\": \"TID\", \"fid\": \"FID\"";
    auto sub = [&](const std::string &s) {
        return read("{ " + folder.toStdString() + ", \"subpath\": \"" + s + "\" }");
    };
    QTest::newRow("traversal ..") << sub("..") << 403 << QByteArray("Invalid File.");
    QTest::newRow("traversal ../x") << sub("../outside.txt") << 403 << QByteArray("Invalid File.");
    QTest::newRow("traversal a/../../x") << sub("a/../../outside.txt") << 403 << QByteArray("Invalid File.");
    QTest::newRow("absolute") << sub("/etc/passwd") << 403 << QByteArray("Invalid File.");
    QTest::newRow("empty component") << sub("a//b") << 403 << QByteArray("Invalid File.");
    QTest::newRow("dot component") << sub("./a") << 403 << QByteArray("Invalid File.");
    QTest::newRow("trailing dot dot") << sub("a/..") << 403 << QByteArray("Invalid File.");
    QTest::newRow("escaped NUL") << sub("a\\u0000b") << 403 << QByteArray("Invalid File.");
    // The C++ text "\\\\" is "\\" in JSON, one backslash once decoded: "..\outside.txt" is a
    // single name that does not exist, so 500 rather than 403.
    QTest::newRow("backslash is a name") << sub("..\\\\outside.txt") << 500 << QByteArray("No such file or directory");
    QTest::newRow("subpath on a file record")
        << read("{ \"tid\": \"TID\", \"fid\": \"FILE\", \"subpath\": \"x\" }") << 403 << QByteArray("Invalid File.");
    QTest::newRow("negative offset") << read("{ \"tid\": \"TID\", \"fid\": \"FILE\", \"offset\": -5 }") << 500
                                     << QByteArray("Invalid argument");
    // 9223372036854775807 is the largest 64-bit value; like a negative offset it gives 500
    // "Invalid argument".
    QTest::newRow("huge offset") << read("{ \"tid\": \"TID\", \"fid\": \"FILE\", \"offset\": 9223372036854775807 }")
                                 << 500 << QByteArray("Invalid argument");
    // The offset "2" given as text is still taken: "content" read from byte 2 gives "ntent".
    QTest::newRow("offset as text") << read("{ \"tid\": \"TID\", \"fid\": \"FILE\", \"offset\": \"2\" }") << 200
                                    << QByteArray("ntent");
    QTest::newRow("tid as number") << read("{ \"tid\": 5, \"fid\": \"FILE\" }") << 404 << QByteArray("Invalid File.");
    QTest::newRow("tid as object") << read("{ \"tid\": { }, \"fid\": \"FILE\" }") << 404 << QByteArray("Invalid File.");
    QTest::newRow("tid with ../") << read("{ \"tid\": \"../tasks_recv/x\", \"fid\": \"FILE\" }") << 404
                                  << QByteArray("Invalid File.");
    QTest::newRow("fid with ../") << read("{ \"tid\": \"TID\", \"fid\": \"../manifest.db\" }") << 404
                                  << QByteArray("Invalid File.");
    QTest::newRow("body not json") << read("tid=TID") << 404 << QByteArray("Invalid File.");
    QTest::newRow("body an array") << read("[ \"TID\" ]") << 404 << QByteArray("Invalid File.");
    // 5000 nested arrays are refused as a bad body and the server goes on; the check after each
    // row confirms it.
    QTest::newRow("deeply nested json") << read(std::string(5000, '[') + std::string(5000, ']')) << 404
                                        << QByteArray("Invalid File.");
    auto batch = [](const std::string &json) {
        return QByteArray::fromStdString(RawTlsClient::post("/file/batch", json));
    };
    std::string tooMany = "{ \"tid\": \"TID\", \"files\": [ ";
    // <= makes kMaxBatchFiles + 1 entries, one more than allowed.
    for (size_t i = 0; i <= LanferryHttpServer::kMaxBatchFiles; ++i)
        tooMany += i ? ", { }" : "{ }";
    QTest::newRow("batch naming too many files")
        << batch(tooMany + " ] }") << 413 << QByteArray("The request names too many files.");
    QTest::newRow("batch naming no files")
        << batch("{ \"tid\": \"TID\", \"files\": [ ] }") << 400 << QByteArray("The request names no files.");
    QTest::newRow("batch files not an array")
        << batch("{ \"tid\": \"TID\", \"files\": { } }") << 400 << QByteArray("The request names no files.");
    QTest::newRow("batch not json") << batch("files") << 400 << QByteArray("The request names no files.");
    QTest::newRow("batch tid with ../") << batch(
                                               "{ \"tid\": \"../tasks_recv/x\", \"files\": [ { \"fid\": \"FID\" } ] }")
                                        << 404 << QByteArray("Invalid File.");
    QTest::newRow("task offer not json") << QByteArray::fromStdString(RawTlsClient::post("/task/recv", "{{{")) << 403
                                         << QByteArray("Invalid Task.");
    QTest::newRow("task offer with ../ id")
        << QByteArray::fromStdString(RawTlsClient::post("/task/recv", "{ \"uid\": \"../x\", \"files\": [ ] }")) << 403
        << QByteArray("Invalid Task.");
    // A uid with a files member that is not an array gets the target refusal, not the task
    // refusal.
    QTest::newRow("task offer files not an array")
        << QByteArray::fromStdString(RawTlsClient::post("/task/recv", "{ \"uid\": \"abc\", \"files\": 7 }")) << 403
        << QByteArray("Invalid Target.");
    // An empty expected answer means only the status is compared.
    QTest::newRow("notif with ../ id") << QByteArray::fromStdString(
                                              RawTlsClient::post("/task/recv/notif", "{ \"tid\": \"../../x\" }"))
                                       << 500 << QByteArray();
    QTest::newRow("share thumb with ../ id")
        << QByteArray::fromStdString(RawTlsClient::get("/share/thumb/..%2f..%2fx")) << 404 << QByteArray();
    QTest::newRow("file thumb with dots")
        << QByteArray::fromStdString(RawTlsClient::get("/file/thumb/../..")) << 404 << QByteArray();
    QTest::newRow("unknown route") << QByteArray::fromStdString(RawTlsClient::post("/admin", "{}")) << 404
                                   << QByteArray();
    QTest::newRow("wrong method") << QByteArray::fromStdString(RawTlsClient::get("/file/read")) << 404 << QByteArray();
    // "PWD" and "BADPWD" are markers: badRequests sets a password and replaces them with a request
    // with no password or with a wrong one.
    QTest::newRow("missing password") << QByteArray("PWD") << 401 << QByteArray("Invalid password.");
    QTest::newRow("wrong password") << QByteArray("BADPWD") << 401 << QByteArray("Invalid password.");
    // Not a request line at all: 400 with no body checked.
    QTest::newRow("not http") << QByteArray("HELLO\r\n\r\n") << 400 << QByteArray();
}

void TestHttpServer::badRequests()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    writeFile("dir/inside.txt", "inside");
    writeFile("outside.txt", "outside");
    const QString filePath = writeFile("content.txt", "content");
    std::vector<TransferFile> files;
    // files[0] is the "dir" folder (FID) and files[1] the plain content.txt (FILE).
    const TransferTask task = makeSendTask({m_files + "/dir", filePath}, &files);
    // Sharing is on so the password rows reach the share list route and only the password decides.
    ShareFilesDb::instance().setEnabled(true);
    if (raw == "PWD" || raw == "BADPWD") {
        setPassword("right");
        raw = QByteArray::fromStdString(
            RawTlsClient::post("/share/files", "{}", raw == "BADPWD" ? "X-PWD: wrong\r\n" : ""));
    }
    // FILE is replaced after FID; the replaced ids do not contain either placeholder.
    raw.replace("TID", QByteArray::fromStdString(task.uid));
    raw.replace("FID", QByteArray::fromStdString(files[0].uid));
    raw.replace("FILE", QByteArray::fromStdString(files[1].uid));
    // Content-Length was computed with the placeholders; recompute it.
    const int split = raw.indexOf("\r\n\r\n");
    if (raw.startsWith("POST") && split > 0) {
        const QByteArray payload = raw.mid(split + 4);
        QByteArray head = raw.left(split);
        // The regex finds the existing "Content-Length: n" text in the head, which is then
        // replaced as a whole.
        head.replace(QRegularExpression("Content-Length: \\d+").match(QString::fromLatin1(head)).captured(0).toLatin1(),
                     "Content-Length: " + QByteArray::number(payload.size()));
        raw = head + "\r\n\r\n" + payload;
    }
    const RawTlsClient::Answer a = request(raw.toStdString());
    QCOMPARE(a.status, status);
    // The body is compared only when the row names one or the request succeeded.
    if (!answer.isEmpty() || status == 200)
        QCOMPARE(QByteArray::fromStdString(a.body), answer);
    // The server keeps serving.
    setPassword("");
    QCOMPARE(request(RawTlsClient::get("/")).status, 200);
}

void TestHttpServer::guessingIsSlowedPerAddress()
{
    setPassword("right");
    for (int i = 0; i < 20; ++i)
        QCOMPARE(request(RawTlsClient::get("/", "X-PWD: guess" + std::to_string(i) + "\r\n")).status, 401);
    RawTlsClient::Answer a = request(RawTlsClient::get("/", "X-PWD: right\r\n"));
    QCOMPARE(a.status, 429);
    QCOMPARE(a.body, std::string("Too many attempts."));
    // Another address is not affected.
    QCOMPARE(request(RawTlsClient::get("/", "X-PWD: right\r\n"), "127.0.0.2").status, 200);
    // Routes without a password are not affected either.
    ShareFilesDb::instance().setEnabled(true);
    // A share route without a password check answers its usual 404, not 429.
    QCOMPARE(request(RawTlsClient::get("/share/thumb/none")).status, 404);
}

void TestHttpServer::restartAndBindFailure()
{
    // start while listening restarts on the port now in the settings.
    const int oldPort = m_server->port;
    const int newPort = freePort();
    DeviceIdentity me = loadDeviceIdentity();
    me.port = newPort;
    QVERIFY(saveDeviceIdentity(me));
    // start on a listening server restarts it on the saved port; listening is reached
    // asynchronously, hence the wait.
    QVERIFY(m_server->server.start());
    QVERIFY(QTest::qWaitFor([&] { return m_server->server.isListening(); }, 5000));
    RawTlsClient c;
    QVERIFY(c.connect(newPort));
    // The old port no longer accepts connections.
    QVERIFY(!RawTlsClient().connect(oldPort));

    // A port held by another program: one error, ending in the socket error code.
    QTcpServer holder;
    // Port 0 makes the system choose a free port, which holder then keeps busy.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    me.port = holder.serverPort();
    QVERIFY(saveDeviceIdentity(me));
    QVERIFY(m_server->server.start());
    // Waits for the first error, then 200 ms more so that a second error would also show before
    // the count is checked.
    QVERIFY(QTest::qWaitFor([&] { return !m_server->calls().errors.empty(); }, 5000));
    QTest::qWait(200);
    const std::vector<std::string> errors = m_server->calls().errors;
    // Exactly one error, ending in EADDRINUSE as a decimal number.
    QCOMPARE(errors, std::vector<std::string>{"Server start failed, return " + std::to_string(EADDRINUSE)});
    m_server->server.stop();
    m_server->server.stop(); // safe when stopped
}

void TestHttpServer::presentsThisDevicesOwnKey()
{
    // The key made at the first start, kept in the data folder and presented after a restart.
    const DeviceKey key = loadDeviceKey(dataFolderPath(), loadDeviceIdentity().uid);
    QVERIFY(key.valid());
    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    QCOMPARE(c.peerKeyFingerprint(), key.fingerprint);
    // A restart must present the same key again, not a new one.
    QVERIFY(m_server->server.start());
    QVERIFY(QTest::qWaitFor([&] { return m_server->server.isListening(); }, 5000));
    QVERIFY(c.connect(m_server->port));
    QCOMPARE(c.peerKeyFingerprint(), key.fingerprint);

    // Another device (another data folder) has a key of its own.
    {
        TempDataHome otherHome;
        TestServer other;
        QVERIFY(other.start());
        RawTlsClient d;
        QVERIFY(d.connect(other.port));
        QVERIFY(!d.peerKeyFingerprint().empty());
        QVERIFY(d.peerKeyFingerprint() != key.fingerprint);
    }

    // A key file that cannot be used stops the start, named, and is left for the user.
    QVERIFY(writeFileAtomic(deviceKeyPath(dataFolderPath()), "not a key"));
    // start fails synchronously here, unlike the restarts above, and the server stays down.
    QVERIFY(!m_server->server.start());
    QVERIFY(!m_server->server.isListening());
    QVERIFY2(QString::fromStdString(m_server->server.lastError()).contains("device_key.pem"),
             m_server->server.lastError().c_str());
    QVERIFY(!RawTlsClient().connect(m_server->port));
    std::string kept;
    QVERIFY(readWholeFile(deviceKeyPath(dataFolderPath()), &kept));
    // The broken file is neither replaced nor deleted.
    QCOMPARE(kept, std::string("not a key"));
}

void TestHttpServer::programsStartedMeanwhileHoldNoSocket()
{
    // A program started while the service runs (a file manager showing a
    // received file, another instance) must not inherit its sockets: it
    // would keep the port, and the next start of the service would fail.
    RawTlsClient served;
    // A connection is open and a request answered, so both the listening and a connected socket
    // exist while the child starts.
    QVERIFY(served.connect(m_server->port));
    QCOMPARE(request(RawTlsClient::get("/")).status, 200);
    QProcess child;
    child.start("sleep", {"30"});
    QVERIFY(child.waitForStarted());
    // The child is still running during stop and start; the restart on the same port succeeding
    // with no error shows it holds neither socket.
    m_server->server.stop();
    QVERIFY(m_server->server.start());
    QVERIFY(QTest::qWaitFor([&] { return m_server->server.isListening(); }, 5000));
    QVERIFY(m_server->calls().errors.empty());
    child.kill();
    child.waitForFinished();
}

void TestHttpServer::oversizedAndChunkedBodies()
{
    // 70 MiB announced: refused without reading it all.
    RawTlsClient big;
    QVERIFY(big.connect(m_server->port));
    // 73400320 is 70 × 1024 × 1024; only 1 MiB of it is sent before the answer is read.
    big.send("POST /task/recv HTTP/1.1\r\nHost: x\r\nContent-Length: 73400320\r\n\r\n");
    big.send(std::string(1 << 20, 'x'));
    QCOMPARE(big.readAnswer().status, 413);

    // Chunked bodies could grow without bound: refused before any is read.
    RawTlsClient chunked;
    QVERIFY(chunked.connect(m_server->port));
    chunked.send("POST /task/recv HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // "100000" is hexadecimal for 0x100000, a 1 MiB chunk; the answer is 411 and the connection is
    // closed.
    chunked.send("100000\r\n" + std::string(0x100000, 'y') + "\r\n");
    const RawTlsClient::Answer a = chunked.readAnswer();
    QCOMPARE(a.status, 411);
    QCOMPARE(a.header("connection"), std::string("close"));

    // A header line far beyond any real one: the server survives it.
    RawTlsClient header;
    QVERIFY(header.connect(m_server->port));
    // 4 << 20 is 4 MiB in one header line; readAnswer is given 3000, and whatever comes back is
    // not checked.
    header.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4 << 20, 'h') + "\r\n\r\n");
    header.readAnswer(3000);
    // A new connection must still get a normal answer.
    QCOMPARE(request(RawTlsClient::get("/")).status, 200);
}

void TestHttpServer::bodiesAreJsonWhateverTheirLabel_data()
{
    QTest::addColumn<QByteArray>("label"); // the Content-Type line, or nothing
    QTest::newRow("none") << QByteArray();
    QTest::newRow("json") << QByteArray("application/json");
    // What libcurl sends for an unlabelled body.
    QTest::newRow("form") << QByteArray("application/x-www-form-urlencoded");
    QTest::newRow("form with charset") << QByteArray("application/x-www-form-urlencoded; charset=utf-8");
    QTest::newRow("multipart") << QByteArray("multipart/form-data; boundary=xyz");
    QTest::newRow("multipart without boundary") << QByteArray("multipart/form-data");
    QTest::newRow("text") << QByteArray("text/plain");
}

void TestHttpServer::bodiesAreJsonWhateverTheirLabel()
{
    QFETCH(QByteArray, label);
    // With an empty label no Content-Type line is sent at all.
    const std::string contentType = label.isEmpty() ? std::string() : "Content-Type: " + label.toStdString() + "\r\n";
    auto send = [&](const std::string &path, const std::string &json) {
        // Builds the request by hand so the Content-Type line is exactly the row's, or absent.
        return request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + contentType +
                       "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
    };

    // An offer of 400 files, far above the frame's 8 KiB limit for forms.
    const DeviceIdentity me = loadDeviceIdentity();
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "", 4242, me.uid, me.name, "win");
    std::vector<TransferFile> offered;
    for (int i = 0; i < 400; ++i) {
        // Names such as "f0&x=1%26.txt" would split or decode if the body were read as a form.
        const std::string name = "f" + std::to_string(i) + "&x=1%26.txt"; // form syntax must stay text
        offered.push_back(newTransferFile(task.uid, "", "/x/" + name, "", name, "text/plain", i));
    }
    RawTlsClient::Answer a = send("/task/recv", jsonText(transferTaskToJson(task, offered).get()));
    QCOMPARE(a.status, 200);
    const TestServer::Calls calls = m_server->calls();
    QCOMPARE(calls.recv.size(), size_t(1));
    const std::vector<TransferFile> &received = calls.recv[0].second;
    QCOMPARE(received.size(), offered.size());
    // Every file arrives in order with its uid, name and size unchanged.
    for (size_t i = 0; i < offered.size(); ++i) {
        QCOMPARE(received[i].uid, offered[i].uid);
        QCOMPARE(received[i].file_name, offered[i].file_name);
        QCOMPARE(received[i].total, offered[i].total);
    }

    // A download of 1,000 shared entries.
    ShareFilesDb &shares = ShareFilesDb::instance();
    shares.setEnabled(true);
    const std::string path = writeFile("one.txt", "one").toStdString();
    std::string fids;
    std::set<std::string> wanted;
    QVERIFY(shares.beginTransaction()); // one disk flush, not a thousand
    for (int i = 0; i < 1000; ++i) {
        const ShareFile entry = newShareFile("one.txt", path, "text/plain", "", false);
        shares.addFile(entry);
        // Builds the comma-separated list of quoted ids, one per entry, 1000 in all.
        fids += (i ? ", \"" : "\"") + entry.uid + "\"";
        wanted.insert(entry.uid);
    }
    QVERIFY(shares.commit());
    // The requester object has no pwd or type, and the request is still accepted.
    a = send("/share/req", "{ \"server\": { \"uid\": \"req-uid\", \"name\": \"asker\", \"port\": 30000 }, "
                           "\"fids\": [ " +
                               fids + " ] }");
    QCOMPARE(a.status, 200);
    std::vector<TransferFile> files;
    transferTaskFromJson(jsonParse(a.body).get(), &files);
    QCOMPARE(files.size(), size_t(1000));
    std::set<std::string> got;
    for (const TransferFile &f : files)
        got.insert(f.shareid);
    // The set comparison shows every requested entry came back and no other.
    QVERIFY(got == wanted);
}

void TestHttpServer::compressedBodiesAreRefused()
{
    // A small compressed body could stand for gigabytes once inflated.
    RawTlsClient c;
    QVERIFY(c.connect(m_server->port));
    // The gzip label alone, on a plain "{}" body, is refused.
    c.send(RawTlsClient::post("/task/recv/start", "{}", "Content-Encoding: gzip\r\n"));
    const RawTlsClient::Answer a = c.readAnswer();
    QCOMPARE(a.status, 415);
    QCOMPARE(a.header("connection"), std::string("close"));
    QCOMPARE(post("/task/recv/start", "{}").status, 200);
    // Checked before the identity request below, so the count is the plain request alone.
    QVERIFY(m_server->calls().starts.size() == 1); // only the plain one reached the owner
    // "identity" means no compression and is accepted.
    QCOMPARE(request(RawTlsClient::post("/task/recv/start", "{}", "Content-Encoding: identity\r\n")).status, 200);
}

// Runs the test class with a non-GUI application object, which the server's networking needs.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
