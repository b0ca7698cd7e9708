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

void GroupWriter::Submit(Op op, Completion done) { Enqueue(std::move(op), std::move(done), false); }

void GroupWriter::SubmitOrCommitHere(Op op, Completion done) {
  Enqueue(std::move(op), std::move(done), true);
}

void GroupWriter::Enqueue(Op op, Completion done, bool may_commit_here) {
  bool stopped = false;
  {
    platform::sync::MutexLock lock(mu_);
    stopped = stopping_;
    if (!stopped && (!may_commit_here || !sleeping_ || caller_committing_ || !queue_.empty())) {
      queue_.push_back(Write{std::move(op), std::move(done)});
      // The thread waits only when nothing is queued, so only the first write of a batch wakes
      // it; while a caller commits, the caller wakes it when done.
      if (sleeping_ && !caller_committing_) {
        sleeping_ = false;
        wake_.notify_one();
      }
      return;
    }
    if (!stopped) caller_committing_ = true;
  }
  if (stopped) {
    done(ErrStopped());
    return;
  }
  CommitHere(Write{std::move(op), std::move(done)});
}

void GroupWriter::CommitHere(Write write) {
  // The writer's thread sleeps and nothing is queued: committing here, on the caller's thread,
  // answers sooner than waking the thread and being woken by it. Writes submitted meanwhile queue
  // up for the thread, which this wakes once the commit is over.
  std::span<Write> lone(&write, 1);
  while (!lone.empty()) lone = lone.subspan(CommitSome(lone));
  platform::sync::MutexLock lock(mu_);
  caller_committing_ = false;
  if (sleeping_ && (!queue_.empty() || stopping_)) {
    sleeping_ = false;
    wake_.notify_one();
  }
}

Error GroupWriter::Run(Op op) {
  std::promise<Error> outcome;
  std::future<Error> settled = outcome.get_future();
  // The caller waits for the outcome anyway, so the write may as well be committed here.
  SubmitOrCommitHere(std::move(op), [&outcome](Error e) { outcome.set_value(std::move(e)); });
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
  // A caller committing its own write holds the connection; the thread waits until it is done.
  while (caller_committing_ || queue_.empty()) {
    if (!caller_committing_ && stopping_) return {};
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
