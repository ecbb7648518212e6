// The calls this device makes to other devices' HTTPS service, one method per
// route, each answering an HttpResponse. Owns one CurlEasy, so a client is
// used by one thread at a time and reuses its connection between calls.
#pragma once

#include "CurlEasy.h"
#include "HttpsConnection.h"
#include "PeerEndpoint.h"

#include "core/DeviceIdentity.h"
#include "store/TransferRecords.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Companions;

class LanferryHttpClient {
public:
    LanferryHttpClient();
    ~LanferryHttpClient();
    LanferryHttpClient(const LanferryHttpClient &) = delete;
    LanferryHttpClient &operator=(const LanferryHttpClient &) = delete;

    static constexpr long kConnectTimeoutSeconds = 5;
    // A peer that sends nothing for this long while a request runs ends it.
    static constexpr long kDefaultStallSeconds = 30;
    // libcurl's receive buffer while a body streams to a sink.
    static constexpr long kStreamBufferSize = 256 * 1024;
    // The most of an answer's body that is kept: a 200 answer beyond its
    // limit fails the request (status -1, kAnswerTooLarge); any other
    // answer's body is cut at kMaxErrorBody and keeps its status.
    static constexpr size_t kMaxAnswerBody = 1024 * 1024;       // identities, lists, offers
    static constexpr size_t kMaxListingBody = 64 * 1024 * 1024; // one folder level of a folder entry
    static constexpr size_t kMaxErrorBody = 64 * 1024;
    static constexpr const char *kAnswerTooLarge = "The other device's answer is too large.";
    static constexpr const char *kKeyChanged = "The other device's key has changed since it was last seen.";

    // GET "/". On 200 the body is read into *info; otherwise *info is untouched.
    // With a book of keys, the uid answered must not have another key pinned
    // (keyChanged otherwise); its key is pinned when it is the first.
    HttpResponse getInfo(const PeerEndpoint &peer, DeviceIdentity *info);
    // One piece of a file (from offset) or a folder listing, kept up to kMaxListingBody.
    HttpResponse fileRead(const PeerEndpoint &peer, const std::string &tid, const std::string &fid,
                          const std::string &subpath, int64_t offset);
    // fileRead handing the body of a 200 answer to sink as it arrives instead
    // of keeping it (the answer's body is then empty); any other answer's body
    // is kept as usual. A sink that takes fewer bytes than given ends the request.
    // The piece's SHA-256 digest is asked for (Content-Digest), and with an
    // ifMatch tag the sender answers 412 instead when the file is no longer
    // that version.
    HttpResponse fileRead(const PeerEndpoint &peer, const std::string &tid, const std::string &fid,
                          const std::string &subpath, int64_t offset, const CurlEasy::Sink &sink,
                          const std::string &ifMatch = std::string());
    // One file of fileReadWhole: its first piece, kept in memory up to limit
    // bytes (the size the sender offered).
    struct WholeRead {
        std::string fid;
        std::string subpath;
        int64_t limit = 0;
    };
    // The most requests fileReadWhole runs at once: with 4, the receiver of
    // 10,000 files of 4 KiB mostly waited for answers and took 20% longer.
    static constexpr size_t kWholeInFlight = 8;
    // "/file/read" from offset 0 for several files of a task, up to inFlight
    // (at most kWholeInFlight) at once, each request on a connection of its own that is kept for the next call, so
    // that the round trips of small files overlap. Each answer is handed to
    // done(index, answer) on the calling thread as soon as it is complete,
    // while the others go on; a 200 answer that goes past limit bytes ends
    // there, with overflow set (and status -1); any other answer's body is
    // kept up to 64 KiB. Each asks for its digest. When done answers false, or on abort() or cancel,
    // no further request starts and those running are dropped: reads never
    // handed to done were not received.
    void fileReadWhole(const PeerEndpoint &peer, const std::string &tid, const std::vector<WholeRead> &reads,
                       size_t inFlight,
                       const std::function<bool(size_t index, HttpResponse &answer, bool overflow)> &done);
    // Files one "/file/batch" request asks for at most, and the most bytes
    // their limits add up to (beyond the first file). Fewer requests cost less
    // on both sides; smaller ones let the sender read the next while the
    // receiver lands the last.
    static constexpr size_t kBatchFiles = 256;
    static constexpr size_t kFirstBatchFiles = 32;
    static constexpr int64_t kBatchBytes = 4 * 1024 * 1024;
    // fileReadWhole through "/file/batch", for a sender that names "batch" in
    // its features: each request asks for many files, whose answer carries
    // them one after another, and each is handed to done as soon as it is in.
    // The files a sender leaves out of an answer are asked for again.
    void fileReadBatch(const PeerEndpoint &peer, const std::string &tid, const std::vector<WholeRead> &reads,
                       size_t inFlight,
                       const std::function<bool(size_t index, HttpResponse &answer, bool overflow)> &done);
    // Offers a task; pass the peer-side copy (mirrorForPeer) and its files.
    HttpResponse taskRecv(const PeerEndpoint &peer, const TransferTask &task, const std::vector<TransferFile> &files);
    HttpResponse taskRecvNotif(const PeerEndpoint &peer, const std::string &tid, bool accept);
    // Sends the status as given; the caller decides whose side "remote" names.
    HttpResponse taskRecvProgress(const PeerEndpoint &peer, const std::string &tid, const std::string &fid,
                                  const TransferFileStatus &status);
    HttpResponse taskRecvStart(const PeerEndpoint &peer, const std::string &tid);
    HttpResponse taskRecvStop(const PeerEndpoint &peer, const std::string &tid);
    HttpResponse shareFiles(const PeerEndpoint &peer);
    // Sends this device's identity me (password masked) with the wanted share ids.
    HttpResponse shareReq(const PeerEndpoint &peer, const DeviceIdentity &me, const std::vector<std::string> &fids);

