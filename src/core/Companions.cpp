#include "Companions.h"

#include <cstdio>
#include <exception>

void Companions::Ticket::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [this] { return m_done; });
}

bool Companions::Ticket::done()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

void Companions::Ticket::finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_finished.notify_all();
}

Companions::~Companions()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

std::shared_ptr<Companions::Ticket> Companions::run(std::function<void()> work)
{
    auto ticket = std::make_shared<Ticket>();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(Queued{std::move(work), ticket});
    // Every queued piece of work has an idle companion of its own, or a new one.
    if (m_queue.size() > m_idle)
        m_threads.emplace_back([this] { loop(); });
    else
        m_queued.notify_one();
    return ticket;
}

size_t Companions::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.size();
}

void Companions::loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_idle;
    for (;;) {
        m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping, and nothing left
        --m_idle;
        Queued next = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            next.work();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "lanferry: a companion's work failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "lanferry: a companion's work failed\n");
        }
        lock.lock();
        // Idle again before its owner hears the work is done: the owner's
        // next run finds this companion instead of making another.
        ++m_idle;
        next.ticket->finish();
    }
}
