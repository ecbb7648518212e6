/*
 * Serves the routes of a file-transfer device over HttpsFrontEnd. route() maps each request head
 * to a handler, a worker pool, a body limit and, for every fixed path, a password check that runs
 * before the body is read. The handlers parse small JSON bodies, find task and file records
 * through TaskStore (behind caches guarded by m_sendFilesMutex), check the caller's key against
 * the one pinned in the KeyBook, and hand the work to owner callbacks, all of which start()
 * requires to be set. Share requests create outgoing tasks, which are kept in m_shareTasks until a
 * file of theirs is read or their lifetime runs out. start() loads the device identity and key,
 * stops any running front end and listens with TLS built from that key.
 */
#include "LanferryHttpServer.h"
#include "FileWork.h"

#include "core/BatchFrame.h"
#include "core/ContentCheck.h"
#include "core/DataFolder.h"
#include "core/DeviceKey.h"
#include "core/Json.h"
#include "core/PeerText.h"
#include "store/ShareFilesDb.h"
#include "store/TaskStore.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QThread>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr const char *kText = "text/plain";
constexpr const char *kJson = "application/json";
constexpr const char *kSharingDisabled = "The sharing function has been disabled.";
constexpr const char *kTooManyFiles = "Too many files in one offer.";

// Sets the status and the body with its type; it returns void, so the void handlers can end with
// "return answer(...)".
void answer(ServerAnswer &res, int status, const std::string &body, const char *type = kText)
{
    res.status = status;
    res.set_content(body, type);
}

// Loads this device's certificate and key into the context and sets the protocol floor.
bool setUpTls(SSL_CTX &ctx, const DeviceKey &deviceKey)
{
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    // Both PEM texts are read from memory; a BIO that cannot be made leaves its certificate or key
    // null, which makes ok false, and the frees below accept null.
    BIO *certBio = BIO_new_mem_buf(deviceKey.certificatePem.data(), static_cast<int>(deviceKey.certificatePem.size()));
    BIO *keyBio = BIO_new_mem_buf(deviceKey.keyPem.data(), static_cast<int>(deviceKey.keyPem.size()));
    X509 *cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // Short-circuits in order: the key is installed only after the certificate, and the final
    // check confirms that the key belongs to that certificate.
    const bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
                    SSL_CTX_check_private_key(&ctx) == 1;
    // Callers are asked for their own key, and any is taken: devices sign
    // their own certificates, and a caller is known by its key (its
    // fingerprint against the one pinned for the uid it claims), not by a
    // chain. A caller that has none goes on without one.
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    // A resumed session (callers resume theirs on every new connection) keeps
    // the caller's certificate; OpenSSL refuses to resume one under a verify
    // mode without a context to file it under.
    static const unsigned char kSessionContext[] = "lanferry";
    // sizeof counts the terminating zero, so one is taken off to leave it out of the context id.
    SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
    // The context takes its own references to the certificate and key, so the local ones are freed
    // whether or not they were installed.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    // The verify mode and session context are set even when ok is false; the front end then starts
    // nothing.
    return ok;
}

