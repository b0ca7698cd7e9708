/*
 * Tests a wrapper around one SQLite connection against real database files, each in its own
 * temporary directory. It covers the way from opening through statements, arguments and typed
 * reads to transactions and closing, and the exact error texts on that way. Result rows,
 * transactions and threads share the single connection, so several tests end by checking that it
 * can be used again. A few call the SQLite C API directly, to look at library state or to hold a
 * competing lock.
 */
#include "platform/sqlite/connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sqlite/error.h"

namespace vmledger::platform::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // The connections are locals of the test body, so they are gone before the directory is removed
  // here.
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Connection> OpenFile(const std::string& name = "t.db") {
    auto c = Connection::Open("file:" + (dir_ / name).string());
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  fs::path dir_;
};

const Context kBg = Context::Background();

// The general text and the specific message are joined with a colon, unless they are equal or the
// message is empty; then the general text stands alone. The code always follows, and code 5 also
// gets its symbolic name.
TEST(SqliteErrorText, BothFormsAndTheBusySuffix) {
  struct Case {
    std::string generic, message;
    int code;
    std::string want;
  } cases[] = {
      {"unable to open database file", "unable to open database file", 14, "unable to open database file (14)"},
      {"SQL logic error", "no such table: t", 1, "SQL logic error: no such table: t (1)"},
      {"database is locked", "database is locked", 5, "database is locked (5) (SQLITE_BUSY)"},
      {"constraint failed", "NOT NULL constraint failed: t.a", 1299,
       "constraint failed: NOT NULL constraint failed: t.a (1299)"},
      {"not an error", "", 0, "not an error (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatErrorText(c.generic, c.message, c.code), c.want);
  }
}

TEST_F(SqliteTest, OpenDefersTheFileToTheFirstStatement) {
  // The parent directory does not exist yet. Open succeeds all the same, and the failure only
  // shows at the first statement.
  auto c = Connection::Open("file:" + (dir_ / "missing" / "t.db").string());
  ASSERT_TRUE(c.ok());
  auto r = (*c)->ExecContext(kBg, "PRAGMA journal_mode = WAL;");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unable to open database file (14)");
  // The next statement tries again and succeeds once the directory exists.
  fs::create_directory(dir_ / "missing");
  EXPECT_TRUE((*c)->ExecContext(kBg, "select 1").ok());
  EXPECT_TRUE(fs::exists(dir_ / "missing" / "t.db"));
  // The explicit length keeps the zero byte in the string. A C string would end there and name the
  // file "a", so such a path is refused.
  EXPECT_FALSE(Connection::Open(std::string("file:a\0b", 8)).ok());
}

TEST_F(SqliteTest, TheLibraryKeepsNoProcessWideAllocationCount) {
  // Keeping the count would take one process-wide mutex on every allocation of every connection.
  auto c = OpenFile();
  auto filled = c->ExecContext(kBg, "CREATE TABLE t (a BLOB); INSERT INTO t VALUES (randomblob(100000))");
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  // SQLite reports 0 here only when its memory statistics are off. With them on, the open
  // connection alone would make the number positive.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(SqliteTest, ExecRunsEveryStatementAndSpreadsArguments) {
  auto c = OpenFile();
  auto r = c->ExecContext(kBg,
                          "CREATE TABLE t (a INTEGER, b TEXT); -- comment\n"
                          "INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, 'x');\n-- trailing",
                          std::vector<Value>{std::int64_t{1}, "one", std::int64_t{2}});
  // The three arguments are dealt out in order: the first INSERT takes 1 and "one", the second
  // takes 2. The affected rows are added up over all statements, and the last id is that of the
  // final insert. The comment at the end does not count as a statement.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rows_affected, 2);
  EXPECT_EQ(r->last_insert_id, 2);
  auto few = c->ExecContext(kBg, "INSERT INTO t VALUES (?, ?)", std::vector<Value>{std::int64_t{1}});
  EXPECT_EQ(few.error().message(), "sql: expected 2 arguments, got 1");
  auto bad = c->ExecContext(kBg, "INSERT INTO nope VALUES (1)");
  EXPECT_EQ(bad.error().message(), "SQL logic error: no such table: nope (1)");
}

TEST_F(SqliteTest, ValuesRoundTripByType) {
  auto c = OpenFile();
  ASSERT_TRUE(c->ExecContext(kBg, "CREATE TABLE t (v)").ok());
  // The integer is -(2^53 + 1), which a double can't hold, so a detour through floating point
  // would change it. The empty text must stay text and not turn into NULL, and the last value must
  // keep its zero byte.
  const std::vector<Value> values = {nullptr, std::int64_t{-9007199254740993}, 0.1, std::string_view(""),
                                     std::string_view("a\0b", 3)};
  // The braces pass a view of one value, without building a vector.
  for (const Value& v : values) ASSERT_TRUE(c->ExecContext(kBg, "INSERT INTO t VALUES (?)", {&v, 1}).ok());
  auto rows = c->QueryContext(kBg, "SELECT v, typeof(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> types;
  while (rows->Next()) {
    std::string type;
    ASSERT_TRUE(rows->Read(1, type).ok());
    types.push_back(type);
  }
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(types, (std::vector<std::string>{"null", "integer", "real", "text", "text"}));

  Row row = c->QueryRowContext(kBg, "SELECT v FROM t WHERE rowid = 2");
  std::int64_t n = 0;
  ASSERT_TRUE(row.Read(0, n).ok());
  EXPECT_EQ(n, -9007199254740993);
  // Closed before the next query, because both use the same connection.
  ASSERT_TRUE(row.Close().ok());
  Row text = c->QueryRowContext(kBg, "SELECT v FROM t WHERE rowid = 5");
  std::string s;
  ASSERT_TRUE(text.Read(0, s).ok());
  EXPECT_EQ(s, std::string("a\0b", 3));
}

// Text converts to an integer only if it is a number, so 'abc' fails and '42' works. A REAL is
// refused as an integer instead of being cut to 1, and NULL fits neither text nor numbers. A
// failed read does not spoil the row: the later reads still succeed, in any column order.
TEST_F(SqliteTest, ReadsRejectValuesThatDoNotFit) {
  auto c = OpenFile();
  Row row = c->QueryRowContext(kBg, "SELECT NULL AS n, 'abc' AS t, 1.5 AS r, '42' AS d");
  ASSERT_TRUE(row.Err().ok());
  std::string s;
  std::int64_t i = 0;
  double d = 0;
  EXPECT_EQ(row.Read(0, s).message(), "column 0 (n): cannot read NULL as text");
  EXPECT_EQ(row.Read(1, i).message(), "column 1 (t): cannot read TEXT as int64");
  EXPECT_EQ(row.Read(2, i).message(), "column 2 (r): cannot read REAL as int64");
  EXPECT_EQ(row.Read(0, d).message(), "column 0 (n): cannot read NULL as float64");
  ASSERT_TRUE(row.Read(3, i).ok());
  EXPECT_EQ(i, 42);
  ASSERT_TRUE(row.Read(2, s).ok());
  EXPECT_EQ(s, "1.5");
}

// QueryRowContext returns a row even on failure and keeps the error inside it. Err and Read report
// the same one, so a caller may skip Err and check only the read.
TEST_F(SqliteTest, SingleRowQueries) {
  auto c = OpenFile();
  Row none = c->QueryRowContext(kBg, "SELECT 1 WHERE 0");
  EXPECT_EQ(none.Err().message(), "sql: no rows in result set");
  std::int64_t n = 0;
  EXPECT_EQ(none.Read(0, n).message(), "sql: no rows in result set");
  Row bad = c->QueryRowContext(kBg, "SELEC 1");
  EXPECT_EQ(bad.Err().message(), "SQL logic error: near \"SELEC\": syntax error (1)");
  // Refused outright; otherwise the second statement would be dropped without notice.
  Row two = c->QueryRowContext(kBg, "SELECT 1; SELECT 2");
  EXPECT_EQ(two.Err().message(), "sql: a query must hold exactly one statement");
  // After every one of these the connection is free again.
  EXPECT_TRUE(c->Ping().ok());
}

TEST_F(SqliteTest, CancelledContextStopsQueries) {
  auto c = OpenFile();
  auto [ctx, cancel] = Context::WithCancel(kBg);
  cancel();
  EXPECT_EQ(c->QueryContext(ctx, "SELECT 1").error().message(), "context canceled");
  EXPECT_EQ(c->ExecContext(ctx, "SELECT 1").error().message(), "context canceled");

  // Cancelled while the engine is busy inside one step.
  auto [running, stop] = Context::WithCancel(kBg);
  // This recursion never ends, so count(*) never yields its row. That the call returns at all
  // shows the first step is left to Next, and Next can only come back through the cancellation.
  auto rows = c->QueryContext(running,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                              "SELECT count(*) FROM n");
  ASSERT_TRUE(rows.ok());
  std::thread canceller([&stop = stop] {
    // Gives the main thread time to get into Next, so that the cancellation meets a step already
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop();
  });
  EXPECT_FALSE(rows->Next());
  canceller.join();
  EXPECT_EQ(rows->Err().message(), "context canceled");

  // Cancelled between two rows.
  auto [between, stop2] = Context::WithCancel(kBg);
  // A second row is waiting when the context is cancelled, so the false from Next below can't just
  // be the normal end of the rows.
  auto many = c->QueryContext(between, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(many.ok());
  ASSERT_TRUE(many->Next());
  stop2();
  EXPECT_FALSE(many->Next());
  EXPECT_EQ(many->Err().message(), "context canceled");
  EXPECT_TRUE(c->Ping().ok());  // the rows let go of the connection
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
  auto c = OpenFile();
  ASSERT_TRUE(c->ExecContext(kBg, "CREATE TABLE t (a)").ok());
  {
    // The inner scope ends the transaction's life before the next one begins on the same
    // connection.
    auto tx = c->BeginTx(kBg);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->ExecContext(kBg, "INSERT INTO t VALUES (1)").ok());
    // Dropped without commit: rolled back.
  }
  {
    auto tx = c->BeginTx(kBg);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->ExecContext(kBg, "INSERT INTO t VALUES (2)").ok());
    // The same query twice at once inside the transaction.
    auto outer = (*tx)->QueryContext(kBg, "SELECT a FROM t");
    // Each query needs a statement of its own. If both shared one by its text, starting the second
    // would reset the first and the two positions would get mixed up.
    auto inner = (*tx)->QueryContext(kBg, "SELECT a FROM t");
    ASSERT_TRUE(outer.ok() && inner.ok());
    ASSERT_TRUE(outer->Next() && inner->Next());
    // Commit has to work while both result sets are still open and only one row into their data.
    ASSERT_TRUE((*tx)->Commit().ok());
    EXPECT_EQ((*tx)->Commit().message(), "sql: transaction has already been committed or rolled back");
  }
  Row count = c->QueryRowContext(kBg, "SELECT group_concat(a) FROM t");
  std::string s;
  ASSERT_TRUE(count.Read(0, s).ok());
  // The 1 from the dropped transaction is gone, and the 2 was committed once.
  EXPECT_EQ(s, "2");
}

TEST_F(SqliteTest, LockedByAnotherProcessGivesTheBusyText) {
  auto c = OpenFile();
  ASSERT_TRUE(c->ExecContext(kBg, "CREATE TABLE t (a)").ok());
  sqlite3* other = nullptr;
  // A second handle from the C API plays the other process: it is a separate connection to the
  // same file with its own locks.
  ASSERT_EQ(sqlite3_open((dir_ / "t.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = c->ExecContext(kBg, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(r.error().message(), "database is locked (5) (SQLITE_BUSY)");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Being locked out does no lasting harm; the same connection writes normally once the lock is
  // released.
  EXPECT_TRUE(c->ExecContext(kBg, "INSERT INTO t VALUES (1)").ok());
}

TEST_F(SqliteTest, ThreadsTakeTurnsOnTheOneConnection) {
  auto c = OpenFile();
  ASSERT_TRUE(c->ExecContext(kBg, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, who INTEGER)").ok());
  constexpr int kThreads = 16, kEach = 50;
  // Threads only count their failures here, and the test checks the sum after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Value who = std::int64_t{t};
        // The insert returns its new id as a row, so a write goes through the query path. The row
        // goes out of scope at the end of each round, which lets another thread have its turn.
        Row row = c->QueryRowContext(kBg, "INSERT INTO t (who) VALUES (?) RETURNING id", {&who, 1});
        std::int64_t id = 0;
        if (!row.Read(0, id).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Row row = c->QueryRowContext(kBg, "SELECT count(DISTINCT id) FROM t");
  std::int64_t n = 0;
  ASSERT_TRUE(row.Read(0, n).ok());
  // 16 threads with 50 inserts each must leave 800 different ids; a lost insert would lower the
  // count.
  EXPECT_EQ(n, kThreads * kEach);
}

TEST_F(SqliteTest, ClosedConnectionRefusesStatements) {
  auto c = OpenFile();
  ASSERT_TRUE(c->Ping().ok());
  ASSERT_TRUE(c->Close().ok());
  // Statements after Close get an error of the wrapper's own, and the object itself may still be
  // called.
  EXPECT_EQ(c->Ping().message(), "sql: database is closed");
}

TEST_F(SqliteTest, PreparedStatementsRunRepeatedly) {
  auto c = OpenFile();
  ASSERT_TRUE(c->ExecContext(kBg, "CREATE TABLE t (a)").ok());
  auto stmt = c->PrepareContext(kBg, "INSERT INTO t VALUES (?)");
  ASSERT_TRUE(stmt.ok());
  for (std::int64_t i = 1; i <= 3; ++i) {
    const Value v = i;
    // Each run binds its argument afresh. The ids 1, 2, 3 show that every run inserted a row, and
    // rows_affected stays at 1 because it belongs to the single run and does not add up.
    auto r = (*stmt)->ExecContext(kBg, {&v, 1});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->last_insert_id, i);
    EXPECT_EQ(r->rows_affected, 1);
  }
}

}  // namespace
}  // namespace vmledger::platform::sqlite
