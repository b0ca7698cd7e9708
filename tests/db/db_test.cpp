/*
 * Tests opening, configuring and closing the database on real files in a temporary directory. New
 * opens the first connection and applies its settings, and any failure must come back as an error
 * and appear as one log line, which CapturedLog collects. The read connection is opened separately
 * once the migrations have run; it has to refuse writes and must not hold up the writer. Settings
 * are read back through the engine, so the tests see what took effect and not what was asked for.
 */
#include "db/db.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vmledger::db {
namespace {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;

// A logger whose lines the test reads; the clock is fixed so lines compare exactly after "msg=".
class CapturedLog final {
 public:
  // The logger's sink writes into this object through its captured pointer, so the object must
  // stay where it is and outlive any database given its logger. The tests declare it before the
  // database for that reason.
  CapturedLog()
      : logger_(log::Level::kDebug, log::Logger::Format::kText,
                [this](std::string_view line) { lines_.emplace_back(line); }, [] { return log::Time{}; }) {}
  log::Logger& logger() { return logger_; }
  // Each line from its "msg=" on, without the line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      const auto at = line.find("msg=");
      // The length drops one character, the line feed. A captured line without "msg=" would make
      // substr throw, so it cannot pass unnoticed.
      out.push_back(line.substr(at, line.size() - at - 1));
    }
    return out;
  }

 private:
  // Declared before the logger, so that the lines exist before the sink can run and are destroyed
  // after it.
  std::vector<std::string> lines_;
  log::Logger logger_;
};

std::string Pragma(sqlite::Connection& c, const std::string& name) {
  // Reads the setting as text, so numbers are compared as strings. The name is joined into the
  // statement, so pass only fixed names.
  sqlite::Row row = c.QueryRowContext(platform::Context::Background(), "PRAGMA " + name);
  std::string value;
  EXPECT_TRUE(row.Read(0, value).ok()) << name;
  return value;
}

TEST(FileURI, EncodesOnlyTheURIsOwnCharacters) {
  // The question mark, hash and percent sign are the characters that SQLite's file URIs give a
  // meaning. The percent sign must be escaped too: left alone, "%41" would be decoded to "A" and
  // another path opened. Spaces and non-ASCII letters pass through.
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/srv/vmledger/db.sqlite3", "file:/srv/vmledger/db.sqlite3"},
      {"db.sqlite3", "file:db.sqlite3"},
      {"/a?mode=ro/db", "file:/a%3fmode=ro/db"},
      {"/a#b/db", "file:/a%23b/db"},
      {"/a%41/db", "file:/a%2541/db"},
      {"/dir with space/é/db", "file:/dir with space/é/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileURI(c.path), c.uri);
  }
}