// A sub-path inside a folder record, as a peer may send it: relative, and no
// component that is empty, "." or "..". A backslash is an ordinary character.
bool isAcceptableSubPath(const std::string &subpath)
{
    // An empty sub-path is accepted here; each caller decides what it means for its record.
    if (subpath.empty())
        return true;
    // A leading slash would make the path absolute, and an embedded zero byte would cut it short
    // once it is handed on as a C string.
    if (subpath.front() == '/' || subpath.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    // Walks the slash-separated parts: "a/b" yields "a" and then "b" and is accepted; "a//b" and
    // "a/" both yield an empty part and are refused.
    for (;;) {
        const size_t slash = subpath.find('/', start);
        const std::string part = subpath.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// "image/" and a subtype of letters, digits and ".+-", as the share list names types.
bool isImageTypeName(const std::string &type)
{
    // The length must be over six, so the subtype is not empty, and at most 64. The prefix is
    // compared without case, so "IMAGE/png" passes.
    if (type.size() <= 6 || type.size() > 64 || strncasecmp(type.c_str(), "image/", 6) != 0)
        return false;
    // Each char is cast to unsigned char so that isalnum stays defined for bytes above 127.
    return std::all_of(type.begin() + 6, type.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
    });
}

JsonPtr parseBody(const IncomingRequest &req)
{
    return jsonParse(req.body); // not JSON: every key reads as empty
}

} // namespace

// A piece size below one is raised to one, an empty data folder falls back to the default path,
// and without a share db the shared instance is used.
LanferryHttpServer::LanferryHttpServer(int32_t pieceSize, std::string dataFolder, ShareFilesDb *shares)
    : m_features(kOwnFeatures), m_pieceSize(std::max<int32_t>(pieceSize, 1)),
      m_dataFolder(dataFolder.empty() ? dataFolderPath() : std::move(dataFolder)),
      m_shares(shares ? *shares : ShareFilesDb::instance())
{
    // One worker fewer than the ideal thread count, but never under 8: 16 threads give 15, 4 give
    // 8. The count is first raised to at least 1, because Qt reports -1 when it cannot tell.
    const size_t workers = std::max<size_t>(8, static_cast<size_t>(std::max(1, QThread::idealThreadCount())) - 1);
    // The router captures this, so the front end must be stopped before the members it reaches are
    // gone; the destructor's stop() waits for route work under way. Each lent buffer holds exactly
    // one piece.
    m_frontEnd =
        std::make_unique<HttpsFrontEnd>([this](Request &req, HttpsFrontEnd::Route *r) { return route(req, r); },
                                        workers, static_cast<size_t>(m_pieceSize));
}

LanferryHttpServer::~LanferryHttpServer()
{
    stop();
}

// Fills route for a request head and returns false when no handler matches the method and path.
bool LanferryHttpServer::route(Request &req, HttpsFrontEnd::Route *route)
{
    using Pool = HttpsFrontEnd::Pool;
    using Handler = void (LanferryHttpServer::*)(const Request &, Response &);
    struct Fixed {
        const char *method;
        const char *path;
        Handler handler;
        bool password;
        size_t maxBody;
        Pool pool;
    };
    // Every fixed entry asks for the password; only the two thumbnail paths parsed below go
    // without it. Only an offer to receive may carry the larger body.
    static const Fixed fixed[] = {
        {"GET", "/", &LanferryHttpServer::handleIdentity, true, kMaxSmallBodySize, Pool::Quick},
        {"POST", "/file/read", &LanferryHttpServer::handleFileRead, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/file/batch", &LanferryHttpServer::handleFileBatch, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/task/recv", &LanferryHttpServer::handleTaskRecv, true, kMaxBodySize, Pool::Work},
        {"POST", "/task/recv/notif", &LanferryHttpServer::handleTaskNotif, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/task/recv/progress", &LanferryHttpServer::handleTaskProgress, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/task/recv/start", &LanferryHttpServer::handleTaskStart, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/task/recv/stop", &LanferryHttpServer::handleTaskStop, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/share/files", &LanferryHttpServer::handleShareFiles, true, kMaxSmallBodySize, Pool::Work},
        {"POST", "/share/req", &LanferryHttpServer::handleShareReq, true, kMaxSmallBodySize, Pool::Work},
    };
    Handler handler = nullptr;
    bool password = false;
    // The first entry whose method and path both match exactly wins.
    for (const Fixed &f : fixed) {
        if (req.method == f.method && req.path == f.path) {
            handler = f.handler;
            password = f.password;
            route->maxBody = f.maxBody;
            route->pool = f.pool;
            // Only the two file-reading routes get a lent piece buffer, since they read file bytes
            // straight into it.
            route->needsBuffer =
                f.handler == &LanferryHttpServer::handleFileRead || f.handler == &LanferryHttpServer::handleFileBatch;
            break;
        }
    }
    if (!handler && req.method == "GET") {
        // "/file/thumb/<tid>/<fid>" and "/share/thumb/<id>": no password, decoded parameters.
        std::vector<std::string> parts;
        // Starts after the leading slash, so "/file/thumb/t1/f1" yields file, thumb, t1, f1. The
        // <= also catches a trailing slash, which adds an empty last part.
        size_t start = 1;
        while (start <= req.path.size()) {
            size_t slash = req.path.find('/', start);
            if (slash == std::string::npos)
                slash = req.path.size();
            parts.push_back(req.path.substr(start, slash - start));
            start = slash + 1;
        }
        // Any empty part (a doubled or trailing slash) means there is no route.
        for (const std::string &p : parts) {
            if (p.empty())
                return false;
        }
        if (parts.size() == 4 && parts[0] == "file" && parts[1] == "thumb")
            handler = &LanferryHttpServer::handleFileThumb;
        else if (parts.size() == 3 && parts[0] == "share" && parts[1] == "thumb")
            handler = &LanferryHttpServer::handleShareThumb;
        if (!handler)
            return false;
        // Only the id parts after the two fixed ones become matches, percent-decoded, so the file
        // thumbnail gets exactly two and the share thumbnail one.
        for (size_t i = 2; i < parts.size(); ++i)
            req.matches.push_back(percentDecode(parts[i]));
        // Thumbnail routes get the small body limit, the Work pool, no buffer and no beforeBody.
        route->maxBody = kMaxSmallBodySize;
        route->pool = Pool::Work;
    }
    if (!handler)
        return false;
    // As beforeBody, the check answers a wrong password before any body larger than the uncounted
    // size is read.
    if (password)
        route->beforeBody = [this](const Request &q, Response &r) { return checkPassword(q, r); };
    // The member pointer is captured by value; the non-const request binds to the handlers' const
    // parameter.
    route->handle = [this, handler](Request &q, Response &r) { (this->*handler)(q, r); };
    return true;
}

bool LanferryHttpServer::checkPassword(const Request &req, Response &res)
{
    std::string error;
    // The identity is read on each call, so a changed password applies to the next request without
    // a restart.
    const DeviceIdentity me = loadDeviceIdentity(m_dataFolder, &error);
    if (me.uid.empty()) {
        // Without the settings the password is unknown: refuse rather than let everyone in.
        answer(res, 500, error);
        return false;
    }
    // An empty configured password lets every caller in, and no attempts are counted.
    if (me.pwd.empty())
        return true;
    // A blocked address is refused before any hashing, and this refusal does not count as a
    // further failure.
    if (m_limiter.isBlocked(req.remote_addr)) {
        answer(res, 429, "Too many attempts.");
        return false;
    }
    // Both sides are hashed, so the comparison always runs over SHA-1's 20 bytes whatever the
    // header's length, and CRYPTO_memcmp takes the same time wherever the bytes differ.
    const QByteArray expected = QCryptographicHash::hash(QByteArray::fromStdString(me.pwd), QCryptographicHash::Sha1);
    const QByteArray given =
        QCryptographicHash::hash(QByteArray::fromStdString(req.get_header_value("X-PWD")), QCryptographicHash::Sha1);
    if (CRYPTO_memcmp(expected.constData(), given.constData(), static_cast<size_t>(expected.size())) == 0)
        return true;
    // Only a mismatch is recorded against the address; a success clears nothing here.
    m_limiter.recordFailure(req.remote_addr);
    answer(res, 401, "Invalid password.");
    return false;
}

// Lets the call go on unless the caller's key contradicts what the KeyBook knows for uid;
// otherwise it answers 403 and returns false.
bool LanferryHttpServer::callerMayBe(const Request &req, const std::string &uid, Response &res)
{
    // The local copy keeps the KeyBook alive for this call even if m_keys is replaced meanwhile.
    std::shared_ptr<KeyBook> keys = m_keys;
    // With no KeyBook or no claimed uid there is nothing to check against, so the call goes on.
    if (!keys || uid.empty())
        return true;
    const std::string pinned = keys->pinFor(uid);
    // A device that has always called without a key of its own (one that
    // knows nothing of keys) goes on with its password alone, unverified.
    if (pinned.empty() || req.caller_key == pinned || (req.caller_key.empty() && !keys->presentsOwnKey(uid)))
        return true;
    answer(res, 403, kWrongCallerKey);
    return false;
}

// Records the caller's key for uid and reports how it compared with the pin: verified unless the
// key changed, met only on first sight.
LanferryHttpServer::Caller LanferryHttpServer::meetCaller(const Request &req, const std::string &uid,
                                                          const std::string &name, int32_t port)
{
    Caller caller;
    // The key is always passed on, even when nothing is recorded, because the caller has no key,
    // there is no KeyBook or the uid is empty.
    caller.key = req.caller_key;
    std::shared_ptr<KeyBook> keys = m_keys;
    if (!keys || req.caller_key.empty() || uid.empty())
        return caller;
    const KeyBook::Seen seen = keys->record(uid, name, req.caller_key, req.remote_addr, port, true);
    caller.verified = seen != KeyBook::Seen::Changed;
    caller.met = seen == KeyBook::Seen::First;
    return caller;
}

// Returns the remote uid of a send task stored on this device, cached by tid. It is empty for an
// invalid or unknown tid, and callerMayBe then finds nothing to check.
std::string LanferryHttpServer::peerOfSendTask(const std::string &tid)
{
    {
        std::lock_guard<std::mutex> lock(m_sendFilesMutex);
        const auto it = m_taskPeers.find(tid);
        if (it != m_taskPeers.end())
            return it->second;
    }
    TransferTask task;
    // The id is checked before it reaches the store; a missing task and a store error alike give
    // an empty uid, which is not cached.
    if (!isValidStoreId(tid) || TaskStore::in(m_dataFolder, true).readTask(tid, &task) <= 0)
        return std::string();
    std::lock_guard<std::mutex> lock(m_sendFilesMutex);
    // At kSendFilesKept entries the whole cache is cleared rather than one entry evicted.
    if (m_taskPeers.size() >= kSendFilesKept)
        m_taskPeers.clear();
    m_taskPeers[tid] = task.remote_uid;
    return task.remote_uid;
}

void LanferryHttpServer::handleIdentity(const Request &, Response &res)
{
    // The fingerprint and features come from fields written before the front end started.
    DeviceIdentity me = loadDeviceIdentity(m_dataFolder);
    me.fingerprint = m_fingerprint;
    me.features = m_features;
    answer(res, 200, jsonText(deviceIdentityToJson(me, false).get()), kJson);
}

void LanferryHttpServer::handleFileRead(const Request &req, Response &res)
{
    const JsonPtr body = parseBody(req);
    const std::string tid = jsonString(body.get(), "tid");
    const std::string fid = jsonString(body.get(), "fid");
    const std::string subpath = jsonString(body.get(), "subpath");
    const int64_t offset = jsonInt64(body.get(), "offset");
    TransferFile file;
    // findSendFile answers 404, 403 or 500 by itself; the caller's key is checked only once the
    // file was found.
    if (!findSendFile(tid, fid, true, &file, res) || !callerMayBe(req, peerOfSendTask(tid), res))
        return;
    // A sub-path is allowed only on a directory record, and it must stay inside it.
    if (!subpath.empty() && (file.mime != kDirectoryMime || !isAcceptableSubPath(subpath)))
        return answer(res, 403, "Invalid File.");

    // The front end lent this request a buffer; a large piece holds it until the answer is out.
    const std::shared_ptr<char> &buffer = req.buffer;
    // Reads at most one piece and no more than the lent buffer: a 1 MiB buffer with 256 KiB pieces
    // gives 256 KiB.
    const int32_t size = static_cast<int32_t>(std::min<size_t>(req.bufferSize, static_cast<size_t>(m_pieceSize)));
    if (!buffer || size <= 0)
        return answer(res, 503, "Server busy.");
    const OnReadFileResult r = onReadFile(tid, file, subpath, offset, buffer.get(), size);
    if (r.failed)
        return answer(res, 500, r.data);
    // A directory read returns its listing in data, so the answer is marked as the end.
    if (r.isDir) {
        res.set_header("X-EOF", "1");
        return answer(res, 200, r.data, "inode/directory");
    }
    // A caller that holds bytes of one version of the file gets no bytes of
    // another: it starts again instead of splicing the two.
    const std::string ifMatch = req.get_header_value("if-match");
    // The ETag is set before the 412 check, so a refused caller also learns the current version's
    // tag.
    if (!r.etag.empty())
        res.set_header("ETag", r.etag);
    if (!ifMatch.empty() && !ifMatchAccepts(ifMatch, r.etag))
        return answer(res, 412, "The file has changed since it was last read.");
    if (r.eof)
        res.set_header("X-EOF", "1");
    res.status = 200;
    res.contentType = "application/octet-stream";
    // The reported size is held within 0..size, so the count sent and digested never exceeds the
    // buffer.
    const int32_t got = std::clamp(r.size, 0, size);
    // The digest, when asked for, covers exactly the bytes sent.
    const DigestKind digest = wantedDigest(req.get_header_value("want-content-digest"));
    if (digest != DigestKind::None)
        res.set_header("Content-Digest", PieceDigest::field(digest, buffer.get(), static_cast<size_t>(got)));
    // Small pieces are copied into the body and the buffer goes back at once. Larger ones are sent
    // from the buffer, and the shared_ptr copied into res.data keeps it lent until the answer is
    // written.
    if (got <= kCopiedPiece) {
        res.body.assign(buffer.get(), static_cast<size_t>(got));
        return;
    }
    res.dataSize = static_cast<size_t>(got);
    res.data = buffer; // sent straight from the buffer
}

void LanferryHttpServer::handleFileBatch(const Request &req, Response &res)
{
    const JsonPtr body = parseBody(req);
    const std::string tid = jsonString(body.get(), "tid");
    json_object *files = nullptr;
    // A missing, non-array or empty files list is refused before any id is looked at.
    if (!body || !json_object_object_get_ex(body.get(), "files", &files) ||
        !json_object_is_type(files, json_type_array) || json_object_array_length(files) == 0)
        return answer(res, 400, "The request names no files.");
    const size_t count = json_object_array_length(files);
    if (count > kMaxBatchFiles)
        return answer(res, 413, "The request names too many files.");
    // The tid is checked once here, because findSendFile runs only for entries whose fid changes.
    if (!isValidStoreId(tid))
        return answer(res, 404, "Invalid File.");
    // One key check covers the whole batch, since every entry belongs to the same task.
    if (!callerMayBe(req, peerOfSendTask(tid), res))
        return;
    char *const buffer = req.buffer.get();
    const size_t capacity = std::min<size_t>(req.bufferSize, static_cast<size_t>(m_pieceSize));
    // There must be room for at least one frame header and one byte.
    if (!buffer || capacity < BatchFrame::kHeaderSize + 1)
        return answer(res, 503, "Server busy.");
    const DigestKind digest = wantedDigest(req.get_header_value("want-content-digest"));
    const KeptRecordFolder keptFolder;

    // The frames are written straight into the lent buffer, which is sent as
    // it is: the files are read once and copied nowhere. The files that do
    // not fit are left out, and asked for again.
    size_t used = 0;
    std::string lastFid;
    TransferFile file;
    // found holds the last lookup's outcome: while the fid repeats and that lookup gave 200, the
    // file record is reused, and a failed lookup is tried again for the next entry.
    Response found;
    // Stops when the entries run out or no room is left beyond one more header.
    for (size_t i = 0; i < count && capacity - used > BatchFrame::kHeaderSize; ++i) {
        json_object *entry = json_object_array_get_idx(files, i);
        const std::string fid = jsonString(entry, "fid");
        const std::string subpath = jsonString(entry, "subpath");
        // Each payload is written after a reserved header slot; the header is filled last, once
        // the payload's size is known.
        char *const at = buffer + used + BatchFrame::kHeaderSize;
        const size_t room = capacity - used - BatchFrame::kHeaderSize;
        BatchFrame frame;
        frame.index = static_cast<uint32_t>(i);
        std::string error;
        // The files of one request are mostly those of one folder entry.
        if (fid != lastFid || found.status != 200) {
            found = Response();
            lastFid = fid;
            if (findSendFile(tid, fid, true, &file, found))
                found.status = 200;
        }
        if (found.status != 200) {
            frame.status = static_cast<uint32_t>(found.status);
            error = found.body;
        } else if (subpath.empty() ? file.mime == kDirectoryMime
                                   : (file.mime != kDirectoryMime || !isAcceptableSubPath(subpath))) {
            frame.status = 403;
            error = "Invalid File.";
        } else {
            // Each file is read from its start into whatever room is left, capped at INT32_MAX.
            const OnReadFileResult r =
                onReadFile(tid, file, subpath, 0, at, static_cast<int32_t>(std::min<size_t>(room, INT32_MAX)));
            if (r.failed || r.isDir) {
                frame.status = r.failed ? 500 : 403;
                error = r.failed ? r.data : std::string("Invalid File.");
            } else if (!r.eof && i > 0) {
                break; // does not fit: the next request asks for it first
            } else {
                frame.status = 200;
                frame.size = static_cast<uint64_t>(std::clamp<int32_t>(r.size, 0, static_cast<int32_t>(room)));
                frame.eof = r.eof;
                // An ETag longer than the frame's tag field is sent empty.
                frame.etag = r.etag.size() <= BatchFrame::kMaxTag ? r.etag : std::string();
                PieceDigest bytes(digest);
                bytes.add(at, static_cast<size_t>(frame.size));
                frame.digest = bytes.finish();
            }
        }
        // A failed entry carries its error text as payload, cut to the room left.
        if (frame.status != 200) {
            frame.size = std::min(error.size(), room);
            std::memcpy(at, error.data(), static_cast<size_t>(frame.size));
        }
        frame.write(buffer + used);
        used += BatchFrame::kHeaderSize + static_cast<size_t>(frame.size);
    }
    // The answer is 200 even when every entry failed; each frame carries its own status.
    res.status = 200;
    res.contentType = BatchFrame::kContentType;
    // The same split as for a single piece: small results are copied, larger ones are sent from
    // the lent buffer.
    if (used <= static_cast<size_t>(kCopiedPiece)) {
        res.body.assign(buffer, used);
        return;
    }
    res.dataSize = used;
    res.data = req.buffer;
}

// Loads the record of file fid in send task tid, through a cache, and checks its share; when it
// returns false, res already holds the refusal.
bool LanferryHttpServer::findSendFile(const std::string &tid, const std::string &fid, bool needSharingOn,
                                      TransferFile *file, Response &res)
{
    // Both ids are checked before any store key or path is built from them.
    if (!isValidStoreId(tid) || !isValidStoreId(fid)) {
        answer(res, 404, "Invalid File.");
        return false;
    }
    TaskStore store = TaskStore::in(m_dataFolder, true);
    const std::string key = tid + "/" + fid;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(m_sendFilesMutex);
        const auto it = m_sendFiles.find(key);
        if (it != m_sendFiles.end()) {
            *file = it->second;
            known = true;
        }
    }
    // A removed task takes its folder with it.
    struct stat st {};
    // A cached record is used only while its task's manifest.db still exists; otherwise the entry
    // is dropped and the store is read again.
    if (known && ::stat((store.taskDir(tid) + "/manifest.db").c_str(), &st) != 0) {
        known = false;
        std::lock_guard<std::mutex> lock(m_sendFilesMutex);
        m_sendFiles.erase(key);
    }
    if (!known) {
        const int found = store.readTaskFile(tid, fid, file);
        if (found <= 0) {
            // A negative result is a store error (500 with its text); zero means there is no such
            // file (404).
            answer(res, found < 0 ? 500 : 404, found < 0 ? store.lastError() : std::string("Invalid File."));
            return false;
        }
        std::lock_guard<std::mutex> lock(m_sendFilesMutex);
        // As with the task peers, a full cache is cleared whole.
        if (m_sendFiles.size() >= kSendFilesKept)
            m_sendFiles.clear();
        m_sendFiles[key] = *file;
    }
    // Any lookup of a task's file, even one refused below for its share, takes the task off the
    // share-task expiry list, so handleShareReq will no longer delete it.
    shareTaskStarted(tid);
    if (!file->shareid.empty()) {
        ShareFilesDb &shares = m_shares;
        // A file from a share must still be in the share db; sharing must also be on only when
        // needSharingOn is set, which the file thumbnail route clears.
        if ((needSharingOn && !shares.isEnabled()) || !shares.hasUid(file->shareid)) {
            answer(res, 403, "Invalid Share-File.");
            return false;
        }
    }
    return true;
}

