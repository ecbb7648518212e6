#include "FileReceive.h"

#include "core/Companions.h"
#include "core/ContentCheck.h"
#include "core/PeerText.h"
#include "pathutil/BeneathFs.h"
#include "pathutil/Writeback.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr const char *kNoAddress = "Connection failed, please connect the device manually.";
constexpr const char *kFileGone = "The file does not exist. The other device may have deleted the task.";
constexpr const char *kBadListing = "Invalid inode/directory files.";
constexpr const char *kSentTooMuch = "The other device sent more data than it offered.";
constexpr const char *kKeptChangingOnSender = "The file kept changing on the sending device.";
// Times one attempt fetches a file again from its start because it changed on the sender.
constexpr int kMaxRefetches = 3;

using pathutil::UniqueFd;

std::string errnoText(int err)
{
    return std::strerror(err);
}

// The end of the file came before the size that was offered.
std::string endedEarly(int64_t received, int64_t offered)
{
    return "The sending device ended the file after " + groupedNumber(received) + " of " + groupedNumber(offered) +
           " bytes.";
}

// The whole text must be a decimal number (blanks around it and a sign allowed).
std::optional<int64_t> strictDecimal(const std::string &text)
{
    size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    size_t begin = 0;
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    size_t digits = begin;
    if (digits < end && (text[digits] == '+' || text[digits] == '-'))
        ++digits;
    if (digits == end)
        return std::nullopt;
    for (size_t i = digits; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
    }
    return parseLeadingInt(text.substr(begin, end - begin));
}

bool isSafeListedName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// How long a sender may keep answering 503 before the file fails.
constexpr std::chrono::seconds kBusyPatience{120};

// Waits for the pause a 503 answer names (Retry-After, 1 to 10 s); false when
// the client was stopped meanwhile.
bool pauseWhileBusy(LanferryHttpClient &client, const HttpResponse &busy)
{
    int seconds = 1;
    if (const std::optional<int64_t> value = strictDecimal(headerValue(busy.headers, "Retry-After")))
        seconds = static_cast<int>(std::clamp<int64_t>(*value, 1, 10));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (client.cancelled())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !client.cancelled();
}

} // namespace

HttpResponse requestPiece(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                          const std::string &fid, const std::string &subpath, int64_t offset,
                          TransferFileStatus &status, const CurlEasy::Sink *okBodySink, const std::string &ifMatch)
{
    if (peer.host.empty()) {
        failStatus(status, true, kNoAddress);
        return HttpResponse();
    }
    // A busy sender (503: its piece buffers are lent) is asked again after
    // the pause it names, for a while; the job's stop ends the waiting.
    const auto giveUp = std::chrono::steady_clock::now() + kBusyPatience;
    HttpResponse res;
    for (;;) {
        res = okBodySink ? client.fileRead(peer, key.tid, fid, subpath, offset, *okBodySink, ifMatch)
                         : client.fileRead(peer, key.tid, fid, subpath, offset);
        if (res.status != 503 || std::chrono::steady_clock::now() >= giveUp)
            break;
        if (!pauseWhileBusy(client, res))
            break;
    }
    if (res.status != 200)
        failStatus(status, true, (res.status == 403 || res.status == 404) ? std::string(kFileGone) : res.body);
    return res;
}

namespace {

enum class DigestCheck { None, Match, Mismatch };

// One "/file/read" request whose body goes to the partial file at offset.
struct Piece {
    LanferryHttpClient *client = nullptr;
    std::vector<char> *gathered = nullptr; // the connection's buffer for bytes on their way to the file
    int64_t offset = 0;
    std::string ifMatch; // the version asked for; empty: any
    // Set when the piece runs on a companion thread: done once it returned.
    std::shared_ptr<Companions::Ticket> ticket;

