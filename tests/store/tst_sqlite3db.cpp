// The SQLite access layer: statements, column lookup, value conversions,
// counted transactions, the statement builder and open-or-create.
#include "store/BuildWriteCommand.h"
#include "store/Sqlite3DB.h"
#include "store/Sqlite3Value.h"

#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Records every statement text the connection runs.
int traceStatements(unsigned, void *ctx, void *p, void *)
{
    // Used with SQLITE_TRACE_STMT. For that event p is the statement and ctx is the QStringList
    // passed at registration. sqlite3_sql gives the statement's text before any parameters are
    // bound.
    auto *log = static_cast<QStringList *>(ctx);
    log->append(QString::fromUtf8(sqlite3_sql(static_cast<sqlite3_stmt *>(p))));
    return 0;
}

const char *kSchema = "CREATE TABLE t(id INTEGER PRIMARY KEY, status INTEGER, \"Status2\" INTEGER, name VARCHAR);"
                      "PRAGMA journal_mode=WAL;";

} // namespace

// One Sqlite3DB is reused for every test, closed and reopened in init() on a new file named after
// the test.
class TestSqlite3DB : public QObject {
    Q_OBJECT
private slots:
    void init();
    void nestedTransactionsRunOneBeginAndCommit();
    void rollbackClosesAllLevels();
    void columnLookupLowerCasesTheRequest();
    void execOfRowYieldingStatementFails();
    void boundParametersAndNulls();
    void keptStatementsRunAgain();
    void keptStatementsFromSeveralThreads();
    void conversions_data();
    void conversions();
    void textRendering_data();
    void textRendering();
    void buildWriteCommand();
    void openOrCreate();
    void failedSchemaLeavesNoFile();
    void newDatabaseIsMadeBesideItsPlace();
    void databaseMadeTwiceAtOnceKeepsBothRows();
    void keyIsRefusedWithoutEncryption();

private:
    QTemporaryDir m_dir;
    std::string m_path;
    Sqlite3DB m_db;
    QStringList m_log;
};

void TestSqlite3DB::init()
{
    // Closing first and removing any leftover file gives each test a newly created database.
    m_db.close();
    m_path = (m_dir.path() + "/" + QTest::currentTestFunction() + ".db").toStdString();
    QFile::remove(QString::fromStdString(m_path));
    QVERIFY(m_db.openOrCreate(m_path, kSchema));
    m_log.clear();
    // Tracing starts only after creation, so the schema script never reaches m_log and every test
    // starts with an empty log.
    sqlite3_trace_v2(m_db.handle(), SQLITE_TRACE_STMT, traceStatements, &m_log);
}

void TestSqlite3DB::nestedTransactionsRunOneBeginAndCommit()
{
    // A commit at depth 0 returns true and sends nothing to SQLite, so the log stays empty.
    QVERIFY(m_db.commit()); // depth 0: nothing to do
    QVERIFY(m_log.isEmpty());
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_db.beginTransaction());
    QCOMPARE(m_db.transactionDepth(), 3);
    QVERIFY(m_db.exec("insert into t(status) values(1)"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_db.commit());
    // Three begins and three commits reach SQLite as a single BEGIN and a single COMMIT.
    QCOMPARE(m_log.filter("TRANSACTION"), QStringList({"BEGIN TRANSACTION", "COMMIT TRANSACTION"}));
    QCOMPARE(m_db.transactionDepth(), 0);
}