void LanferryHttpServer::answerThumb(const std::string &path, const Request &req, Response &res)
{
    // Peers name the shared file's own type; the answer is a PNG when they
    // ask for one and a JPEG otherwise, labelled with what it is.
    const std::string asked = req.get_param_value("mime");
    // An empty mime parameter is allowed and passed on as empty.
    if (!asked.empty() && !isImageTypeName(asked))
        return answer(res, 400, "Invalid mime.");
    const OnReadThumbResult r = onReadThumb(path, asked);
    if (r.failed)
        return answer(res, 500, r.data);
    answer(res, 200, r.data, r.mime.c_str());
}

void LanferryHttpServer::handleFileThumb(const Request &req, Response &res)
{
    // route() pushes exactly two matches for this path, so both indexes exist.
    const std::string tid = req.matches[0];
    const std::string fid = req.matches[1];
    TransferFile file;
    // Sharing need not be on for a thumbnail of a task's file.
    if (!findSendFile(tid, fid, false, &file, res))
        return;
    answerThumb(file.thumb, req, res);
}

void LanferryHttpServer::handleTaskRecv(const Request &req, Response &res)
{
    // The raw text is bounded before parsing, so an oversized offer is refused without building
    // its tree.
    if (jsonValueBound(req.body) > kMaxOfferValues)
        return answer(res, 413, kTooManyFiles);
    const JsonPtr body = parseBody(req);
    std::vector<TransferFile> files;
    TransferTask task = transferTaskFromJson(body.get(), &files);
    // The parsed file count is checked again against its own limit.
    if (files.size() > kMaxOfferFiles)
        return answer(res, 413, kTooManyFiles);
    if (task.uid.empty() || !isValidStoreId(task.uid))
        return answer(res, 403, "Invalid Task.");
    // Any file with an invalid uid refuses the whole offer.
    for (TransferFile &f : files) {
        if (!isValidStoreId(f.uid))
            return answer(res, 403, "Invalid Task.");
        // Where a file goes and how far it got are this device's business, never the sender's.
        f.save_path.clear();
        f.status = TransferFileStatus();
    }
    // The offer must name this device's uid as its target.
    if (task.local_uid != loadDeviceIdentity(m_dataFolder).uid)
        return answer(res, 403, "Invalid Target.");
    // The direction and address come from the connection, never from the body.
    task.from_me = 0;
    task.ip = req.remote_addr;
    if (!callerMayBe(req, task.remote_uid, res))
        return;
    // The offer limit is consulted only after the target and key checks have passed.
    if (!m_offers.allow(req.remote_addr))
        return answer(res, 429, "Too many offers.");
    // The caller's key is recorded only for an offer that passed every check.
    const OnTaskRecvResult taken =
        onTaskRecv(task, files, meetCaller(req, task.remote_uid, task.remote_name, task.port));
    answer(res, taken.status, taken.text);
}

