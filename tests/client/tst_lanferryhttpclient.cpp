// The calls on the wire (method, path, password header, exact JSON body and
// its label), the parsing of answer headers, and failed, aborted and stalled
// requests.
#include "RawTlsServer.h"
#include "TempDataHome.h"
#include "TestServer.h"

#include "client/LanferryHttpClient.h"
#include "core/BatchFrame.h"
#include "core/KeyBook.h"

#include <QtTest>

#include <future>

namespace {

// Builds a loopback endpoint with the given password. The default "secret" is the value
// callsOnTheWire looks for in the X-PWD header, and an empty string is how
// noPasswordHeaderWhenEmpty asks for no header at all.
PeerEndpoint local(int port, const std::string &pwd = "secret")
{
    return PeerEndpoint{"127.0.0.1", port, pwd};
}

RawTlsServer::Reply ok()
{
    // A 200 answer with an empty body, sent as the reply to any request. It is used where only the
    // request the client sent is checked.
    return {RawTlsServer::answer("HTTP/1.1 200 OK", ""), false};
}

// One frame of a batch answer.
QByteArray frame(uint32_t index, uint32_t status, const std::string &bytes, uint64_t size = UINT64_MAX)
{
    // A frame is a fixed-size header of BatchFrame::kHeaderSize bytes followed by the file's
    // bytes.
    BatchFrame f;
    f.index = index;
    f.status = status;
    // UINT64_MAX stands for "not given", and then the size is taken from the bytes themselves.
    // Passing a size lets a frame announce more than it carries: frame(1, 200, "bb", 5) announces
    // 5 bytes but sends 2, as in the "ends inside a file" row.
    f.size = size == UINT64_MAX ? bytes.size() : size;
    f.eof = true;
    f.etag = "\"v1\"";
    // A zero-filled buffer of exactly the header size. f.write serialises the header into it in
    // place, and the file's bytes are appended after it.
    std::string head(BatchFrame::kHeaderSize, '\0');
    f.write(&head[0]);
    return QByteArray::fromStdString(head + bytes);
}

QStringList thrice(const QString &text)
{
    // Used by the batch rows where all three files asked for get the same outcome.
    return {text, text, text};
}

QByteArray batchAnswer(const QByteArray &frames, const std::string &status = "HTTP/1.1 200 OK")
{
    // Wraps the joined frames as the body of one HTTP answer. The default status is 200, and the
    // "busy" row passes a 503 with a plain text body instead of frames.
    return QByteArray::fromStdString(RawTlsServer::answer(status, frames.toStdString()));
}

} // namespace

// Each test runs with its own TempDataHome, created in init and dropped in cleanup, so the
// identity saved by one test does not reach the next.
class TestLanferryHttpClient : public QObject {
    Q_OBJECT
private slots:
    void init() { m_home = std::make_unique<TempDataHome>(); }
    void cleanup() { m_home.reset(); }

    void callsOnTheWire_data();
    void callsOnTheWire();
    void offerAndShareRequestBodies();
    void noPasswordHeaderWhenEmpty();
    void answerHeaders_data();
    void answerHeaders();
    void headerText_data();
    void headerText();
    void identityFromRealServer();
    void failedRequests();
    void abortAndStopFlag();
    void silentPeerEndsRequest();
    void answersAreCapped_data();
    void answersAreCapped();
    void keysArePinnedBeforeAnythingIsSent();
    void streamedAnswers_data();
    void streamedAnswers();
    void streamedConnectionsAreKeptOrRenewed();
    void streamedRequestsEnd();
    void batchAnswersAreChecked_data();
    void batchAnswersAreChecked();

private:
    std::unique_ptr<TempDataHome> m_home;
};

// Each row names the client call, the exact request line expected on the wire and the exact body
// bytes. An empty body means the request must carry none.
void TestLanferryHttpClient::callsOnTheWire_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QByteArray>("requestLine");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("getInfo") << "getInfo" << QByteArray("GET / HTTP/1.1") << QByteArray();
    // The expected JSON shows the slash in the subpath written as "\/". The offset 8589934592 is
    // above the 32-bit range, and it must appear with all its digits.
    QTest::newRow("fileRead") << "fileRead" << QByteArray("POST /file/read HTTP/1.1")
                              << QByteArray(R"({ "tid": "t1", "fid": "f1", "subpath": "a\/b", "offset": 8589934592 })");
    QTest::newRow("notif") << "taskRecvNotif" << QByteArray("POST /task/recv/notif HTTP/1.1")
                           << QByteArray(R"({ "tid": "t1", "accept": true })");
    QTest::newRow("progress") << "taskRecvProgress" << QByteArray("POST /task/recv/progress HTTP/1.1")
                              << QByteArray(R"({ "tid": "t1", "fid": "f1", "status": -1, "remote": true, )"
                                            R"("offset": 77, "err": "Disk full.", "desc": "a\/b" })");
    QTest::newRow("start") << "taskRecvStart" << QByteArray("POST /task/recv/start HTTP/1.1")
                           << QByteArray(R"({ "tid": "t1" })");
    QTest::newRow("stop") << "taskRecvStop" << QByteArray("POST /task/recv/stop HTTP/1.1")
                          << QByteArray(R"({ "tid": "t1" })");
    // shareFiles takes no arguments, yet it still sends the empty object "{}", so its request
    // carries both body headers.
    QTest::newRow("shareFiles") << "shareFiles" << QByteArray("POST /share/files HTTP/1.1") << QByteArray("{}");
}

