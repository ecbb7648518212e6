// Sending between real hosts of the test bed with the command line: discovery,
// files of awkward sizes and names and a large folder arriving byte-identical,
// passwords and declines, and transfers that survive either side being killed.
#include "LanferryBed.h"

#include "pathutil/PathUtil.h"

#include <sys/stat.h>

#include <QScopeGuard>
#include <QThread>

#include <csignal>

using namespace bed;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 kBig = 300 * MiB;

// host 1 sends, host 2 receives, host 3 is someone else.
const int A = 1, B = 2;

QString addressOf(int host)
{
    return netbed::address(host);
}

// The files under root that carry their final name (no partial file).
QStringList landedFiles(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QLatin1String(".downloading")))
            files << path;
    }
    return files;
}

// Whether the tree under arrived holds what the one under from does, and no partial file.
bool arrivedWhole(const QString &from, const QString &arrived)
{
    QStringList partials;
    for (QDirIterator it(arrived, {"*.downloading"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        partials << it.next();
    if (!partials.isEmpty()) {
        qWarning("partial files left: %s", qPrintable(partials.mid(0, 5).join('\n')));
        return false;
    }
    const auto expected = tree(from);
    const auto got = tree(arrived);
    if (got != expected)
        qWarning("%d files arrived of %d, or some differ", int(got.size()), int(expected.size()));
    return got == expected;
}

// What tells a file written again from the one left in place.
struct Identity {
    ino_t inode = 0;
    qint64 mtimeNs = -1;
    bool operator==(const Identity &o) const { return inode == o.inode && mtimeNs == o.mtimeNs; }
};

Identity identityOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {st.st_ino, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A TLS server with a key of its own at host's service port, printing
// whatever it is sent; null when it could not be set up.
std::unique_ptr<netbed::Process> tlsImpostor(int host)
{
    const QString key = hostDir(host) + "/impostor.key", cert = hostDir(host) + "/impostor.pem";
    if (netbed::run(host, "openssl",
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                     "-out", cert, "-days", "1", "-subj", "/CN=impostor"})
            .exitCode != 0)
        return nullptr;
    auto impostor = std::make_unique<netbed::Process>(
        host, "openssl", QStringList{"s_server", "-accept", "20168", "-cert", cert, "-key", key, "-quiet"});
    QElapsedTimer waited;
    waited.start();
    while (netbed::run(host, "ss", {"-ltnH", "sport = :20168"}).lines.size() != 1) {
        if (waited.elapsed() > 10000)
            return nullptr;
        QThread::msleep(100);
    }
    return impostor;
}

// The id the device of host keeps in its settings.
QString uidOf(int host)
{
    QFile settings(hostDir(host) + "/data/tovantic_lanferry_win/server");
    if (!settings.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(settings.readAll()).object().value("uid").toString();
}

} // namespace

class TestE2eTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void devicesListsPeerByName();
    void sendsEverythingByteIdentical();
    void passwordsAndDeclines();
    void receiverKilledHalfWayResumes();
    void fileRewrittenWhileReceiverWasDownIsNeverSpliced();
    void stopRightAfterAFileLandedRecordsIt();
    void receiverKilledInALargeFolderResumes();
    void senderKilledHalfWayResumes();
    void senderKilledInAMixedFolderResumes();
    void nothingInTheSaveFolderIsTakenOver();
    void offersOfManyFiles();
    void impostorAtAKnownAddressIsToldNothing();
    void trustedSenderLandsUnasked();
    void senderImpostorIsNotFollowed();

private:
    QString src(const QString &name) const { return home(A) + "/src/" + name; }
    // Sizes: 0 B, 1 B, exactly one protocol piece, two and a half pieces and a byte, and a large file.
    const QList<QPair<QString, qint64>> m_files{
        {"zero.bin", 0}, {"one.bin", 1}, {"ten.bin", 10 * MiB}, {"twentyfive.bin", 25 * MiB + 1}, {"big.bin", kBig}};
};

void TestE2eTransfer::initTestCase()
{
    const QString why = netbed::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(configureHosts());
    quint64 seed = 1;
    for (const auto &f : m_files)
        QVERIFY(writeRandom(src(f.first), f.second, seed++));
    // Awkward names at the top level (escaped on arrival) and inside a folder (kept).
    for (const QString &odd :
         {QStringLiteral("with space.txt"), QStringLiteral("ünïcødé ☃.txt"), QStringLiteral("100%.txt"),
          QStringLiteral("a:b.txt"), QStringLiteral("why?.txt"), QStringLiteral("...")}) {
        QVERIFY(writeRandom(src("odd/" + odd), 100 + odd.size(), seed));
        QVERIFY(writeRandom(src("tree/" + odd), 200 + odd.size(), seed++));
    }
    for (int i = 0; i < 2000; ++i)
        QVERIFY(
            writeRandom(src(QStringLiteral("tree/d%1/f%2.dat").arg(i / 100).arg(i)), i % 7 == 0 ? 0 : 64 + i, seed++));
    QVERIFY(QDir().mkpath(src("tree/empty sub")));
}

void TestE2eTransfer::devicesListsPeerByName()
{
    Command receiver(B, {"receive", "--to", home(B) + "/in-devices"});
    // Listening starts at once with B: B is in A's table well within two seconds.
    const netbed::Result r = run(A, {"devices", "--wait", "2"});
    QCOMPARE(r.exitCode, 0);
    const QString row = r.lines.filter(QRegularExpression("^" + name(B) + " ")).value(0);
    QVERIFY2(!row.isEmpty(), qPrintable(r.lines.join('\n')));
    QVERIFY(row.contains(addressOf(B) + ":20168"));
}

void TestE2eTransfer::sendsEverythingByteIdentical()
{
    const QString to = home(B) + "/in-all";
    Command receiver(B, {"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    QStringList args{"send", addressOf(B), "--password", password(B)};
    for (const auto &f : m_files)
        args << src(f.first);
    const QStringList odd = QDir(src("odd")).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(odd.size(), 6);
    for (const QString &name : odd)
        args << src("odd/" + name);
    args << src("tree");
    const netbed::Result sent = run(A, args, 400000);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.errors + sent.lines.join('\n')));

    for (const auto &f : m_files)
        QVERIFY2(sha256(to + "/" + f.first) == sha256(src(f.first)), qPrintable(f.first));
    for (const QString &name : odd) {
        const QString local = QString::fromStdString(pathutil::encodeFileNameWin(name.toStdString()));
        QVERIFY2(sha256(to + "/" + local) == sha256(src("odd/" + name)), qPrintable(name + " as " + local));
    }
    QCOMPARE(fileSize(to + "/a%3ab.txt"), fileSize(src("odd/a:b.txt"))); // the rule, spelled out once
    const auto expected = tree(src("tree"));
    const auto arrived = tree(to + "/tree");
    QCOMPARE(arrived.size(), expected.size());
    QVERIFY(arrived == expected);
    QVERIFY(QFileInfo(to + "/tree/empty sub").isDir());
    QVERIFY(QDir(to).entryList({"*.downloading"}, QDir::Files).isEmpty());
}

void TestE2eTransfer::passwordsAndDeclines()
{
    Command receiver(B, {"receive", "--to", home(B) + "/in-pw"});
    QVERIFY(waitListed(B, A));
    const netbed::Result wrong = run(A, {"send", addressOf(B), src("one.bin"), "--password", "nope"});
    QCOMPARE(wrong.exitCode, 2);
    QCOMPARE(wrong.errors.trimmed(), QStringLiteral("lanferry: Incorrect connection password."));
    const netbed::Result none = run(A, {"send", addressOf(B), src("one.bin")});
    QCOMPARE(none.exitCode, 2);
    const netbed::Result right = run(A, {"send", addressOf(B), src("one.bin"), "--password", password(B)});
    QVERIFY2(right.exitCode == 0, qPrintable(right.errors));
    QCOMPARE(sha256(home(B) + "/in-pw/one.bin"), sha256(src("one.bin")));
    receiver.signal(SIGTERM);
    QCOMPARE(receiver.waitExit(15000), 0);

    // A receiver that only takes host 3's tasks declines A's.
    Command picky(B, {"receive", "--to", home(B) + "/in-picky", "--from", name(3)});
    QVERIFY(waitListed(B, A));
    const netbed::Result declined = run(A, {"send", addressOf(B), src("one.bin"), "--password", password(B)});
    QCOMPARE(declined.exitCode, 1);
    QVERIFY2(declined.errors.contains("refused"), qPrintable(declined.errors));
    QVERIFY(!QFile::exists(home(B) + "/in-picky/one.bin"));
    QVERIFY(picky.waitFor([](const QString &l) { return l.startsWith("declined 1 files from host1"); }, 5000) >= 0);
}

void TestE2eTransfer::receiverKilledHalfWayResumes()
{
    const QString to = home(B) + "/in-kill-receiver";
    auto receiver = std::make_unique<Command>(B, QStringList{"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    Command sender(A, {"send", addressOf(B), src("big.bin"), "--password", password(B)});
    const QString partial = waitPartial(to, "big.bin", kBig / 2, 300000);
    QVERIFY2(!partial.isEmpty(), "the transfer did not get half way");
    receiver->signal(SIGKILL);
    receiver->waitExit(10000);
    receiver.reset();
    const qint64 kept = fileSize(partial);
    QVERIFY(kept > 0 && kept < kBig);
    // The partial file may hold more than was committed (its writes run
    // ahead of the rounds that make them durable): a resume starts at the
    // committed offset.
    const qint64 committed = committedOffset(B);
    QVERIFY2(committed >= 0 && committed <= kept, qPrintable(QString::number(committed)));
    const qint64 before = sentBytes(A);
    QVERIFY(before >= 0);

    const netbed::Result resumed = run(B, {"resume"}, 400000);
    QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors + resumed.lines.join('\n')));
    QCOMPARE(sha256(to + "/big.bin"), sha256(src("big.bin")));
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(sender.waitExit(30000), 0);
    // What A sent after the restart: what was not committed, a piece asked
    // for ahead, and the protocol around them (TLS, TCP and IP: some 3%).
    const qint64 served = sentBytes(A) - before;
    const qint64 missing = kBig - committed;
    QVERIFY2(served < missing + missing / 20 + 11 * MiB,
             qPrintable(QStringLiteral("served %1 bytes, %2 were not committed").arg(served).arg(missing)));
}

void TestE2eTransfer::fileRewrittenWhileReceiverWasDownIsNeverSpliced()
{
    const QString file = src("rewritten.bin");
    QVERIFY(writeRandom(file, kBig, 101));
    const QString before = sha256(file);
    const QString to = home(B) + "/in-rewritten";
    auto receiver = std::make_unique<Command>(B, QStringList{"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    Command sender(A, {"send", addressOf(B), file, "--password", password(B)});
    const QString partial = waitPartial(to, "rewritten.bin", kBig / 2, 300000);
    QVERIFY2(!partial.isEmpty(), "the transfer did not get half way");
    receiver->signal(SIGKILL);
    receiver->waitExit(10000);
    receiver.reset();
    // The receiver holds bytes of the first version; the sender's file gets
    // other bytes of the same size, in place.
    QVERIFY(fileSize(partial) > 0);
    QVERIFY(writeRandom(file, kBig, 102));
    const QString after = sha256(file);
    QVERIFY(after != before);

    const netbed::Result resumed = run(B, {"resume"}, 400000);
    const QString output = resumed.errors + resumed.lines.join('\n');
    // Either the file as it is now, or a failure that says why; never a mix of both.
    QVERIFY2(resumed.exitCode == 0, qPrintable(output));
    QCOMPARE(sha256(to + "/rewritten.bin"), after);
    QVERIFY2(output.contains("note rewritten.bin: changed on the sending device; fetched again"), qPrintable(output));
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(sender.waitExit(30000), 0);
    QFile::remove(file);
}

void TestE2eTransfer::stopRightAfterAFileLandedRecordsIt()
{
    // The receiver is stopped the moment the file has its name: before the
    // round that makes it durable has recorded it as done. What ended must
    // be recorded and the sender told, before the receiver exits.
    const QString to = home(B) + "/in-stop-landed";
    auto receiver = std::make_unique<Command>(B, QStringList{"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    Command sender(A, {"send", addressOf(B), src("big.bin"), "--password", password(B)});
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(to + "/big.bin") && t.elapsed() < 300000)
        QThread::usleep(500);
    QVERIFY(QFile::exists(to + "/big.bin"));
    receiver->signal(SIGTERM);
    QCOMPARE(receiver->waitExit(15000), 0);
    receiver.reset();

    const netbed::Result tasks = run(B, {"tasks"});
    QCOMPARE(tasks.exitCode, 0);
    // Newest first: the task of this test.
    const QString row = tasks.lines.filter(QStringLiteral(" received ")).value(0);
    QVERIFY2(row.endsWith(QStringLiteral("  1/0/1")), qPrintable(tasks.lines.join('\n')));
    QCOMPARE(sender.waitExit(30000), 0);
    QCOMPARE(sha256(to + "/big.bin"), sha256(src("big.bin")));
}

void TestE2eTransfer::receiverKilledInALargeFolderResumes()
{
    // Many small files: what the receiver has stored as finished when it dies
    // must not be fetched again, however many there are.
    bool ok = false;
    int count = qEnvironmentVariableIntValue("LANFERRY_E2E_FOLDER_FILES", &ok);
    if (!ok || count <= 0)
        count = 10000;
    const QString from = src(QStringLiteral("large-%1").arg(count));
    QMap<QString, qint64> sizes; // relative path -> size
    for (int i = 0; i < count; ++i) {
        // A few folders, some nested, and sizes around a KiB.
        const QString rel = QStringLiteral("d%1/%2f%3.dat").arg(i % 8).arg(i % 3 == 0 ? "sub/" : "").arg(i);
        const qint64 size = 300 + (i * 389) % 1500;
        QVERIFY(writeRandom(from + "/" + rel, size, 50000 + quint64(i)));
        sizes.insert(rel, size);
    }
    const QString to = home(B) + "/in-large";
    const QString arrived = to + "/" + QFileInfo(from).fileName();
    // Generous for a slow (sanitized) build; the test waits only as long as the work takes.
    const int timeoutMs = 300000 + 20 * count;

    QElapsedTimer clock;
    clock.start();
    auto receiver = std::make_unique<Command>(B, QStringList{"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    Command sender(A, {"send", addressOf(B), from, "--password", password(B)});
    // Until a third has landed, or nothing more lands for a minute (the count
    // tells which).
    QStringList landed;
    QElapsedTimer sinceLast;
    sinceLast.start();
    // Lists what has landed; sinceLast tells how long that has not changed.
    const auto look = [&] {
        const int before = landed.size();
        landed = landedFiles(arrived);
        if (landed.size() != before)
            sinceLast.restart();
    };
    (void)QTest::qWaitFor(
        [&] {
            look();
            return landed.size() >= count / 3 || sinceLast.elapsed() > 60000;
        },
        timeoutMs);
    QVERIFY2(landed.size() >= count / 3,
             qPrintable(QStringLiteral("%1 of %2 files landed").arg(landed.size()).arg(count)));
    // A finished file is stored as done with its round, some 200 ms and a
    // sync after it landed. With A held still, what has landed is stored
    // before the kill, so every file found below counts as finished. The
    // pause stays well inside the receiver's 5 s connect timeout: a
    // connection B opens meanwhile (A ends each one after 100 requests) must
    // not time out, since that would fail the folder and end the sender.
    sender.signal(SIGSTOP);
    QElapsedTimer held;
    held.start();
    sinceLast.restart();
    (void)QTest::qWaitFor(
        [&] {
            look();
            return sinceLast.elapsed() > 1000 || held.elapsed() > 2000;
        },
        2000);
    QTest::qWait(1000);
    receiver->signal(SIGKILL);
    receiver->waitExit(10000);
    receiver.reset();
    const qint64 firstPart = clock.elapsed();

    // Nothing moves on B now.
    QMap<QString, Identity> kept;
    qint64 keptBytes = 0;
    for (const QString &path : landedFiles(arrived)) {
        const QString rel = QDir(arrived).relativeFilePath(path);
        QVERIFY2(sizes.contains(rel), qPrintable(rel));
        kept.insert(rel, identityOf(path));
        keptBytes += sizes.value(rel);
    }
    qint64 allBytes = 0;
    for (const qint64 size : qAsConst(sizes))
        allBytes += size;
    const qint64 before = sentBytes(A);
    QVERIFY(before >= 0);
    sender.signal(SIGCONT);

    clock.restart();
    const netbed::Result resumed = run(B, {"resume"}, timeoutMs);
    QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors + resumed.lines.join('\n')));
    QCOMPARE(sender.waitExit(30000), 0);
    const qint64 served = sentBytes(A) - before;
    const qint64 secondPart = clock.elapsed();

    QVERIFY(arrivedWhole(from, arrived));
    // A finished file written again would show here; one fetched again but
    // found equal to the file in place only in the bytes A served.
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        QVERIFY2(identityOf(arrived + "/" + it.key()) == it.value(), qPrintable(it.key() + " was written again"));

    // What A sent after the restart: the missing files, each with its
    // response headers (~150 B), TLS record (~25 B) and TCP/IP framing and
    // acks (~70 B), some 240 B measured, so 384 B leave room; and 64 KiB for
    // the resumed task's handshakes and status reports. Fetching the kept
    // files again would add a third of the folder's bytes, more than this
    // margin.
    const qint64 missingFiles = count - kept.size();
    const qint64 missingBytes = allBytes - keptBytes;
    const qint64 bound = missingBytes + missingFiles * 384 + 64 * 1024;
    qInfo("%d files, %lld landed in %lld ms before the kill; resumed in %lld ms, serving %lld bytes for %lld missing "
          "in %lld files (bound %lld; the folder holds %lld)",
          count, qint64(kept.size()), firstPart, secondPart, served, missingBytes, missingFiles, bound, allBytes);
    QVERIFY2(served < bound, qPrintable(QStringLiteral("served %1 bytes, %2 were missing in %3 files")
                                            .arg(served)
                                            .arg(missingBytes)
                                            .arg(missingFiles)));
}

void TestE2eTransfer::nothingInTheSaveFolderIsTakenOver()
{
    // A home folder chosen as the save folder: a file, a link to another folder, and ".ssh".
    const QString to = home(B) + "/in-home";
    const QString elsewhere = home(B) + "/elsewhere";
    QVERIFY(QDir().mkpath(to + "/.ssh") && QDir().mkpath(elsewhere));
    QVERIFY(writeRandom(to + "/notes.txt", 300, 90) && writeRandom(to + "/.ssh/authorized_keys", 400, 91));
    QVERIFY(QFile::link(elsewhere, to + "/link"));
    const QByteArray notes = sha256(to + "/notes.txt"), keys = sha256(to + "/.ssh/authorized_keys");
    QVERIFY(writeRandom(src("own/notes.txt"), 500, 92));
    QVERIFY(writeRandom(src("own/link/a.txt"), 600, 93));
    QVERIFY(writeRandom(src("own/.ssh/authorized_keys"), 700, 94));

    Command receiver(B, {"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    const netbed::Result sent = run(
        A, {"send", addressOf(B), "--password", password(B), src("own/notes.txt"), src("own/link"), src("own/.ssh")},
        120000);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.errors + sent.lines.join('\n')));

    QCOMPARE(sha256(to + "/notes.txt"), notes);
    QCOMPARE(sha256(to + "/.ssh/authorized_keys"), keys);
    QCOMPARE(QDir(to + "/.ssh").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
    QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QCOMPARE(sha256(to + "/notes (1).txt"), sha256(src("own/notes.txt")));
    QCOMPARE(sha256(to + "/link (1)/a.txt"), sha256(src("own/link/a.txt")));
    QCOMPARE(sha256(to + "/.ssh (1)/authorized_keys"), sha256(src("own/.ssh/authorized_keys")));
}

void TestE2eTransfer::offersOfManyFiles()
{
    const QString to = home(B) + "/in-many";
    QStringList args{"send", addressOf(B), "--password", password(B)};
    for (int i = 0; i < 400; ++i) {
        const QString file = src(QStringLiteral("many/file-with-a-longish-name-%1.txt").arg(i));
        QVERIFY(writeRandom(file, 50 + i, 1000 + quint64(i)));
        args << file;
    }
    Command receiver(B, {"receive", "--to", to});
    QVERIFY(waitListed(B, A));
    const netbed::Result sent = run(A, args, 300000);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.errors + sent.lines.join('\n')));
    const QStringList arrived = QDir(to).entryList(QDir::Files);
    QCOMPARE(arrived.size(), 400);
    for (const QString &name : arrived)
        QCOMPARE(sha256(to + "/" + name), sha256(src("many/" + name)));
}

void TestE2eTransfer::senderKilledHalfWayResumes()
{
    const QString to = home(B) + "/in-kill-sender";
    Command receiver(B, {"receive", "--to", to, "--once"});
    QVERIFY(waitListed(B, A));
    auto sender =
        std::make_unique<Command>(A, QStringList{"send", addressOf(B), src("big.bin"), "--password", password(B)});
    const QString partial = waitPartial(to, "big.bin", kBig / 2, 300000);
    QVERIFY2(!partial.isEmpty(), "the transfer did not get half way");
    sender->signal(SIGKILL);
    sender->waitExit(10000);
    sender.reset();
    // The file fails on B, which ends its one task.
    QCOMPARE(receiver.waitExit(120000), 1);
    QVERIFY(QFile::exists(partial));

    // A serves its stored task again; B picks up where it stopped.
    Command serving(A, {"receive", "--to", home(A) + "/in-serving"});
    QVERIFY(waitListed(A, B));
    const netbed::Result resumed = run(B, {"resume"}, 400000);
    QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors + resumed.lines.join('\n')));
    QCOMPARE(sha256(to + "/big.bin"), sha256(src("big.bin")));
}

void TestE2eTransfer::senderKilledInAMixedFolderResumes()
{
    // Tiny files travel many to an answer, the two large ones piece by piece.
    // A dies part way; when it is back, one tiny file that had not arrived is
    // gone from it.
    const QString from = src("mixed");
    quint64 seed = 9000;
    for (int i = 0; i < 4000; ++i)
        QVERIFY(writeRandom(from + QStringLiteral("/t%1/f%2.dat").arg(i % 4).arg(i),
                            i % 5 == 0 ? 0 : 1 + (i * 131) % 3000, seed++));
    QVERIFY(writeRandom(from + "/t2/large-a.bin", 30 * MiB, seed++));
    QVERIFY(writeRandom(from + "/t2/large-b.bin", 30 * MiB + 7, seed++));
    const QString to = home(B) + "/in-mixed";
    const QString arrived = to + "/mixed";
    Command receiver(B, {"receive", "--to", to, "--once"});
    QVERIFY(waitListed(B, A));
    auto sender = std::make_unique<Command>(A, QStringList{"send", addressOf(B), from, "--password", password(B)});
    QVERIFY2(QTest::qWaitFor([&] { return landedFiles(arrived).size() >= 1000; }, 300000),
             qPrintable(QString::number(landedFiles(arrived).size())));
    sender->signal(SIGKILL);
    sender->waitExit(10000);
    sender.reset();
    // The folder fails on B, which ends its one task.
    QCOMPARE(receiver.waitExit(120000), 1);

    QStringList missing;
    const QStringList landed = landedFiles(arrived);
    for (QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString rel = QDir(from).relativeFilePath(it.next());
        if (!landed.contains(arrived + "/" + rel) && rel.endsWith(".dat"))
            missing << rel;
    }
    QVERIFY2(!missing.isEmpty(), "everything arrived before the sender was killed");
    const QString gone = missing.last();
    QVERIFY(QFile::remove(from + "/" + gone));

    Command serving(A, {"receive", "--to", home(A) + "/in-serving-mixed"});
    QVERIFY(waitListed(A, B));
    const netbed::Result resumed = run(B, {"resume"}, 400000);
    const QString said = resumed.errors + resumed.lines.join('\n');
    QVERIFY2(resumed.exitCode == 1, qPrintable(said));
    QVERIFY2(said.contains("Gone from the sending device: " + gone), qPrintable(said));
    QVERIFY(arrivedWhole(from, arrived));
}

void TestE2eTransfer::impostorAtAKnownAddressIsToldNothing()
{
    {
        Command receiver(B, {"receive", "--to", home(B) + "/in-known"});
        QVERIFY(waitListed(B, A));
        const netbed::Result met = run(A, {"send", addressOf(B), src("one.bin"), "--password", password(B)});
        QVERIFY2(met.exitCode == 0, qPrintable(met.errors));
    }
    // B is gone; a TLS server with a key of its own answers at B's address
    // and port, and prints whatever it is sent.
    const auto impostorPtr = tlsImpostor(B);
    QVERIFY(impostorPtr);
    netbed::Process &impostor = *impostorPtr;

    const netbed::Result sent = run(A, {"send", addressOf(B), src("one.bin"), "--password", password(B)});
    QCOMPARE(sent.exitCode, 4);
    QVERIFY2(sent.errors.contains("The key of host2 has changed since you last connected. Someone else may be "
                                  "answering in its place."),
             qPrintable(sent.errors));
    QVERIFY2(sent.errors.contains("lanferry trust forget host2"), qPrintable(sent.errors));
    // Not one request reached it, so neither did the password.
    QThread::msleep(300);
    QVERIFY2(impostor.lines().isEmpty(), qPrintable(impostor.lines().join('\n')));
    impostor.kill();
}

void TestE2eTransfer::trustedSenderLandsUnasked()
{
    {
        Command receiver(B, {"receive", "--to", home(B) + "/in-meet"});
        QVERIFY(waitListed(B, A));
        const netbed::Result met = run(A, {"send", addressOf(B), src("one.bin"), "--password", password(B)});
        QVERIFY2(met.exitCode == 0, qPrintable(met.errors));
    }
    const QString unasked = home(B) + "/from-host1";
    QVERIFY(QDir().mkpath(unasked));
    const netbed::Result trusted = run(B, {"trust", "add", name(A), "--auto-accept", unasked});
    QVERIFY2(trusted.exitCode == 0, qPrintable(trusted.errors));
    const netbed::Result listed = run(B, {"trust", "list"});
    QVERIFY2(listed.lines.filter(QRegularExpression("^" + name(A) + " .* trusted since .* accepts into " + unasked))
                     .size() == 1,
             qPrintable(listed.lines.join('\n')));

    // Only trusted devices are taken; host 1's offer lands in its own folder.
    const QString elsewhere = home(B) + "/in-trusted-only";
    auto untrust = qScopeGuard([] { run(B, {"trust", "remove", name(A)}); }); // for the tests that follow
    Command receiver(B, {"receive", "--to", elsewhere, "--trusted-only"});
    QVERIFY(waitListed(B, A));
    const netbed::Result sent = run(A, {"send", addressOf(B), src("ten.bin"), "--password", password(B)});
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.errors + sent.lines.join('\n')));
    QCOMPARE(sha256(unasked + "/ten.bin"), sha256(src("ten.bin")));
    QVERIFY(!QFile::exists(elsewhere + "/ten.bin"));
    QVERIFY(receiver.waitFor([](const QString &l) { return l.contains("(trusted) into"); }, 5000) >= 0);

    QVERIFY(writeRandom(home(3) + "/stranger.bin", 10, 99));
    const netbed::Result stranger =
        run(3, {"send", addressOf(B), home(3) + "/stranger.bin", "--password", password(B)});
    QCOMPARE(stranger.exitCode, 1);
    QVERIFY(receiver.waitFor([](const QString &l) { return l.contains("not a trusted device"); }, 5000) >= 0);
    QVERIFY(landedFiles(elsewhere).isEmpty());
}

