/*
 * Lends piece buffers under a total cap and a per-address cap. tryTake checks both caps under the
 * mutex, counts the loan, and wraps the buffer in a shared handle whose deleter calls giveBack;
 * giveBack files the buffer as free, uncounts it and then runs the return callback. Freed buffers
 * are reused before new ones are made, and close only blocks further takes.
 */
#include "ReadBufferPool.h"

ReadBufferPool::ReadBufferPool(size_t count, size_t bufferSize, size_t perAddress)
    : m_count(count), m_bufferSize(bufferSize), m_perAddress(perAddress)
{
}

bool ReadBufferPool::canTakeLocked(const std::string &address) const
{
    if (m_closed || m_lent >= m_count)
        return false;
    const auto it = m_lentTo.find(address);
    const size_t held = it == m_lentTo.end() ? 0 : it->second;
    // Example: with 8 buffers and a share of 2, an address already holding 2 gets a third only
    // while it holds fewer than 4 and at most 3 buffers are lent in all.
    if (held < m_perAddress)
        return true;
    // Beyond its share, an address may use what nobody else is using: up to
    // half the pool, while the other half stays free for everyone else.
    return held < m_count / 2 && m_count - m_lent > m_count / 2;
}

bool ReadBufferPool::canTake(const std::string &address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return canTakeLocked(address);
}

std::shared_ptr<char> ReadBufferPool::tryTake(const std::string &address)
{
    char *buffer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!canTakeLocked(address))
            return nullptr;
        if (!m_free.empty()) {
            buffer = m_free.back().release();
            m_free.pop_back();
        } else {
            buffer = new char[m_bufferSize];
            ++m_made;
        }
        ++m_lent;
        ++m_lentTo[address];
    }
    // The deleter keeps only a weak reference, so a handle that outlives the pool frees its buffer
    // itself; shared_from_this requires the pool to be owned by a shared_ptr.
    std::weak_ptr<ReadBufferPool> pool = shared_from_this();
    return std::shared_ptr<char>(buffer, [pool, address](char *b) {
        if (const auto p = pool.lock())
            p->giveBack(b, address);
        else
            delete[] b;
    });
}

void ReadBufferPool::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
}

void ReadBufferPool::setOnReturn(std::function<void()> onReturn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onReturn = std::move(onReturn);
}

void ReadBufferPool::giveBack(char *buffer, const std::string &address)
{
    std::function<void()> onReturn;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.emplace_back(buffer);
        --m_lent;
        const auto it = m_lentTo.find(address);
        if (it != m_lentTo.end() && --it->second == 0)
            m_lentTo.erase(it);
        // The callback is copied and run after the lock is released, so it may take a buffer
        // itself without deadlocking on m_mutex.
        onReturn = m_onReturn;
    }
    if (onReturn)
        onReturn();
}