void TestLanferryHttpClient::callsOnTheWire()
{
    QFETCH(QString, call);
    QFETCH(QByteArray, requestLine);
    QFETCH(QByteArray, body);

    // The server answers every request with ok(), so any status other than 200 points at the
    // client, not the answer.
    RawTlsServer raw([](const RawTlsServer::Request &, int) { return ok(); });
    LanferryHttpClient client;
    const PeerEndpoint peer = local(raw.port());
    HttpResponse res;
    // The call is chosen by the row's name, and each branch passes the arguments that the row's
    // body encodes.
    if (call == "getInfo") {
        DeviceIdentity info;
        res = client.getInfo(peer, &info);
    } else if (call == "fileRead") {
        res = client.fileRead(peer, "t1", "f1", "a/b", 8589934592LL);
    } else if (call == "taskRecvNotif") {
        res = client.taskRecvNotif(peer, "t1", true);
    } else if (call == "taskRecvProgress") {
        TransferFileStatus st;
        st.status = -1;
        st.remote = true;
        st.offset = 77;
        st.error = "Disk full.";
        st.desc = "a/b";
        res = client.taskRecvProgress(peer, "t1", "f1", st);
    } else if (call == "taskRecvStart") {
        res = client.taskRecvStart(peer, "t1");
    } else if (call == "taskRecvStop") {
        res = client.taskRecvStop(peer, "t1");
    } else if (call == "shareFiles") {
        res = client.shareFiles(peer);
    }
    QCOMPARE(res.status, 200);

    const auto requests = raw.requests();
    // Exactly one request: a call must not send a probe or a retry before its own request.
    QCOMPARE(requests.size(), size_t(1));
    const RawTlsServer::Request &req = requests[0];
    QCOMPARE(QByteArray::fromStdString(req.requestLine()), requestLine);
    // The CRLF on both sides makes the search match a whole header line, not text inside another
    // header's value.
    QVERIFY(req.head.find("\r\nX-PWD: secret\r\n") != std::string::npos);
    QCOMPARE(QByteArray::fromStdString(req.body), body);
    // Example: the taskRecvStart body { "tid": "t1" } is 15 bytes long, so its head must carry
    // "Content-Length: 15".
    if (!body.isEmpty()) {
        QVERIFY(req.head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);
        // Labelled as what it is: a peer's frame must not take it for a form.
        QVERIFY(req.head.find("\r\nContent-Type: application/json\r\n") != std::string::npos);
    } else {
        // A body-less GET such as getInfo must carry neither body header.
        QVERIFY(!req.hasHeader("Content-Length"));
        QVERIFY(!req.hasHeader("Content-Type"));
    }
}

void TestLanferryHttpClient::offerAndShareRequestBodies()
{
    // The saved identity gets the non-empty password "mine", so the masked "*" checked below shows
    // that masking happened, not that the password was empty.
    DeviceIdentity me = loadDeviceIdentity();
    me.pwd = "mine";
    QVERIFY(saveDeviceIdentity(me));

    RawTlsServer raw([](const RawTlsServer::Request &, int) { return ok(); });
    LanferryHttpClient client;
    TransferTask task = newOutgoingTask(loadDeviceIdentity().uid, "10.0.0.2", 20168, "peer-uid", "Peer", "win");
    std::vector<TransferFile> files{newTransferFile(task.uid, "", "/x/a.txt", "", "a.txt", "text/plain", 5),
                                    newTransferFile(task.uid, "", "/x/d", "", "d", kDirectoryMime, 0)};
    // mirrorForPeer turns the task into the form the peer will see. The checks below show that its
    // local and remote uids are swapped relative to this device.
    QCOMPARE(client.taskRecv(local(raw.port()), mirrorForPeer(task, me), files).status, 200);
    QCOMPARE(client.shareReq(local(raw.port()), loadDeviceIdentity(), {"s1", "s2"}).status, 200);

    const auto requests = raw.requests();
    QCOMPARE(requests.size(), size_t(2));
    QCOMPARE(QByteArray::fromStdString(requests[0].requestLine()), QByteArray("POST /task/recv HTTP/1.1"));
    std::vector<TransferFile> sentFiles;
    // The offer is read back through transferTaskFromJson rather than compared as text, so the
    // check follows field meaning, not key order or spacing.
    JsonPtr offer = jsonParse(requests[0].body);
    const TransferTask sent = transferTaskFromJson(offer.get(), &sentFiles);
    QCOMPARE(sent.uid, task.uid);
    QCOMPARE(sent.local_uid, std::string("peer-uid"));
    QCOMPARE(sent.remote_uid, me.uid);
    QCOMPARE(sentFiles.size(), size_t(2));
    // The directory entry keeps its directory mime through the round trip, so the peer can tell it
    // from a file.
    QCOMPARE(sentFiles[1].mime, std::string(kDirectoryMime));

    QCOMPARE(QByteArray::fromStdString(requests[1].requestLine()), QByteArray("POST /share/req HTTP/1.1"));
    JsonPtr req = jsonParse(requests[1].body);
    json_object *server = nullptr;
    QVERIFY(json_object_object_get_ex(req.get(), "server", &server));
    QCOMPARE(jsonString(server, "uid"), me.uid);
    QCOMPARE(jsonString(server, "pwd"), std::string("*")); // our password never leaves masked
    json_object *fids = nullptr;
    QVERIFY(json_object_object_get_ex(req.get(), "fids", &fids));
    // The fids array is compared as the text json-c writes for it, with the spaces that writer
    // inserts.
    QCOMPARE(QByteArray(json_object_to_json_string(fids)), QByteArray(R"([ "s1", "s2" ])"));
}

