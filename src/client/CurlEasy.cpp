/*
 * Wraps one reusable libcurl easy handle for HTTPS requests to peers. prepare() resets all
 * per-request state and sets the URL, headers and optional POST body; setPinnedKey() and
 * setClientCertificate() then add to the handle it made, and perform() or response() runs the
 * transfer. Static callbacks pass body bytes to a sink, gather the header text, note the key the
 * peer showed and let m_abort stop the transfer, and finish() then parses the headers and keeps
 * libcurl's code. Global setup happens once per process.
 */
#include "CurlEasy.h"

#include "core/DeviceKey.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <csignal>
#include <climits>
#include <mutex>

namespace {

std::once_flag g_curlInitOnce;

// Initialises libcurl before main() runs and cleans it up after main() returns.
struct CurlGlobal {
    CurlGlobal() { CurlEasy::globalInit(); }
    ~CurlGlobal() { curl_global_cleanup(); }
} g_curlGlobal;

bool startsWithHttp(const std::string &line)
{
    static const char kHttp[] = "http";
    if (line.size() < 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != kHttp[i])
            return false;
    }
    return true;
}

// A status line is "HTTP", at least one more character up to a blank, the
// blank, the decimal code, an optional blank and the reason phrase.
bool parseStatusLine(const std::string &line, int *code, std::string *reason)
{
    if (!startsWithHttp(line))
        return false;
    // Example: HTTP/1.1 200 OK scans /1.1 as the version, 200 as the code and OK as the reason;
    // HTTP/1.1 100 gives an empty reason.
    size_t i = 4;
    const size_t versionStart = i;
    while (i < line.size() && line[i] != ' ')
        ++i;
    if (i == versionStart || i >= line.size())
        return false;
    ++i; // the blank
    const size_t digitsStart = i;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
        ++i;
    if (i == digitsStart)
        return false;
    long long value = 0;
    bool overflow = false;
    for (size_t d = digitsStart; d < i && !overflow; ++d) {
        value = value * 10 + (line[d] - '0');
        overflow = value > INT_MAX;
    }
    if (i < line.size() && line[i] == ' ')
        ++i;
    // A code that does not fit is no answer we can act on.
    *code = overflow ? -1 : static_cast<int>(value);
    *reason = line.substr(i);
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

struct CurlEasy::Callbacks {
    static size_t write(char *data, size_t size, size_t count, void *userdata)
    {
        auto *self = static_cast<CurlEasy *>(userdata);
        const size_t n = size * count;
        // CURL_WRITEFUNC_ERROR, or any count other than n, makes libcurl end the transfer with an
        // error, so the sink can also stop it by taking fewer bytes.
        if (self->m_abort || !self->m_sink)
            return CURL_WRITEFUNC_ERROR;
        const size_t taken = (*self->m_sink)(data, n);
        self->m_receivedBytes += static_cast<int64_t>(taken);
        return taken;
    }

    static size_t header(char *data, size_t size, size_t count, void *userdata)
    {
        auto *self = static_cast<CurlEasy *>(userdata);
        const size_t n = size * count;
        // Header lines of every block, interim ones included, are gathered here and split only in
        // finish().
        self->m_headerText.append(data, n);
        // The connection is surely up while its answer arrives.
        if (self->m_pinnedKey.empty() && self->m_peerKey.empty())
            self->m_peerKey = presentedKey(self->m_handle);
        return n;
    }

    static std::string presentedKey(CURL *handle)
    {
        const curl_tlssessioninfo *info = nullptr;
        // Only the OpenSSL backend gives an SSL pointer here; with any other the key stays empty.
        if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
            info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
            return std::string();
        X509 *certificate = SSL_get1_peer_certificate(static_cast<SSL *>(info->internals));
        const std::string fingerprint = certificateFingerprint(certificate);
        X509_free(certificate);
        return fingerprint;
    }

    // Lets an abort take effect while no body bytes arrive (a silent peer).
    static int progress(void *userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<CurlEasy *>(userdata)->m_abort ? 1 : 0;
    }
};

void CurlEasy::globalInit()
{
    std::call_once(g_curlInitOnce, [] {
        // A peer that closes a connection must not end the program by
        // SIGPIPE. Ignoring it once here lets every request run with
        // CURLOPT_NOSIGNAL, instead of libcurl installing and restoring its
        // own handler around each transfer (several system calls a file).
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_ALL);
    });
}

CurlEasy::CurlEasy()
{
    globalInit();
}

CurlEasy::~CurlEasy()
{
    if (m_headerList)
        curl_slist_free_all(m_headerList);
    if (m_handle)
        curl_easy_cleanup(m_handle);
}

