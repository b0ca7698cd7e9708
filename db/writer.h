#pragma once
// The one path by which the service changes its database.
//
// Every write goes through the Writer of its Database: an operation that runs inside a
// transaction with queries bound to it, and a completion that learns the write's final outcome.
// A write's own error undoes that write only. The completion is called once the outcome is
// final, so nothing is reported stored before it is committed. Thread-safe.

#include <functional>
#include <utility>

#include "db/queries/db.h"
#include "platform/error/error.h"

namespace vmledger::db {

class Writer {
 public:
  // One write, run on the writer's side with queries bound to its transaction. An error return
  // undoes its statements and becomes its outcome. Results leave through state the op captures.
  using Op = std::function<platform::Error(queries::Queries& tx)>;
  // Called exactly once with the write's outcome: the op's own error, the commit's error, or none
  // once the write is committed. It runs on the writer's side, where the writes after it wait for
  // it: it hands the outcome over to the caller's own thread (a wake-up, an HTTP answer's finish
  // passed to its Done) rather than doing the caller's work, and must not call the Writer.
  using Completion = std::function<void(platform::Error)>;

  virtual ~Writer() = default;

  virtual void Submit(Op op, Completion done) = 0;
  // As Submit, for a caller that can afford to wait for the commit itself (a request handler whose
  // answer waits for it anyway): an idle writer may run the write and call `done` on the calling
  // thread before this returns. The op must therefore not wait for anything the caller does after
  // the call.
  virtual void SubmitOrCommitHere(Op op, Completion done) { Submit(std::move(op), std::move(done)); }

  // Submit and wait for the outcome: for callers on threads of their own, never for a request
  // handler (which would hold up its event loop).
  virtual platform::Error Run(Op op) = 0;

  // Ends the writing at shutdown: every write submitted before is committed and its completion
  // called before Stop returns; a write submitted after fails with an error at once. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace vmledger::db