void TestLanferryHttpClient::noPasswordHeaderWhenEmpty()
{
    RawTlsServer raw([](const RawTlsServer::Request &, int) { return ok(); });
    LanferryHttpClient client;
    // The empty password is sent first and last, around a non-empty one. A header left over from
    // the middle request would show up on the third request.
    QCOMPARE(client.taskRecvStart(local(raw.port(), ""), "t1").status, 200);
    // The same client again with a password: the header list is rebuilt per request.
    QCOMPARE(client.taskRecvStart(local(raw.port(), "pw"), "t1").status, 200);
    QCOMPARE(client.taskRecvStart(local(raw.port(), ""), "t1").status, 200);
    const auto requests = raw.requests();
    QCOMPARE(requests.size(), size_t(3));
    QVERIFY(!requests[0].hasHeader("X-PWD"));
    QVERIFY(requests[1].hasHeader("X-PWD"));
    QVERIFY(!requests[2].hasHeader("X-PWD"));
}

void TestLanferryHttpClient::answerHeaders_data()
{
    // Each row holds the raw answer bytes, the status and body expected, the headers that must be
    // found and the header names that must be missing.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expected"); // "name=value" of every header we look at
    QTest::addColumn<QStringList>("absent");

    // Only the headers of the final answer are kept. X-EOF arrives in the interim 100 block, so it
    // must not appear in the result.
    QTest::newRow("interim 100 then 200")
        << QByteArray("HTTP/1.1 100 Continue\r\nX-EOF: 1\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")
        << 200 << QByteArray("hi") << QStringList{"X-Final=yes"} << QStringList{"X-EOF"};
    // A header is split at its first colon only, so values holding colons, such as times and URLs,
    // stay whole.
    QTest::newRow("colons in value") << QByteArray::fromStdString(RawTlsServer::answer(
                                            "HTTP/1.1 200 OK", "", "X-Time: 12:30:45\r\nX-Url: https://a:1/b\r\n"))
                                     << 200 << QByteArray() << QStringList{"X-Time=12:30:45", "X-Url=https://a:1/b"}
                                     << QStringList{};
    // When a name repeats, the later value replaces the earlier one.
    QTest::newRow("repeated name keeps last")
        << QByteArray::fromStdString(RawTlsServer::answer("HTTP/1.1 200 OK", "", "X-Rep: one\r\nX-Rep: two\r\n")) << 200
        << QByteArray() << QStringList{"X-Rep=two"} << QStringList{};
    // A header whose value is empty or only spaces is dropped altogether rather than stored as "".
    QTest::newRow("empty value skipped") << QByteArray::fromStdString(RawTlsServer::answer(
                                                "HTTP/1.1 200 OK", "", "X-Empty:\r\nX-Blank:   \r\nX-Next: 1\r\n"))
                                         << 200 << QByteArray() << QStringList{"X-Next=1"}
                                         << QStringList{"X-Empty", "X-Blank"};
    // Names are stored as sent and looked up case-sensitively: "x-eof" is found but "X-EOF" is
    // not. The spaces before the value are trimmed, and a 404's body is still returned.
    QTest::newRow("name case kept, value spacing")
        << QByteArray::fromStdString(RawTlsServer::answer("HTTP/1.1 404 Not Found", "gone", "x-eof:    1\r\n")) << 404
        << QByteArray("gone") << QStringList{"x-eof=1"} << QStringList{"X-EOF"};
}

void TestLanferryHttpClient::answerHeaders()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);

    // The row's bytes are sent verbatim, so the client parses exactly what the row holds.
    RawTlsServer raw([&](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{answer.toStdString(), false};
    });
    LanferryHttpClient client;
    const HttpResponse res = client.taskRecvStart(local(raw.port()), "t1");
    QCOMPARE(res.status, status);
    QCOMPARE(QByteArray::fromStdString(res.body), body);
    for (const QString &pair : expected) {
        // The name is the text before the first '='. section('=', 1) then takes everything after
        // it, so a value could itself contain '='.
        const std::string name = pair.section('=', 0, 0).toStdString();
        const auto it = res.headers.find(name);
        QVERIFY2(it != res.headers.end(), name.c_str());
        QCOMPARE(QString::fromStdString(it->second), pair.section('=', 1));
    }
    for (const QString &name : absent)
        QVERIFY2(!res.headers.count(name.toStdString()), qPrintable(name));
    // The helper keeps the same header map as the returned response, so either one can be read
    // after a call.
    QCOMPARE(client.helper().responseHeaders(), res.headers);
}

void TestLanferryHttpClient::headerText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("headerCount");

    // The rows call parseHeaderText directly, with no network involved.
    QTest::newRow("plain") << QByteArray("HTTP/1.1 200 OK\r\nA: b\r\n\r\n") << 200 << "OK" << 1;
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 204\r\n\r\n") << 204 << "" << 0;
    // A lower-case "http" prefix still counts as a status line. In a two-block text the last block
    // wins, and the headers of the first block are dropped, so the count is 0.
    QTest::newRow("lower-case http, two blocks")
        << QByteArray("http/1.1 100 Continue\r\nA: b\r\n\r\nHTTP/1.0 500 Server Error\r\n\r\n") << 500 << "Server Error"
        << 0;
    // A code too large for an int is reported as -1, but the reason after it is still taken.
    QTest::newRow("code too large") << QByteArray("HTTP/1.1 99999999999 Big\r\n\r\n") << -1 << "Big" << 0;
    // Without a status line the code is 0. "A: b" counts as a header, while the nameless ":
    // nameless" line and "junk" do not.
    QTest::newRow("no status line") << QByteArray("A: b\r\n: nameless\r\njunk\r\n") << 0 << "" << 1;
    // "HTTP" without a version is not taken as a status line, so the code stays 0 while "A: b" is
    // still counted.
    QTest::newRow("version missing") << QByteArray("HTTP 200 OK\r\nA: b\r\n") << 0 << "" << 1;
}

