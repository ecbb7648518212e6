// This device's TLS key: made once and kept private, the same on every later
// read, a fingerprint that the openssl tool agrees with, and files that
// cannot be used reported by name and left as they are.
#include "core/AtomicFile.h"
#include "core/DeviceKey.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <thread>
#include <vector>

// Each slot calls the key functions directly, and uses the openssl command-line tool as a second
// reading of what they produce.
class TestDeviceKey : public QObject {
    Q_OBJECT
private slots:
    void madeOnceAndKeptPrivate();
    void firstStartsAtOnceAgreeOnOneKey();
    void fingerprintIsTheSha256OfThePublicKey();
    void unusableFileIsReportedAndKept_data();
    void unusableFileIsReportedAndKept();
    void groupedForPeople();

private:
    // What the openssl tool says of a PEM text.
    static QByteArray openssl(const QStringList &arguments, const QByteArray &input);
    // One temporary directory for the whole object; each slot, and each data row, uses its own
    // subfolder in it so their key files never meet.
    QTemporaryDir m_dir;
};

// Feeds the text to the tool's standard input and returns only its standard output, so a tool that
// fails or cannot start yields an empty array that the callers' checks then reject.
QByteArray TestDeviceKey::openssl(const QStringList &arguments, const QByteArray &input)
{
    QProcess tool;
    tool.start("openssl", arguments);
    tool.write(input);
    // Closing the write side ends the tool's input; without it the tool would keep waiting until
    // the 20-second limit ran out.
    tool.closeWriteChannel();
    tool.waitForFinished(20000);
    return tool.readAllStandardOutput();
}