TEST(New, FreshFileGetsEverySetting) {
  testing::TempDir dir;
  CapturedLog log;
  auto db = New(log.logger(), dir / "db.sqlite3");
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::exists(dir / "db.sqlite3"));
  sqlite::Connection& c = (*db)->DB();
  EXPECT_EQ(Pragma(c, "journal_mode"), "wal");
  EXPECT_EQ(Pragma(c, "busy_timeout"), "5000");
  EXPECT_EQ(Pragma(c, "synchronous"), "1");
  EXPECT_EQ(Pragma(c, "cache_size"), "1000000000");
  EXPECT_EQ(Pragma(c, "foreign_keys"), "1");
  EXPECT_EQ(Pragma(c, "temp_store"), "2");
  // A write in write-ahead mode needs the log and shared-memory files, so both must stand beside
  // the database afterwards.
  ASSERT_TRUE(c.ExecContext(platform::Context::Background(), "CREATE TABLE t (a)").ok());
  EXPECT_TRUE(fs::exists(dir / "db.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(dir / "db.sqlite3-shm"));
  EXPECT_TRUE(log.messages().empty());
  // The database refers to the caller's logger and keeps no copy, so the logger has to live at
  // least as long.
  EXPECT_EQ(&(*db)->Logger(), &log.logger());
}

TEST(New, ExistingFileSwitchesToWriteAheadLogForGood) {
  testing::TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "db.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = DELETE; CREATE TABLE t (a);", nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before New runs, because switching to the write-ahead log needs the file to itself.
  sqlite3_close(raw);
  {
    CapturedLog log;
    auto db = New(log.logger(), dir / "db.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  ASSERT_EQ(sqlite3_open((dir / "db.sqlite3").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The journal mode is stored in the file, so a plain connection without any settings sees it.
  // The text belongs to the statement and must be read before the finalize below.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST(New, UnopenableFileFailsAtTheFirstSetting) {
  testing::TempDir dir;
  fs::create_directory(dir / "is-a-directory");
  for (const std::string& path : {dir / "missing/db.sqlite3", dir / "is-a-directory"}) {
    SCOPED_TRACE(path);
    CapturedLog log;
    auto db = New(log.logger(), path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), "unable to open database file (14)");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"msg=\"failed to execute pragma statement\" "
                                                       "stmt=\"PRAGMA journal_mode = WAL;\" "
                                                       "error=\"unable to open database file (14)\""});
  }
}

TEST(New, NotADatabaseFails) {
  testing::TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "db.sqlite3").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, just some text that is long enough to hold a header\n", f);
    // Closing flushes the text to disk before New reads it. An empty file would not do, since
    // SQLite takes that for a new database.
    std::fclose(f);
  }
  CapturedLog log;
  auto db = New(log.logger(), dir / "db.sqlite3");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "file is not a database (26)");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("stmt=\"PRAGMA journal_mode = WAL;\""), std::string::npos);
}

TEST(New, PathsWithURICharactersOpenTheFileTheyName) {
  testing::TempDir dir;
  // Unescaped, these names would be cut at "?" or "#", or decoded from "d%41" to "dA". Those are
  // the stray names looked for at the end.
  for (const char* sub : {"a?mode=ro", "b#c", "d%41", "e?f#g%2"}) {
    SCOPED_TRACE(sub);
    fs::create_directory(dir.path() / sub);
    const std::string path = (dir.path() / sub / "db.sqlite3").string();
    CapturedLog log;
    auto db = New(log.logger(), path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_TRUE(fs::exists(path));
    // Read-write, whatever the name looked like.
    EXPECT_TRUE((*db)->DB().ExecContext(platform::Context::Background(), "CREATE TABLE t (a)").ok());
  }
  // Nothing was created beside the directories under a truncated name.
  for (const char* stray : {"a", "b", "dA", "e"}) EXPECT_FALSE(fs::exists(dir.path() / stray)) << stray;
}

TEST(LocalDB, CloseLogsThenCloses) {
  testing::TempDir dir;
  CapturedLog log;
  auto db = New(log.logger(), dir / "db.sqlite3");
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->Close().ok());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"msg=\"Shutting database\""});
  // Close leaves the object usable enough to answer: a later Ping returns an error.
  EXPECT_EQ((*db)->DB().Ping().message(), "sql: database is closed");
}