void TestLanferryHttpClient::headerText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(int, headerCount);

    // The outputs start out holding values, so each row shows they are overwritten. For example,
    // "no status line" leaves code 0, reason "" and only "A", with "Old" gone.
    int code = 7;
    std::string statusText = "old";
    std::map<std::string, std::string> headers{{"Old", "x"}};
    CurlEasy::parseHeaderText(text.toStdString(), &code, &statusText, &headers);
    QCOMPARE(code, status);
    QCOMPARE(QString::fromStdString(statusText), reason);
    QCOMPARE(int(headers.size()), headerCount);
}

void TestLanferryHttpClient::identityFromRealServer()
{
    // A real TestServer started with the password "pw" answers getInfo with this device's saved
    // identity.
    TestServer server;
    QVERIFY(server.start("pw"));
    const DeviceIdentity me = loadDeviceIdentity();

    {
        LanferryHttpClient client;
        DeviceIdentity info;
        info.name = "untouched";
        // A wrong password gets 401 with the server's text. The identity passed in must keep its
        // old contents when the call fails.
        HttpResponse res = client.getInfo(local(server.port, "wrong"), &info);
        QCOMPARE(res.status, 401);
        QCOMPARE(res.body, std::string("Invalid password."));
        QCOMPARE(info.name, std::string("untouched"));

        // The same client and connection again, now with the right password.
        res = client.getInfo(local(server.port, "pw"), &info);
        QCOMPARE(res.status, 200);
        QCOMPARE(info.uid, me.uid);
        QCOMPARE(info.pwd, std::string("pw"));
        QCOMPARE(info.port, server.port);
    } // the client closes its kept-alive connection before the server stops
    server.server.stop();
}

void TestLanferryHttpClient::failedRequests()
{
    // freePort gives a port with nothing listening on it, so the connection itself fails.
    const int unused = freePort();
    LanferryHttpClient client;
    HttpResponse res = client.taskRecvStop(local(unused), "t1");
    QCOMPARE(res.status, -1);
    // A transport failure is reported as status -1 with a body that starts with "CURL: ", and the
    // helper reports the same -1.
    QVERIFY2(res.body.rfind("CURL: ", 0) == 0, res.body.c_str());
    QCOMPARE(client.helper().statusCode(), -1);

    // An owner's cancel check keeps requests off the network.
    RawTlsServer raw([](const RawTlsServer::Request &, int) { return ok(); });
    // While the cancel check returns true, requests fail with -1 before connecting. The count of 1
    // below shows that the cancelled request never reached the server.
    bool cancelled = true;
    client.setCancelCheck([&] { return cancelled; });
    res = client.taskRecvStart(local(raw.port()), "t1");
    QCOMPARE(res.status, -1);
    QVERIFY(res.body.rfind("CURL: ", 0) == 0);
    cancelled = false;
    QCOMPARE(client.taskRecvStart(local(raw.port()), "t1").status, 200);
    QCOMPARE(raw.requests().size(), size_t(1));
}

void TestLanferryHttpClient::abortAndStopFlag()
{
    // The peer answers the head of a long body, then goes silent.
    RawTlsServer raw([](const RawTlsServer::Request &, int index) {
        // Only the first request gets the stalled answer, so the request after abort() gets a
        // plain 200.
        if (index == 0)
            return RawTlsServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", true};
        return ok();
    });
    LanferryHttpClient client;
    // fileRead blocks, so it runs on its own thread while this thread calls abort().
    auto pending = std::async(std::launch::async,
                              [&] { return client.fileRead(local(raw.port()), "t1", "f1", std::string(), 0); });
    QVERIFY(raw.waitForRequests(1));
    // Waiting until some body bytes have arrived makes abort() land in the middle of the body, not
    // before the request was sent.
    QTRY_VERIFY(client.helper().receivedBytes() > 0);
    QVERIFY(!client.isStopped());
    client.abort();
    // The 10-second bound shows that abort() ended the request and that it did not run to the
    // stall limit.
    QCOMPARE(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HttpResponse res = pending.get();
    QCOMPARE(res.status, -1);
    QVERIFY2(res.body.rfind("CURL: ", 0) == 0, res.body.c_str());
    QVERIFY(client.isStopped());

    // The next request clears both flags.
    QCOMPARE(client.taskRecvStart(local(raw.port()), "t1").status, 200);
    QVERIFY(!client.isStopped());
}

void TestLanferryHttpClient::silentPeerEndsRequest()
{
    RawTlsServer raw([](const RawTlsServer::Request &, int) {
        // The answer announces 10 bytes, sends 2 and then stays silent. Only the stall limit can
        // end this request.
        return RawTlsServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true};
    });
    LanferryHttpClient client;
    // A stall limit of 1 keeps this test short. The request must end with -1 and a "CURL: " body.
    client.setStallTimeout(1);
    const HttpResponse res = client.fileRead(local(raw.port()), "t1", "f1", std::string(), 0);
    QCOMPARE(res.status, -1);
    QVERIFY2(res.body.rfind("CURL: ", 0) == 0, res.body.c_str());
}

