/*
 * Sends one HTTP/1.1 GET or POST at a time over TLS on a nonblocking socket and passes the
 * answer's body to a caller's sink as it arrives. Each request is a state machine: start builds
 * the request text and either reuses the kept connection or begins a new one. advance then steps
 * it through Connecting, Handshaking, Sending, ReadingHead and ReadingBody to Done, and returns
 * false when a step would block; events and waitMs say what to poll for and for how long, and run
 * does that loop itself. complete and fail both end a request in Done and close the connection
 * unless it can carry the next request. One deadline covers connecting, and each step that makes
 * progress pushes it forward by the stall time.
 */
#include "HttpsConnection.h"

#include "CurlEasy.h"

#include "core/ContentCheck.h"
#include "core/DeviceKey.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// One context for every connection of the process; each connection sets the
// certificate it presents on its own SSL.
SSL_CTX *sharedContext()
{
    // The lambda runs once per process, on the first call. A null context is returned as it is,
    // and stepConnect then fails with an SSL connect error.
    static SSL_CTX *context = [] {
        CurlEasy::globalInit(); // SIGPIPE ignored
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx)
            return ctx;
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // No chain check is made on the other end's certificate; its only check is the fingerprint
        // comparison in stepHandshake, and that happens only when a key is pinned.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // stepSend resumes a write at m_out.data() + m_outPos after a WANT_READ or WANT_WRITE, so
        // the retried call may pass another pointer; partial writes let SSL_write report part of
        // the buffer as sent.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Whole runs of records per read from the socket.
        SSL_CTX_set_read_ahead(ctx, 1);
        // Sized to kReadAhead, the same size stepSend gives m_in, so one read from the socket can
        // bring in many records.
        SSL_CTX_set_default_read_buffer_len(ctx, HttpsConnection::kReadAhead);
        return ctx;
    }();
    return context;
}

