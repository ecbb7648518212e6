#include "DurableBatch.h"

#include "pathutil/Writeback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace taskmgr {

namespace {

// A file system the folder could not be opened on: its records get the error.
constexpr dev_t kNoDevice = static_cast<dev_t>(-1);
// At most one round of syncs this often.
constexpr std::chrono::milliseconds kRoundInterval(200);

} // namespace

DurableBatch::DurableBatch() : m_thread([this] { run(); })
{
}

DurableBatch::~DurableBatch()
{
    stop();
}

void DurableBatch::add(const std::string &folder, Record record, pathutil::UniqueFd written)
{
    {
        // A folder already handed over this round: its file system is synced already.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto known = m_roundFolders.find(folder);
        if (!m_stopping && known != m_roundFolders.end()) {
            keepLocked(written);
            m_records.push_back(Pending{known->second, std::move(record), std::move(written)});
            ++m_added;
            wakeForFirstRecord();
            return;
        }
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    dev_t dev = kNoDevice;
    int openError = 0;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        openError = errno ? errno : EIO;
    else
        dev = st.st_dev;
    if (openError) {
        // Nothing to sync: the record learns why.
        record = [inner = std::move(record), openError](int) { inner(openError); };
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) {
        const std::function<void()> roundEnd = m_roundEnd;
        lock.unlock();
        std::map<dev_t, int> fds;
        std::vector<Pending> records;
        if (fd >= 0 && !openError)
            fds[dev] = fd;
        else if (fd >= 0)
            ::close(fd);
        records.push_back(Pending{openError ? kNoDevice : dev, std::move(record), std::move(written)});
        syncAndRecord(fds, records, roundEnd);
        return;
    }
    if (openError) {
        if (fd >= 0)
            ::close(fd);
    } else {
        if (!m_fds.emplace(dev, fd).second)
            ::close(fd); // that file system is synced this round already
        m_roundFolders.emplace(folder, dev);
    }
    keepLocked(written);
    m_records.push_back(Pending{openError ? kNoDevice : dev, std::move(record), std::move(written)});
    ++m_added;
    wakeForFirstRecord();
}

void DurableBatch::keepLocked(pathutil::UniqueFd &written)
{
    if (!written.valid())
        return;
    // Never more open files than a process may safely spend: the file is
    // made durable all the same, only its pages stay cached.
    if (m_keptFiles >= kMaxKeptFiles)
        written.reset();
    else
        ++m_keptFiles;
}

void DurableBatch::wakeForFirstRecord()
{
    // The thread waits for a first record, then for the round's time, which
    // later records do not change: waking it for each of them would cost two
    // thread switches per received file and gain nothing.
    if (m_records.size() == 1)
        m_wake.notify_one();
}

void DurableBatch::setRoundEnd(std::function<void()> roundEnd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_roundEnd = std::move(roundEnd);
}

void DurableBatch::flush()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const long target = m_added;
    ++m_flushing;
    m_wake.notify_one();
    m_done.wait(lock, [&] { return m_recorded >= target || !m_thread.joinable(); });
    --m_flushing;
}

void DurableBatch::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    m_done.notify_all();
}

long DurableBatch::syncCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncs;
}

void DurableBatch::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto lastRound = std::chrono::steady_clock::now() - kRoundInterval;
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_records.empty(); });
        if (m_records.empty() && m_stopping)
            return;
        // Files that finish soon after a round wait for the next one with
        // the others: each sync also makes the file system commit whatever
        // else is being written, and that slows the transfer down.
        m_wake.wait_until(lock, lastRound + kRoundInterval, [this] { return m_stopping || m_flushing > 0; });
        lastRound = std::chrono::steady_clock::now();
        std::map<dev_t, int> fds;
        std::vector<Pending> records;
        fds.swap(m_fds);
        records.swap(m_records);
        m_roundFolders.clear();
        const auto kept =
            std::count_if(records.begin(), records.end(), [](const Pending &p) { return p.written.valid(); });
        const std::function<void()> roundEnd = m_roundEnd;
        lock.unlock();
        syncAndRecord(fds, records, roundEnd);
        lock.lock();
        m_keptFiles -= static_cast<int>(kept); // closed by syncAndRecord
        m_syncs += static_cast<long>(fds.size());
        m_recorded += static_cast<long>(records.size());
        m_done.notify_all();
    }
}

void DurableBatch::syncAndRecord(std::map<dev_t, int> &fds, std::vector<Pending> &records,
                                 const std::function<void()> &roundEnd)
{
    // syncfs writes the file system's data and metadata (the renames too).
    std::map<dev_t, int> errors;
    for (const auto &entry : fds) {
        errors[entry.first] = ::syncfs(entry.second) == 0 ? 0 : errno;
        ::close(entry.second);
    }
    for (Pending &entry : records) {
        const auto found = errors.find(entry.dev);
        int error = found == errors.end() ? EIO : found->second;
        if (entry.written.valid()) {
            // The file's own descriptor also learns of a failed writeback
            // that happened before the folder above was opened.
            const int fd = entry.written.get();
            if (error == 0)
                error = pathutil::waitForWriteback(fd, 0, 0);
            // On the disk now: its pages can serve the next files.
            if (error == 0)
                pathutil::dropCached(fd, 0, 0);
            entry.written.reset();
        }
        entry.record(error);
    }
    if (roundEnd)
        roundEnd();
}

} // namespace taskmgr