void LanferryHttpServer::handleTaskNotif(const Request &req, Response &res)
{
    const JsonPtr body = parseBody(req);
    const std::string tid = jsonString(body.get(), "tid");
    const bool accept = jsonBool(body.get(), "accept");
    TaskStore store = TaskStore::in(m_dataFolder, true);
    TransferTask task;
    const int found = store.readTask(tid, &task);
    if (found < 0)
        return answer(res, 500, store.lastError());
    if (found == 0)
        return answer(res, 403, "Invalid Task.");
    if (task.local_uid != loadDeviceIdentity(m_dataFolder).uid)
        return answer(res, 403, "Invalid Target.");
    if (!callerMayBe(req, task.remote_uid, res))
        return;
    // A declined task is deleted before the callback learns of the decline; the callback gets the
    // record as read.
    if (!accept)
        store.deleteTask(tid, 200);
    onTaskNotif(task, accept);
    answer(res, 200, std::string());
}

void LanferryHttpServer::handleTaskProgress(const Request &req, Response &res)
{
    const JsonPtr body = parseBody(req);
    const std::string tid = jsonString(body.get(), "tid");
    const std::string fid = jsonString(body.get(), "fid");
    TransferFileStatus status;
    status.status = jsonInt(body.get(), "status");
    status.remote = jsonBool(body.get(), "remote");
    status.offset = jsonInt64(body.get(), "offset");
    status.error = clipText(jsonString(body.get(), "err"));
    status.desc = clipText(jsonString(body.get(), "desc"), kMaxShownPath); // a path below the folder
    readFolderCount(body.get(), &status);
    // For a tid with no stored send task the peer is empty and the key check finds nothing to
    // check.
    if (!callerMayBe(req, peerOfSendTask(tid), res))
        return;
    // Only a file this device sends can be reported on.
    TaskStore store = TaskStore::in(m_dataFolder, true);
    TransferFile file;
    // The status is written only for a file found in this device's store; onTaskProgress is called
    // either way.
    if (isValidStoreId(tid) && isValidStoreId(fid) && store.readTaskFile(tid, fid, &file) > 0)
        store.writeFileStatus(tid, fid, status);
    onTaskProgress(tid, fid, status);
    answer(res, 200, std::string());
}