// Case-insensitive match of one comma-separated element, trimmed of spaces and tabs. For example
// "Keep-Alive , Upgrade" holds "keep-alive". The loop runs while pos <= size, so an empty element
// after a trailing comma is also checked.
bool hasToken(const std::string &value, const char *token)
{
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t end = value.find(',', pos);
        if (end == std::string::npos)
            end = value.size();
        size_t a = pos;
        size_t b = end;
        while (a < b && (value[a] == ' ' || value[a] == '\t'))
            ++a;
        while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t'))
            --b;
        if (b - a == std::strlen(token) && strncasecmp(value.data() + a, token, b - a) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// A decimal length, nothing else; -1 when it is not one or too large.
int64_t parseLength(const std::string &text)
{
    // At most 18 digits keeps value * 10 + digit below the int64 maximum; leading zeros are
    // accepted.
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// The certificate and key this end presents, parsed once for as long as they stay the same.
struct HttpsConnection::Tls {
    // The PEM texts are kept so that a later set with the same texts returns without parsing
    // again.
    std::string certificatePem;
    std::string keyPem;
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;

    void set(const std::string &certPem, const std::string &privatePem)
    {
        if (certPem == certificatePem && privatePem == keyPem)
            return;
        clear();
        certificatePem = certPem;
        keyPem = privatePem;
        // With either text empty, nothing is parsed and stepConnect presents no certificate.
        if (certPem.empty() || privatePem.empty())
            return;
        BIO *certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        BIO *keyBio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
        // A parse failure leaves that pointer null; stepConnect presents the pair only when both
        // are set. ERR_clear_error drops parse errors so a later SSL_get_error is not confused by
        // them.
        certificate = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
        key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(certBio);
        BIO_free(keyBio);
        ERR_clear_error();
    }
    void clear()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
        certificate = nullptr;
        key = nullptr;
        certificatePem.clear();
        keyPem.clear();
    }
    ~Tls() { clear(); }
};

HttpsConnection::HttpsConnection() : m_tls(std::make_unique<Tls>())
{
}

HttpsConnection::~HttpsConnection()
{
    closeConnection();
}

void HttpsConnection::closeConnection()
{
    if (m_ssl) {
        // A connection closed between answers says so; one closed inside an
        // answer has nothing more to say.
        if (m_state == State::Idle || (m_state == State::Done && m_reusable))
            SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Also reset on failure, so a connection that was closed is never taken for a reusable one.
    m_reusable = false;
    m_connectedPeerKey.clear();
    ERR_clear_error();
}

bool HttpsConnection::sameTarget(const Request &request) const
{
    // A pinned key must equal the key the kept connection showed; with no pin, any kept connection
    // to the same host, port and client certificate will do.
    return request.host == m_request.host && request.port == m_request.port &&
           request.certificatePem == m_request.certificatePem && request.keyPem == m_request.keyPem &&
           (request.pinnedKey.empty() || request.pinnedKey == m_connectedPeerKey);
}

void HttpsConnection::start(Request request, const Sink &sink)
{
    // Every per-answer field is reset so nothing of the previous answer carries into this one.
    m_abort = false;
    m_sink = &sink;
    m_status = 0;
    m_statusText.clear();
    m_headers.clear();
    m_head.clear();
    m_interim = 0;
    m_keepAlive = true;
    m_chunked = false;
    m_lengthKnown = false;
    m_length = 0;
    m_left = 0;
    m_chunk = Chunk::Size;
    m_line.clear();
    m_trailerBytes = 0;
    m_received = 0;
    m_code = 0;
    m_detail.clear();
    m_peerKey.clear();
    m_inPos = m_inLen = 0;
    // A pinned key for which pinnedKeyOption gives an empty result is treated as no pin at all.
    if (pinnedKeyOption(request.pinnedKey).empty())
        request.pinnedKey.clear();

    // An IPv6 literal is bracketed in the Host line, e.g. host fe80::1 with port 443 gives "Host:
    // [fe80::1]:443".
    std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
    m_out = (request.body.empty() ? "GET " : "POST ") + request.path + " HTTP/1.1\r\nHost: " + host + ":" +
            std::to_string(request.port) + "\r\n";
    for (const std::string &line : request.headers) {
        const size_t colon = line.find(':');
        // A header line with no colon, or with only blanks after it (such as "X-Empty: "), is
        // dropped.
        if (colon == std::string::npos || line.find_first_not_of(" \t", colon + 1) == std::string::npos)
            continue;
        m_out += line + "\r\n";
    }
    if (!request.body.empty())
        m_out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    m_out += "\r\n";
    m_out += request.body;
    m_outPos = 0;

    // A kept connection the other end closed, or wrote to, while it was idle
    // is not used again.
    bool keep = m_ssl && m_reusable && sameTarget(request);
    if (keep) {
        // A zero-timeout poll that reports anything, whether data or the other end closing, means
        // the connection is not reused.
        pollfd p{m_fd, POLLIN, 0};
        keep = ::poll(&p, 1, 0) == 0;
    }
    m_request = std::move(request);
    if (keep) {
        // m_reusable stays false until this answer completes; m_reused is what lets
        // retryOnNewConnection send the request again.
        m_reused = true;
        m_reusable = false;
        // The peer key is reported only for an unpinned request.
        m_peerKey = m_request.pinnedKey.empty() ? m_connectedPeerKey : std::string();
        m_state = State::Sending;
        m_deadline = Clock::now() + std::chrono::seconds(m_stallSeconds);
        return;
    }
    // Idle before closing makes closeConnection send a close notice on a kept connection that is
    // dropped here.
    m_state = State::Idle;
    closeConnection();
    m_reused = false;
    // start returns no result: a failure here is recorded in m_code with the state Done, and
    // advance then returns true at once.
    beginConnect();
}

bool HttpsConnection::beginConnect()
{
    // This one deadline covers the TCP connect and the TLS handshake together.
    m_deadline = Clock::now() + std::chrono::seconds(m_connectSeconds);
    m_state = State::Connecting;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(m_request.port);
    const int rc = ::getaddrinfo(m_request.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found)
        return fail(CURLE_COULDNT_RESOLVE_HOST, rc != 0 ? gai_strerror(rc) : std::string());
    int error = 0;
    // Each address is tried in turn until a socket connects or is in progress. Only that one is
    // kept, so a later connect error shows up in stepConnect without falling back to the next
    // address.
    for (addrinfo *a = found; a; a = a->ai_next) {
        m_fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            error = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS)
            break;
        error = errno;
        ::close(m_fd);
        m_fd = -1;
    }
    ::freeaddrinfo(found);
    // error holds the errno of the last address tried.
    if (m_fd < 0)
        return fail(CURLE_COULDNT_CONNECT, std::strerror(error));
    m_want = POLLOUT;
    return true;
}

bool HttpsConnection::stepConnect()
{
    // Writable means the connect has ended one way or the other, so SO_ERROR tells which.
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
        m_want = POLLOUT;
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
        return fail(CURLE_COULDNT_CONNECT, std::strerror(error));
    SSL_CTX *context = sharedContext();
    m_ssl = context ? SSL_new(context) : nullptr;
    if (!m_ssl || SSL_set_fd(m_ssl, m_fd) != 1)
        return fail(CURLE_SSL_CONNECT_ERROR);
    m_tls->set(m_request.certificatePem, m_request.keyPem);
    // The certificate and key are presented only when both parsed; a failure to use them fails
    // before any handshake.
    if (m_tls->certificate && m_tls->key &&
        (SSL_use_certificate(m_ssl, m_tls->certificate) != 1 || SSL_use_PrivateKey(m_ssl, m_tls->key) != 1))
        return fail(CURLE_SSL_CERTPROBLEM);
    SSL_set_connect_state(m_ssl);
    m_state = State::Handshaking;
    return true;
}

bool HttpsConnection::stepHandshake()
{
    const int rc = SSL_do_handshake(m_ssl);
    if (rc != 1) {
        const int error = SSL_get_error(m_ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            m_want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            return false;
        }
        return fail(CURLE_SSL_CONNECT_ERROR);
    }
    // Nothing goes to an end that does not show the key pinned for it.
    X509 *certificate = SSL_get1_peer_certificate(m_ssl);
    const std::string presented = certificateFingerprint(certificate);
    X509_free(certificate);
    if (!m_request.pinnedKey.empty() && presented != m_request.pinnedKey)
        return fail(CURLE_SSL_PINNEDPUBKEYNOTMATCH);
    // Kept across requests so that sameTarget can match a later pin against this connection.
    m_connectedPeerKey = presented;
    m_peerKey = m_request.pinnedKey.empty() ? presented : std::string();
    m_state = State::Sending;
    // From here on the stall time applies, refreshed by each write and read that moves.
    m_deadline = Clock::now() + std::chrono::seconds(m_stallSeconds);
    return true;
}

bool HttpsConnection::stepSend()
{
    while (m_outPos < m_out.size()) {
        const int rc = SSL_write(m_ssl, m_out.data() + m_outPos, static_cast<int>(m_out.size() - m_outPos));
        if (rc <= 0) {
            const int error = SSL_get_error(m_ssl, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                m_want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                return false;
            }
            const int sendError = errno;
            // errno is taken first because retryOnNewConnection closes the connection and
            // reconnects, which can change it.
            return retryOnNewConnection() || fail(CURLE_SEND_ERROR, std::strerror(sendError));
        }
        m_outPos += static_cast<size_t>(rc);
        m_deadline = Clock::now() + std::chrono::seconds(m_stallSeconds);
    }
    m_out.clear();
    m_state = State::ReadingHead;
    // m_in only ever grows to kReadAhead and is never shrunk.
    if (m_in.size() < kReadAhead)
        m_in.resize(kReadAhead);
    return true;
}

bool HttpsConnection::retryOnNewConnection()
{
    // Only a request that got nothing back, on a connection kept from before:
    // the other end closed it between answers.
    const bool nothingBack =
        m_state == State::Sending || (m_state == State::ReadingHead && m_head.empty() && m_status == 0);
    if (!m_reused || !nothingBack)
        return false;
    // The request and sink are moved out because start overwrites m_request and clears m_abort; an
    // abort seen before is set again so it is not lost.
    Request request = std::move(m_request);
    const Sink *sink = m_sink;
    const bool aborted = m_abort;
    m_state = State::Idle;
    closeConnection();
    // The new connection has m_reused false, so a second failure takes the normal path.
    start(std::move(request), *sink); // on a new connection: once only
    if (aborted)
        m_abort = true;
    return true;
}

bool HttpsConnection::stepRead()
{
    for (;;) {
        // Buffered bytes are used before the socket is read again; a consume step may stop at the
        // answer's end and leave bytes behind.
        if (m_inPos < m_inLen) {
            const bool going = m_state == State::ReadingHead ? consumeHead() : consumeBody();
            if (!going || m_state == State::Done)
                return true;
            continue;
        }
        if (m_abort)
            return fail(CURLE_ABORTED_BY_CALLBACK);
        m_inPos = m_inLen = 0;
        int rc = SSL_read(m_ssl, m_in.data(), static_cast<int>(m_in.size()));
        if (rc <= 0) {
            const int error = SSL_get_error(m_ssl, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                m_want = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                ERR_clear_error();
                return false;
            }
            // A close notice can end only a body that has neither a length nor chunks, and then
            // the answer is complete; otherwise the end of the connection is an error.
            const bool cleanEnd = error == SSL_ERROR_ZERO_RETURN;
            ERR_clear_error();
            if (retryOnNewConnection())
                return true;
            if (m_state == State::ReadingBody && !m_chunked && !m_lengthKnown && cleanEnd) {
                m_keepAlive = false;
                complete();
                return true;
            }
            if (m_state == State::ReadingHead && m_head.empty())
                return fail(CURLE_GOT_NOTHING);
            return fail(m_state == State::ReadingBody ? CURLE_PARTIAL_FILE : CURLE_RECV_ERROR);
        }
        m_inLen = static_cast<size_t>(rc);
        // The records already read ahead come along, without another call
        // to the socket; a record not yet whole stays for the next turn.
        while (m_inLen + 16 * 1024 + 256 <= m_in.size() && SSL_has_pending(m_ssl)) {
            rc = SSL_read(m_ssl, m_in.data() + m_inLen, static_cast<int>(m_in.size() - m_inLen));
            if (rc <= 0) {
                ERR_clear_error();
                break;
            }
            m_inLen += static_cast<size_t>(rc);
        }
        m_deadline = Clock::now() + std::chrono::seconds(m_stallSeconds);
    }
}

bool HttpsConnection::consumeHead()
{
    const size_t before = m_head.size();
    m_head.append(m_in.data() + m_inPos, m_inLen - m_inPos);
    // The search starts three bytes back, so a blank line split across reads is found, e.g.
    // "\r\n\r" at the end of one read and "\n" at the start of the next.
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = m_head.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        m_inPos = m_inLen;
        if (m_head.size() > kMaxHead)
            return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's head is too long");
        return true;
    }
    // What follows the head is the body's, still in the buffer.
    m_inPos = m_inLen - (m_head.size() - (end + 4));
    m_head.resize(end + 4);
    if (m_head.size() > kMaxHead)
        return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's head is too long");
    CurlEasy::parseHeaderText(m_head, &m_status, &m_statusText, &m_headers);
    if (m_status <= 0 || m_head.compare(0, 5, "HTTP/") != 0)
        return fail(CURLE_WEIRD_SERVER_REPLY);
    // The head is cleared so the next answer's head is parsed on its own; kMaxInterim bounds how
    // many interim answers come before it.
    if (m_status < 200) { // an interim answer: the real one follows, soon
        if (++m_interim > kMaxInterim)
            return fail(CURLE_WEIRD_SERVER_REPLY, "it answers nothing but interim answers");
        m_head.clear();
        return true;
    }
    const std::string connection = headerValue(m_headers, "Connection");
    // HTTP/1.0 keeps the connection only if it says keep-alive; later versions keep it unless it
    // says close.
    m_keepAlive =
        m_head.compare(0, 8, "HTTP/1.0") == 0 ? hasToken(connection, "keep-alive") : !hasToken(connection, "close");
    const std::string encoding = headerValue(m_headers, "Transfer-Encoding");
    const std::string length = headerValue(m_headers, "Content-Length");
    m_state = State::ReadingBody;
    // 204 and 304 have no body whatever their headers say; Transfer-Encoding is checked before
    // Content-Length.
    if (m_status == 204 || m_status == 304) {
        m_lengthKnown = true;
        m_length = 0;
    } else if (!encoding.empty()) {
        if (!hasToken(encoding, "chunked"))
            return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's encoding is unknown");
        m_chunked = true;
    } else if (!length.empty()) {
        m_length = parseLength(length);
        if (m_length < 0)
            return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's length is not a number");
        m_lengthKnown = true;
    } else {
        m_keepAlive = false; // the body ends where the connection does
    }
    m_left = m_length;
    // With a zero length the answer completes here, and stepRead stops at Done.
    if (m_lengthKnown && m_length == 0)
        complete();
    return true;
}

bool HttpsConnection::deliver(const char *data, size_t size)
{
    if (size == 0)
        return true;
    if (m_abort)
        return fail(CURLE_ABORTED_BY_CALLBACK);
    // The sink returns how many bytes it took; fewer than offered fails the request, and min keeps
    // an overlarge count from being added.
    const size_t taken = (*m_sink)(data, size);
    m_received += static_cast<int64_t>(std::min(taken, size));
    if (taken != size)
        return fail(CURLE_WRITE_ERROR);
    return true;
}

bool HttpsConnection::consumeBody()
{
    const char *data = m_in.data() + m_inPos;
    const size_t available = m_inLen - m_inPos;
    if (!m_chunked) {
        // Bytes past a known length stay in m_in, and complete then refuses to reuse the
        // connection.
        const size_t take = m_lengthKnown ? static_cast<size_t>(std::min<int64_t>(m_left, available)) : available;
        m_inPos += take;
        if (!deliver(data, take))
            return false;
        if (m_lengthKnown) {
            m_left -= static_cast<int64_t>(take);
            if (m_left == 0)
                complete();
        }
        return true;
    }
    switch (m_chunk) {
    case Chunk::Data: {
        const size_t take = static_cast<size_t>(std::min<int64_t>(m_left, available));
        m_inPos += take;
        m_left -= static_cast<int64_t>(take);
        if (m_left == 0)
            m_chunk = Chunk::DataEnd;
        // The position and count move before delivering; if the sink fails, fail closes the
        // connection anyway.
        return deliver(data, take);
    }
    case Chunk::Size:
    case Chunk::DataEnd:
    case Chunk::Trailer: {
        // One line at a time: a chunk's size, the end of its data, or a trailer.
        const char *newline = static_cast<const char *>(std::memchr(data, '\n', available));
        const size_t take = newline ? static_cast<size_t>(newline - data) + 1 : available;
        m_line.append(data, take);
        m_inPos += take;
        if (m_line.size() > 4096)
            return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's chunk line is too long");
        if (!newline)
            return true;
        std::string line = m_line;
        m_line.clear();
        // Both CR and LF are stripped, so lines ending in a bare LF are also accepted.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (m_chunk == Chunk::DataEnd) {
            // After a chunk's data only an empty line may follow.
            if (!line.empty())
                return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's chunk is longer than it said");
            m_chunk = Chunk::Size;
        } else if (m_chunk == Chunk::Trailer) {
            // The 2 counts the line ending that was stripped.
            m_trailerBytes += line.size() + 2;
            if (m_trailerBytes > kMaxHead)
                return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's trailer is too long");
            if (line.empty())
                complete();
        } else {
            // The hex size may be followed by an extension after ';' or a blank, e.g. "1a;x=y"
            // gives 26.
            const size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
            const std::string hex = line.substr(0, digits);
            // At most 15 hex digits keeps the size below 2^60, so it fits in int64.
            if (hex.empty() || hex.size() > 15 ||
                (digits != std::string::npos && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t'))
                return fail(CURLE_WEIRD_SERVER_REPLY, "its answer's chunk size is not a number");
            m_left = static_cast<int64_t>(std::stoull(hex, nullptr, 16));
            // A size of 0 starts the trailer section, which ends at its first empty line.
            m_chunk = m_left == 0 ? Chunk::Trailer : Chunk::Data;
            m_trailerBytes = 0;
        }
        return true;
    }
    }
    return true;
}

void HttpsConnection::complete()
{
    m_state = State::Done;
    m_code = 0;
    // Bytes beyond the answer belong to nothing we asked for.
    m_reusable = m_keepAlive && m_inPos == m_inLen;
    if (!m_reusable)
        closeConnection();
}

bool HttpsConnection::fail(int code, std::string detail)
{
    m_code = code;
    m_detail = std::move(detail);
    m_state = State::Done;
    m_reusable = false;
    closeConnection();
    return false;
}

bool HttpsConnection::timedOut()
{
    if (Clock::now() < m_deadline)
        return false;
    fail(CURLE_OPERATION_TIMEDOUT);
    return true;
}

bool HttpsConnection::advance()
{
    // A request that has ended, by complete or by fail, reports true every time.
    if (m_state == State::Done)
        return true;
    if (m_abort) {
        fail(CURLE_ABORTED_BY_CALLBACK);
        return true;
    }
    // Steps keep running while each one makes progress; the loop stops only at Done or at a step
    // that would block.
    for (;;) {
        bool moved = false;
        switch (m_state) {
        case State::Idle:
        case State::Done:
            return true;
        case State::Connecting:
            moved = stepConnect();
            break;
        case State::Handshaking:
            moved = stepHandshake();
            break;
        case State::Sending:
            moved = stepSend();
            break;
        case State::ReadingHead:
        case State::ReadingBody:
            moved = stepRead();
            break;
        }
        if (m_state == State::Done)
            return true;
        if (!moved)
            return timedOut();
    }
}

short HttpsConnection::events() const
{
    // Set by the last step that had to wait, to POLLIN or POLLOUT.
    return m_want;
}

int HttpsConnection::waitMs() const
{
    // The time left until the deadline, clamped between 0 and 1000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 1000)));
}

bool HttpsConnection::run(Request request, const Sink &sink)
{
    start(std::move(request), sink);
    while (!advance()) {
        pollfd p{m_fd, m_want, 0};
        // Short waits: an abort from another thread is seen soon.
        ::poll(&p, 1, std::min(waitMs(), 50));
    }
    return ok();
}

std::string HttpsConnection::errorString() const
{
    if (m_code == 0)
        return std::string();
    // Empty when the last request succeeded; otherwise libcurl's text for the code, followed by
    // any detail in parentheses.
    std::string text = std::string("CURL: ") + curl_easy_strerror(static_cast<CURLcode>(m_code));
    if (!m_detail.empty())
        text += " (" + m_detail + ")";
    return text;
}

bool HttpsConnection::keyMismatch() const
{
    // True only when the last request failed because the other end's certificate did not match the
    // pinned key.
    return m_code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}
