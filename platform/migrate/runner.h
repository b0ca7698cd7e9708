#pragma once
// Applies annotated SQL migration files from an embedded tree and records them in a version
// table ("schema_version") of the same database.
//
// Each migration runs in its own transaction together with its version row, so a failure
// leaves no trace of it; the ones before it stay applied. The runner prints one console line
// per migration and a closing line through `print`. Every failure comes back as an error whose
// text is what the operator sees. Not thread-safe: run it before anything else uses the
// connection. The tree and the connection must outlive the runner.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/embed/embed.h"
#include "platform/error/error.h"
#include "platform/sqlite/connection.h"

namespace vmledger::platform::migrate {

inline constexpr std::string_view kVersionTable = "schema_version";
// Opens the runner's closing console lines ("schema: ...").
inline constexpr std::string_view kTag = "schema";
inline constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// One migration file: its version (the number before the first "_" of its name) and path.
struct Source {
  std::int64_t version;
  std::string path;  // in the tree: "migrations/20240912012927_init.sql"
  std::string_view name() const;  // without the directory
};

// The "*.sql" files directly in `dir`, sorted by version.
Result<std::vector<Source>> CollectSources(const embed::Tree& tree, std::string_view dir);

class Runner final {
 public:
  using Printer = std::function<void(std::string_view line)>;

  Runner(const embed::Tree& tree, sqlite::Connection& db, Printer print)
      : tree_(tree), db_(db), print_(std::move(print)) {}

  // Applies every pending migration of `dir` up to version `target`, in version order.
  Error Up(const Context& ctx, std::string_view dir, std::int64_t target = kMaxVersion);

  // Runs the Down section of the latest applied migration and removes its version row.
  Error Down(const Context& ctx, std::string_view dir);

  // The current version by the rules of the version table, creating the table when missing.
  Result<std::int64_t> CurrentVersion(const Context& ctx);

 private:
  struct Record {
    std::int64_t version;
    bool applied;
  };
  Result<std::vector<Record>> ListRecords(const Context& ctx);
  Error CreateVersionTable(const Context& ctx);
  Error Apply(const Context& ctx, const Source& source, bool up);

  const embed::Tree& tree_;
  sqlite::Connection& db_;
  const Printer print_;
};

}  // namespace vmledger::platform::migrate
