#include "db/group_writer.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace vmledger::db {
namespace {

namespace sqlite = platform::sqlite;
using platform::Error;

const Error& ErrStopped() {
  static const Error kStopped = Error::New("database writer has stopped");
  return kStopped;
}

// What a write that succeeded gets when its transaction vanished without an error of its own.
const Error& ErrRolledBack() {
  static const Error kRolledBack = Error::New("sql: the transaction was rolled back");
  return kRolledBack;
}

// A throwing op must fail its own write, not end the writer's thread.
Error RunOp(const Writer::Op& op, queries::Queries& tx) {
  try {
    return op(tx);
  } catch (...) {
    return Error::New("write failed: " + platform::CurrentExceptionText());
  }
}

// Every write before `end` that has succeeded so far gets `e` instead: it has been undone.
void FailSucceeded(std::vector<Error>& outcomes, std::size_t end, const Error& e) {
  for (std::size_t i = 0; i < end; ++i) {
    if (outcomes[i].ok()) outcomes[i] = e;
  }
}

}  // namespace

GroupWriter::GroupWriter(sqlite::Connection& db, FaultLog fault_log) : db_(db), fault_log_(std::move(fault_log)) {
  writer_ = std::thread([this] { Loop(); });
}

GroupWriter::~GroupWriter() { Stop(); }

void GroupWriter::Submit(Op op, Completion done) {
  {
    platform::sync::MutexLock lock(mu_);
    if (!stopping_) {
      queue_.push_back(Write{std::move(op), std::move(done)});
      if (sleeping_) {
        sleeping_ = false;
        wake_.notify_one();
      }
      return;
    }
  }
  done(ErrStopped());
}

Error GroupWriter::Run(Op op) {
  std::promise<Error> outcome;
  std::future<Error> settled = outcome.get_future();
  Submit(std::move(op), [&outcome](Error e) { outcome.set_value(std::move(e)); });
  return settled.get();
}

void GroupWriter::Stop() {
  {
    platform::sync::MutexLock lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  platform::sync::MutexLock lock(join_mu_);
  if (writer_.joinable()) writer_.join();
}

void GroupWriter::Loop() {
  for (std::vector<Write> group = Take(); !group.empty(); group = Take()) {
    std::span<Write> left(group);
    while (!left.empty()) left = left.subspan(CommitSome(left));
  }
}

void GroupWriter::Settle(const Completion& done, Error outcome) const {
  std::string cause;
  try {
    done(std::move(outcome));
    return;
  } catch (...) {
    cause = platform::CurrentExceptionText();
  }
  // The completion's owner is left with an answer half made and deals with it on its side (the
  // HTTP server answers 500 for a request whose `done` was dropped uncalled); this thread goes on.
  if (!fault_log_) return;
  try {
    fault_log_(cause);
  } catch (...) {
    // Logging failed too (out of memory): nothing more can be said.
  }
}

std::vector<GroupWriter::Write> GroupWriter::Take() {
  platform::sync::MutexLock lock(mu_);
  while (queue_.empty() && !stopping_) {
    sleeping_ = true;
    wake_.wait(mu_);
  }
  sleeping_ = false;
  const auto count = static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxGroup));
  std::vector<Write> group(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + count));
  queue_.erase(queue_.begin(), queue_.begin() + count);
  return group;
}

std::size_t GroupWriter::CommitSome(std::span<Write> writes) {
  std::vector<Error> outcomes(writes.size());
  std::size_t settled = writes.size();
  auto begun = db_.BeginTx(platform::Context::Background());
  if (!begun.ok()) {
    FailSucceeded(outcomes, writes.size(), begun.error());
  } else {
    sqlite::Transaction& tx = **begun;
    settled = RunWrites(tx, writes, outcomes);
    if (tx.Open()) {
      if (Error committed = tx.Commit()) FailSucceeded(outcomes, settled, committed);
    } else {
      tx.Rollback().IgnoreError();  // nothing left to undo; this only releases the connection
    }
  }
  for (std::size_t i = 0; i < settled; ++i) Settle(writes[i].done, std::move(outcomes[i]));
  return settled;
}

std::size_t GroupWriter::RunWrites(sqlite::Transaction& tx, std::span<Write> writes, std::vector<Error>& outcomes) {
  // A lone write needs no savepoint: on failure its whole transaction goes.
  const bool savepoints = writes.size() > 1;
  queries::Queries queries = queries::New(tx);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    Error failed = savepoints ? tx.ExecCached("SAVEPOINT write") : Error();
    if (failed.ok()) {
      failed = RunOp(writes[i].op, queries);
      if (tx.Open() && savepoints) {
        Error ended = failed ? tx.ExecCached("ROLLBACK TO write") : Error();
        if (ended.ok()) ended = tx.ExecCached("RELEASE write");
        if (ended) {
          // A savepoint that can be neither undone nor released leaves the transaction in doubt:
          // give it up as if the engine had rolled it back.
          if (failed.ok()) failed = ended;
          tx.Rollback().IgnoreError();  // every write of it fails with `failed` below
        }
      } else if (tx.Open() && failed) {
        tx.Rollback().IgnoreError();  // the op's own error is the one to report
      }
    }
    outcomes[i] = failed;
    if (!tx.Open()) {
      FailSucceeded(outcomes, i + 1, failed ? failed : ErrRolledBack());
      return i + 1;
    }
  }
  return writes.size();
}

}  // namespace vmledger::db
