#pragma once
// A Writer that commits in groups, on a thread of its own that owns the write connection's writes.
//
// Each time the thread wakes it takes every write queued at that moment (at most kMaxGroup) and
// runs them in one transaction, each under a savepoint of its own: a write whose op fails is
// rolled back to its savepoint and fails alone. After the COMMIT each completion is called, in
// commit order, with its own outcome; a failed COMMIT fails every write of the group that had
// succeeded with the commit's error, and nothing of the group is stored. Should the engine roll
// the whole transaction back by itself (RAISE(ROLLBACK), some I/O errors), the writes before that
// point fail with the error that did it and the rest go on in a new transaction. Nothing waits
// for a timer: a lone write is committed as soon as the thread takes it. Eids are therefore
// assigned in commit order.
//
// Completions run on the writer's thread, in commit order, right after their group's COMMIT and
// before the next group begins: each is to hand its outcome over (wake a waiting thread, pass an
// HTTP answer's finish to its Done) and return, since the next commit waits for it.
//
// SubmitOrCommitHere (and Run) commit a write that finds the thread asleep with nothing queued
// (a lone request on a quiet service) on the submitting thread instead, its completion called
// there before it returns: two thread wake-ups cost more than the commit. Meanwhile further
// writes queue for the thread, which then takes them as a group; commits never overlap, so the
// order stays the commit order.
//
// Stop (also run by the destructor) lets the thread commit and answer everything already
// submitted, then ends it; a write submitted after that fails at once, its completion called on
// the submitting thread before Submit returns. Thread-safe. Ops and completions must not call
// the writer (Run or Stop there would wait for themselves).
//
// An op that throws fails its own write ("write failed: <what>"); a completion that throws is
// reported to the fault log and the writer goes on with the next one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "db/writer.h"
#include "platform/error/error.h"
#include "platform/sqlite/connection.h"
#include "platform/sync/mutex.h"

namespace vmledger::db {

class GroupWriter final : public Writer {
 public:
  // The most writes one transaction takes. Each waiting request holds one, so this is also about
  // how many requests one commit answers; beyond a few hundred a larger group saves little.
  static constexpr std::size_t kMaxGroup = 256;

  // What a completion threw; called on the writer's side.
  using FaultLog = std::function<void(std::string_view cause)>;

  // Starts the thread. `db` must outlive the writer.
  explicit GroupWriter(platform::sqlite::Connection& db, FaultLog fault_log = nullptr);
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;
  ~GroupWriter() override;

  void Submit(Op op, Completion done) override EXCLUDES(mu_);
  void SubmitOrCommitHere(Op op, Completion done) override EXCLUDES(mu_);
  platform::Error Run(Op op) override;
  void Stop() override EXCLUDES(mu_, join_mu_);

 private:
  struct Write {
    Op op;
    Completion done;
  };

  void Loop();
  void Enqueue(Op op, Completion done, bool may_commit_here) EXCLUDES(mu_);
  // Commits `write` on the calling thread, which has taken the connection (caller_committing_),
  // then hands the connection back to the thread.
  void CommitHere(Write write) EXCLUDES(mu_);
  // Calls one completion; what it throws goes to the fault log.
  void Settle(const Completion& done, platform::Error outcome) const;
  // The next group, waiting for one; empty once stopped with nothing left.
  std::vector<Write> Take() EXCLUDES(mu_);
  // Runs writes from the front of `writes` in one transaction and answers them; returns how many
  // it settled (all, unless the engine rolled the transaction back by itself).
  std::size_t CommitSome(std::span<Write> writes);
  // Runs the writes in `tx`, each under its savepoint, filling `outcomes`; returns how many it ran.
  // It stops early when the transaction ends under it, having failed every write it ran.
  std::size_t RunWrites(platform::sqlite::Transaction& tx, std::span<Write> writes,
                        std::vector<platform::Error>& outcomes);

  platform::sqlite::Connection& db_;
  const FaultLog fault_log_;
  platform::sync::Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<Write> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The thread waits for writes: the next Submit must wake it. While it commits it takes what came
  // meanwhile without being woken.
  bool sleeping_ GUARDED_BY(mu_) = false;
  // A submitting thread is committing its own write; the thread waits for it to end.
  bool caller_committing_ GUARDED_BY(mu_) = false;
  platform::sync::Mutex join_mu_;
  // Started last, once everything above exists.
  std::thread writer_ GUARDED_BY(join_mu_);
};

}  // namespace vmledger::db