void TestLanferryHttpClient::answersAreCapped_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("statusLine");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<int>("status");
    // An empty body means that only the body's size is compared.
    QTest::addColumn<QString>("body"); // "" when only its size is checked
    QTest::addColumn<int>("bodySize");

    const QString tooLarge = LanferryHttpClient::kAnswerTooLarge;
    // An identity announcing 3000 MiB is refused as a whole. The status becomes -1, and the body
    // is the fixed kAnswerTooLarge text.
    QTest::newRow("identity of 3,000 MiB")
        << "identity"
        << "HTTP/1.1 200 OK" << qint64(3000) * 1024 * 1024 << -1 << tooLarge << int(tooLarge.size());
    // A share list of 2 MiB is refused in the same way.
    QTest::newRow("share list of 2 MiB") << "shares"
                                         << "HTTP/1.1 200 OK" << qint64(2) * 1024 * 1024 << -1 << tooLarge
                                         << int(tooLarge.size());
    // An error answer keeps its status 500, but its text is cut to kMaxErrorBody bytes.
    QTest::newRow("error text of 1,000 MiB")
        << "piece"
        << "HTTP/1.1 500 Oops" << qint64(1000) * 1024 * 1024 << 500 << "" << int(LanferryHttpClient::kMaxErrorBody);
}

// A peer's answer is kept up to a limit, whatever it announces or sends:
// beyond it the request ends at once, without waiting for the rest.
void TestLanferryHttpClient::answersAreCapped()
{
    QFETCH(QString, call);
    QFETCH(QString, statusLine);
    QFETCH(qint64, announced);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(int, bodySize);

    // The announced length is written from a 64-bit value, so 3000 MiB (3145728000) appears in
    // full.
    const std::string head = statusLine.toStdString() + "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
    // Four MiB of it, then silence: only a cap ends the request before the stall limit.
    RawTlsServer raw([&](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{head + std::string(4 * 1024 * 1024, 'x'), true};
    });
    LanferryHttpClient client;
    // The stall limit of 20 is set so that a request ending by stall could not finish under the
    // 10-second bound checked below.
    client.setStallTimeout(20);
    QElapsedTimer t;
    t.start();
    HttpResponse res;
    DeviceIdentity info;
    if (call == "identity")
        res = client.getInfo(local(raw.port()), &info);
    else if (call == "shares")
        res = client.shareFiles(local(raw.port()));
    else
        res = client.fileRead(local(raw.port()), "t1", "f1", std::string(), 0);
    // elapsed() counts milliseconds. The bound shows the request was cut off once past its cap
    // rather than read to the announced size.
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(res.status, status);
    QCOMPARE(int(res.body.size()), bodySize);
    if (!body.isEmpty())
        QCOMPARE(QString::fromStdString(res.body), body);
}