    // Any thread: sets the stop flag and ends the running request with status
    // -1. Both are cleared when the next request starts.
    void abort();
    // Any thread: ends the running request with status -1, and nothing else.
    void abortRequest();
    // Set by abort() since the current request started; operations made of
    // several requests check it between them.
    bool isStopped() const { return m_stop; }

    // Asked when a request starts: while it answers true, requests fail at
    // once with status -1 instead of reaching the network. Lets the owner of a
    // job cancel it even between two requests, where abort() alone would be
    // cleared by the next request.
    void setCancelCheck(std::function<bool()> cancelled) { m_cancelled = std::move(cancelled); }
    const std::function<bool()> &cancelCheck() const { return m_cancelled; }
    // Stopped by abort(), or cancelled by the owner's check: work made of
    // several requests, or spread over several connections, ends on either.
    bool cancelled() const { return m_stop || (m_cancelled && m_cancelled()); }
    void setStallTimeout(long seconds) { m_stallSeconds = seconds; }
    long stallTimeout() const { return m_stallSeconds; }
    // The threads that work made of several requests runs its side requests
    // and landing on (a worker's own); none: such work brings its own.
    void setCompanions(Companions *companions) { m_companions = companions; }
    Companions *companions() const { return m_companions; }

    CurlEasy &helper() { return m_helper; }
    // Runs the requests that stream a piece's bytes to a sink; while one
    // runs, the answer's status and headers are known here from its first
    // body byte on.
    HttpsConnection &connection() { return m_connection; }

    // "https://host:port/path".
    static std::string url(const PeerEndpoint &peer, const std::string &path);

private:
    HttpResponse request(bool isPost, const PeerEndpoint &peer, const std::string &path, const std::string &body,
                         size_t maxOkBody = kMaxAnswerBody);
    // A POST whose 200 answer's body goes to okBodySink, on connection().
    HttpResponse streamed(const PeerEndpoint &peer, const std::string &path, std::string body,
                          const std::vector<std::string> &extraHeaders, const CurlEasy::Sink &okBodySink);
    // Prepares helper for a request; false when it cannot run (no handle, or
    // cancelled: res then tells why).
    bool setUp(CurlEasy &helper, bool isPost, const PeerEndpoint &peer, const std::string &path,
               const std::string &body, bool streaming, HttpResponse *res,
               const std::vector<std::string> &extraHeaders = {});
    // The request for a connection of our own, as setUp prepares libcurl's;
    // false when cancelled (res then tells why).
    bool streamRequest(const PeerEndpoint &peer, const std::string &path, std::string body,
                       const std::vector<std::string> &extraHeaders, HttpsConnection::Request *request,
                       HttpResponse *res) const;
    // After a request: notes the key shown, pins it for a device met for the
    // first time, or marks the answer keyChanged.
    template <class Transport>
    static void settleKey(const Transport &helper, const PeerEndpoint &peer, HttpResponse *res);

    CurlEasy m_helper;
    HttpsConnection m_connection;
    // fileReadWhole's connections: a multi handle and its easy handles.
    struct Multi;
    std::unique_ptr<Multi> m_multi;
    std::atomic<bool> m_stop{false};
    std::function<bool()> m_cancelled;
    long m_stallSeconds = kDefaultStallSeconds;
    Companions *m_companions = nullptr;
};
