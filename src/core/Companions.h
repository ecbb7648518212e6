// Long-lived threads that run work beside their owner's thread: a request on
// a second connection while the first still answers, or the landing of
// answers while the next ones are fetched. A companion that finished waits
// for the next piece of work instead of ending, so a worker that receives a
// file of many pieces starts no thread per piece. There are as many
// companions as were ever busy at once; the destructor joins them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Companions {
public:
    // Tells when one run's work has returned.
    class Ticket {
    public:
        // Blocks until the work has returned.
        void wait();
        bool done();

    private:
        friend class Companions;
        void finish();
        std::mutex m_mutex;
        std::condition_variable m_finished;
        bool m_done = false;
    };

    Companions() = default;
    ~Companions();
    Companions(const Companions &) = delete;
    Companions &operator=(const Companions &) = delete;

    // Runs work on an idle companion, or on a new one when all are busy, so
    // that work never waits for other work. The owner waits for the ticket
    // before the work's captures go away.
    std::shared_ptr<Ticket> run(std::function<void()> work);
    // Companions made so far.
    size_t size() const;

private:
    struct Queued {
        std::function<void()> work;
        std::shared_ptr<Ticket> ticket;
    };
    void loop();

    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<Queued> m_queue;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_stopping = false;
};