// A migrated database with its read connection open.
std::unique_ptr<LocalDB> OpenServing(CapturedLog& log, const std::string& path) {
  // Uses non-fatal checks because gtest's fatal ones need a void function. Callers must therefore
  // test the result for null.
  auto db = newLocalDB(log.logger(), path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return nullptr;
  EXPECT_TRUE(RunMigrations(**db).ok());
  const platform::Error opened = (*db)->OpenReadConnection();
  EXPECT_TRUE(opened.ok()) << opened.message();
  return std::move(db).value();
}

TEST(OpenReadConnection, GetsEverySettingAndOnlyReads) {
  testing::TempDir dir;
  CapturedLog log;
  auto db = OpenServing(log, dir / "db.sqlite3");
  ASSERT_NE(db, nullptr);
  sqlite::Connection& reads = db->ReadDB();
  // Without this check the settings below might be read from the first connection, and the
  // read-only test would prove nothing about a second one.
  ASSERT_NE(&reads, &db->DB());
  EXPECT_EQ(Pragma(reads, "journal_mode"), "wal");
  EXPECT_EQ(Pragma(reads, "busy_timeout"), "5000");
  EXPECT_EQ(Pragma(reads, "synchronous"), "1");
  EXPECT_EQ(Pragma(reads, "cache_size"), "-8192");  // bounded: 8 MiB
  EXPECT_EQ(Pragma(db->DB(), "cache_size"), "1000000000");
  EXPECT_EQ(Pragma(reads, "foreign_keys"), "1");
  EXPECT_EQ(Pragma(reads, "temp_store"), "2");
  // The migrations have created the table, so the statement is refused for writing and not for
  // naming an unknown table.
  auto write = reads.ExecContext(platform::Context::Background(), R"(DELETE FROM "Events")");
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database (8)");
  EXPECT_TRUE(log.messages().empty());
}

TEST(OpenReadConnection, FailsAsTheFirstConnectionWould) {
  testing::TempDir dir;
  fs::create_directory(dir / "gone");
  CapturedLog log;
  auto db = newLocalDB(log.logger(), dir / "gone/db.sqlite3");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(RunMigrations(**db).ok());
  fs::remove_all(dir / "gone");  // the first connection keeps its open files; a new one finds none
  const platform::Error opened = (*db)->OpenReadConnection();
  EXPECT_EQ(opened.message(), "unable to open database file (14)");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"msg=\"failed to execute pragma statement\" "
                                                     "stmt=\"PRAGMA journal_mode = WAL;\" "
                                                     "error=\"unable to open database file (14)\""});
  EXPECT_EQ(&(*db)->ReadDB(), &(*db)->DB());  // reads stay on the first connection
}

TEST(OpenReadConnection, AnOpenListingDoesNotHoldUpTheWriter) {
  testing::TempDir dir;
  CapturedLog log;
  auto db = OpenServing(log, dir / "db.sqlite3");
  ASSERT_NE(db, nullptr);
  auto insert = [&db](const std::string& id) {
    // Takes the id by value, so the job holds its own copy when it is run.
    return db->Writer().Run([id](queries::Queries& tx) {
      queries::CreateEventParams p;
      p.CloudId = id;
      auto created = tx.CreateEvent(platform::Context::Background(), p);
      return created.ok() ? platform::Error() : created.error();
    });
  };
  ASSERT_TRUE(insert("before").ok());
  // A listing in the middle of its rows holds the read connection and its snapshot.
  auto listing = db->ReadDB().QueryContext(platform::Context::Background(), R"(SELECT "CloudId" FROM "Events")");
  ASSERT_TRUE(listing.ok());
  ASSERT_TRUE(listing->Next());
  // On one shared connection this write would wait for the listing, which waits for the test.
  auto written = std::async(std::launch::async, insert, "during");
  // The limit turns a writer that is blocked for good into a failed check instead of a test that
  // hangs.
  const bool waited = written.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  // Next is called only if the write has finished. It must then find no second row, although
  // "during" is already stored.
  const bool more = !waited && listing->Next();  // its snapshot predates the write
  // The future from std::async waits for its task when destroyed. Returning from the test with the
  // listing still open could therefore block for ever.
  ASSERT_TRUE(listing->Close().ok());  // before any failure returns, or the write would never end
  ASSERT_FALSE(waited) << "the writer waited for a reader";
  EXPECT_TRUE(written.get().ok());
  EXPECT_FALSE(more);
  // A new query takes a new snapshot, so the same read connection now sees both events.
  auto listed = db->ReadQueries().ListUnprocessedEvents(platform::Context::Background());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].CloudId, "during");
}

}  // namespace
}  // namespace vmledger::db