    // Set by the request; read by the caller once finished is set.
    std::atomic<bool> cancelled{false};
    int64_t bytes = 0;
    int writeError = 0;
    bool overflow = false; // the answer went past the offered size
    PieceDigest digest;    // of the bytes received, of the kind the answer's headers announce
    std::string tag;       // the version the answer's bytes are of; empty: not told
    DigestCheck check = DigestCheck::None;
    HttpResponse res;
    TransferFileStatus failure;
    bool finished = false; // under Pipeline::mutex
};

// Receives the pieces of one file with up to two requests in flight: as soon
// as a piece's answer announces its length (and no end marker), the next
// piece is asked for on a second connection while the first still arrives.
// Both go straight to their place in the partial file; the confirmed offset
// only ever moves over pieces that are complete, in order.
class Pipeline {
public:
    static constexpr size_t kMaxInFlight = 2;
    static constexpr size_t kWriteGather = 128 * 1024;

    Pipeline(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key, const std::string &fid,
             const std::string &subpath, int fd, int64_t limit, std::string tag)
        : m_client(client), m_peer(peer), m_key(key), m_fid(fid), m_subpath(subpath), m_fd(fd), m_limit(limit),
          m_tag(std::move(tag))
    {
    }

    // The version every further request asks for (If-Match); empty: any.
    void setTag(std::string tag)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tag = std::move(tag);
    }
    ~Pipeline() { cancelAll(); }

    // The next piece to handle: the earliest in flight, finished; or, when
    // none is in flight, one asked for at offset on the caller's thread.
    std::unique_ptr<Piece> next(int64_t offset)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_inFlight.empty()) {
            m_inFlight.push_back(makePiece(offset));
            Piece *piece = m_inFlight.back().get();
            lock.unlock();
            run(*piece);
            lock.lock();
        }
        Piece *front = m_inFlight.front().get();
        while (!front->finished) {
            // A stop of the caller's client must also end a request on the other connection.
            if (m_client.cancelled())
                cancelLocked();
            m_changed.wait_for(lock, std::chrono::milliseconds(50));
        }
        std::unique_ptr<Piece> piece = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        if (m_waiting && m_inFlight.size() < kMaxInFlight) {
            m_waiting = false;
            start(m_waitingOffset);
        }
        lock.unlock();
        if (piece->ticket)
            piece->ticket->wait();
        return piece;
    }

    // Ends and forgets every request in flight (their bytes are unconfirmed).
    void cancelAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = false;
        cancelLocked();
        while (!m_inFlight.empty()) {
            std::unique_ptr<Piece> piece = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            while (!piece->finished) {
                piece->client->abortRequest();
                m_changed.wait_for(lock, std::chrono::milliseconds(10));
            }
            lock.unlock();
            if (piece->ticket)
                piece->ticket->wait();
            lock.lock();
        }
    }