void TestE2eTransfer::senderImpostorIsNotFollowed()
{
    const QString to = home(B) + "/in-impostor";
    {
        Command receiver(B, {"receive", "--to", to, "--once"});
        QVERIFY(waitListed(B, A));
        Command sender(A, {"send", addressOf(B), src("big.bin"), "--password", password(B)});
        QVERIFY2(!waitPartial(to, "big.bin", kBig / 4, 300000).isEmpty(), "the transfer did not get going");
        sender.kill();
        QCOMPARE(receiver.waitExit(120000), 1);
    }
    const QString partial = partialFile(to, "big.bin");
    const qint64 kept = fileSize(partial);
    QVERIFY(kept > 0);

    // A's address holds every connection without a word (so that B's search
    // lasts), while host 3 announces A's id with a key of its own and serves
    // TLS at the service port, printing whatever it is sent.
    netbed::Process silent(A, "python3",
                           {"-c", "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
                                  "socket.SO_REUSEADDR,1)\ns.bind(('0.0.0.0',20168))\ns.listen(64)\ntime.sleep(300)"});
    const auto impostor = tlsImpostor(3);
    QVERIFY(impostor);
    const QString announcement = QStringLiteral(R"({"uid":"%1","name":"%2","type":"win","pwd":"*","port":20168,)"
                                                R"("fingerprint":"%3","msg":"server"})")
                                     .arg(uidOf(A), name(A), QString(64, 'c'));
    netbed::Process announcing(3, "sh",
                               {"-c", QStringLiteral("while :; do '%1' send %2 20168 'text:%3' >/dev/null; sleep 0.2; "
                                                     "done")
                                          .arg(DISCOVERY_PROBE_PATH, addressOf(B), announcement)});

    const netbed::Result resumed = run(B, {"resume"}, 120000);
    QCOMPARE(resumed.exitCode, 1);
    // Not one request reached host 3, so neither did A's password; the partial file is as it was.
    QVERIFY2(impostor->lines().isEmpty(), qPrintable(impostor->lines().join('\n')));
    QCOMPARE(fileSize(partial), kept);
    announcing.kill();
    impostor->kill();
    silent.kill();
}

QTEST_GUILESS_MAIN(TestE2eTransfer)
#include "tst_e2e_transfer.moc"