void TestLanferryHttpClient::keysArePinnedBeforeAnythingIsSent()
{
    // Both servers give the same identity, naming uid "dev". Only their TLS keys, read through
    // fingerprint(), tell them apart.
    const auto identity = [](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{
            RawTlsServer::answer("HTTP/1.1 200 OK", R"({"uid":"dev","name":"Desk","port":1,"type":"win"})"), false};
    };
    RawTlsServer device(identity);
    RawTlsServer impostor(identity);
    QTemporaryDir dir;
    // The key book lives in a temporary directory, so its pins start empty and are removed
    // afterwards.
    const auto keys = std::make_shared<KeyBook>(dir.path().toStdString());
    LanferryHttpClient client;

    // First contact by address: the key shown is pinned to the uid answered.
    PeerEndpoint byAddress{"127.0.0.1", device.port(), "pw", std::string(), keys};
    DeviceIdentity info;
    HttpResponse res = client.getInfo(byAddress, &info);
    QCOMPARE(res.status, 200);
    QCOMPARE(info.uid, std::string("dev"));
    // The response reports the key the peer showed. The book now pins that key to "dev" and maps
    // the device's address and port to "dev".
    QCOMPARE(res.peerKey, device.fingerprint());
    QCOMPARE(keys->pinFor("dev"), device.fingerprint());
    QCOMPARE(keys->uidAt("127.0.0.1", device.port()), std::string("dev"));
    // Naming "dev" with the pinned key in place, a request to the real device goes through.
    QCOMPARE(client.taskRecvStart(PeerEndpoint{"127.0.0.1", device.port(), "pw", "dev", keys}, "t").status, 200);

    // Another key where the device is expected: the handshake fails, and
    // not one request (nor its password) reaches the other end.
    const std::vector<std::string> fids;
    // Every way of reading is covered: a plain call, a buffered read, a read into a sink, a batch
    // and a whole-file read. Each one aimed at the impostor must fail the same way.
    std::vector<std::function<HttpResponse()>> calls{
        [&] {
            return client.taskRecvStart(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", "dev", keys}, "t");
        },
        [&] {
            return client.fileRead(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", "dev", keys}, "t", "f", "", 0);
        },
        [&] {
            // A sink that accepts and discards every byte, so only the key outcome matters.
            const CurlEasy::Sink sink = [](const char *, size_t size) { return size; };
            return client.fileRead(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", "dev", keys}, "t", "f", "", 0,
                                   sink);
        },
        [&] {
            HttpResponse batch;
            client.fileReadBatch(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", "dev", keys}, "t", {{"f", "", 10}}, 1,
                                 [&](size_t, HttpResponse &answer, bool) {
                                     batch = answer;
                                     return true;
                                 });
            return batch;
        },
        [&] {
            HttpResponse whole;
            client.fileReadWhole(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", "dev", keys}, "t", {{"f", "", 10}}, 1,
                                 [&](size_t, HttpResponse &answer, bool) {
                                     whole = answer;
                                     return true;
                                 });
            return whole;
        },
    };
    for (const auto &call : calls) {
        res = call();
        // On a key mismatch the status is -1, keyChanged is set, and keyUid names the uid whose
        // pin was broken.
        QCOMPARE(res.status, -1);
        QVERIFY(res.keyChanged);
        QCOMPARE(res.keyUid, std::string("dev"));
    }
    // By address, where the device answered last: its key is asked for too.
    keys->record("dev", "Desk", device.fingerprint(), "127.0.0.1", impostor.port());
    res = client.getInfo(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", std::string(), keys}, &info);
    QVERIFY(res.keyChanged);
    // The impostor has seen no request at all from any call above, so each failure happened before
    // anything was sent.
    QCOMPARE(impostor.requests().size(), size_t(0));

    // An address never seen: the answer comes, but one that names a pinned
    // uid with another key is not taken, and the pin stays.
    keys->record("dev", "Desk", device.fingerprint(), "127.0.0.1", device.port());
    info = DeviceIdentity();
    // The unknown address is asked, and the answer names "dev" with a different key. The call
    // fails with keyChanged, leaves info empty and changes neither the pin nor the address
    // mapping.
    res = client.getInfo(PeerEndpoint{"127.0.0.1", impostor.port(), "pw", std::string(), keys}, &info);
    QCOMPARE(res.status, -1);
    QVERIFY(res.keyChanged);
    QCOMPARE(res.keyUid, std::string("dev"));
    QVERIFY(info.uid.empty());
    QCOMPARE(keys->pinFor("dev"), device.fingerprint());
    QCOMPARE(keys->uidAt("127.0.0.1", device.port()), std::string("dev"));

    // Without a book nothing is pinned and any key is taken, as before.
    QCOMPARE(client.getInfo(local(impostor.port()), &info).status, 200);
}

void TestLanferryHttpClient::streamedAnswers_data()
{
    // Each row holds the raw answer, the status expected, the bytes the sink must receive and
    // either the exact error text or the start of a failure's body.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("streamed"); // what reached the sink
    QTest::addColumn<QString>("body");        // the answer's body: an error text, or a failure's start

    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("length") << ok + "Content-Length: 5\r\n\r\nhello" << 200 << QByteArray("hello") << "";
    QTest::newRow("interim answer first")
        << "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi" << 200 << QByteArray("hi") << "";
    // The chunk extension ";x=y" is ignored, and the trailer "T: v" is read past. The sink gets
    // only the chunk data, "abcde".
    QTest::newRow("chunks, an extension and a trailer") << chunked + "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n"
                                                        << 200 << QByteArray("abcde") << "";
    // With no length and no chunking, the body runs until the other end closes the connection.
    QTest::newRow("to the end of the connection")
        << ok + "Connection: close\r\n\r\nto the end" << 200 << QByteArray("to the end") << "";
    // An error answer's body does not reach the sink. It comes back as the response body instead.
    QTest::newRow("error text") << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nInvalid File.")
                                << 404 << QByteArray() << "Invalid File.";
    // The bytes that arrived before the cut still reach the sink, because a failure does not take
    // back what was already handed on.
    QTest::newRow("cut short") << ok + "Content-Length: 10\r\n\r\nabc" << -1 << QByteArray("abc") << "CURL: ";
    QTest::newRow("chunks cut short") << chunked + "5\r\nab" << -1 << QByteArray("ab") << "CURL: ";
    // "zz" is not a valid chunk size, so no data is streamed.
    QTest::newRow("chunk size not a number") << chunked + "zz\r\nab\r\n0\r\n\r\n" << -1 << QByteArray() << "CURL: ";
    // The chunk said 3 bytes, so "abc" is streamed. The "d" found where the chunk's CRLF should be
    // then fails the request.
    QTest::newRow("chunk longer than it said") << chunked + "3\r\nabcd\r\n0\r\n\r\n"
                                               << -1 << QByteArray("abc") << "CURL: ";
    // A body in an encoding the client does not undo is refused rather than passed on.
    QTest::newRow("unknown encoding") << ok + "Transfer-Encoding: gzip\r\n\r\nxyz" << -1 << QByteArray() << "CURL: ";
    // "1e3" is not a plain decimal length, so the answer is refused before any body is read.
    QTest::newRow("length not a number") << ok + "Content-Length: 1e3\r\n\r\nxyz" << -1 << QByteArray() << "CURL: ";
    // A single 70 KiB header line makes the head too long, and the request fails before any body.
    QTest::newRow("head too long") << ok + "X-Long: " + QByteArray(70 * 1024, 'x') + "\r\n\r\n"
                                   << -1 << QByteArray() << "CURL: ";
    // One interim answer more than HttpsConnection::kMaxInterim is refused, even though a valid
    // final answer follows.
    QTest::newRow("interim answers without end")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(HttpsConnection::kMaxInterim + 1) + ok +
               "Content-Length: 2\r\n\r\nhi"
        << -1 << QByteArray() << "CURL: ";
    // Bytes that do not begin with an HTTP status line fail the request.
    QTest::newRow("no status line") << QByteArray("HELLO\r\n\r\nxyz") << -1 << QByteArray() << "CURL: ";
    QTest::newRow("nothing") << QByteArray() << -1 << QByteArray() << "CURL: ";
}

// A piece's answer, however it is framed, reaches the sink byte for byte; one
// that is cut short or not HTTP fails the request.
void TestLanferryHttpClient::streamedAnswers()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, streamed);
    QFETCH(QString, body);

    RawTlsServer raw([&](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{reply.toStdString(), false};
    });
    LanferryHttpClient client;
    std::string got;
    const CurlEasy::Sink sink = [&](const char *data, size_t size) {
        got.append(data, size);
        return size;
    };
    // The sink is given as the last argument, so the body is streamed into it rather than kept in
    // the response.
    const HttpResponse res = client.fileRead(local(raw.port()), "t1", "f1", "a", 0, sink);
    QCOMPARE(res.status, status);
    QCOMPARE(QByteArray::fromStdString(got), streamed);
    // A failure's body is matched by prefix, since detail follows "CURL: ". Any other status must
    // match the row's text exactly.
    if (status == -1)
        QVERIFY2(res.body.rfind(body.toStdString(), 0) == 0, res.body.c_str());
    else
        QCOMPARE(QString::fromStdString(res.body), body);
    const std::vector<RawTlsServer::Request> requests = raw.requests();
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(QByteArray::fromStdString(requests[0].requestLine()), QByteArray("POST /file/read HTTP/1.1"));
    QVERIFY(requests[0].hasHeader("X-PWD"));
    // Streamed reads ask the peer for a content digest of the piece they fetch.
    QVERIFY(requests[0].hasHeader("Want-Content-Digest"));
    QCOMPARE(QByteArray::fromStdString(requests[0].body),
             QByteArray(R"({ "tid": "t1", "fid": "f1", "subpath": "a", "offset": 0 })"));
}

// A connection kept from the last piece serves the next one; one the other
// end closed in between is replaced without the request failing.
void TestLanferryHttpClient::streamedConnectionsAreKeptOrRenewed()
{
    // Each answer carries "piece N" for the request index N, with a length that matches those
    // bytes.
    const auto piece = [](int index) {
        const std::string bytes = "piece " + std::to_string(index);
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
    };
    RawTlsServer keeping([&](const RawTlsServer::Request &, int index) {
        // The third field keeps the connection open after each answer, so the client can reuse it.
        return RawTlsServer::Reply{piece(index), false, true};
    });
    LanferryHttpClient client;
    std::string got;
    const CurlEasy::Sink sink = [&](const char *data, size_t size) {
        got.append(data, size);
        return size;
    };
    for (int i = 0; i < 3; ++i) {
        got.clear();
        // The offset changes with each piece, and the answer for each piece must come from its own
        // request.
        QCOMPARE(client.fileRead(local(keeping.port()), "t1", "f1", "", i, sink).status, 200);
        QCOMPARE(got, "piece " + std::to_string(i));
    }
    // One accepted connection for three pieces shows that the kept connection was reused.
    QCOMPARE(keeping.accepted(), 1);

    // This one closes every connection after its answer (said or not).
    RawTlsServer raw([](const RawTlsServer::Request &, int index) {
        // The answer gives no Connection header, yet the server closes after sending. The client
        // must notice the closed connection and open a new one for the next piece.
        return RawTlsServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(index), false};
    });
    for (int i = 0; i < 3; ++i) {
        got.clear();
        QCOMPARE(client.fileRead(local(raw.port()), "t1", "f1", "", 0, sink).status, 200);
        // The request index keeps counting across connections, so the pieces read "0", "1" and
        // "2".
        QCOMPARE(got, std::to_string(i));
    }
    QCOMPARE(raw.requests().size(), size_t(3));
}

