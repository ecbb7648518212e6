/*
 * Sends this device's requests to another device and turns each outcome into an HttpResponse.
 * Short JSON calls run blocking on the libcurl helper through request(), and a streamed file read
 * runs on the kept HttpsConnection through streamed(). Both paths build the same headers, pinned
 * key and client certificate (setUp or streamRequest), and both end in settleKey, which checks the
 * key and notes it. fileReadWhole runs several one-file requests at once on a lazily made curl
 * multi handle. fileReadBatch runs several many-file requests at once, each on its slot's own
 * HttpsConnection, and a BatchReader splits each answer into files. Every entry point clears
 * m_stop first, and abort() sets it and aborts both single-request transports.
 */
#include "LanferryHttpClient.h"

#include "BatchReader.h"

#include "core/DeviceKey.h"
#include "core/KeyBook.h"

#include <curl/curl.h>

#include <poll.h>

#include <algorithm>
#include <deque>

namespace {

// Pieces are asked for with their digest, CRC32C rather than SHA-256 (the
// bytes travel inside TLS); peers that do not know the header ignore it.
constexpr const char *kWantDigest = "Want-Content-Digest: crc32c=2, sha-256=1";

// Builds {"tid": tid} as JSON text, the whole body of the task calls that name only a task.
std::string tidBody(const std::string &tid)
{
    JsonPtr obj(json_object_new_object());
    jsonAdd(obj.get(), "tid", tid);
    return jsonText(obj.get());
}

// Builds the /file/read body; offset is where the read begins, and fileReadWhole always passes 0.
std::string fileReadBody(const std::string &tid, const std::string &fid, const std::string &subpath, int64_t offset)
{
    JsonPtr obj(json_object_new_object());
    jsonAdd(obj.get(), "tid", tid);
    jsonAdd(obj.get(), "fid", fid);
    jsonAdd(obj.get(), "subpath", subpath);
    jsonAddInt64(obj.get(), "offset", offset);
    return jsonText(obj.get());
}

} // namespace

std::string LanferryHttpClient::url(const PeerEndpoint &peer, const std::string &path)
{
    return "https://" + peer.host + ":" + std::to_string(peer.port) + path;
}

// m_stop lasts until the next entry call clears it. Multi's slots are not aborted here; the batch
// loops check cancelled() at each turn instead.
void LanferryHttpClient::abort()
{
    m_stop = true;
    abortRequest();
}

// Ends only the request in flight on m_helper or m_connection and leaves m_stop alone.
void LanferryHttpClient::abortRequest()
{
    m_helper.abort();
    m_connection.abort();
}

