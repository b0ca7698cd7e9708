/*
 * Brings a database's schema up or down by running migration files and keeping a version table in
 * step with them. Up and Down both collect the files first, then read the current version, which
 * creates the table on a fresh database, and hand each chosen file to Apply. Apply runs the file's
 * statements and the change to its version row in one transaction. The table is the only record of
 * progress: it is read again on each call and nothing is remembered in the runner.
 */
#include "platform/migrate/runner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "platform/migrate/elapsed.h"
#include "platform/migrate/parse.h"

namespace vmledger::platform::migrate {
namespace {

// A table name cannot be a bound parameter, so it is put into the text, while the "?" marks stay
// for binding. `format` must contain "%s": without it replace would get npos and throw.
std::string WithTable(std::string_view format) {
  std::string text(format);
  const auto at = text.find("%s");
  text.replace(at, 2, kVersionTable);
  return text;
}

// Current depends on this order, newest row first.
const std::string kListRecords = WithTable("SELECT version_id, is_applied from %s ORDER BY id DESC");
const std::string kInsertRecord = WithTable("INSERT INTO %s (version_id, is_applied) VALUES (?, ?)");
const std::string kDeleteRecord = WithTable("DELETE FROM %s WHERE version_id=?");
// AUTOINCREMENT never reuses an id, so a higher id means a later row even after deletions.
// version_id is not unique: a version may have several rows.
const std::string kCreateTable = WithTable(
    "CREATE TABLE %s (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tversion_id INTEGER NOT NULL,\n"
    "\tis_applied INTEGER NOT NULL,\n"
    "\ttstamp TIMESTAMP DEFAULT (datetime('now'))\n"
    ")");

Result<std::int64_t> ParseVersion(std::string_view name) {
  const auto sep = name.find('_');
  if (sep == std::string_view::npos) return Error::New("no \"_\" after the version in the file name");
  const std::string_view digits = name.substr(0, sep);
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // from_chars stops at the first character that does not fit, so "12a_x.sql" is caught by the end
  // check, "_x.sql" by the empty check and a number beyond 64 bits by ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::New("version " + Quote(digits) + " is not a whole number");
  }
  // Zero is kept for the row that CreateVersionTable inserts. A name such as "-5_x.sql" parses as
  // a number and is turned away here.
  if (version <= 0) return Error::New("version must be greater than zero");
  return version;
}

// Walks from the newest row: the first applied row whose version was not seen before gives the
// current version; a not-applied row only marks its version as seen.
std::optional<std::int64_t> Current(const auto& newest_first) {
  std::set<std::int64_t> seen;
  for (const auto& record : newest_first) {
    // With rows (3, not applied), (3, applied), (2, applied), the first marks 3 as seen, the
    // second is skipped for that reason, and 2 is the current version.
    if (!seen.insert(record.version).second) continue;
    if (record.applied) return record.version;
  }
  return std::nullopt;
}

Error Failed(const Source& source, std::string_view what, const Error& cause) {
  return Error::Wrap("ERROR " + std::string(source.name()) + ": " + std::string(what), cause);
}

}  // namespace

// The view points into `path`, so it holds only while this Source lives and its path is unchanged.
// "migrations/1_a.sql" gives "1_a.sql".
std::string_view Source::name() const {
  std::string_view p = path;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Result<std::vector<Source>> CollectSources(const embed::Tree& tree, std::string_view dir) {
  if (!tree.IsDir(dir)) return Error::New(std::string(dir) + " directory does not exist");
  std::vector<Source> sources;
  for (const embed::DirEntry& entry : tree.ReadDir(dir)) {
    if (entry.is_dir || !entry.name.ends_with(".sql")) continue;
    // An empty `dir` adds no slash, so the path has no leading "/" when Apply looks it up in the
    // tree.
    std::string path = dir.empty() ? std::string(entry.name) : std::string(dir) + "/" + std::string(entry.name);
    auto version = ParseVersion(entry.name);
    // One badly named .sql file fails the whole collection; it is not skipped.
    if (!version.ok()) return Error::Wrap("could not parse SQL migration file " + Quote(path) + ": ", version.error());
    sources.push_back({*version, std::move(path)});
  }
  if (sources.empty()) return Error::New("no migration files found");
  // Sorting is by number, so 2 comes before 10 although the file names would sort the other way.
  // It also puts equal versions side by side for the check below, such as "1_a.sql" and
  // "01_b.sql".
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.version < b.version; });
  for (size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].version == sources[i - 1].version) {
      return Error::New("duplicate version " + std::to_string(sources[i].version) + " in " +
                        Quote(sources[i - 1].path) + " and " + Quote(sources[i].path));
    }
  }
  return sources;
}

