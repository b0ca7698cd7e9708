#pragma once
// A scheduler of fixed-interval jobs.
//
// A job's slots lie on the grid start + k × interval. When a slot falls due the next one is planned
// at once, before any run, as the first grid point not before the current time: slots missed while
// the process was stopped or the clock jumped are skipped, never made up. Runs of a job happen one
// after another on a thread that belongs to the job; the timing loop runs on a thread of its own.
// With OverlapMode::kSkip a slot that falls due while the job's previous run is still going starts
// no run and queues none. An exception escaping a task ends that run only; the scheduler hands
// its text to Options::fault_log and keeps the next slots. The scheduler logs nothing else and
// keeps nothing a task returns.
//
// Lifecycle: Create → AddIntervalJob (any number) → Start → Shutdown → destruction. Shutdown cancels
// the pending slots, drops a run that had not begun, and waits a bounded time for a run in
// progress without interrupting it; a run that outlasts the wait carries on, and destruction then
// waits for it to end. Every member function is thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/cron/clock.h"
#include "platform/error/error.h"

namespace vmledger::platform::cron {

using Duration = std::chrono::nanoseconds;
using Task = std::function<void()>;

// What a slot does when it falls due while the job's previous run is still going.
enum class OverlapMode {
  kSkip,  // nothing: no run for that slot and none queued; the run in progress goes on undisturbed
};

struct IntervalJob {
  Duration interval{};                       // time between slots; must be greater than 0
  Task task;                                 // must be set; runs on the job's own thread
  OverlapMode overlap = OverlapMode::kSkip;  //
  std::optional<TimePoint> start;            // the first slot; must be set and not in the past
};

struct JobId {
  std::size_t value = 0;
};

struct Options {
  std::shared_ptr<Clock> clock = SystemClock();  // times the slots; shared with the caller
  // How long Shutdown waits for a run in progress before it gives ErrRunWaitTimedOut().
  std::chrono::steady_clock::duration run_wait = std::chrono::seconds(10);
  // How long Shutdown waits for the timing loop to confirm its stop (which includes the run wait)
  // before it gives ErrLoopWaitTimedOut(). Bounds the whole call.
  std::chrono::steady_clock::duration loop_wait = std::chrono::seconds(11);
  // What an exception escaping a run said, on the job's thread; dropped when empty.
  std::function<void(std::string_view cause)> fault_log = nullptr;
};

class Scheduler final {
 public:
  // Fails when the options are unusable (no clock, a wait that is not positive, or a loop wait
  // shorter than the run wait). Starts no thread.
  static Result<std::unique_ptr<Scheduler>> Create(Options options = {});

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Shuts down if Shutdown was not called, then waits for every thread, a run still going included.
  ~Scheduler();

  // Registers a job. Fails when the interval is zero or negative, the task is missing, the start
  // instant is unset or lies before the clock's current time, or the scheduler was already started.
  Result<JobId> AddIntervalJob(IntervalJob job);

  // Starts the timing loop and the jobs' threads; the first slot of each job is its start instant.
  // Fails when called twice, after Shutdown, or when a thread cannot be created (nothing then runs).
  Error Start();

  // Stops the slots and waits for a run in progress, at most Options::run_wait. Gives none when no
  // run was going or it ended in time, ErrRunWaitTimedOut() when one is still going, and
  // ErrLoopWaitTimedOut() when the timing loop did not confirm its stop within Options::loop_wait.
  // A second call, or one before Start, gives none at once.
  Error Shutdown();

  // True while a run of the job is in progress or about to begin; false for an unknown id.
  bool Busy(JobId job) const;

  static const Error& ErrRunWaitTimedOut();
  static const Error& ErrLoopWaitTimedOut();

 private:
  struct State;
  explicit Scheduler(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace vmledger::platform::cron