// Every field a request fills is reset here, so the same object and handle can serve one request
// after another; the handle is made on first use and kept.
bool CurlEasy::prepare(const std::string &url, const std::vector<std::string> &headers)
{
    m_responseHeaders.clear();
    m_statusCode = 0;
    m_statusText.clear();
    m_abort = false;
    m_receivedBytes = 0;
    if (m_headerList) {
        curl_slist_free_all(m_headerList);
        m_headerList = nullptr;
    }
    m_errorString.clear();
    m_curlCode = 0;
    m_pinnedKey.clear();
    m_peerKey.clear();
    m_url = url;
    m_body.clear();

    if (!m_handle) {
        m_handle = curl_easy_init();
        if (!m_handle)
            return false;
    }
    curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
    // The certificate is not checked against authorities or the host name; the peer is held to a
    // key only through setPinnedKey().
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(m_handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(m_handle, CURLOPT_URL, m_url.c_str());
    // The peers speak HTTP/1.1 only; never offer anything else on TLS.
    curl_easy_setopt(m_handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // An earlier POST on this handle must not turn this request into one.
    curl_easy_setopt(m_handle, CURLOPT_HTTPGET, 1L);
    for (const std::string &line : headers)
        m_headerList = curl_slist_append(m_headerList, line.c_str());
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_headerList);
    // This clears a pin left by the previous request, so setPinnedKey() must be called after
    // prepare().
    curl_easy_setopt(m_handle, CURLOPT_PINNEDPUBLICKEY, nullptr);
    return true;
}

void CurlEasy::setPinnedKey(const std::string &fingerprint)
{
    const std::string option = pinnedKeyOption(fingerprint);
    // An empty option leaves the request unpinned and m_pinnedKey empty, so the header callback
    // records the key shown instead.
    m_pinnedKey = option.empty() ? std::string() : fingerprint;
    if (m_handle)
        curl_easy_setopt(m_handle, CURLOPT_PINNEDPUBLICKEY, option.empty() ? nullptr : option.c_str());
}

void CurlEasy::setClientCertificate(const std::string &certificatePem, const std::string &keyPem)
{
    if (!m_handle)
        return;
    // An empty certificate or key removes any client certificate set earlier on the handle.
    if (certificatePem.empty() || keyPem.empty()) {
        curl_easy_setopt(m_handle, CURLOPT_SSLCERT_BLOB, nullptr);
        curl_easy_setopt(m_handle, CURLOPT_SSLKEY_BLOB, nullptr);
        return;
    }
    // libcurl copies blobs set with CURL_BLOB_COPY.
    curl_blob cert{const_cast<char *>(certificatePem.data()), certificatePem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char *>(keyPem.data()), keyPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(m_handle, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(m_handle, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(m_handle, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(m_handle, CURLOPT_SSLKEY_BLOB, &key);
}

bool CurlEasy::keyMismatch() const
{
    return m_curlCode == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

bool CurlEasy::prepare(const std::string &url, const std::string &body, std::vector<std::string> headers)
{
    // An empty body adds no Content-Length and, through the HTTPGET set in prepare(), stays a GET.
    if (!body.empty())
        headers.push_back("Content-Length: " + std::to_string(body.size()));
    if (!prepare(url, headers))
        return false;
    // The body is kept in a member because libcurl reads the POSTFIELDS data in place during the
    // transfer, after this function returns.
    m_body = body;
    if (!m_body.empty()) {
        curl_easy_setopt(m_handle, CURLOPT_POST, 1L);
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, m_body.data());
    }
    return true;
}

void CurlEasy::attach(const Sink &sink)
{
    // Header text is cleared here rather than in prepare(), just before the callbacks that fill it
    // are set.
    m_headerText.clear();
    if (!m_handle)
        return;
    // Only the sink's address is kept, so the sink must live until finish() clears it.
    m_sink = &sink;
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &Callbacks::progress);
    // Without this libcurl never calls the progress callback, and an abort would wait for the next
    // body bytes.
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
}

bool CurlEasy::finish(int curlCode)
{
    m_sink = nullptr;
    const auto rc = static_cast<CURLcode>(curlCode);
    m_curlCode = curlCode;
    // Headers are parsed even when the transfer failed, so the status of an answer cut short can
    // still be read.
    parseHeaderText(m_headerText, &m_statusCode, &m_statusText, &m_responseHeaders);
    if (rc != CURLE_OK) {
        m_errorString = std::string("CURL: ") + curl_easy_strerror(rc);
        return false;
    }
    return true;
}

bool CurlEasy::perform(const Sink &sink)
{
    attach(sink);
    return finish(m_handle ? curl_easy_perform(m_handle) : CURLE_FAILED_INIT);
}

std::string CurlEasy::response()
{
    std::string body;
    const bool ok = perform([&body](const char *data, size_t size) {
        body.append(data, size);
        return size;
    });
    return ok ? body : std::string();
}

void CurlEasy::parseHeaderText(const std::string &text, int *statusCode, std::string *statusText,
                               std::map<std::string, std::string> *headers)
{
    headers->clear();
    *statusCode = 0;
    statusText->clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line;
        line.reserve(end - pos);
        for (size_t i = pos; i < end; ++i) {
            if (text[i] != '\r')
                line += text[i];
        }
        pos = end + 1;

        int code = 0;
        std::string reason;
        if (parseStatusLine(line, &code, &reason)) {
            // A new header block begins (after an interim answer such as 100):
            // its headers replace those of the block before.
            *statusCode = code;
            *statusText = reason;
            // Example: after HTTP/1.1 100 Continue and HTTP/1.1 200 OK, only the 200 block's
            // status and headers remain.
            headers->clear();
            continue;
        }
        const size_t colon = line.find(':');
        // Lines without a colon, or starting with one, are skipped, as are the blank lines between
        // blocks.
        if (colon == std::string::npos || colon == 0)
            continue;
        size_t valueStart = colon + 1;
        while (valueStart < line.size() && isBlank(line[valueStart]))
            ++valueStart;
        size_t valueEnd = line.size();
        while (valueEnd > valueStart && isBlank(line[valueEnd - 1]))
            --valueEnd;
        // A header with an empty value is dropped; a repeated name keeps its last value, and names
        // keep the case they were sent with.
        if (valueEnd == valueStart)
            continue;
        (*headers)[line.substr(0, colon)] = line.substr(valueStart, valueEnd - valueStart);
    }
}