void LanferryHttpServer::handleTaskStart(const Request &req, Response &res)
{
    handleTaskStartStop(req, res, true);
}

void LanferryHttpServer::handleTaskStop(const Request &req, Response &res)
{
    handleTaskStartStop(req, res, false);
}

// Shared by the start and stop routes; the key is checked against the peer of the named send task.
void LanferryHttpServer::handleTaskStartStop(const Request &req, Response &res, bool start)
{
    const JsonPtr body = parseBody(req);
    const std::string tid = jsonString(body.get(), "tid");
    if (!callerMayBe(req, peerOfSendTask(tid), res))
        return;
    if (start)
        onTaskStart(tid);
    else
        onTaskStop(tid);
    answer(res, 200, std::string());
}

void LanferryHttpServer::handleShareFiles(const Request &, Response &res)
{
    // When sharing is off the list stays empty and the answer is still 200.
    JsonPtr list(json_object_new_array());
    ShareFilesDb &shares = m_shares;
    if (shares.isEnabled()) {
        std::vector<ShareFile> entries;
        shares.listFiles(ShareFilesDb::All, &entries);
        for (ShareFile &e : entries) {
            // measureShareFile runs on each entry before it is serialised.
            measureShareFile(e);
            json_object_array_add(list.get(), shareFileToJson(e).release());
        }
    }
    answer(res, 200, jsonText(list.get()), kJson);
}

