// Companion threads: work never waits for other work, a companion that is
// done takes the next work instead of a new thread, a throwing work still
// ends its ticket, and the destructor finishes what was queued.
#include "core/Companions.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <set>
#include <thread>

class TestCompanions : public QObject {
    Q_OBJECT
private slots:
    void workNeverWaitsForOtherWork();
    void idleCompanionsAreReused();
    void throwingWorkEndsItsTicket();
    void destructorFinishesQueuedWork();
};

void TestCompanions::workNeverWaitsForOtherWork()
{
    // Two pieces of work that each wait for the other: only on two threads do both end.
    Companions companions;
    std::promise<void> firstIn, secondIn;
    std::shared_future<void> first = firstIn.get_future().share(), second = secondIn.get_future().share();
    std::atomic<int> ended{0};
    const auto a = companions.run([&] {
        firstIn.set_value();
        if (second.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++ended;
    });
    const auto b = companions.run([&] {
        secondIn.set_value();
        if (first.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            ++ended;
    });
    a->wait();
    b->wait();
    QCOMPARE(ended.load(), 2);
    QCOMPARE(companions.size(), size_t(2));
}

void TestCompanions::idleCompanionsAreReused()
{
    Companions companions;
    std::set<std::thread::id> threads;
    std::mutex mutex;
    for (int i = 0; i < 50; ++i) {
        const auto ticket = companions.run([&] {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        ticket->wait();
        QVERIFY(ticket->done());
    }
    QCOMPARE(companions.size(), size_t(1));
    QCOMPARE(threads.size(), size_t(1));
    QVERIFY(!threads.count(std::this_thread::get_id()));
}

void TestCompanions::throwingWorkEndsItsTicket()
{
    Companions companions;
    const auto ticket = companions.run([] { throw std::runtime_error("refused"); });
    ticket->wait();
    QVERIFY(ticket->done());
    std::atomic<bool> ran{false};
    companions.run([&] { ran = true; })->wait();
    QVERIFY(ran);
}

void TestCompanions::destructorFinishesQueuedWork()
{
    std::atomic<int> ran{0};
    std::shared_ptr<Companions::Ticket> last;
    {
        Companions companions;
        for (int i = 0; i < 5; ++i)
            last = companions.run([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++ran;
            });
    }
    QCOMPARE(ran.load(), 5);
    QVERIFY(last->done());
}

QTEST_GUILESS_MAIN(TestCompanions)
#include "tst_companions.moc"
