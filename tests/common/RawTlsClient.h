// A bare TLS client for tests: sends exactly the bytes it is given (malformed
// requests included) from a chosen local address, and reads one HTTP answer.
#pragma once

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>

class RawTlsClient {
public:
    struct Answer {
        int status = -1;                                 // -1: no answer (connection closed or timed out)
        std::multimap<std::string, std::string> headers; // names lower-cased
        std::string body;
        std::string header(const std::string &name) const
        {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };

    RawTlsClient() = default;
    ~RawTlsClient() { close(); }
    RawTlsClient(const RawTlsClient &) = delete;
    RawTlsClient &operator=(const RawTlsClient &) = delete;

    // Before connect(): a small receive buffer, so that an unread answer
    // stalls the sender after a few MiB instead of filling loopback's buffers.
    void setReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }

    bool connect(int port, const char *sourceAddress = "127.0.0.1", const char *host = "127.0.0.1")
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{15, 0}; // a silent server must not hang the test
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (m_receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress, &local.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &remote.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
            return false;
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        return SSL_connect(m_ssl) == 1;
    }

    // After connect(): SHA-256 of the public key (DER SubjectPublicKeyInfo)
    // of the certificate the server presented, in hex; empty without one.
    std::string peerKeyFingerprint() const
    {
        X509 *cert = m_ssl ? SSL_get1_peer_certificate(m_ssl) : nullptr;
        unsigned char *der = nullptr;
        const int size = cert ? i2d_PUBKEY(X509_get0_pubkey(cert), &der) : -1;
        X509_free(cert);
        if (size <= 0)
            return std::string();
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, static_cast<size_t>(size), digest);
        OPENSSL_free(der);
        std::string text;
        for (unsigned char byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    }

    void close()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_ctx) {
            SSL_CTX_free(m_ctx);
            m_ctx = nullptr;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_pending.clear();
    }

    SSL *ssl() const { return m_ssl; }

    // False when the peer stopped taking bytes (closed, reset).
    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n =
                SSL_write(m_ssl, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20)));
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one answer (its body by Content-Length, or up to the close).
    Answer readAnswer(int timeoutMs = 10000)
    {
        Answer a;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t end;
        while ((end = m_pending.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(deadline))
                return a;
        }
        const std::string head = m_pending.substr(0, end);
        m_pending.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() < 12)
            return a;
        a.status = std::stoi(statusLine.substr(9, 3));
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            a.headers.emplace(name, value);
        }
        const std::string length = a.header("content-length");
        if (!length.empty()) {
            const size_t want = std::stoull(length);
            while (m_pending.size() < want) {
                if (!readMore(deadline))
                    break;
            }
            a.body = m_pending.substr(0, std::min(want, m_pending.size()));
            m_pending.erase(0, a.body.size());
        }
        return a;
    }

    // A whole request with a body, as our peers send it.
    static std::string post(const std::string &path, const std::string &body, const std::string &extraHeaders = {})
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
    }
    static std::string get(const std::string &path, const std::string &extraHeaders = {})
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    }

    // Whether bytes of an answer have arrived (or arrive within timeoutMs), without reading them.
    // (What TLS itself sends, such as session tickets, does not count.)
    bool answerArriving(int timeoutMs)
    {
        if (!m_pending.empty())
            return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Without blocking: what is there may be TLS's own records only.
            const int flags = ::fcntl(m_fd, F_GETFL);
            ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
            char byte;
            const int n = SSL_peek(m_ssl, &byte, 1);
            ::fcntl(m_fd, F_SETFL, flags);
            if (n > 0)
                return true;
            if (!waitReadable(deadline))
                return false;
        }
    }

    // Reads and drops up to max bytes of what arrives, as a slow reader would;
    // the bytes read (0 when nothing came in time or the connection ended).
    size_t drain(size_t max, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[16384];
        for (;;) {
            const int n = SSL_read(m_ssl, buf, static_cast<int>(std::min(max, sizeof buf)));
            if (n > 0)
                return static_cast<size_t>(n);
            if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ)
                return 0;
            if (!waitReadable(deadline))
                return 0;
        }
    }

private:
    // Waits until the socket may have bytes or the deadline passes; false once it has passed.
    bool waitReadable(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        return true;
    }

    bool readMore(std::chrono::steady_clock::time_point deadline)
    {
        char buf[65536];
        for (;;) {
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n > 0) {
                m_pending.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ)
                return false;
            if (!waitReadable(deadline))
                return false;
        }
    }

    int m_fd = -1;
    int m_receiveBuffer = 0;
    SSL_CTX *m_ctx = nullptr;
    SSL *m_ssl = nullptr;
    std::string m_pending;
};