Result<std::vector<Runner::Record>> Runner::ListRecords(const Context& ctx) {
  auto rows = db_.QueryContext(ctx, kListRecords);
  if (!rows.ok()) return rows.error();
  // Copying the rows out lets the query end here. It holds the connection's lock while open, and
  // BeginTx needs that lock.
  std::vector<Record> records;
  while (rows->Next()) {
    Record record{};
    std::int64_t applied = 0;
    Error error = rows->Read(0, record.version);
    if (!error) error = rows->Read(1, applied);
    if (error) return Error::Wrap("failed to read version table: ", error);
    record.applied = applied != 0;
    records.push_back(record);
  }
  // Next also returns false on failure, so without this check a broken read would pass for a
  // shorter history.
  if (!rows->Err().ok()) return Error::Wrap("failed to read version table: ", rows->Err());
  return records;
}

Error Runner::CreateVersionTable(const Context& ctx) {
  auto tx = db_.BeginTx(ctx);
  if (!tx.ok()) return Error::Wrap("failed to begin transaction: ", tx.error());
  if (auto created = (*tx)->ExecContext(ctx, kCreateTable); !created.ok()) {
    return Error::Wrap("failed to create version table: ", created.error());  // rolled back by ~Transaction
  }
  // This row, version 0 marked applied, gives Current an answer before any migration has run.
  const sqlite::Value zero[] = {std::int64_t{0}, std::int64_t{1}};
  if (auto inserted = (*tx)->ExecContext(ctx, kInsertRecord, zero); !inserted.ok()) {
    return Error::Wrap("failed to insert new schema version: ", inserted.error());
  }
  if (Error e = (*tx)->Commit()) return Error::Wrap("failed to commit transaction: ", e);
  return {};
}

Result<std::int64_t> Runner::CurrentVersion(const Context& ctx) {
  auto records = ListRecords(ctx);
  // A missing table shows up as a failed query, since the SELECT cannot be prepared. After
  // creation the second read finds the version 0 row.
  if (!records.ok()) {
    // On a fresh database the table does not exist yet.
    if (Error e = CreateVersionTable(ctx)) return e;
    records = ListRecords(ctx);
    if (!records.ok()) return records.error();
  }
  const auto current = Current(*records);
  if (!current) return Error::New("no next version found");
  return *current;
}

