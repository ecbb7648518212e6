// One kept-alive HTTPS/1.1 connection to another device that streams the body
// of each answer to a sink, for the requests that carry file bytes.
//
// It exists for speed: OpenSSL here reads ahead, many TLS records in one
// system call, and the sink gets as many records' bytes at a time as have
// already arrived. (libcurl reads each 16 KiB record with two calls and waits
// on the socket between records.) Like CurlEasy, it checks no chain or host
// name: a device is known by its pinned key, which is checked before the
// request goes out. Failures are libcurl's codes, so that an answer reads
// the same whichever way it came.
//
// It never blocks unless asked to (run()): start() a request, then advance()
// it whenever socket() is ready for events(), until it is done. One thread at
// a time drives it; any thread may abort() it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

class HttpsConnection {
public:
    // Gets each run of body bytes; any other count than size ends the request
    // (and the connection with it).
    using Sink = std::function<size_t(const char *data, size_t size)>;

    struct Request {
        std::string host;
        int port = 0;
        std::string path;
        std::string body; // sent as a POST; empty: a GET
        // Header lines without CRLF; one whose value is empty is left out.
        std::vector<std::string> headers;
        // The key the other end must present (64 hex digits); empty: any,
        // and the one presented is noted (peerKey()).
        std::string pinnedKey;
        // Presented when the other end asks for a certificate; empty: none.
        std::string certificatePem;
        std::string keyPem;
    };

    // The most bytes of an answer's status line and headers.
    static constexpr size_t kMaxHead = 64 * 1024;
    // The most interim (1xx) answers before the answer itself.
    static constexpr int kMaxInterim = 8;
    // What OpenSSL reads from the socket at once.
    static constexpr size_t kReadAhead = 128 * 1024;

    HttpsConnection();
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection &) = delete;
    HttpsConnection &operator=(const HttpsConnection &) = delete;

    void setConnectTimeout(long seconds) { m_connectSeconds = seconds; }
    // A request during which nothing arrives (nor leaves) for this long fails.
    void setStallTimeout(long seconds) { m_stallSeconds = seconds; }

    // Starts request; the connection of the last one is used again when it is
    // still open, to the same place, with the same keys. sink must outlive
    // the request.
    void start(Request request, const Sink &sink);
    // Moves the request on as far as it goes without waiting. True once it
    // is done (ok() or not).
    bool advance();
    bool done() const { return m_state == State::Done; }
    // What the request waits for: the socket and its poll events, and how
    // long it may wait before advance() must look at its time limits.
    int socket() const { return m_fd; }
    short events() const;
    int waitMs() const;
    // start() and advance() until done; false when the request failed.
    bool run(Request request, const Sink &sink);

    // Ends the request soon: at once when it is driven by run(), at the
    // next advance() otherwise. Cleared by start().
    void abort() { m_abort = true; }

    // After done(): whether the whole answer came (an HTTP error status is
    // not a failure), and libcurl's code for why not.
    bool ok() const { return done() && m_code == 0; }
    int code() const { return m_code; }
    std::string errorString() const;
    bool keyMismatch() const;

    // Known once the head is in, before the first body byte reaches the sink.
    int statusCode() const { return m_status; }
    const std::map<std::string, std::string> &responseHeaders() const { return m_headers; }
    // The body length the answer announced, or -1.
    int64_t contentLength() const { return m_chunked || !m_lengthKnown ? -1 : m_length; }
    int64_t receivedBytes() const { return m_received; }
    const std::string &pinnedKey() const { return m_request.pinnedKey; }
    // The fingerprint of the key the other end presented, when none was pinned.
    const std::string &peerKey() const { return m_peerKey; }

private:
    enum class State { Idle, Connecting, Handshaking, Sending, ReadingHead, ReadingBody, Done };
    struct Tls;

    bool sameTarget(const Request &request) const;
    void closeConnection();
    bool beginConnect();
    bool stepConnect();
    bool stepHandshake();
    bool stepSend();
    bool stepRead();
    // Consumes bytes of m_in from m_inPos; false when the request ended.
    bool consumeHead();
    bool consumeBody();
    bool deliver(const char *data, size_t size);
    // The answer is complete: keep or close the connection.
    void complete();
    bool fail(int code, std::string detail = std::string());
    // A reused connection the other end had closed: try once on a new one.
    bool retryOnNewConnection();
    bool timedOut();

    std::unique_ptr<Tls> m_tls;
    int m_fd = -1;
    SSL *m_ssl = nullptr;
    bool m_reusable = false; // the last answer left the connection open
    bool m_reused = false;   // this request runs on a connection used before
    std::string m_connectedPeerKey;
    State m_state = State::Idle;
    short m_want = 0;
    Request m_request;
    const Sink *m_sink = nullptr;
    std::string m_out;
    size_t m_outPos = 0;
    std::vector<char> m_in;
    size_t m_inPos = 0;
    size_t m_inLen = 0;
    std::string m_head;
    int m_interim = 0;

    int m_status = 0;
    std::string m_statusText;
    std::map<std::string, std::string> m_headers;
    bool m_keepAlive = true;
    bool m_chunked = false;
    bool m_lengthKnown = false;
    int64_t m_length = 0;
    int64_t m_left = 0; // of the body, or of the current chunk
    enum class Chunk { Size, Data, DataEnd, Trailer } m_chunk = Chunk::Size;
    std::string m_line;
    size_t m_trailerBytes = 0; // of a chunked answer's trailer so far
    int64_t m_received = 0;

    int m_code = 0;
    std::string m_detail;
    std::string m_peerKey;
    std::atomic<bool> m_abort{false};
    long m_connectSeconds = 5;
    long m_stallSeconds = 30;
    std::chrono::steady_clock::time_point m_deadline; // of the connect, then of the stall
};
