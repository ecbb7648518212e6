/*
 * Keeps waiting offers in a map by task id, with a copy of each in the waiting task store under
 * tmpTasksRoot. take applies the caps and stores the task, and claim removes an offer so only one
 * answer goes ahead. hold and unhold hide an offer from isWaiting and list while an answer is
 * prepared. read, drop and leftovers work on the stored copies; the map is guarded by m_mutex,
 * while store calls run outside it.
 */
#include "OfferBook.h"

#include "store/TaskStore.h"

#include <filesystem>

OfferBook::OfferBook(const std::string &dataFolder, std::shared_ptr<KeyBook> keys)
    : m_root(tmpTasksRoot(dataFolder)), m_keys(std::move(keys))
{
}

OfferBook::Taken OfferBook::take(const TransferTask &task, const std::vector<TransferFile> &files, Offer *offer,
                                 std::string *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t fromDevice = 0;
        size_t fromAddress = 0;
        for (const auto &w : m_waiting) {
            fromDevice += w.second.offer.deviceUid == task.remote_uid ? 1 : 0;
            fromAddress += w.second.offer.address == task.ip ? 1 : 0;
        }
        // An id already waiting bypasses the caps and its entry is replaced. Otherwise, with 8
        // offers from one address waiting, the next is TooMany even under a new device id.
        if (!m_waiting.count(task.uid) &&
            (m_waiting.size() >= kMaxWaitingOffers || fromDevice >= kMaxWaitingOffersPerDevice ||
             fromAddress >= kMaxWaitingOffersPerAddress))
            return Taken::TooMany;
        Offer o;
        o.id = task.uid;
        o.deviceUid = task.remote_uid;
        o.deviceName = task.remote_name;
        o.address = task.ip;
        o.port = task.port;
        o.files = static_cast<int>(files.size());
        for (const TransferFile &f : files) {
            // Negative sizes add nothing to the total, and only the first kNamesShown names are
            // kept.
            o.bytes += f.total > 0 ? f.total : 0;
            if (o.names.size() < Offer::kNamesShown)
                o.names.push_back(f.file_name);
        }
        // Listed before it is stored: a second offer with the same id meanwhile counts against the caps.
        m_waiting[task.uid] = Waiting{o, PeerEndpoint{task.ip, task.port, task.pwd, task.remote_uid, m_keys}};
        *offer = o;
    }
    // The store is written without the lock held; on failure, the listing added above is removed
    // again.
    TaskStore waiting(false, m_root);
    if (!waiting.createTask(task, files)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.erase(task.uid);
        *error = waiting.lastError();
        return Taken::StoreFailed;
    }
    return Taken::Yes;
}

bool OfferBook::claim(const std::string &id, PeerEndpoint *sender)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_waiting.find(id);
    if (it == m_waiting.end())
        return false;
    *sender = it->second.sender;
    // Erasing here makes any later claim of the same id fail, whether or not it was held.
    m_waiting.erase(it);
    return true;
}

bool OfferBook::hold(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_waiting.find(id);
    // A second hold fails until unhold, so only one answer at a time can be prepared.
    if (it == m_waiting.end() || it->second.held)
        return false;
    it->second.held = true;
    return true;
}

void OfferBook::unhold(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_waiting.find(id);
    if (it != m_waiting.end())
        it->second.held = false;
}

bool OfferBook::isWaiting(const std::string &id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_waiting.find(id);
    return it != m_waiting.end() && !it->second.held;
}

std::vector<Offer> OfferBook::list() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Offer> offers;
    for (const auto &w : m_waiting)
        if (!w.second.held)
            offers.push_back(w.second.offer);
    return offers;
}

bool OfferBook::read(const std::string &id, TransferTask *task, std::vector<TransferFile> *files)
{
    TaskStore waiting(false, m_root);
    // An offer whose task reads but has no files counts as unreadable.
    return waiting.readTask(id, task) == 1 && waiting.readTaskFiles(id, files) > 0;
}

void OfferBook::drop(const std::string &id)
{
    TaskStore(false, m_root).deleteTask(id, 200);
}

std::vector<std::pair<std::string, PeerEndpoint>> OfferBook::leftovers() const
{
    TaskStore waiting(false, m_root);
    std::vector<std::pair<std::string, PeerEndpoint>> found;
    std::error_code ec;
    // Passing the error code makes an unopenable root give an empty list instead of throwing.
    for (const auto &entry : std::filesystem::directory_iterator(waiting.root(), ec)) {
        const std::string tid = entry.path().filename().string();
        TransferTask task;
        // Names that are not store ids are skipped; a task that cannot be read is still listed,
        // with an empty sender.
        if (isValidStoreId(tid))
            found.emplace_back(tid, waiting.readTask(tid, &task) == 1
                                        ? PeerEndpoint{task.ip, task.port, task.pwd, task.remote_uid, m_keys}
                                        : PeerEndpoint());
    }
    return found;
}