// Readies helper for one libcurl request: headers, pinned key, client certificate, method, time
// limits and buffer size. On false, res already holds status -1 and a "CURL: " text, and the
// helper's status is set to -1 too.
bool LanferryHttpClient::setUp(CurlEasy &helper, bool isPost, const PeerEndpoint &peer, const std::string &path,
                               const std::string &body, bool streaming, HttpResponse *res,
                               const std::vector<std::string> &extraHeaders)
{
    // "X-PWD:" followed by nothing makes libcurl leave the header out.
    std::vector<std::string> headers{"X-PWD: " + peer.pwd};
    // Every body is JSON; unlabelled, libcurl would call it a form.
    if (!body.empty())
        headers.push_back("Content-Type: application/json");
    // Extra headers such as kWantDigest follow X-PWD and Content-Type.
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    if (!helper.prepare(url(peer, path), body, headers)) {
        helper.setStatusCode(-1);
        res->status = -1;
        res->body = std::string("CURL: ") + curl_easy_strerror(CURLE_FAILED_INIT);
        return false;
    }
    // The key this end must show before anything is sent to it: the one
    // pinned for the device meant, or for the one that last answered there.
    res->keyUid = peer.uid;
    // With no uid given, the uid last seen answering at host:port is used. With neither, the pin
    // is empty, so any key is accepted and the one shown is noted.
    if (peer.keys && res->keyUid.empty())
        res->keyUid = peer.keys->uidAt(peer.host, peer.port);
    helper.setPinnedKey(peer.keys && !res->keyUid.empty() ? peer.keys->pinFor(res->keyUid) : std::string());
    // Without an own key both PEMs are set empty rather than left alone, so whatever a previous
    // request on this reused helper set is replaced.
    const std::shared_ptr<const DeviceKey> me = peer.keys ? peer.keys->ownKey() : nullptr;
    if (me)
        helper.setClientCertificate(me->certificatePem, me->keyPem);
    else
        helper.setClientCertificate(std::string(), std::string());
    CURL *h = helper.handle();
    if (isPost) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (body.empty()) {
            // Never let libcurl fall back to reading a body from stdin.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        }
    } else {
        // HTTPGET is set explicitly, so a helper whose last request posted goes back to GET.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // A speed floor of 1 byte per second held for m_stallSeconds is libcurl's form of the stall
    // timeout that HttpsConnection::setStallTimeout gives the streamed path.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, m_stallSeconds);
    // Pieces arrive in bigger gulps: fewer calls and writes per piece.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, streaming ? kStreamBufferSize : static_cast<long>(CURL_MAX_WRITE_SIZE));
    // Checked after prepare() cleared the abort flag, so a cancel that came
    // just before is not lost.
    if (m_cancelled && m_cancelled()) {
        // The helper is marked -1 as well, so a later settleKey or statusCode() read agrees with
        // res.
        helper.setStatusCode(-1);
        res->status = -1;
        res->body = std::string("CURL: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
        return false;
    }
    return true;
}

// Fills an HttpsConnection::Request the same way setUp fills the helper, moving the body in. It
// sets no time limits, because callers set them on the connection. It fails only when a cancel is
// already pending.
bool LanferryHttpClient::streamRequest(const PeerEndpoint &peer, const std::string &path, std::string body,
                                       const std::vector<std::string> &extraHeaders, HttpsConnection::Request *request,
                                       HttpResponse *res) const
{
    request->host = peer.host;
    request->port = peer.port;
    request->path = path;
    // An empty pwd gives "X-PWD: ", which HttpsConnection leaves out as a header with an empty
    // value, the same as libcurl does.
    request->headers = {"X-PWD: " + peer.pwd};
    if (!body.empty())
        request->headers.push_back("Content-Type: application/json");
    request->headers.insert(request->headers.end(), extraHeaders.begin(), extraHeaders.end());
    request->body = std::move(body);
    res->keyUid = peer.uid;
    if (peer.keys && res->keyUid.empty())
        res->keyUid = peer.keys->uidAt(peer.host, peer.port);
    request->pinnedKey = peer.keys && !res->keyUid.empty() ? peer.keys->pinFor(res->keyUid) : std::string();
    const std::shared_ptr<const DeviceKey> me = peer.keys ? peer.keys->ownKey() : nullptr;
    request->certificatePem = me ? me->certificatePem : std::string();
    request->keyPem = me ? me->keyPem : std::string();
    if (m_cancelled && m_cancelled()) {
        res->status = -1;
        res->body = std::string("CURL: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
        return false;
    }
    return true;
}

// Works for CurlEasy and HttpsConnection alike, using only keyMismatch(), pinnedKey() and
// peerKey(). A mismatch replaces any status and body with kKeyChanged. Otherwise the key is
// recorded only when a uid was given and the status is 2xx, and keyPinned is true only when the
// book reports it as first seen.
template <class Transport>
void LanferryHttpClient::settleKey(const Transport &helper, const PeerEndpoint &peer, HttpResponse *res)
{
    if (helper.keyMismatch()) {
        res->status = -1;
        res->keyChanged = true;
        res->body = kKeyChanged;
        return;
    }
    // The pinned key when there was one, or else the key the other end presented.
    res->peerKey = helper.pinnedKey().empty() ? helper.peerKey() : helper.pinnedKey();
    // The first exchange with a device pins the key it showed.
    if (peer.keys && !peer.uid.empty() && res->status >= 200 && res->status < 300)
        res->keyPinned =
            peer.keys->record(peer.uid, std::string(), res->peerKey, peer.host, peer.port) == KeyBook::Seen::First;
}

// Runs one blocking request and keeps its body in memory, at most maxOkBody bytes for a 200 and
// kMaxErrorBody for any other status. A 200 that runs over becomes status -1 with kAnswerTooLarge.
// An error text that runs over keeps its real status with the text cut short.
HttpResponse LanferryHttpClient::request(bool isPost, const PeerEndpoint &peer, const std::string &path,
                                         const std::string &body, size_t maxOkBody)
{
    m_stop = false;
    HttpResponse res;
    if (!setUp(m_helper, isPost, peer, path, body, false, &res))
        return res;
    CURL *h = m_helper.handle();
    bool tooLarge = false;
    bool errorCut = false;
    const bool ok = m_helper.perform([&](const char *data, size_t size) {
        // The final answer's headers are in before its first body byte.
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        const size_t cap = code == 200 ? maxOkBody : kMaxErrorBody;
        // E.g. cap 100, 90 bytes kept, a run of 30: take = min(30, 100 - 90) = 10, and since 10 <
        // 30 the transfer ends. The inner min keeps cap - size from wrapping below zero.
        const size_t take = std::min(size, cap - std::min(cap, res.body.size()));
        res.body.append(data, take);
        if (take < size) {
            // Taking fewer bytes than given ends the transfer here.
            tooLarge = code == 200;
            errorCut = code != 200;
        }
        return take;
    });
    // The cut error is only trusted when a real status arrived; otherwise it falls through to the
    // helper's error text.
    if (!ok && errorCut && m_helper.statusCode() > 0) {
        // What was kept of a long error text is the answer.
        res.status = m_helper.statusCode();
    } else if (!ok) {
        m_helper.setStatusCode(-1);
        res.status = -1;
        res.body = tooLarge ? std::string(kAnswerTooLarge) : m_helper.errorString();
    } else {
        res.status = m_helper.statusCode();
    }
    // Headers are copied even on failure, so whatever part of the head arrived is kept.
    res.headers = m_helper.responseHeaders();
    settleKey(m_helper, peer, &res);
    return res;
}

// Streams one request on m_connection, which start() reuses from call to call when the target and
// keys match. A 200 body goes to okBodySink, and any count it returns other than size ends the
// request. Any other status keeps its text capped at kMaxErrorBody.
HttpResponse LanferryHttpClient::streamed(const PeerEndpoint &peer, const std::string &path, std::string body,
                                          const std::vector<std::string> &extraHeaders,
                                          const CurlEasy::Sink &okBodySink)
{
    m_stop = false;
    HttpResponse res;
    HttpsConnection::Request request;
    if (!streamRequest(peer, path, std::move(body), extraHeaders, &request, &res))
        return res;
    HttpsConnection &connection = m_connection;
    bool errorCut = false;
    const HttpsConnection::Sink sink = [&](const char *data, size_t size) -> size_t {
        // The status is known before the first body byte reaches the sink, so each run is routed
        // by the final answer's code.
        if (connection.statusCode() == 200)
            return okBodySink(data, size);
        // What is kept of a long error text is the answer.
        const size_t take = std::min(size, kMaxErrorBody - std::min(kMaxErrorBody, res.body.size()));
        res.body.append(data, take);
        errorCut = take < size;
        return take;
    };
    // Set before every run, because the same connection serves each call.
    connection.setConnectTimeout(kConnectTimeoutSeconds);
    connection.setStallTimeout(m_stallSeconds);
    const bool ok = connection.run(std::move(request), sink);
    // Any failure other than a cut error text, including okBodySink refusing bytes, becomes -1
    // with the connection's error text.
    if (ok || (errorCut && connection.statusCode() > 0)) {
        res.status = connection.statusCode();
    } else {
        res.status = -1;
        res.body = connection.errorString();
    }
    res.headers = connection.responseHeaders();
    settleKey(connection, peer, &res);
    return res;
}

// A multi handle (whose connection cache outlives each call) and one easy
// handle per whole-file request in flight; a batch request runs on its slot's
// own connection, kept from call to call as well.
struct LanferryHttpClient::Multi {
    // One request in flight. fileReadWhole uses the helper, and fileReadBatch uses connection,
    // chunk, reader and running. index is the read's position in reads, and limit caps a 200 body.
    // sink lives in the slot so it outlives the request, as HttpsConnection::start requires.
    struct Slot {
        CurlEasy helper;
        HttpsConnection connection; // a batch request's
        bool running = false;
        size_t index = 0;
        std::vector<size_t> chunk; // a batch request's reads
        BatchReader reader;
        int64_t limit = 0;
        bool overflow = false;
        HttpResponse answer;
        CurlEasy::Sink sink;
    };
    // The handle may be null; both read loops then return without doing anything.
    CURLM *handle = curl_multi_init();
    std::vector<std::unique_ptr<Slot>> slots;

    // The first count slots (made as needed), all idle.
    std::vector<Slot *> take(size_t count)
    {
        while (slots.size() < count)
            slots.push_back(std::make_unique<Slot>());
        std::vector<Slot *> idle;
        for (size_t i = 0; i < count; ++i)
            idle.push_back(slots[i].get());
        return idle;
    }
    // Moves the transfers on, and hands each that ended (taken off the
    // handle) to ended(slot, result).
    template <typename Ended> void collect(size_t &running, const Ended &ended)
    {
        // active is not used; the caller keeps its own running count, which is lowered once per
        // finished message.
        int active = 0;
        curl_multi_perform(handle, &active);
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(handle, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL *h = msg->easy_handle;
            const CURLcode code = msg->data.result;
            // The easy handle comes off the multi handle before ended runs, so the slot can be
            // started again on the next turn.
            curl_multi_remove_handle(handle, h);
            --running;
            // Every handle on the multi handle is some slot's helper, since only start() adds one,
            // so the search finds a slot.
            const auto it =
                std::find_if(slots.begin(), slots.end(), [h](const auto &slot) { return slot->helper.handle() == h; });
            ended(it->get(), code);
        }
    }
    // Whatever still runs on the first count slots is dropped; its connection closes with it.
    void dropRunning(size_t count, const std::vector<Slot *> &idle)
    {
        // A slot missing from idle still has a transfer; taking its handle off the multi handle
        // ends that transfer.
        for (size_t i = 0; i < count; ++i) {
            CurlEasy &helper = slots[i]->helper;
            if (std::find(idle.begin(), idle.end(), slots[i].get()) == idle.end() && helper.handle())
                curl_multi_remove_handle(handle, helper.handle());
        }
    }

    // Each of the first count slots whose connection still runs a request
    // drops it, and that connection with it.
    void dropConnections(size_t count)
    {
        // abort() only marks the request, and the advance() right after it ends the request now
        // rather than on the next call.
        for (size_t i = 0; i < count; ++i) {
            if (slots[i]->running) {
                slots[i]->connection.abort();
                slots[i]->connection.advance();
                slots[i]->running = false;
            }
        }
    }

    // The handles come off the multi handle before the slots and their easy handles are destroyed,
    // and only then is the multi handle cleaned up.
    ~Multi()
    {
        for (const auto &slot : slots) {
            if (slot->helper.handle())
                curl_multi_remove_handle(handle, slot->helper.handle());
        }
        slots.clear();
        if (handle)
            curl_multi_cleanup(handle);
    }
};

// Defined here, after Multi is complete, so the unique Multi that m_multi holds can be destroyed.
LanferryHttpClient::LanferryHttpClient() = default;
LanferryHttpClient::~LanferryHttpClient() = default;

// Each read is its own POST /file/read from offset 0, with up to `slots` running at once. done
// gets the answers in finish order, not in reads order, and returning false stops the loop. A 200
// body is capped at the read's limit, and overflow says more was offered.
void LanferryHttpClient::fileReadWhole(
    const PeerEndpoint &peer, const std::string &tid, const std::vector<WholeRead> &reads, size_t inFlight,
    const std::function<bool(size_t index, HttpResponse &answer, bool overflow)> &done)
{
    m_stop = false;
    if (!m_multi)
        m_multi = std::make_unique<Multi>();
    Multi &multi = *m_multi;
    if (!multi.handle)
        return;
    // E.g. inFlight 8 and 3 reads give at most 3 slots. No reads gives min 0, raised to 1; nothing
    // starts, running stays 0, and the loop ends at once.
    const size_t slots = std::max<size_t>(1, std::min({inFlight, kWholeInFlight, reads.size()}));
    std::vector<Multi::Slot *> idle = multi.take(slots);
    size_t next = 0;
    size_t running = 0;
    bool stopped = false;
    // Starts reads[next] on an idle slot; false when it could not start (its
    // answer then tells why and is handed over like any other).
    const auto start = [&](Multi::Slot *slot) {
        slot->index = next;
        // A negative limit counts as 0, so any 200 body overflows.
        slot->limit = std::max<int64_t>(reads[next].limit, 0);
        // The body's buffer is kept from the last file: no growing it again.
        slot->answer.status = -1;
        slot->answer.body.clear();
        slot->answer.headers.clear();
        slot->answer.peerKey.clear();
        slot->answer.keyChanged = false;
        slot->answer.keyPinned = false;
        slot->overflow = false;
        const WholeRead &read = reads[next++];
        // The bigger stream buffer is used only when the file may exceed a quarter of it.
        if (!setUp(slot->helper, true, peer, "/file/read", fileReadBody(tid, read.fid, read.subpath, 0),
                   slot->limit > kStreamBufferSize / 4, &slot->answer, {kWantDigest}))
            return false;
        CURL *h = slot->helper.handle();
        // The status is read again on every run. The 200 buffer is reserved to its full cap once,
        // so appends never grow it again.
        slot->sink = [slot, h](const char *data, size_t size) -> size_t {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            std::string &body = slot->answer.body;
            const size_t cap = code == 200 ? static_cast<size_t>(slot->limit) : kMaxErrorBody;
            const size_t take = std::min(size, cap - std::min(cap, body.size()));
            if (body.capacity() < cap && code == 200)
                body.reserve(cap);
            body.append(data, take);
            // Taking fewer bytes ends the transfer, so the last call is the one that decides
            // overflow.
            slot->overflow = code == 200 && take < size;
            return take;
        };
        slot->helper.attach(slot->sink);
        if (curl_multi_add_handle(multi.handle, h) != CURLM_OK) {
            slot->answer.status = -1;
            slot->answer.body = std::string("CURL: ") + curl_easy_strerror(CURLE_FAILED_INIT);
            return false;
        }
        ++running;
        return true;
    };
    // The slot goes back to idle before done runs. Once stopped, done is never called again.
    const auto hand = [&](Multi::Slot *slot) {
        idle.push_back(slot);
        if (!stopped && !done(slot->index, slot->answer, slot->overflow))
            stopped = true;
    };

    // Each turn fills the idle slots, ends when nothing runs, hands out the finished requests, and
    // waits up to 50 ms for socket activity.
    while (!stopped) {
        if (cancelled())
            break;
        while (!stopped && !idle.empty() && next < reads.size()) {
            Multi::Slot *slot = idle.back();
            idle.pop_back();
            // A request that failed to start is handed over at once with its -1 answer.
            if (!start(slot))
                hand(slot);
        }
        if (running == 0)
            break;
        // finish(code) judges the libcurl result; a failure replaces the body with the helper's
        // error text.
        multi.collect(running, [&](Multi::Slot *slot, CURLcode code) {
            HttpResponse &answer = slot->answer;
            if (!slot->helper.finish(code)) {
                slot->helper.setStatusCode(-1);
                answer.status = -1;
                answer.body = slot->helper.errorString();
            } else {
                answer.status = slot->helper.statusCode();
            }
            answer.headers = slot->helper.responseHeaders();
            settleKey(slot->helper, peer, &answer);
            hand(slot);
        });
        // curl_multi_poll is skipped when nothing remains or done asked to stop.
        if (running > 0 && !stopped)
            curl_multi_poll(multi.handle, nullptr, 0, 50, nullptr);
    }
    // After a cancel or a stop, the transfers still on non-idle slots are dropped.
    multi.dropRunning(slots, idle);
}

// Groups reads into POST /file/batch requests, each on its slot's own kept HttpsConnection, and
// drives them without blocking through advance() and poll(). A 200 body is split by the slot's
// BatchReader into one answer per file for done. Reads the sender did not reach are queued again,
// and any failure is handed to each read not yet answered.
void LanferryHttpClient::fileReadBatch(
    const PeerEndpoint &peer, const std::string &tid, const std::vector<WholeRead> &reads, size_t inFlight,
    const std::function<bool(size_t index, HttpResponse &answer, bool overflow)> &done)
{
    m_stop = false;
    if (!m_multi)
        m_multi = std::make_unique<Multi>();
    Multi &multi = *m_multi;
    if (!multi.handle)
        return;
    const size_t slots = std::max<size_t>(1, std::min({inFlight, kWholeInFlight, reads.size()}));
    std::vector<Multi::Slot *> idle = multi.take(slots);
    // Read indices in order; requeued reads go back to the front.
    std::deque<size_t> pending;
    for (size_t i = 0; i < reads.size(); ++i)
        pending.push_back(i);
    size_t running = 0;
    size_t started = 0;
    bool stopped = false;
    // Returns whether to go on, so the reader's callback can stop feeding.
    const auto hand = [&](size_t index, HttpResponse &answer, bool overflow) {
        if (!stopped && !done(index, answer, overflow))
            stopped = true;
        return !stopped;
    };
    // Every read of the slot's request not answered yet gets this answer.
    const auto handRest = [&](Multi::Slot *slot, const HttpResponse &answer) {
        // Starts at reader.answered(), so reads already handed over are not handed again. Each one
        // gets its own copy because done takes a non-const answer.
        for (size_t i = slot->reader.answered(); i < slot->chunk.size() && !stopped; ++i) {
            HttpResponse copy = answer;
            hand(slot->chunk[i], copy, false);
        }
    };
    const auto start = [&](Multi::Slot *slot) {
        slot->chunk.clear();
        std::vector<int64_t> limits;
        int64_t bytes = 0;
        JsonPtr files(json_object_new_array());
        // The first request is short, so that landing starts early.
        const size_t most = started++ == 0 ? kFirstBatchFiles : kBatchFiles;
        // started counts the requests of this call; only the first one uses kFirstBatchFiles.
        while (!pending.empty() && slot->chunk.size() < most) {
            const WholeRead &read = reads[pending.front()];
            const int64_t limit = std::max<int64_t>(read.limit, 0);
            // Every request takes at least one read, even one above kBatchBytes. E.g. with a 10
            // MiB budget and limits of 4, 4 and 4 MiB, the first two go and the third waits for
            // the next request.
            if (!slot->chunk.empty() && bytes + limit > kBatchBytes)
                break;
            bytes += limit;
            limits.push_back(limit);
            slot->chunk.push_back(pending.front());
            pending.pop_front();
            JsonPtr file(json_object_new_object());
            jsonAdd(file.get(), "fid", read.fid);
            jsonAdd(file.get(), "subpath", read.subpath);
            json_object_array_add(files.get(), file.release());
        }
        JsonPtr body(json_object_new_object());
        jsonAdd(body.get(), "tid", tid);
        json_object_object_add(body.get(), "files", files.release());
        // The reader gets each file's limit in chunk order, plus the cap on error text.
        slot->reader.start(std::move(limits), kMaxErrorBody);
        // The answer is reset, because the slot's last request left its status and body in it.
        slot->answer = HttpResponse();
        HttpsConnection::Request request;
        // Fails only on a pending cancel; the -1 answer then goes to every read in chunk.
        if (!streamRequest(peer, "/file/batch", jsonText(body.get()), {kWantDigest}, &request, &slot->answer))
            return false;
        HttpsConnection &connection = slot->connection;
        // For a 200, the reader maps each frame's position to a read index through chunk.
        // Returning 0 instead of size ends the request and its connection, which happens when the
        // reader fails, done says stop, or a cancel arrives.
        slot->sink = [this, slot, &connection, &hand](const char *data, size_t size) -> size_t {
            if (connection.statusCode() == 200)
                return slot->reader.feed(data, size,
                                         [&](size_t position, HttpResponse &answer, bool overflow) {
                                             return hand(slot->chunk[position], answer, overflow) && !cancelled();
                                         })
                           ? size
                           : 0;
            // Any other status keeps its text capped; that text later becomes the answer of every
            // read in the chunk.
            std::string &text = slot->answer.body;
            const size_t take = std::min(size, kMaxErrorBody - std::min(kMaxErrorBody, text.size()));
            text.append(data, take);
            return take;
        };
        connection.setConnectTimeout(kConnectTimeoutSeconds);
        connection.setStallTimeout(m_stallSeconds);
        connection.start(std::move(request), slot->sink);
        slot->running = true;
        ++running;
        return true;
    };
    // What a finished request leaves: the reads the sender left out go back
    // to the front of the queue; on a failure each gets the failure.
    const auto settle = [&](Multi::Slot *slot, bool transferred) {
        // Once stopped, nothing more is handed or requeued.
        HttpResponse &answer = slot->answer;
        BatchReader &reader = slot->reader;
        if (stopped)
            return;
        if (!reader.error().empty()) {
            answer.status = -1;
            answer.body = reader.error();
        } else if (answer.status == 200 && reader.betweenFrames() && (transferred || reader.answered() > 0)) {
            if (reader.answered() == 0) {
                answer.status = -1;
                answer.body = "The other device sent none of the files asked for.";
            } else {
                // E.g. chunk [4, 5, 6, 7] with 2 answered puts 6 and 7 back at the front of
                // pending.
                pending.insert(pending.begin(), slot->chunk.begin() + static_cast<std::ptrdiff_t>(reader.answered()),
                               slot->chunk.end());
                return;
            }
        } else if (answer.status == 200) {
            // A 200 cut inside a file, or one that failed before any file arrived, fails the reads
            // it still owes.
            answer.status = -1;
            answer.body = transferred ? std::string("The other device's batch answer ended inside a file.")
                                      : slot->connection.errorString();
        }
        handRest(slot, answer);
    };

    // Refilled on each turn; each entry is a socket with the events its request is waiting for.
    std::vector<pollfd> waits; // the sockets of the requests that wait, each turn
    while (!stopped) {
        if (cancelled())
            break;
        while (!stopped && !idle.empty() && !pending.empty()) {
            Multi::Slot *slot = idle.back();
            idle.pop_back();
            if (!start(slot)) {
                idle.push_back(slot);
                handRest(slot, slot->answer);
            }
        }
        if (running == 0)
            break;
        waits.clear();
        int waitMs = 50;
        // Only the first `slots` slots belong to this call; slots left over from a larger earlier
        // call are never touched.
        for (size_t i = 0; i < slots && !stopped; ++i) {
            Multi::Slot *slot = multi.slots[i].get();
            if (!slot->running)
                continue;
            HttpsConnection &connection = slot->connection;
            // False means the request is still waiting, so its socket and its shortest time limit
            // join this turn's poll.
            if (!connection.advance()) {
                waits.push_back(pollfd{connection.socket(), connection.events(), 0});
                waitMs = std::min(waitMs, connection.waitMs());
                continue;
            }
            slot->running = false;
            --running;
            const bool transferred = connection.ok();
            // A status of 200 is kept even when the transfer failed, so settle can tell a usable
            // partial answer. E.g. a drop after 2 of 4 files gives ok() false, status 200, and the
            // last two reads requeued.
            slot->answer.status = transferred || connection.statusCode() == 200 ? connection.statusCode() : -1;
            if (slot->answer.status == -1)
                slot->answer.body = connection.errorString();
            slot->answer.headers = connection.responseHeaders();
            settleKey(connection, peer, &slot->answer);
            // Idle first, so a requeued remainder can start on this same slot in the next turn.
            idle.push_back(slot);
            settle(slot, transferred);
        }
        // Only when every running request waits: one that ended lets the next start at once.
        if (!stopped && !waits.empty() && waits.size() == running)
            ::poll(waits.data(), waits.size(), waitMs);
    }
    // Each slot still running aborts its request and closes its connection.
    multi.dropConnections(slots);
}

// Asks the device at peer for its identity and records its key under the uid it names. The key
// counts as vouched for when the fingerprint in the identity equals the key presented. Without a
// key book or a uid the outcome is Same, so nothing changes.
HttpResponse LanferryHttpClient::getInfo(const PeerEndpoint &peer, DeviceIdentity *info)
{
    HttpResponse res = request(false, peer, "/", std::string());
    if (res.status != 200)
        return res;
    JsonPtr obj = jsonParse(res.body);
    DeviceIdentity answered = deviceIdentityFromJson(obj.get());
    // Whoever answers here must show the key pinned for the uid it names. One
    // that names its own key in its identity presents it when it calls, too.
    const KeyBook::Seen seen =
        peer.keys && !answered.uid.empty()
            ? peer.keys->record(answered.uid, answered.name, res.peerKey, peer.host, peer.port,
                                !answered.fingerprint.empty() && answered.fingerprint == res.peerKey)
            : KeyBook::Seen::Same;
    // keyPinned may already be true from settleKey when a uid was given, or becomes true here on a
    // first sighting.
    res.keyPinned = res.keyPinned || seen == KeyBook::Seen::First;
    if (seen == KeyBook::Seen::Changed) {
        res.status = -1;
        res.keyChanged = true;
        res.keyUid = answered.uid;
        res.body = kKeyChanged;
        return res;
    }
    // info is filled only after the key check passes.
    if (info)
        *info = answered;
    return res;
}

// The in-memory form, for answers up to kMaxListingBody bytes.
HttpResponse LanferryHttpClient::fileRead(const PeerEndpoint &peer, const std::string &tid, const std::string &fid,
                                          const std::string &subpath, int64_t offset)
{
    return request(true, peer, "/file/read", fileReadBody(tid, fid, subpath, offset), kMaxListingBody);
}

// Streams the bytes from offset to sink. If-Match is sent only when a value is given.
HttpResponse LanferryHttpClient::fileRead(const PeerEndpoint &peer, const std::string &tid, const std::string &fid,
                                          const std::string &subpath, int64_t offset, const CurlEasy::Sink &sink,
                                          const std::string &ifMatch)
{
    std::vector<std::string> headers{kWantDigest};
    if (!ifMatch.empty())
        headers.push_back("If-Match: " + ifMatch);
    return streamed(peer, "/file/read", fileReadBody(tid, fid, subpath, offset), headers, sink);
}

// Sends the whole task with its file list as one JSON body.
HttpResponse LanferryHttpClient::taskRecv(const PeerEndpoint &peer, const TransferTask &task,
                                          const std::vector<TransferFile> &files)
{
    JsonPtr obj = transferTaskToJson(task, files);
    return request(true, peer, "/task/recv", jsonText(obj.get()));
}

// Tells the other end whether the task offered by tid is accepted.
HttpResponse LanferryHttpClient::taskRecvNotif(const PeerEndpoint &peer, const std::string &tid, bool accept)
{
    JsonPtr obj(json_object_new_object());
    jsonAdd(obj.get(), "tid", tid);
    jsonAddBool(obj.get(), "accept", accept);
    return request(true, peer, "/task/recv/notif", jsonText(obj.get()));
}

// Reports one file's status, offset and error text for task tid.
HttpResponse LanferryHttpClient::taskRecvProgress(const PeerEndpoint &peer, const std::string &tid,
                                                  const std::string &fid, const TransferFileStatus &status)
{
    JsonPtr obj(json_object_new_object());
    jsonAdd(obj.get(), "tid", tid);
    jsonAdd(obj.get(), "fid", fid);
    jsonAddInt(obj.get(), "status", status.status);
    jsonAddBool(obj.get(), "remote", status.remote);
    jsonAddInt64(obj.get(), "offset", status.offset);
    jsonAdd(obj.get(), "err", status.error);
    jsonAdd(obj.get(), "desc", status.desc);
    addFolderCount(obj.get(), status); // extra members: a peer without them ignores them
    return request(true, peer, "/task/recv/progress", jsonText(obj.get()));
}

// Both start and stop name only the task.
HttpResponse LanferryHttpClient::taskRecvStart(const PeerEndpoint &peer, const std::string &tid)
{
    return request(true, peer, "/task/recv/start", tidBody(tid));
}

HttpResponse LanferryHttpClient::taskRecvStop(const PeerEndpoint &peer, const std::string &tid)
{
    return request(true, peer, "/task/recv/stop", tidBody(tid));
}

HttpResponse LanferryHttpClient::shareFiles(const PeerEndpoint &peer)
{
    // Posts an empty JSON object, since the call takes no members.
    return request(true, peer, "/share/files", "{}");
}

// Sends this device's identity under "server" and the fids as an array of strings.
HttpResponse LanferryHttpClient::shareReq(const PeerEndpoint &peer, const DeviceIdentity &me,
                                          const std::vector<std::string> &fids)
{
    JsonPtr obj(json_object_new_object());
    json_object_object_add(obj.get(), "server", deviceIdentityToJson(me, true).release());
    json_object *list = json_object_new_array();
    for (const std::string &fid : fids)
        json_object_array_add(list, json_object_new_string_len(fid.data(), static_cast<int>(fid.size())));
    json_object_object_add(obj.get(), "fids", list);
    return request(true, peer, "/share/req", jsonText(obj.get()));
}
