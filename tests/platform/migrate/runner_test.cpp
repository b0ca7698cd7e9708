/*
 * Runs migrations from an embedded file tree against a real SQLite file in a temporary directory.
 * The tests judge a run by three things: the error it returns, the console lines it prints, and
 * what the database holds afterwards, above all the rows of schema_version. That table begins with
 * a row for version 0, so "0" alone means nothing has been applied.
 */
#include "platform/migrate/runner.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::embedded {
// Declared by hand because no included header offers it. The directories the tests name, such as
// "mixed" and "dup", are looked up in this tree, not on disk.
const platform::embed::Tree& RunnerTestTree();
}

namespace vmledger::platform::migrate {
namespace {

namespace fs = std::filesystem;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it holds
    // the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "migrate-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto c = sqlite::Connection::Open("file:" + (dir_ / "t.db").string());
    ASSERT_TRUE(c.ok());
    db_ = std::move(c).value();
    runner_ = std::make_unique<Runner>(embedded::RunnerTestTree(), *db_, [this](std::string_view line) {
      std::string text(line);
      // Timings differ from run to run. A line such as "OK   1_create.sql (1.2ms)" is cut at its
      // last " (", and lines that don't end in ")" are kept whole.
      if (text.ends_with(")")) text.erase(text.rfind(" ("));
      lines_.push_back(text);
    });
  }
  // The runner refers to the connection, so it goes first; the directory goes last, once the
  // database in it is closed.
  void TearDown() override {
    runner_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }

  // Without a target, every pending migration is applied.
  Error Up(std::string_view dir, std::int64_t target = kMaxVersion) { return runner_->Up(Context::Background(), dir, target); }

  // The console lines with the elapsed time cut off.
  std::vector<std::string> Lines() const { return lines_; }

  // Reads the first column as text whatever its type, which is why counts are compared with
  // strings such as "0".
  std::string Scalar(const std::string& sql) {
    sqlite::Row row = db_->QueryRowContext(Context::Background(), sql);
    std::string s;
    EXPECT_TRUE(row.Read(0, s).ok()) << sql << ": " << row.Err().message();
    return s;
  }

  fs::path dir_;
  std::unique_ptr<sqlite::Connection> db_;
  std::vector<std::string> lines_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, FilesThatCannotBeCollected) {
  struct Case {
    const char* dir;
    const char* error;
  } cases[] = {
      {"missing", "missing directory does not exist"},
      {"nodir_only_txt", "no migration files found"},
      {"nofiles", "no migration files found"},  // only directly inside counts
      {"noversion", "could not parse SQL migration file \"noversion/init.sql\": no \"_\" after the version in the file name"},
      {"zero", "could not parse SQL migration file \"zero/0_init.sql\": version must be greater than zero"},
      {"dup", "duplicate version 1 in \"dup/01_b.sql\" and \"dup/1_a.sql\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(Up(c.dir).message(), c.error);
  }
  // Collecting the files fails before the first console line is printed, in each of the cases
  // above.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RunnerTest, EmptyMigrationsPrintEmptyAndTargetsStopEarly) {
  // The target is inclusive: 2 is applied and 3 is left. A migration without statements prints
  // EMPTY but is recorded like any other, so the second call below has only 3 to run.
  ASSERT_TRUE(Up("mixed", 2).ok());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"OK   1_create.sql", "EMPTY 2_nothing.sql",
                                               "schema: successfully migrated database to version: 2"}));
  EXPECT_EQ(Scalar("SELECT group_concat(version_id) FROM schema_version"), "0,1,2");
  lines_.clear();
  ASSERT_TRUE(Up("mixed").ok());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"OK   3_insert.sql", "schema: successfully migrated database to version: 3"}));
  EXPECT_EQ(Scalar("SELECT group_concat(a) FROM t"), "3");
}

TEST_F(RunnerTest, ParseErrorsNameTheFile) {
  EXPECT_EQ(Up("badsql").message(),
            "ERROR 1_broken.sql: failed to parse SQL migration file: StatementBegin without StatementEnd");
  // The version table was made, nothing else.
  EXPECT_EQ(Scalar("SELECT group_concat(version_id) FROM schema_version"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name = 'u'"), "0");
}

TEST_F(RunnerTest, FailedStatementRollsBackItsMigration) {
  ASSERT_TRUE(Up("mixed", 1).ok());
  // Removing the table behind the runner's back makes 3 fail on its INSERT. Version 1 is already
  // recorded, so it is not run again to bring the table back, and 2 is empty, so it passes.
  ASSERT_TRUE(db_->ExecContext(Context::Background(), "DROP TABLE t").ok());
  Error e = Up("mixed");
  EXPECT_EQ(e.message(), "ERROR 3_insert.sql: failed to run SQL migration: failed to execute SQL query "
                         "\"INSERT INTO t VALUES (3);\": SQL logic error: no such table: t (1)");
  // 2 went in before 3 failed; 3 left no row.
  EXPECT_EQ(Scalar("SELECT group_concat(version_id) FROM schema_version"), "0,1,2");
}

TEST_F(RunnerTest, DownRunsTheNewestMigrationBackwards) {
  ASSERT_TRUE(Up("mixed", 1).ok());
  lines_.clear();
  ASSERT_TRUE(runner_->Down(Context::Background(), "mixed").ok());
  EXPECT_EQ(Lines(), std::vector<std::string>{"OK   1_create.sql"});
  EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name = 't'"), "0");
  EXPECT_EQ(Scalar("SELECT group_concat(version_id) FROM schema_version"), "0");
  // Only the row for version 0 is left, and that is not a migration that can be undone.
  EXPECT_EQ(runner_->Down(Context::Background(), "mixed").message(), "no migration to roll back: current version is 0");
}

}  // namespace
}  // namespace vmledger::platform::migrate