void TestDeviceKey::madeOnceAndKeptPrivate()
{
    const std::string folder = m_dir.filePath("once").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
    std::string error;
    // No file exists yet, so this load makes the key and writes it; error is only read when the
    // result is invalid.
    const DeviceKey made = loadDeviceKey(folder, "device-uid-1", &error);
    QVERIFY2(made.valid(), error.c_str());
    struct stat st {};
    QCOMPARE(::stat(deviceKeyPath(folder).c_str(), &st), 0);
    // Only the permission bits are compared: the owner may read and write, and group and others
    // get nothing.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    // The second load must read the stored key back rather than make a new one, so both
    // fingerprint and certificate match exactly.
    const DeviceKey again = loadDeviceKey(folder, "device-uid-1", &error);
    QCOMPARE(again.fingerprint, made.fingerprint);
    QCOMPARE(again.certificatePem, made.certificatePem);
    // A copy that became readable to others is made private again.
    QCOMPARE(::chmod(deviceKeyPath(folder).c_str(), 0644), 0);
    // The load puts mode 0600 back and keeps the same key; the error pointer may be left out.
    QCOMPARE(loadDeviceKey(folder, "device-uid-1").fingerprint, made.fingerprint);
    QCOMPARE(::stat(deviceKeyPath(folder).c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    // Another device has another key.
    QVERIFY(makeDeviceKey("device-uid-2").fingerprint != made.fingerprint);

    // These options print the subject, the notBefore and notAfter lines, and the full dump that
    // names the curve.
    const QByteArray text =
        openssl({"x509", "-noout", "-subject", "-dates", "-text"}, QByteArray::fromStdString(made.certificatePem));
    QVERIFY2(text.contains("CN = device-uid-1"), text.constData());
    QVERIFY(text.contains("prime256v1"));
    // Takes the year from a line shaped "notAfter=Mon DD HH:MM:SS YYYY GMT"; the " +" allows the
    // extra space before a one-digit day.
    const QRegularExpression notAfter("notAfter=\\w+ +\\d+ [\\d:]+ (\\d{4})");
    const QRegularExpressionMatch until = notAfter.match(QString::fromLatin1(text));
    QVERIFY(until.hasMatch());
    // If the current year is Y, the certificate must run until Y + 9 or later.
    QVERIFY(until.captured(1).toInt() >= QDate::currentDate().year() + 9);
}

void TestDeviceKey::firstStartsAtOnceAgreeOnOneKey()
{
    const std::string folder = m_dir.filePath("race").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
    // One slot per thread, and each thread writes only its own element, so no lock is needed.
    std::vector<std::string> fingerprints(4);
    std::vector<std::thread> starts;
    for (size_t i = 0; i < fingerprints.size(); ++i)
        starts.emplace_back([&, i] { fingerprints[i] = loadDeviceKey(folder, "uid").fingerprint; });
    for (std::thread &t : starts)
        t.join();
    const std::string kept = loadDeviceKey(folder, "uid").fingerprint;
    QVERIFY(!kept.empty());
    // Every thread must report the key that stayed on disk; a thread that kept a key of its own
    // would differ here.
    for (const std::string &f : fingerprints)
        QCOMPARE(f, kept);
    // Hidden is included so any stray dot file also fails the comparison; only the key file may
    // remain.
    QCOMPARE(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden), QStringList{"device_key.pem"});
}

void TestDeviceKey::fingerprintIsTheSha256OfThePublicKey()
{
    const DeviceKey key = makeDeviceKey("uid");
    QVERIFY(key.valid());
    const QByteArray pem = QByteArray::fromStdString(key.certificatePem);
    const QByteArray publicPem = openssl({"x509", "-noout", "-pubkey"}, pem);
    // -pubin reads the PEM as a public key, and DER gives the raw bytes the fingerprint is hashed
    // over.
    const QByteArray der = openssl({"pkey", "-pubin", "-outform", "DER"}, publicPem);
    QVERIFY(!der.isEmpty());
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
    // toHex gives lowercase, so the fingerprint must be 64 lowercase digits.
    QCOMPARE(QString::fromStdString(key.fingerprint), QString::fromLatin1(digest.toHex()));
    // The form libcurl pins a key by; nothing for what is not a fingerprint.
    QCOMPARE(QString::fromStdString(pinnedKeyOption(key.fingerprint)), "sha256//" + digest.toBase64());
    // Two digits fewer is too short, and 64 'g's have the right length but are not hex; both give
    // an empty string.
    QCOMPARE(pinnedKeyOption(key.fingerprint.substr(2)), std::string());
    QCOMPARE(pinnedKeyOption(std::string(64, 'g')), std::string());
}

void TestDeviceKey::unusableFileIsReportedAndKept_data()
{
    // Keys made for two uids give a key and a certificate that do not belong together.
    const DeviceKey one = makeDeviceKey("one");
    const DeviceKey other = makeDeviceKey("other");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("folder");
    QTest::newRow("not PEM") << QByteArray("garbage") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("key without certificate") << QByteArray::fromStdString(one.keyPem) << false;
    // Each part parses on its own; only the pairing is wrong.
    QTest::newRow("certificate of another key")
        << QByteArray::fromStdString(one.keyPem + other.certificatePem) << false;
    QTest::newRow("a folder in its place") << QByteArray() << true;
}

void TestDeviceKey::unusableFileIsReportedAndKept()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, folder);
    // Named after the row's tag, so rows never see one another's files.
    const std::string data = m_dir.filePath(QTest::currentDataTag()).toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(data)));
    const std::string path = deviceKeyPath(data);
    if (folder)
        QVERIFY(QDir().mkpath(QString::fromStdString(path)));
    else
        QVERIFY(writeFileAtomic(path, content.toStdString()));
    std::string error;
    // The load must refuse, not make a fresh key over the unusable file.
    QVERIFY(!loadDeviceKey(data, "uid", &error).valid());
    // The message must carry the file's full path.
    QVERIFY2(error.find(path) != std::string::npos, error.c_str());
    if (!folder) {
        std::string kept;
        // The bytes on disk must be exactly those written; the empty file stays empty.
        QVERIFY(readWholeFile(path, &kept));
        QCOMPARE(QByteArray::fromStdString(kept), content);
    }
}

void TestDeviceKey::groupedForPeople()
{
    // Uppercased and grouped by four from the left, with a shorter last group: 18 digits give four
    // groups of four and one of two.
    QCOMPARE(groupedFingerprint("0123456789abcdef01"), std::string("0123 4567 89AB CDEF 01"));
    const DeviceKey key = makeDeviceKey("uid");
    QCOMPARE(key.fingerprint.size(), size_t(64));
    // 64 digits make 16 groups joined by 15 spaces, 79 characters.
    QCOMPARE(groupedFingerprint(key.fingerprint).size(), size_t(64 + 15));
}

QTEST_GUILESS_MAIN(TestDeviceKey)
#include "tst_devicekey.moc"