Error Runner::Apply(const Context& ctx, const Source& source, bool up) {
  const embed::File* file = tree_.Find(source.path);
  if (file == nullptr) return Failed(source, "failed to open SQL migration file: ", Error::New("file does not exist"));
  // Parsing comes before BeginTx, so a malformed file is reported without touching the database.
  auto statements = ParseStatements(file->data, up ? Direction::kUp : Direction::kDown);
  if (!statements.ok()) return Failed(source, "failed to parse SQL migration file: ", statements.error());

  const auto started = std::chrono::steady_clock::now();
  auto tx = db_.BeginTx(ctx);
  if (!tx.ok()) return Failed(source, "failed to run SQL migration: ", Error::Wrap("failed to begin transaction: ", tx.error()));
  for (const std::string& statement : *statements) {
    // Statements go through the transaction, not db_, because the transaction holds the
    // connection's lock until it ends.
    if (auto done = (*tx)->ExecContext(ctx, statement); !done.ok()) {
      // ~Transaction rolls back.
      return Failed(source, "failed to run SQL migration: ",
                    Error::Wrap("failed to execute SQL query " + Quote(StripComments(statement)) + ": ", done.error()));
    }
  }
  const sqlite::Value record[] = {source.version, std::int64_t{1}};
  // The delete has one "?" and gets just the version, as ExecLocked reports arguments left over as
  // an error. It removes all rows of that version, so the next lower applied one becomes current.
  auto recorded = up ? (*tx)->ExecContext(ctx, kInsertRecord, record)
                     : (*tx)->ExecContext(ctx, kDeleteRecord, std::span(record, 1));
  if (!recorded.ok()) {
    return Failed(source, "failed to run SQL migration: ",
                  Error::Wrap(up ? "failed to insert new schema version: " : "failed to delete schema version: ",
                              recorded.error()));
  }
  if (Error e = (*tx)->Commit()) {
    return Failed(source, "failed to run SQL migration: ", Error::Wrap("failed to commit transaction: ", e));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // A file with no statements in this direction still has its version row added or removed; just
  // the printed word differs. The line is printed after the commit, so it never announces work
  // that was rolled back.
  std::string line = statements->empty() ? "EMPTY " : "OK   ";
  line.append(source.name()).append(" (").append(FormatElapsed(elapsed)).append(")");
  print_(line);
  return {};
}

Error Runner::Up(const Context& ctx, std::string_view dir, std::int64_t target) {
  auto sources = CollectSources(tree_, dir);
  if (!sources.ok()) return sources.error();
  // Called to make sure the table exists before ListRecords; the version itself is not used here.
  if (auto current = CurrentVersion(ctx); !current.ok()) return current.error();

  auto records = ListRecords(ctx);
  if (!records.ok()) return records.error();
  std::vector<std::int64_t> recorded;
  // A version counts as recorded whether or not its row says applied. Repeated versions do no harm
  // to the binary search.
  for (const Record& r : *records) recorded.push_back(r.version);
  std::sort(recorded.begin(), recorded.end());
  const std::int64_t max_recorded = recorded.empty() ? 0 : recorded.back();
  auto is_recorded = [&](std::int64_t v) { return std::binary_search(recorded.begin(), recorded.end(), v); };

  std::vector<const Source*> missing;
  for (const Source& s : *sources) {
    // With versions 0, 1 and 3 recorded and files 1 to 4, file 2 is missing: it is lower than 3
    // but has no row. The check ignores `target` and stops the run before anything is applied.
    if (s.version < max_recorded && !is_recorded(s.version)) missing.push_back(&s);
  }
  if (!missing.empty()) {
    std::string text = "error: found " + std::to_string(missing.size()) + " missing migrations before current version " +
                       std::to_string(max_recorded) + ":";
    for (const Source* s : missing) text += "\n\tversion " + std::to_string(s->version) + ": " + s->path;
    return Error::New(std::move(text));
  }

  std::optional<std::int64_t> last;
  for (const Source& s : *sources) {
    // With 3 as the highest recorded version and a target of 5, files 4 and 5 run and 6 is left
    // for a later call.
    if (s.version <= max_recorded || is_recorded(s.version) || s.version > target) continue;
    if (Error e = Apply(ctx, s, true)) return e;
    last = s.version;
  }
  if (last) {
    print_(std::string(kTag) + ": successfully migrated database to version: " + std::to_string(*last));
    return {};
  }
  // max_recorded would not do here: it also counts rows not marked applied, which Current passes
  // over.
  auto current = CurrentVersion(ctx);
  if (!current.ok()) return current.error();
  print_(std::string(kTag) + ": no migrations to run. current version: " + std::to_string(*current));
  return {};
}

// Goes back one version per call. With 1, 2 and 3 applied, it runs the Down section of 3, and the
// next call starts from 2.
Error Runner::Down(const Context& ctx, std::string_view dir) {
  auto sources = CollectSources(tree_, dir);
  if (!sources.ok()) return sources.error();
  auto current = CurrentVersion(ctx);
  if (!current.ok()) return current.error();
  // No file can have version 0, so without this check the search below would end in a misleading
  // error about a file that is not there.
  if (*current == 0) return Error::New("no migration to roll back: current version is 0");
  for (const Source& s : *sources) {
    if (s.version == *current) return Apply(ctx, s, false);
  }
  return Error::New("no migration file for current version " + std::to_string(*current));
}

}  // namespace vmledger::platform::migrate
