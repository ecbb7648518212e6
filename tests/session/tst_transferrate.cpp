// The smoothed speed of a transfer and the time left from it.
#include "session/TransferRate.h"

#include <QtTest>

using Samples = QList<QPair<qint64, qint64>>; // ms, bytes

class TestTransferRate : public QObject {
    Q_OBJECT
private slots:
    void rate_data();
    void rate();
};

void TestTransferRate::rate_data()
{
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<double>("perSecond");
    QTest::addColumn<qint64>("secondsFor10MB"); // what is left: 10,000,000 bytes

    QTest::newRow("none") << Samples{} << 0.0 << qint64(-1);
    QTest::newRow("one sample") << Samples{{0, 500}} << 0.0 << qint64(-1);
    QTest::newRow("under a second") << Samples{{0, 0}, {900, 1000000}} << 0.0 << qint64(-1);
    QTest::newRow("steady") << Samples{{0, 0}, {1000, 1000000}, {2000, 2000000}} << 1e6 << qint64(10);
    // A burst is spread over the samples held, not shown as the speed of its second.
    QTest::newRow("burst smoothed") << Samples{{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}, {4000, 5000000}} << 1.25e6
                                    << qint64(8);
    // Only the last five seconds count: the stall at the start is forgotten.
    QTest::newRow("window") << Samples{{0, 0},          {1000, 0},       {2000, 1000000}, {3000, 2000000},
                                       {4000, 3000000}, {5000, 4000000}, {6000, 5000000}, {7000, 6000000}}
                            << 1e6 << qint64(10);
    // Fewer bytes than before: the file started over, the old samples are dropped.
    QTest::newRow("started over") << Samples{{0, 0}, {1000, 9000000}, {2000, 100}, {3000, 2000100}} << 2e6 << qint64(5);
    QTest::newRow("stalled") << Samples{{0, 0}, {1000, 0}, {2000, 0}} << 0.0 << qint64(-1);
}

void TestTransferRate::rate()
{
    QFETCH(Samples, samples);
    QFETCH(double, perSecond);
    QFETCH(qint64, secondsFor10MB);
    TransferRate r;
    for (const auto &s : samples)
        r.add(s.first, s.second);
    QCOMPARE(r.bytesPerSecond(), perSecond);
    QCOMPARE(r.secondsFor(10000000), secondsFor10MB);
    QCOMPARE(r.secondsFor(0), qint64(0));
}

QTEST_APPLESS_MAIN(TestTransferRate)
#include "tst_transferrate.moc"
