// The book of known devices: the first key a device shows is pinned and a
// later one is never taken in its place, the address each device answered at
// follows it, and a file that cannot be trusted is reported, left as it is
// and trusts nothing.
#include "core/AtomicFile.h"
#include "core/KeyBook.h"

#include <QtTest>

namespace {

// Two well-formed fingerprints, each 64 copies of one hex digit, so they are easy to tell apart.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

} // namespace

class TestKeyBook : public QObject {
    Q_OBJECT
private slots:
    void init();
    void firstKeyIsPinnedAndKept();
    void addressFollowsTheDevice();
    void findForgetAndTrust();
    void comparisonCodeIsSharedAndShort();
    void unusableFileTrustsNothingAndStays_data();
    void unusableFileTrustsNothingAndStays();

private:
    std::string folder() const { return m_dir->path().toStdString(); }
    // Held by pointer so init can replace it; replacing deletes the previous directory with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// QtTest calls init before each test function and each data row, so every run starts with an empty
// book.
void TestKeyBook::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestKeyBook::firstKeyIsPinnedAndKept()
{
    {
        // Scoped so this book is gone before a second one reads the same folder; whatever it
        // recorded must already be on disk.
        KeyBook book(folder());
        // A uid never seen has no pin, which is the empty string.
        QCOMPARE(book.pinFor("alice"), std::string());
        QCOMPARE(book.record("alice", "Alice", kKeyA, "10.0.0.1", 20168), KeyBook::Seen::First);
        QCOMPARE(book.record("alice", "Alice", kKeyA, "10.0.0.1", 20168), KeyBook::Seen::Same);
        // The same uid showing another key is reported as Changed; that key is not stored, and
        // pinFor still gives kKeyA below.
        QCOMPARE(book.record("alice", "Mallory", kKeyB, "10.0.0.9", 20168), KeyBook::Seen::Changed);
        // Upper case is the same key; nothing that is not a key is news.
        QCOMPARE(book.record("alice", "", QString::fromStdString(kKeyA).toUpper().toStdString(), "", 0),
                 KeyBook::Seen::Same);
        // "abc" is not 64 hex digits, so this reports Same and pins nothing.
        QCOMPARE(book.record("bob", "Bob", "abc", "10.0.0.2", 20168), KeyBook::Seen::Same);
        QCOMPARE(book.pinFor("bob"), std::string());
    }
    KeyBook again(folder());
    // An empty problem means the file was read without fault.
    QVERIFY(again.problem().empty());
    QCOMPARE(again.pinFor("alice"), kKeyA);
    KnownDevice alice;
    QVERIFY(again.find("alice", &alice));
    // The answer with another key changed neither its name nor its address.
    QCOMPARE(alice.name, std::string("Alice"));
    QCOMPARE(alice.address, std::string("10.0.0.1"));
    // since is set at first sight; only that it is positive is checked.
    QVERIFY(alice.since > 0);
    // The uid with the malformed key made no entry.
    QCOMPARE(again.list().size(), size_t(1));
}

void TestKeyBook::addressFollowsTheDevice()
{
    KeyBook book(folder());
    book.record("alice", "Alice", kKeyA, "10.0.0.1", 20168);
    // A device is looked up by address and port together, so the same host at another port is
    // unknown.
    QCOMPARE(book.uidAt("10.0.0.1", 20168), std::string("alice"));
    QCOMPARE(book.uidAt("10.0.0.1", 20169), std::string());
    // Bob answers at Alice's old address now: it is his.
    book.record("bob", "Bob", kKeyB, "10.0.0.1", 20168);
    // An address belongs to one device at a time; the later record takes it over.
    QCOMPARE(book.uidAt("10.0.0.1", 20168), std::string("bob"));
    // A record with a new address moves the device there.
    book.record("alice", "Alice", kKeyA, "10.0.0.5", 20168);
    // Fresh books on the same folder show that both moves were saved.
    QCOMPARE(KeyBook(folder()).uidAt("10.0.0.5", 20168), std::string("alice"));
    QCOMPARE(KeyBook(folder()).uidAt("10.0.0.1", 20168), std::string("bob"));
}

void TestKeyBook::findForgetAndTrust()
{
    KeyBook book(folder());
    // Two devices share the name "Laptop", while "Desk" names only one.
    book.record("u1", "Laptop", kKeyA, "10.0.0.1", 1);
    book.record("u2", "Laptop", kKeyB, "10.0.0.2", 1);
    book.record("u3", "Desk", std::string(64, 'c'), "10.0.0.3", 1);
    KnownDevice found;
    // find accepts a name as well as a uid.
    QVERIFY(book.find("Desk", &found));
    QCOMPARE(found.uid, std::string("u3"));
    QVERIFY2(!book.find("Laptop", &found), "a name two devices share names none");
    QVERIFY(book.find("u2", &found));

    // The folder given here comes back as autoAcceptFolder; an unknown uid makes setTrusted return
    // false.
    QVERIFY(book.setTrusted("u3", true, "/srv/in"));
    QVERIFY(!book.setTrusted("nobody", true, ""));
    // forget is true only for a known uid, so the second call returns false.
    QVERIFY(book.forget("u1"));
    QVERIFY(!book.forget("u1"));
    KeyBook again(folder());
    // With u1 gone, "Laptop" names a single device again.
    QVERIFY(again.find("Laptop", &found));
    QCOMPARE(found.uid, std::string("u2"));
    QVERIFY(again.find("u3", &found));
    QVERIFY(found.trusted);
    QVERIFY(found.trustedSince > 0);
    QCOMPARE(found.autoAcceptFolder, std::string("/srv/in"));
    // Forgotten: the next key it shows is pinned afresh.
    QCOMPARE(again.record("u1", "Laptop", kKeyB, "10.0.0.1", 1), KeyBook::Seen::First);
}

void TestKeyBook::comparisonCodeIsSharedAndShort()
{
    // The code is six decimal digits in two groups of three.
    const std::string code = comparisonCode(kKeyA, kKeyB);
    QVERIFY(QRegularExpression("^[0-9]{3} [0-9]{3}$").match(QString::fromStdString(code)).hasMatch());
    // The same on both sides, whatever the case of the digits.
    QCOMPARE(comparisonCode(kKeyB, QString::fromStdString(kKeyA).toUpper().toStdString()), code);
    QVERIFY(comparisonCode(kKeyA, std::string(64, 'c')) != code);
    // A fingerprint that is not 64 hex digits gives no code.
    QCOMPARE(comparisonCode(kKeyA, "abc"), std::string());
}

void TestKeyBook::unusableFileTrustsNothingAndStays_data()
{
    // One valid entry, reused to show that a good entry next to a bad one does not save the file.
    const QByteArray good = QByteArray("{\"uid\":\"alice\",\"name\":\"Alice\",\"fingerprint\":\"") +
                            QByteArray::fromStdString(kKeyA) + "\",\"trusted\":true}";
    QTest::addColumn<QByteArray>("content");
    // The part of the reason the message must contain; entries are counted from 1.
    QTest::addColumn<QString>("why");
    QTest::newRow("not JSON") << QByteArray("{\"devices\": [") << "it is not such a list";
    // The file is cut 30 bytes into the entry, so the JSON is unfinished.
    QTest::newRow("truncated") << QByteArray("{\"devices\":[") + good.left(30) << "it is not such a list";
    // Valid JSON, but an array rather than an object holding a "devices" list.
    QTest::newRow("no list") << QByteArray("[]") << "it is not such a list";
    // The bad entry comes first; the good one after it is not taken either.
    QTest::newRow("short key") << QByteArray("{\"devices\":[{\"uid\":\"bob\",\"fingerprint\":\"abcd\"}, ") + good + "]}"
                               << "entry 1 is unusable (its fingerprint is not 64 hex digits)";
    QTest::newRow("not hex") << QByteArray("{\"devices\":[{\"uid\":\"bob\",\"fingerprint\":\"") + QByteArray(64, 'z') +
                                    "\"}]}"
                             << "entry 1 is unusable (its fingerprint is not 64 hex digits)";
    // A number where text is expected gets a reason of its own, apart from badly formed text.
    QTest::newRow("key as number") << QByteArray("{\"devices\":[") + good + ",{\"uid\":\"bob\",\"fingerprint\":12}]}"
                                   << "entry 2 is unusable (it has no \"fingerprint\" text)";
    QTest::newRow("no uid") << QByteArray("{\"devices\":[{\"fingerprint\":\"") + QByteArray::fromStdString(kKeyB) +
                                   "\"}]}"
                            << "entry 1 is unusable (it has no \"uid\" text)";
    // The same uid twice is refused even though each entry alone is good.
    QTest::newRow("twice") << QByteArray("{\"devices\":[") + good + "," + good + "]}"
                           << "the device alice is listed twice";
    QTest::newRow("entry not an object") << QByteArray("{\"devices\":[") + good + ",3]}"
                                         << "entry 2 is unusable (it is not an object)";
}

void TestKeyBook::unusableFileTrustsNothingAndStays()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    // pathIn gives where the book's file lives in a folder without building a book.
    const std::string path = KeyBook::pathIn(folder());
    QVERIFY(writeFileAtomic(path, content.toStdString()));
    KeyBook book(folder());
    const QString problem = QString::fromStdString(book.problem());
    QVERIFY2(problem.contains(QString::fromStdString(path)) && problem.contains(why), qPrintable(problem));
    // Nothing from the file is trusted, not even its good entry.
    QCOMPARE(book.pinFor("alice"), std::string());
    QVERIFY(book.list().empty());
    // What this run learns is kept in memory only: the file is never written over.
    QCOMPARE(book.record("carol", "Carol", kKeyB, "10.0.0.3", 1), KeyBook::Seen::First);
    QCOMPARE(book.pinFor("carol"), kKeyB);
    // forget reports false for this book, even for a device recorded in this run.
    QVERIFY(!book.forget("carol"));
    std::string kept;
    QVERIFY(readWholeFile(path, &kept));
    // The file still holds exactly the bytes written above.
    QCOMPARE(QByteArray::fromStdString(kept), content);
}

QTEST_GUILESS_MAIN(TestKeyBook)
#include "tst_keybook.moc"
