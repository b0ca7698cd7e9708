/*
 * Runs the embedded schema migrations over the write connection, with one entry point that hands
 * the runner's error back and another that wraps it and treats failure as fatal.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/db.h"
#include "migrations/migrations.h"
#include "platform/migrate/runner.h"

namespace vmledger::db {

platform::Error RunMigrations(Database& db) {
  platform::migrate::Runner runner(embedded::Migrations(), db.DB(), [](std::string_view line) { log::Print(line); });
  return runner.Up(platform::Context::Background(), "migrations");
}

platform::Error Migrate(Database& db) {
  const platform::Error error = RunMigrations(db);
  if (error.ok()) return error;
  std::string text = error.message();
  text.push_back('\n');
  // One write, so the message cannot interleave with another thread's output.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(2);
}

}  // namespace vmledger::db
