// The queue thread: posted functions run one after another in posting
// order; guarded and late functions are dropped.
#include "engine/QueueThread.h"

#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

class TestQueueThreads : public QObject {
    Q_OBJECT
private slots:
    void queueThreadRunsInOrderOnItsThread();
    void queueThreadSkipsGoneContextAndStops();
};

// Posts 200 functions from the test thread and checks they ran in posting order, all on one
// thread, which is the queue's own and not the caller's.
void TestQueueThreads::queueThreadRunsInOrderOnItsThread()
{
    QueueThread queue;
    std::mutex mutex;
    std::vector<int> order;
    std::set<QThread *> threads;
    for (int i = 0; i < 200; ++i) {
        queue.run([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.insert(QThread::currentThread());
        });
    }
    QTRY_COMPARE(
        [&] {
            // The queue's thread appends to the vector concurrently, so each polled read takes the
            // same mutex.
            std::lock_guard<std::mutex> l(mutex);
            return order.size();
        }(),
        size_t(200));
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    QCOMPARE(order, expected);
    QCOMPARE(threads.size(), size_t(1));
    QCOMPARE(*threads.begin(), queue.thread());
    QVERIFY(queue.thread() != QThread::currentThread());
}

void TestQueueThreads::queueThreadSkipsGoneContextAndStops()
{
    QueueThread queue;
    QSemaphore entered, gate;
    std::atomic<int> ran{0};
    // This function holds the queue's thread on the gate, so the next two functions wait in the
    // queue behind it.
    queue.run([&] {
        entered.release();
        gate.acquire();
    });
    QVERIFY(entered.tryAcquire(1, 5000));
    auto *context = new QObject;
    QObject kept;
    queue.run([&] { ran += 1; }, context);
    queue.run([&] { ran += 10; }, &kept);
    // The context is deleted while its function is still queued, so only the kept one runs: 10,
    // not 11.
    delete context;
    gate.release();
    QTRY_COMPARE(ran.load(), 10);

    // Stopping waits for the running function and drops the queued ones.
    queue.run([&] {
        entered.release();
        gate.acquire();
        ran += 100;
    });
    queue.run([&] { ran += 1000; });
    QVERIFY(entered.tryAcquire(1, 5000));
    QVERIFY(!queue.isQuitting());
    // The gate is opened only after stop() has begun quitting, so stop() waits for the held
    // function (+100), while the queued +1000 is dropped: 10 + 100 = 110.
    std::thread releaser([&] {
        while (!queue.isQuitting())
            std::this_thread::yield();
        gate.release();
    });
    queue.stop();
    releaser.join();
    QVERIFY(queue.isQuitting());
    QCOMPARE(ran.load(), 110);
    // After stopping, posted functions never run; the wait gives one time to show up.
    queue.run([&] { ran += 1; });
    QTest::qWait(50);
    QCOMPARE(ran.load(), 110);
}

QTEST_GUILESS_MAIN(TestQueueThreads)
#include "tst_queuethreads.moc"