void LanferryHttpServer::handleShareThumb(const Request &req, Response &res)
{
    // Like the other share routes, nothing is shown while sharing is off.
    ShareFilesDb &shares = m_shares;
    if (!shares.isEnabled())
        return answer(res, 403, kSharingDisabled);
    ShareFile entry;
    // matches[0] is the single decoded id that route() pushed for this path.
    if (!shares.getFile(req.matches[0], &entry))
        return answer(res, 404, "Invalid File.");
    answerThumb(entry.thumb, req, res);
}

void LanferryHttpServer::handleShareReq(const Request &req, Response &res)
{
    ShareFilesDb &shares = m_shares;
    if (!shares.isEnabled())
        return answer(res, 403, kSharingDisabled);
    const JsonPtr body = parseBody(req);
    json_object *server = nullptr;
    json_object *fids = nullptr;
    // Any malformed body, including an empty fids list, is answered 500.
    if (!body || !json_object_object_get_ex(body.get(), "server", &server) ||
        !json_object_is_type(server, json_type_object) || !json_object_object_get_ex(body.get(), "fids", &fids) ||
        !json_object_is_type(fids, json_type_array) || json_object_array_length(fids) == 0)
        return answer(res, 500, "Invalid Request.");

    // Tasks of requesters that never came for them go; one requester's unstarted ones are capped.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    int waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_shareTasksMutex);
        for (auto it = m_shareTasks.begin(); it != m_shareTasks.end();) {
            // Each entry holds the requester's address and its creation time. Expired ones leave
            // the map under the lock; their tasks are deleted after the lock is released, so the
            // disk work holds no one up.
            if (now - it->second.second >= kShareTaskLifetime) {
                expired.push_back(it->first);
                it = m_shareTasks.erase(it);
                continue;
            }
            // Counts this address's live entries; the comparison adds 0 or 1.
            waiting += it->second.first == req.remote_addr;
            ++it;
        }
    }
    TaskStore store = TaskStore::in(m_dataFolder, true);
    for (const std::string &tid : expired)
        store.deleteTask(tid, 200);
    // Since only entries that have not expired count, a requester gains room again once
    // kShareTaskLifetime passes or a file of its task is read.
    if (waiting >= kMaxShareTasksPerRequester)
        return answer(res, 429, "Too many share requests.");

    const DeviceIdentity requester = deviceIdentityFromJson(server);
    // The key is checked against the uid the requester claims in its body.
    if (!callerMayBe(req, requester.uid, res))
        return;
    meetCaller(req, requester.uid, requester.name, requester.port);
    // The new task sends from this device to the requester, at the address the request came from
    // and the port it named.
    TransferTask task = newOutgoingTask(loadDeviceIdentity(m_dataFolder).uid, req.remote_addr, requester.port,
                                        requester.uid, requester.name, requester.type);
    std::vector<TransferFile> files;
    // Unknown fids and entries that give no string are skipped without error.
    for (size_t i = 0; i < json_object_array_length(fids); ++i) {
        const char *fid = json_object_get_string(json_object_array_get_idx(fids, i));
        ShareFile entry;
        if (fid && shares.getFile(fid, &entry))
            onShareFile(task.uid, entry, files);
    }
    if (files.empty())
        return answer(res, 500, "Invalid Request(no files).");
    if (!store.createTask(task, files))
        return answer(res, 500, store.lastError());
    {
        // Recorded only after the task was created, so expiry applies to it until findSendFile
        // takes it off.
        std::lock_guard<std::mutex> lock(m_shareTasksMutex);
        m_shareTasks[task.uid] = {req.remote_addr, now};
    }
    // The answer carries the task as the requester will see it, together with its files.
    answer(res, 200, jsonText(transferTaskToJson(mirrorForPeer(task, loadDeviceIdentity(m_dataFolder)), files).get()),
           kJson);
    // The callback runs after the answer is filled in.
    onShareReq(req.remote_addr, requester);
}

