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
  answerer_ = std::thread([this] { AnswerLoop(); });
  writer_ = std::thread([this] { Loop(); });
}

GroupWriter::~GroupWriter() { Stop(); }

void GroupWriter::Submit(Op op, Completion done) {
  {
    platform::sync::MutexLock lock(mu_);
    if (!stopping_) {
      // The thread waits only on an empty queue, so only the first write of a batch must wake it.
      if (queue_.empty()) wake_.notify_one();
      queue_.push_back(Write{std::move(op), std::move(done)});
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
  // The writer's last answers are queued by now.
  {
    platform::sync::MutexLock answers(answer_mu_);
    answers_closed_ = true;
    answer_wake_.notify_one();
  }
  if (answerer_.joinable()) answerer_.join();
}

void GroupWriter::Loop() {
  for (std::vector<Write> group = Take(); !group.empty(); group = Take()) {
    std::span<Write> left(group);
    while (!left.empty()) left = left.subspan(CommitSome(left));
  }
}

void GroupWriter::AnswerLoop() {
  for (;;) {
    std::vector<Answer> batch;
    {
      platform::sync::MutexLock lock(answer_mu_);
      while (answers_.empty() && !answers_closed_) answer_wake_.wait(answer_mu_);
      if (answers_.empty()) return;
      batch.swap(answers_);
      answering_ = true;
    }
    for (Answer& a : batch) Settle(a);
    platform::sync::MutexLock lock(answer_mu_);
    answering_ = false;
  }
}

void GroupWriter::Deliver(std::vector<Answer> batch) {
  bool writes_waiting = false;
  {
    platform::sync::MutexLock lock(mu_);
    writes_waiting = !queue_.empty();
  }
  {
    platform::sync::MutexLock lock(answer_mu_);
    if (writes_waiting || answering_ || !answers_.empty()) {
      if (answers_.empty()) answer_wake_.notify_one();
      std::move(batch.begin(), batch.end(), std::back_inserter(answers_));
      return;
    }
  }
  // Nothing waits for this thread and nothing is ahead in line: answering here is sooner than
  // waking the other thread, and the order stays the commit order (only this thread adds answers).
  for (Answer& a : batch) Settle(a);
}

void GroupWriter::Settle(Answer& answer) const {
  std::string cause;
  try {
    answer.done(std::move(answer.outcome));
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
  while (queue_.empty() && !stopping_) wake_.wait(mu_);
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
  std::vector<Answer> batch;
  batch.reserve(settled);
  for (std::size_t i = 0; i < settled; ++i) batch.push_back(Answer{std::move(writes[i].done), std::move(outcomes[i])});
  Deliver(std::move(batch));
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