// A streamed request ends on abort() from another thread, and by itself when
// the other end goes silent for the stall limit.
void TestLanferryHttpClient::streamedRequestsEnd()
{
    RawTlsServer raw([](const RawTlsServer::Request &, int) {
        return RawTlsServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial", true};
    });
    LanferryHttpClient client;
    // The sink runs on the request's thread while this thread polls the count, so the count is
    // atomic.
    std::atomic<size_t> got{0};
    const CurlEasy::Sink sink = [&](const char *, size_t size) {
        got += size;
        return size;
    };
    auto pending = std::async(std::launch::async,
                              [&] { return client.fileRead(local(raw.port()), "t1", "f1", std::string(), 0, sink); });
    // "partial" is 7 bytes, so the whole sent part has reached the sink before abort() is called.
    QTRY_COMPARE(got.load(), size_t(7));
    client.abort();
    QCOMPARE(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    HttpResponse res = pending.get();
    QCOMPARE(res.status, -1);
    QVERIFY2(res.body.rfind("CURL: ", 0) == 0, res.body.c_str());

    // The same silent server now meets a stall limit of 1, so the request has to end by itself
    // within the 10-second bound.
    client.setStallTimeout(1);
    QElapsedTimer t;
    t.start();
    res = client.fileRead(local(raw.port()), "t1", "f1", std::string(), 0, sink);
    QCOMPARE(res.status, -1);
    QVERIFY2(res.body.rfind("CURL: ", 0) == 0, res.body.c_str());
    QVERIFY(t.elapsed() < 10000);
}

// Runs the tests without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestLanferryHttpClient)
#include "tst_lanferryhttpclient.moc"

void TestLanferryHttpClient::batchAnswersAreChecked_data()
{
    // A request past the end of this list gets the last reply again.
    QTest::addColumn<QByteArrayList>("replies"); // one per request, in turn
    QTest::addColumn<QStringList>("outcome");    // per file: status, bytes, and "!" when past its limit
    QTest::addColumn<QStringList>("asked");      // per request: the subpaths it named

    // Every file is named in the first request.
    const QString all = "a,b,c";
    // The shared start of every failure caused by a malformed batch answer.
    const QString broken = "-1 The other device sent a broken batch answer: ";
    // All three files in one answer: a file, a 404 with its error text, and an empty file, each
    // handed on by its index.
    QTest::newRow("all in one answer")
        << QByteArrayList{batchAnswer(frame(0, 200, "aaa") + frame(1, 404, "Invalid File.") + frame(2, 200, ""))}
        << QStringList{"200 aaa", "404 Invalid File.", "200 "} << QStringList{all};
    // Each answer carries only the first file of its request. The client asks again for the rest,
    // so each frame's index 0 refers to a different subpath.
    QTest::newRow("left out, asked again")
        << QByteArrayList{batchAnswer(frame(0, 200, "aaa")), batchAnswer(frame(0, 200, "bbb")),
                          batchAnswer(frame(0, 200, "ccc"))}
        << QStringList{"200 aaa", "200 bbb", "200 ccc"} << QStringList{all, "b,c", "c"};
    // "aaaaaaaaaaX" is 11 bytes against the limit of 10. The file is cut to 10 bytes and flagged,
    // the b frame in that answer is not used, and b and c are asked for again.
    QTest::newRow("past its limit, the rest asked again")
        << QByteArrayList{batchAnswer(frame(0, 200, "aaaaaaaaaaX") + frame(1, 200, "bbb")),
                          batchAnswer(frame(0, 200, "bbb") + frame(1, 200, "ccc"))}
        << QStringList{"200 aaaaaaaaaa!", "200 bbb", "200 ccc"} << QStringList{all, "b,c"};
    // The answer opens with index 1 where index 0 was due, so all three files fail together and
    // none is asked for again.
    QTest::newRow("out of order") << QByteArrayList{batchAnswer(frame(1, 200, "bbb"))}
                                  << thrice(broken + "a file came out of order or was not asked for.")
                                  << QStringList{all};
    // A fourth frame that was never asked for is ignored once the three files are done.
    QTest::newRow("more files than asked") << QByteArrayList{batchAnswer(frame(0, 200, "a") + frame(1, 200, "b") +
                                                                         frame(2, 200, "c") + frame(3, 200, "d"))}
                                           << QStringList{"200 a", "200 b", "200 c"} << QStringList{all};
    // Two hundred 'x' bytes cannot be read as a frame header.
    QTest::newRow("not frames") << QByteArrayList{batchAnswer(QByteArray(200, 'x'))}
                                << thrice(broken + "a frame's header is not one.") << QStringList{all};
    // b announces 5 bytes but the answer ends after 2. a is kept, and both b and c get the "ended
    // inside a file" failure without a second request.
    QTest::newRow("ends inside a file") << QByteArrayList{batchAnswer(frame(0, 200, "aaa") + frame(1, 200, "bb", 5))}
                                        << QStringList{"200 aaa",
                                                       "-1 The other device's batch answer ended inside a file.",
                                                       "-1 The other device's batch answer ended inside a file."}
                                        << QStringList{all};
    // A 200 answer with no frames fails every file.
    QTest::newRow("none of the files") << QByteArrayList{batchAnswer(QByteArray())}
                                       << thrice("-1 The other device sent none of the files asked for.")
                                       << QStringList{all};
    // One byte past kMaxErrorBody in a frame's error text makes the whole answer count as broken.
    QTest::newRow("an error text too long")
        << QByteArrayList{batchAnswer(frame(0, 500, std::string(LanferryHttpClient::kMaxErrorBody + 1, 'e')))}
        << thrice(broken + "an error text is too long.") << QStringList{all};
    // 7 is not a status a frame may carry.
    QTest::newRow("a status that is none") << QByteArrayList{batchAnswer(frame(0, 7, ""))}
                                           << thrice(broken + "a file's status is not one.") << QStringList{all};
    // A 503 for the batch as a whole hands its status and text to every file.
    QTest::newRow("busy") << QByteArrayList{batchAnswer("Server busy.", "HTTP/1.1 503 Service Unavailable")}
                          << thrice("503 Server busy.") << QStringList{all};
}

void TestLanferryHttpClient::batchAnswersAreChecked()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(QStringList, outcome);
    QFETCH(QStringList, asked);
    RawTlsServer raw([&](const RawTlsServer::Request &, int index) {
        // Replies are chosen by request index, and the last one is repeated if the client asks
        // more times than the row lists.
        return RawTlsServer::Reply{replies.value(index, replies.last()).toStdString(), false};
    });
    LanferryHttpClient client;
    // The three files share fid "f1", differ by subpath, and each has a limit of 10 bytes.
    const std::vector<LanferryHttpClient::WholeRead> reads{{"f1", "a", 10}, {"f1", "b", 10}, {"f1", "c", 10}};
    QStringList got{QString(), QString(), QString()};
    int handed = 0;
    // The callback records each file's status, its body, and "!" when its limit was passed, under
    // the file's index.
    client.fileReadBatch(local(raw.port()), "t1", reads, 1, [&](size_t index, HttpResponse &answer, bool overflow) {
        ++handed;
        got[int(index)] =
            QString::number(answer.status) + " " + QString::fromStdString(answer.body) + (overflow ? "!" : "");
        return true;
    });
    QCOMPARE(got, outcome);
    // Each file is handed on exactly once, whether it succeeded or failed.
    QCOMPARE(handed, 3); // each file once
    const std::vector<RawTlsServer::Request> requests = raw.requests();
    QCOMPARE(int(requests.size()), asked.size());
    for (int i = 0; i < asked.size(); ++i) {
        // Each request goes to the batch path, asks for content digests and lists, in order, the
        // subpaths still wanted.
        QVERIFY(requests[size_t(i)].requestLine().rfind("POST /file/batch ", 0) == 0);
        QVERIFY(requests[size_t(i)].hasHeader("Want-Content-Digest"));
        const JsonPtr body = jsonParse(requests[size_t(i)].body);
        json_object *files = nullptr;
        QVERIFY(json_object_object_get_ex(body.get(), "files", &files));
        QStringList names;
        for (size_t f = 0; f < json_object_array_length(files); ++f)
            names << QString::fromStdString(jsonString(json_object_array_get_idx(files, f), "subpath"));
        QCOMPARE(names.join(','), asked[i]);
        QCOMPARE(jsonString(body.get(), "tid"), std::string("t1"));
    }
}
