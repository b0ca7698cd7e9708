#include "db/db.h"

#include <sqlite3.h>

#include <filesystem>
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
  CapturedLog()
      : logger_(log::Level::kDebug, log::Logger::Format::kText,
                [this](std::string_view line) { lines_.emplace_back(line); }, [] { return log::Time{}; }) {}
  log::Logger& logger() { return logger_; }
  // Each line from its "msg=" on, without the line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      const auto at = line.find("msg=");
      out.push_back(line.substr(at, line.size() - at - 1));
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  log::Logger logger_;
};

std::string Pragma(sqlite::Connection& c, const std::string& name) {
  sqlite::Row row = c.QueryRowContext(platform::Context::Background(), "PRAGMA " + name);
  std::string value;
  EXPECT_TRUE(row.Read(0, value).ok()) << name;
  return value;
}

TEST(FileURI, EncodesOnlyTheURIsOwnCharacters) {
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
  ASSERT_TRUE(c.ExecContext(platform::Context::Background(), "CREATE TABLE t (a)").ok());
  EXPECT_TRUE(fs::exists(dir / "db.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(dir / "db.sqlite3-shm"));
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(&(*db)->Logger(), &log.logger());
}

TEST(New, ExistingFileSwitchesToWriteAheadLogForGood) {
  testing::TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "db.sqlite3").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = DELETE; CREATE TABLE t (a);", nullptr, nullptr, nullptr), SQLITE_OK);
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
  EXPECT_EQ((*db)->DB().Ping().message(), "sql: database is closed");
}

}  // namespace
}  // namespace vmledger::db