bool LanferryHttpServer::start()
{
    std::string error;
    const DeviceIdentity me = loadDeviceIdentity(m_dataFolder, &error);
    // With no uid no key is loaded; an invalid key stops any running server and keeps the error
    // text.
    const DeviceKey key = me.uid.empty() ? DeviceKey() : loadDeviceKey(m_dataFolder, me.uid, &error);
    if (!key.valid()) {
        stop();
        setLastError(error);
        return false;
    }
    return start(me.port, key);
}

bool LanferryHttpServer::start(int port, const DeviceKey &key)
{
    // All ten callbacks are checked before anything is stopped, so a refused start leaves a
    // running server as it was.
    if (!onReadFile || !onReadThumb || !onServerError || !onTaskRecv || !onTaskProgress || !onTaskNotif ||
        !onTaskStart || !onTaskStop || !onShareFile || !onShareReq) {
        setLastError("Every server callback must be set before the server starts.");
        return false;
    }
    // Stopping first ends any running front end and waits for its route work, so the fields below
    // are written with no route running.
    stop();
    // Written while no route runs (stop() above waited for them); read by the identity route.
    m_fingerprint = key.fingerprint;
    // The key is captured by value, so the TLS setup does not rely on the caller's key object
    // living on.
    const auto setUp = [key](SSL_CTX &ctx) { return setUpTls(ctx, key); };
    // A later listen failure is reported from an io thread, both as the last error and through
    // onServerError.
    const bool started = m_frontEnd->start(port, setUp, [this](int error) {
        setLastError("Server start failed, return " + std::to_string(error));
        onServerError("Server start failed, return " + std::to_string(error));
    });
    if (!started) {
        // Nothing can be served without TLS; report it the way a failed bind is reported.
        setLastError("This device's TLS key cannot be used.");
        // EINVAL stands in the message so that it has the same form as a bind failure's.
        onServerError("Server start failed, return " + std::to_string(EINVAL));
        return false;
    }
    return true;
}

void LanferryHttpServer::stop()
{
    m_frontEnd->stop();
}

bool LanferryHttpServer::isListening() const
{
    return m_frontEnd->isListening();
}

std::string LanferryHttpServer::lastError() const
{
    // Locked because setLastError can run on an io thread while this reads.
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_lastError;
}

// Called on every file lookup of a task, so a requester's first read keeps its share task from
// expiring.
void LanferryHttpServer::shareTaskStarted(const std::string &tid)
{
    std::lock_guard<std::mutex> lock(m_shareTasksMutex);
    m_shareTasks.erase(tid);
}

void LanferryHttpServer::setLastError(std::string text)
{
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_lastError = std::move(text);
}