private:
    // The client's companions, or the pipeline's own when it has none.
    Companions &companions()
    {
        if (Companions *theirs = m_client.companions())
            return *theirs;
        if (!m_ownCompanions)
            m_ownCompanions = std::make_unique<Companions>();
        return *m_ownCompanions;
    }

    std::unique_ptr<Piece> makePiece(int64_t offset)
    {
        auto piece = std::make_unique<Piece>();
        piece->offset = offset;
        piece->ifMatch = m_tag;
        // The connection that no request in flight uses.
        bool primaryBusy = false;
        for (const auto &p : m_inFlight)
            primaryBusy = primaryBusy || p->client == &m_client;
        if (!primaryBusy) {
            piece->client = &m_client;
            piece->gathered = &m_gathered[0];
        } else {
            piece->gathered = &m_gathered[1];
            if (!m_second) {
                m_second = std::make_unique<LanferryHttpClient>();
                m_second->setCancelCheck(m_client.cancelCheck());
                m_second->setStallTimeout(m_client.stallTimeout());
            }
            piece->client = m_second.get();
        }
        return piece;
    }

    // Under the lock: a request for offset on a companion thread, or noted
    // for later while two are in flight.
    void start(int64_t offset)
    {
        if (m_inFlight.size() >= kMaxInFlight) {
            m_waiting = true;
            m_waitingOffset = offset;
            return;
        }
        m_inFlight.push_back(makePiece(offset));
        Piece *piece = m_inFlight.back().get();
        piece->ticket = companions().run([this, piece] { run(*piece); });
    }

    void cancelLocked()
    {
        for (const auto &p : m_inFlight) {
            p->cancelled = true;
            p->client->abortRequest();
        }
    }

    // The answer's headers are in: its bytes are hashed when it brings a
    // digest to compare with; when it announces its length and is not the
    // last piece, the piece after it can be asked for now, of the same
    // version as this one.
    void announced(Piece &piece)
    {
        const HttpsConnection &connection = piece.client->connection();
        const std::map<std::string, std::string> &headers = connection.responseHeaders();
        const std::optional<DigestValue> announced = digestFromField(headerValue(headers, "Content-Digest"));
        piece.digest.reset(announced ? announced->kind : DigestKind::None);
        const int64_t length = connection.contentLength();
        if (length <= 0 || !headerValue(headers, "X-EOF").empty())
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tag.empty())
            m_tag = headerValue(headers, "ETag");
        if (!piece.cancelled && !m_inFlight.empty() && m_inFlight.back().get() == &piece)
            start(piece.offset + length);
    }

    void run(Piece &piece)
    {
        int64_t position = piece.offset;
        bool first = true;
        // The answer comes in runs of TLS records (16 KiB each), as many as
        // had arrived. Short runs are gathered and written kWriteGather at a
        // time, fewer writes (and turns at the file's lock) than one per
        // record; a run of half that or more is written as it is.
        std::vector<char> &gathered = *piece.gathered;
        gathered.clear();
        // Writes the bytes that end at position.
        const auto writeOut = [&](const char *data, size_t size) {
            if (size == 0 || piece.writeError)
                return piece.writeError == 0;
            // One writer at a time: two writers to one file only spin on the kernel's lock of it.
            std::lock_guard<std::mutex> writing(m_writeMutex);
            if (!writeAllAt(m_fd, data, size, position - static_cast<int64_t>(size))) {
                piece.writeError = errno ? errno : EIO;
                return false;
            }
            piece.bytes += static_cast<int64_t>(size);
            return true;
        };
        const auto writeGathered = [&] {
            const bool written = writeOut(gathered.data(), gathered.size());
            gathered.clear();
            return written;
        };
        const CurlEasy::Sink toDisk = [&](const char *data, size_t size) -> size_t {
            if (piece.cancelled)
                return 0;
            if (first) {
                first = false;
                announced(piece);
                gathered.reserve(kWriteGather);
            }
            // Never more than was offered: the bytes up to the offered size are kept.
            const bool overflow = position + static_cast<int64_t>(size) > m_limit;
            const size_t take = !overflow ? size : position < m_limit ? static_cast<size_t>(m_limit - position) : 0;
            if (gathered.size() + take > kWriteGather && !writeGathered())
                return 0;
            piece.digest.add(data, take);
            if (gathered.empty() && take >= kWriteGather / 2) {
                // Records that arrived together are written as they are, not copied first.
                position += static_cast<int64_t>(take);
                if (!writeOut(data, take))
                    return 0;
            } else {
                gathered.insert(gathered.end(), data, data + take);
                position += static_cast<int64_t>(take);
            }
            if (overflow) {
                piece.overflow = true;
                writeGathered();
                return 0;
            }
            return size;
        };
        TransferFileStatus failure;
        HttpResponse res;
        if (piece.cancelled) {
            failure.status = -1;
            failure.remote = true;
            failure.error = std::string("CURL: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
        } else {
            res = requestPiece(*piece.client, m_peer, m_key, m_fid, m_subpath, piece.offset, failure, &toDisk,
                               piece.ifMatch);
            // What arrived is written whatever the answer: a failed piece's
            // bytes are never confirmed, and a good one's all are.
            writeGathered();
        }
        if (res.status == 200) {
            piece.tag = headerValue(res.headers, "ETag");
            const std::optional<DigestValue> expected = digestFromField(headerValue(res.headers, "Content-Digest"));
            if (expected) {
                // An empty body never reached the sink that starts the digest.
                if (piece.digest.kind() != expected->kind && piece.bytes == 0)
                    piece.digest.reset(expected->kind);
                piece.check = *expected == piece.digest.finish() ? DigestCheck::Match : DigestCheck::Mismatch;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        piece.res = std::move(res);
        piece.failure = std::move(failure);
        piece.finished = true;
        m_changed.notify_all();
    }

    LanferryHttpClient &m_client;
    std::unique_ptr<Companions> m_ownCompanions; // before what its work uses, so it ends last
    std::unique_ptr<LanferryHttpClient> m_second;
    const PeerEndpoint &m_peer;
    const TaskKey &m_key;
    const std::string &m_fid;
    const std::string &m_subpath;
    const int m_fd;
    const int64_t m_limit;

    // One per connection, kept from piece to piece: bytes gather here (Piece::gathered).
    std::vector<char> m_gathered[kMaxInFlight];
    std::mutex m_writeMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Piece>> m_inFlight; // in file order
    std::string m_tag;
    bool m_waiting = false;
    int64_t m_waitingOffset = 0;
};

} // namespace

TransferFileStatus receiveFile(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                               const std::string &fid, const std::string &subpath, const TransferFileStatus &from,
                               const ReceiveTarget &target, const FileStatusCallback &onPiece,
                               const FileStatusCallback &onComplete, LandedFile *landed)
{
    TransferFileStatus status;
    status.offset = std::max<int64_t>(from.offset, 0);
    if (status.offset > 0) {
        status.etag = from.etag;
        status.unverified = from.unverified;
    }
    status.refetched = std::max(from.refetched, 0);

    PartialFile file;
    if (!openPartial(target, key, fid, subpath, &file, status))
        return status;
    const int fd = file.fd;
    // Piece bytes go to the disk as they arrive; offset moves on only when
    // the whole piece is there, and a resume drops whatever lies beyond it.
    Pipeline pipeline(client, peer, key, fid, subpath, fd, std::max<int64_t>(target.total, 0), status.etag);
    // On failure the partial file keeps exactly the confirmed bytes.
    const auto closeAtOffset = [&] {
        pipeline.cancelAll();
        if (::ftruncate(fd, status.offset) != 0) {
            // Harmless: the next attempt cuts it at its recorded offset.
        }
        ::close(fd);
    };
    // Only where the caller drops the landed file's pages too.
    std::optional<DropBehind> behind;
    if (target.written)
        behind.emplace(status.offset);
    int emptyInRow = 0;
    // The bytes received so far are dropped and the file is fetched from its
    // start; false (with the reason) when the partial file cannot be emptied.
    const auto startAgain = [&] {
        pipeline.cancelAll();
        pipeline.setTag(std::string());
        if (::ftruncate(fd, 0) != 0) {
            const int err = errno;
            closeAtOffset();
            failStatus(status, false, "Failed to write file. " + errnoText(err));
            return false;
        }
        status.offset = 0;
        status.etag.clear();
        status.unverified = false;
        if (behind)
            behind.emplace(0);
        emptyInRow = 0;
        return true;
    };
    int changes = 0;
    int64_t retriedAt = -1; // the offset of the piece whose digest did not match
    bool unknownStart = status.offset > 0 && status.etag.empty();
    for (;;) {
        const std::unique_ptr<Piece> piece = pipeline.next(status.offset);
        const HttpResponse &res = piece->res;
        // The file is no longer the version whose bytes are here (412 to
        // If-Match, or another tag from a sender that does not compare them):
        // all of it again, never a file made of two versions.
        if (!piece->writeError &&
            (res.status == 412 || (res.status == 200 && !status.etag.empty() && piece->tag != status.etag))) {
            if (++changes > kMaxRefetches) {
                closeAtOffset();
                failStatus(status, true, kKeptChangingOnSender);
                return status;
            }
            ++status.refetched;
            if (!startAgain())
                return status;
            continue;
        }
        // Bytes from before of no known version, from a sender that tells
        // versions now: they cannot be vouched for, so they are fetched again.
        if (unknownStart && res.status == 200 && !piece->tag.empty() && !piece->writeError) {
            unknownStart = false;
            if (!startAgain())
                return status;
            continue;
        }
        unknownStart = false;
        if (piece->overflow && !piece->writeError) {
            status.offset += piece->bytes;
            closeAtOffset();
            failStatus(status, true, kSentTooMuch);
            return status;
        }
        if (piece->writeError) {
            closeAtOffset();
            failStatus(status, false, "Failed to write file. " + errnoText(piece->writeError));
            return status;
        }
        if (res.status != 200) {
            const TransferFileStatus failure = piece->failure;
            closeAtOffset();
            failStatus(status, failure.remote, failure.error);
            // A file the sender no longer has leaves no empty partial file behind.
            if (status.offset == 0 && isGoneOnSender(status))
                ::unlinkat(file.parent, file.leaf.c_str(), 0);
            return status;
        }
        if (piece->check == DigestCheck::Mismatch) {
            // Asked for once more; the same again fails the file.
            if (retriedAt == piece->offset) {
                closeAtOffset();
                failStatus(status, true,
                           "The bytes from offset " + groupedNumber(piece->offset) +
                               " did not match their checksum twice.");
                return status;
            }
            retriedAt = piece->offset;
            pipeline.cancelAll();
            continue;
        }
        if (status.offset == 0 && status.etag.empty())
            status.etag = piece->tag;
        if (piece->check != DigestCheck::Match || piece->tag.empty())
            status.unverified = true;
        bool last = false;
        const auto eof = res.headers.find("X-EOF");
        if (eof != res.headers.end()) {
            const std::optional<int64_t> value = strictDecimal(eof->second);
            if (!value) {
                closeAtOffset();
                failStatus(status, true, "The other device sent an invalid X-EOF value: " + eof->second + ".");
                return status;
            }
            last = *value > 0;
        }
        if (piece->bytes > 0) {
            emptyInRow = 0;
            status.offset += piece->bytes;
            if (const int err = behind ? behind->advance(fd, status.offset) : 0) {
                status.offset = behind->dropped();
                closeAtOffset();
                failStatus(status, false, "Failed to write file. " + errnoText(err));
                return status;
            }
            if (last)
                break;
            if (onPiece)
                onPiece(status);
        } else {
            if (last)
                break;
            // Asking again for ever would hold a worker on a peer that never ends the file.
            if (++emptyInRow >= kMaxEmptyPieces) {
                closeAtOffset();
                failStatus(status, true,
                           "The other device sent no data and no end of file at offset " +
                               std::to_string(status.offset) + ".");
                return status;
            }
        }
    }
    // Nothing can be in flight after the last piece (none is asked for past
    // an end marker); a piece asked for too early is dropped all the same.
    pipeline.cancelAll();
    // A file shorter than offered is not the file that was offered: it keeps
    // its partial name, and the next attempt asks again from where it ended.
    if (status.offset != std::max<int64_t>(target.total, 0)) {
        const int64_t received = status.offset;
        closeAtOffset();
        failStatus(status, true, endedEarly(received, target.total));
        return status;
    }
    if (!landPartial(file, status, landed, target.written))
        return status;
    status.status = 1;
    if (onComplete)
        onComplete(status);
    return status;
}

bool isGoneOnSender(const TransferFileStatus &status)
{
    // A sender of this program answers a file it cannot find with the system's text for it.
    return status.status < 0 && status.remote && (status.error == kFileGone || status.error == std::strerror(ENOENT));
}

TransferFileStatus landWholeFile(const HttpResponse &answer, bool overflow, const TaskKey &key, const std::string &fid,
                                 const std::string &subpath, const ReceiveTarget &target, LandedFile *landed)
{
    TransferFileStatus status;
    if (overflow) {
        failStatus(status, true, kSentTooMuch);
        return status;
    }
    const int64_t size = static_cast<int64_t>(answer.body.size());
    // A busy sender: the file is asked for again piece by piece, which waits for it.
    if (answer.status == 503)
        return status;
    if (answer.status != 200) {
        failStatus(status, true, (answer.status == 403 || answer.status == 404) ? std::string(kFileGone) : answer.body);
        return status;
    }
    const auto eof = answer.headers.find("X-EOF");
    if (eof == answer.headers.end())
        return status;
    const std::optional<int64_t> last = strictDecimal(eof->second);
    if (!last) {
        failStatus(status, true, "The other device sent an invalid X-EOF value: " + eof->second + ".");
        return status;
    }
    if (*last <= 0)
        return status;
    if (size != std::max<int64_t>(target.total, 0)) {
        failStatus(status, true, endedEarly(size, target.total));
        return status;
    }
    // A body that does not match its digest is fetched again piece by
    // piece, which asks once more and then fails the file.
    const std::optional<DigestValue> expected = digestFromField(headerValue(answer.headers, "Content-Digest"));
    if (expected) {
        PieceDigest digest(expected->kind);
        digest.add(answer.body.data(), answer.body.size());
        if (!(digest.finish() == *expected))
            return status;
    }
    status.unverified = !expected || headerValue(answer.headers, "ETag").empty();
    PartialFile file;
    if (!openUnnamedFile(target, &file, status)) {
        if (status.status < 0)
            return status;
        file = PartialFile();
        if (!openPartial(target, key, fid, subpath, &file, status))
            return status;
    }
    if (size > 0 && !writeAllAt(file.fd, answer.body.data(), answer.body.size(), 0)) {
        const int err = errno ? errno : EIO;
        ::close(file.fd);
        failStatus(status, false, "Failed to write file. " + errnoText(err));
        return status;
    }
    status.offset = size;
    // Opened empty, written once: it holds exactly the answer.
    if (!landPartial(file, status, landed, nullptr, false))
        return status;
    status.status = 1;
    return status;
}

TransferFileStatus listRemoteDirectory(LanferryHttpClient &client, const PeerEndpoint &peer, const TaskKey &key,
                                       const std::string &fid, const std::string &subpath,
                                       std::vector<DirTaskEntry> *entries)
{
    TransferFileStatus status;
    const HttpResponse res = requestPiece(client, peer, key, fid, subpath, 0, status);
    if (res.status != 200)
        return status;
    // Entry by entry: a folder of 100,000 files must not become one JSON tree.
    std::vector<DirTaskEntry> rows;
    // At most one row per object in the text: no regrowth of a large listing.
    rows.reserve(static_cast<size_t>(std::count(res.body.begin(), res.body.end(), '{')));
    bool unsafeName = false;
    const bool listed = jsonForEachInArray(res.body, [&](json_object *item) {
        const std::string name = jsonString(item, "subpath");
        // The name becomes part of a path below the save folder.
        if (!isSafeListedName(name)) {
            unsafeName = true;
            return false;
        }
        DirTaskEntry row;
        row.subpath = subpath.empty() ? name : subpath + "/" + name;
        row.isdir = jsonBool(item, "isdir");
        row.total = jsonInt64(item, "total");
        rows.push_back(std::move(row));
        return true;
    });
    if (unsafeName) {
        failStatus(status, true,
                   std::string(kBadListing) + " A listed name is empty, \".\" or \"..\", or holds \"/\" or NUL.");
        return status;
    }
    if (!listed) {
        failStatus(status, true, kBadListing);
        return status;
    }
    if (entries->empty())
        entries->swap(rows);
    else
        entries->insert(entries->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    status.status = 1;
    return status;
}