void TestSqlite3DB::rollbackClosesAllLevels()
{
    QVERIFY(m_db.beginTransaction());
    QVERIFY(m_db.beginTransaction());
    QVERIFY(m_db.exec("insert into t(status) values(1)"));
    // One rollback at depth 2 sends one ROLLBACK and drops the depth straight to 0.
    QVERIFY(m_db.rollback());
    QCOMPARE(m_db.transactionDepth(), 0);
    QCOMPARE(m_log.filter("ROLLBACK").size(), 1);
    QVERIFY(m_db.rollback()); // depth 0: no SQL
    QCOMPARE(m_log.filter("ROLLBACK").size(), 1);
    Sqlite3ResultSet rs;
    QVERIFY(m_db.query("select count(*) as n from t", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt("n"), 0);

    // A transaction SQLite already ended (as a failed COMMIT may) leaves no
    // level behind: the next one begins for real.
    QVERIFY(m_db.beginTransaction());
    // Ends SQLite's transaction behind the wrapper's back while its depth is still 1. The
    // rollback() that follows clears the depth, and its result is not checked.
    QVERIFY(m_db.exec("ROLLBACK"));
    m_db.rollback();
    QCOMPARE(m_db.transactionDepth(), 0);
    const int begins = m_log.filter("BEGIN").size();
    QVERIFY(m_db.beginTransaction());
    QCOMPARE(m_log.filter("BEGIN").size(), begins + 1);
    QVERIFY(m_db.commit());
}

void TestSqlite3DB::columnLookupLowerCasesTheRequest()
{
    QVERIFY(m_db.exec("insert into t(status, \"Status2\", name) values(7, 8, 'x')"));
    Sqlite3ResultSet rs;
    QVERIFY(m_db.query("select * from t", rs));
    // row() is -1 before the first next() and 0 on the first row.
    QCOMPARE(rs.row(), -1);
    QVERIFY(rs.next());
    QCOMPARE(rs.row(), 0);
    // "STATUS" is lower-cased to "status" and matches. "Status2" becomes "status2" and never
    // equals the reported name, so getInt gives 0.
    QCOMPARE(rs.getInt("STATUS"), 7);
    QCOMPARE(rs.columnIndex("Status2"), -1); // reported as "Status2": never found
    QCOMPARE(rs.getInt("Status2"), 0);
    // An unknown column reads as an empty string.
    QCOMPARE(rs.getText("nosuch"), std::string());
    QVERIFY(!rs.next());
}

void TestSqlite3DB::execOfRowYieldingStatementFails()
{
    // exec() fails on a statement that returns rows, just as it does on text that is not SQL, and
    // both cases set errorMessage().
    QVERIFY(!m_db.exec("select 1"));
    QVERIFY(!m_db.exec("not sql at all"));
    QVERIFY(!m_db.errorMessage().empty());
}

void TestSqlite3DB::boundParametersAndNulls()
{
    Sqlite3Command cmd("insert into t(status, name) values(?, ?)");
    // 1 << 40 only fits in a 64-bit value. The quote in the name is bound as a parameter, not
    // written into the SQL.
    cmd.addInt64(int64_t(1) << 40).addText("na'me");
    QVERIFY(m_db.exec(cmd));
    QVERIFY(m_db.exec(Sqlite3Command("insert into t(status, name) values(?, ?)").addNull().addNull()));

    Sqlite3Command sel("select status, name from t where name=?");
    sel.addText("na'me");
    Sqlite3ResultSet rs;
    QVERIFY(m_db.query(std::move(sel), rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt64("status"), int64_t(1) << 40);
    QCOMPARE(rs.getText("name"), std::string("na'me"));

    // The same result set is reused. SQL NULL reads as 0 and as an empty string.
    QVERIFY(m_db.query("select status, name from t where name is null", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt("status"), 0);
    QCOMPARE(rs.getText("name"), std::string());
}

// Statements run again come from the connection's compiled ones: each run
// gets its own parameters, a failure still says why, a schema change in
// between is followed, and closing lets go of them all.
void TestSqlite3DB::keptStatementsRunAgain()
{
    const std::string insert = "insert into t(id, status, name) values(?, ?, ?)";
    for (int i = 1; i <= 3; ++i)
        QVERIFY(m_db.exec(Sqlite3Command(insert).addInt(i).addInt(i * 10).addText("n" + std::to_string(i))));
    // The same text with an id that is taken: the constraint, not a stale binding.
    QVERIFY(!m_db.exec(Sqlite3Command(insert).addInt(2).addInt(0).addText("dup")));
    QVERIFY2(m_db.errorMessage().find("UNIQUE") != std::string::npos, m_db.errorMessage().c_str());
    // Fewer parameters than the last run: the ones left unbound are null.
    QVERIFY(m_db.exec(Sqlite3Command(insert).addInt(4)));

    // Changing the schema in between must not break the next run of the insert statement that was
    // already compiled.
    QVERIFY(m_db.exec("alter table t add column extra INTEGER default 7"));
    QVERIFY(m_db.exec(Sqlite3Command(insert).addInt(5).addInt(50).addText("n5")));
    // More statement texts than are kept: the oldest are compiled anew.
    for (size_t i = 0; i < Sqlite3DB::kMaxKeptStatements + 2; ++i)
        QVERIFY(m_db.exec("update t set extra=" + std::to_string(i) + " where id=5"));
    QVERIFY(m_db.exec(Sqlite3Command(insert).addInt(6).addInt(60).addText("n6")));

    QStringList rows;
    {
        // Scoped so the result set is gone before close() below.
        Sqlite3ResultSet rs;
        QVERIFY(m_db.query("select id, status, name, extra from t order by id", rs));
        while (rs.next())
            rows << QStringLiteral("%1 %2 %3 %4")
                        .arg(rs.getInt("id"))
                        .arg(rs.getInt("status"))
                        .arg(QString::fromStdString(rs.getText("name")))
                        .arg(rs.getInt("extra"));
    }
    QCOMPARE(rows, QStringList({"1 10 n1 7", "2 20 n2 7", "3 30 n3 7", "4 0  7", "5 50 n5 17", "6 60 n6 7"}));

    // Nothing keeps the database after close: a new connection may remove
    // the journal mode's files and start over.
    m_db.close();
    // In WAL mode the -wal file is removed when the last connection closes, so its absence shows
    // nothing held the connection open.
    QVERIFY(!QFile::exists(QString::fromStdString(m_path + "-wal")));
    QVERIFY(m_db.openOrCreate(m_path, kSchema));
    QVERIFY(m_db.exec(Sqlite3Command(insert).addInt(7).addInt(70).addText("n7")));
}

// One connection used by several threads at once (as the share store's is):
// every run of a kept statement has its own parameters.
void TestSqlite3DB::keptStatementsFromSeveralThreads()
{
    // Each thread inserts 300 ids, t*300+1 through t*300+300, so the four ranges never overlap and
    // cover 1 to 1200.
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int id = t * kEach + i + 1;
                if (!m_db.exec(Sqlite3Command("insert into t(id, status, name) values(?, ?, ?)")
                                   .addInt(id)
                                   .addInt(id * 3)
                                   .addText("n" + std::to_string(id))))
                    ++failed;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(failed.load(), 0);
    Sqlite3ResultSet rs;
    // good counts the rows whose status and name both match their own id, so 1200 means no run
    // mixed in another run's parameters.
    QVERIFY(m_db.query("select count(*) as n, sum(status = id * 3 and name = 'n' || id) as good from t", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt("n"), kThreads * kEach);
    QCOMPARE(rs.getInt("good"), kThreads * kEach);
}

void TestSqlite3DB::conversions_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<qint64>("asInt64");
    QTest::addColumn<double>("asDouble");

    // The payload is the value's raw bytes in native layout.
    auto bytes = [](auto v) { return QByteArray(reinterpret_cast<const char *>(&v), sizeof v); };
    QTest::newRow("int") << 1 << bytes(int32_t(-5)) << -5 << qint64(-5) << -5.0;
    // An int payload that is not 4 bytes long converts to 0.
    QTest::newRow("int with 3 bytes") << 1 << QByteArray(3, '\1') << 0 << qint64(0) << 0.0;
    QTest::newRow("int64 truncated to 32 bits")
        << 2 << bytes(int64_t(0x100000002LL)) << 2 << qint64(0x100000002LL) << 4294967298.0;
    // A double converts to an integer by truncating toward zero: -7.9 becomes -7.
    QTest::newRow("double truncates") << 3 << bytes(-7.9) << -7 << qint64(-7) << -7.9;
    // 1e12 is out of int range, so toInt gives 0, while toInt64 is exact.
    QTest::newRow("double beyond 32 bits") << 3 << bytes(1e12) << 0 << qint64(1000000000000LL) << 1e12;
    // Text is parsed from its leading digits, so "42abc" gives 42.
    QTest::newRow("text two digits and letters") << 5 << QByteArray("42abc") << 42 << qint64(42) << 42.0;
    QTest::newRow("text letters") << 5 << QByteArray("abc") << 0 << qint64(0) << 0.0;
    QTest::newRow("text empty") << 5 << QByteArray() << 0 << qint64(0) << 0.0;
    // A number past 32 bits gives 0 as an int but converts exactly to 64 bits.
    QTest::newRow("text out of 32-bit range")
        << 5 << QByteArray("99999999999") << 0 << qint64(99999999999LL) << 99999999999.0;
    // A blob is parsed the same way as text.
    QTest::newRow("blob number") << 4 << QByteArray("12") << 12 << qint64(12) << 12.0;
    QTest::newRow("null") << 0 << QByteArray() << 0 << qint64(0) << 0.0;
}

void TestSqlite3DB::conversions()
{
    QFETCH(int, tag);
    QFETCH(QByteArray, payload);
    QFETCH(int, asInt);
    QFETCH(qint64, asInt64);
    QFETCH(double, asDouble);
    const Sqlite3Value v(static_cast<Sqlite3Value::Tag>(tag), payload.toStdString());
    QCOMPARE(v.toInt(), asInt);
    QCOMPARE(v.toInt64(), asInt64);
    QCOMPARE(v.toDouble(), asDouble);
}

void TestSqlite3DB::textRendering_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("text");
    auto bytes = [](auto v) { return QByteArray(reinterpret_cast<const char *>(&v), sizeof v); };
    QTest::newRow("int") << 1 << bytes(int32_t(-12)) << QByteArray("-12");
    QTest::newRow("int wrong size") << 1 << QByteArray(2, 'x') << QByteArray("0");
    QTest::newRow("int64") << 2 << bytes(int64_t(1) << 40) << QByteArray("1099511627776");
    // Doubles are written with six decimal places, and a payload of the wrong size is written as
    // 0.000000.
    QTest::newRow("double") << 3 << bytes(1.5) << QByteArray("1.500000");
    QTest::newRow("double wrong size") << 3 << QByteArray(1, 'x') << QByteArray("0.000000");
    // A blob comes back byte for byte.
    QTest::newRow("blob") << 4 << QByteArray("\x01\x02", 2) << QByteArray("\x01\x02", 2);
    QTest::newRow("null") << 0 << QByteArray() << QByteArray();
}

void TestSqlite3DB::textRendering()
{
    QFETCH(int, tag);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, text);
    const Sqlite3Value v(static_cast<Sqlite3Value::Tag>(tag), payload.toStdString());
    QCOMPARE(QByteArray::fromStdString(v.toText()), text);
}

void TestSqlite3DB::buildWriteCommand()
{
    Sqlite3Row row;
    row["val"] = Sqlite3Value::fromText("v");
    row["name"] = Sqlite3Value::fromText("n");
    // Columns come out in sorted order, so "name" comes before "val" even though "val" was set
    // first. Every name is put in brackets and there is one placeholder per column.
    Sqlite3Command cmd = ::buildWriteCommand(row, "setting", {}, "REPLACE INTO");
    QCOMPARE(cmd.sql(), std::string("REPLACE INTO [setting]([name],[val]) VALUES(?,?)"));
    QCOMPARE(cmd.params().size(), size_t(2));

    Sqlite3Row t;
    t["status"] = Sqlite3Value::fromInt(3);
    t["id"] = Sqlite3Value::fromInt64(9);
    t["name"] = Sqlite3Value::null();
    t["Status2"] = Sqlite3Value::fromInt(4);
    // The excluded name "STATUS2" drops the "Status2" column, because it matches regardless of
    // case.
    cmd = ::buildWriteCommand(t, "t", {"STATUS2"}, "INSERT INTO");
    QCOMPARE(cmd.sql(), std::string("INSERT INTO [t]([id],[name],[status]) VALUES(?,?,?)"));
    QVERIFY(m_db.exec(cmd));
    Sqlite3ResultSet rs;
    QVERIFY(m_db.query("select * from t", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt("id"), 9);
    QCOMPARE(rs.getInt("status"), 3);
    // The command still binds id 9, which is now taken.
    QVERIFY(!m_db.exec(cmd)); // a second INSERT of the same key fails
}

void TestSqlite3DB::openOrCreate()
{
    // Already open: nothing happens.
    QVERIFY(m_db.openOrCreate(m_path, "this would fail;"));
    m_db.close();
    // Existing file: opened, schema not run again.
    QVERIFY(m_db.openOrCreate(m_path, "this would fail;"));
    Sqlite3ResultSet rs;
    QVERIFY(m_db.query("pragma journal_mode", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getText("journal_mode"), std::string("wal"));

    // Something that exists but cannot be opened is reported with its code, and closed again.
    Sqlite3DB bad;
    // A directory exists at the path but cannot be opened as a database.
    const std::string folder = (m_dir.path() + "/a-folder.db").toStdString();
    QVERIFY(QDir().mkpath(QString::fromStdString(folder)));
    Sqlite3DB::OpenFailure failure = Sqlite3DB::OpenFailure::None;
    std::string message;
    int code = 0;
    QVERIFY(!bad.openOrCreate(folder, kSchema, &failure, &message, &code));
    QCOMPARE(failure, Sqlite3DB::OpenFailure::OpenExisting);
    QCOMPARE(code, SQLITE_CANTOPEN);
    QVERIFY(!message.empty());
    QVERIFY(!bad.isOpen());
}

void TestSqlite3DB::failedSchemaLeavesNoFile()
{
    Sqlite3DB db;
    const std::string path = (m_dir.path() + "/bad-schema.db").toStdString();
    Sqlite3DB::OpenFailure failure = Sqlite3DB::OpenFailure::None;
    std::string message;
    // The second CREATE fails, and the message is SQLite's own text.
    QVERIFY(!db.openOrCreate(path, "CREATE TABLE a(x); CREATE TABLE a(x);", &failure, &message));
    QCOMPARE(failure, Sqlite3DB::OpenFailure::Script);
    QCOMPARE(message, std::string("table a already exists"));
    QVERIFY(!db.isOpen());
    // A failed creation leaves no file, so the next call builds the database from scratch.
    QVERIFY(!QFile::exists(QString::fromStdString(path)));
    // The next call tries again.
    QVERIFY(db.openOrCreate(path, kSchema));
}

// A new database appears whole under its name (the owner's alone), whatever
// an earlier build that was cut short left beside it.
void TestSqlite3DB::newDatabaseIsMadeBesideItsPlace()
{
    const QString path = m_dir.path() + "/fresh.db";
    // Leftover .new files from a build that was cut short hold junk, which openOrCreate must get
    // past.
    for (const char *suffix : {".new", ".new-wal", ".new-journal"}) {
        QFile left(path + suffix);
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("not a database");
    }
    Sqlite3DB db;
    QVERIFY(db.openOrCreate(path.toStdString(), kSchema));
    QVERIFY(db.exec("INSERT INTO t(status) VALUES (7)"));
    {
        Sqlite3ResultSet rs;
        QVERIFY(db.query("pragma journal_mode", rs));
        QVERIFY(rs.next());
        QCOMPARE(rs.getText("journal_mode"), std::string("wal"));
    }
    db.close();
    // Afterwards only the finished file remains: no leftover .new, -wal or -journal file.
    QCOMPARE(QDir(m_dir.path()).entryList({"fresh.db*"}, QDir::Files), QStringList{"fresh.db"});
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    // The new file grants no read or write access to group or others.
    QCOMPARE(QFile::permissions(path) & others, QFile::Permissions());
    // The file now exists, so the failing script is never run and the earlier row can be read
    // back.
    QVERIFY(db.openOrCreate(path.toStdString(), "this would fail;"));
    Sqlite3ResultSet rs;
    QVERIFY(db.query("SELECT status FROM t", rs));
    QVERIFY(rs.next());
    QCOMPARE(rs.getInt("status"), 7);
}

void TestSqlite3DB::databaseMadeTwiceAtOnceKeepsBothRows()
{
    // Two callers open the same new database at once (a task being stored
    // while another thread reads it): neither fails, and each one's row is
    // in the database that stays.
    for (int round = 0; round < 40; ++round) {
        const std::string path = (m_dir.path() + "/race" + QString::number(round) + ".db").toStdString();
        std::atomic<int> ready{0};
        bool opened[2] = {false, false};
        bool inserted[2] = {false, false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                ++ready;
                // Each thread spins until both have started, so the two openOrCreate calls begin
                // as close together as possible.
                while (ready < 2) {
                }
                Sqlite3DB db;
                opened[i] = db.openOrCreate(path, kSchema);
                inserted[i] = opened[i] && db.exec("INSERT INTO t(status) VALUES (" + std::to_string(i + 1) + ")");
            });
        }
        for (std::thread &t : callers)
            t.join();
        QVERIFY2(opened[0] && opened[1], qPrintable(QString::number(round)));
        QVERIFY(inserted[0] && inserted[1]);
        Sqlite3DB db;
        // Opens with read-write but without the create flag, so this fails if no database was left
        // at the path.
        QVERIFY(db.open(path, std::string(), SQLITE_OPEN_READWRITE));
        Sqlite3ResultSet rs;
        QVERIFY(db.query("SELECT sum(status) AS s FROM t", rs));
        QVERIFY(rs.next());
        // 1 + 2 = 3 shows both threads' rows are in the same surviving file.
        QCOMPARE(rs.getInt("s"), 3);
    }
    QCOMPARE(QDir(m_dir.path()).entryList({"race*.new*"}, QDir::Files), QStringList()); // no build is left behind
}

void TestSqlite3DB::keyIsRefusedWithoutEncryption()
{
    Sqlite3DB db;
    // A non-empty key makes open fail and leaves the connection closed, while the same file opens
    // without a key.
    QVERIFY(!db.open(m_path, "secret", SQLITE_OPEN_READWRITE));
    QVERIFY(!db.isOpen());
    QVERIFY(!db.errorMessage().empty());
    QVERIFY(db.open(m_path, std::string(), SQLITE_OPEN_READWRITE));
}

QTEST_GUILESS_MAIN(TestSqlite3DB)
#include "tst_sqlite3db.moc"
