#include "platform/cron/scheduler.h"

#include <condition_variable>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vmledger::platform::cron {
namespace {

constexpr TimePoint kNever = TimePoint::max();

// t + d without overflow; an instant beyond the clock's range is never reached.
TimePoint AddSaturating(TimePoint t, Duration d) {
  if (t.time_since_epoch() > TimePoint::max().time_since_epoch() - d) return kNever;
  return t + d;
}

// The slot after `planned`: one interval on, then as many further whole intervals as it takes not
// to lie before `now`.
TimePoint NextSlot(TimePoint planned, Duration interval, TimePoint now) {
  TimePoint next = AddSaturating(planned, interval);
  if (next >= now) return next;
  const Duration behind = now - next;
  const Duration remainder = behind % interval;
  next = AddSaturating(next, behind - remainder);
  return remainder == Duration::zero() ? next : AddSaturating(next, interval);
}

}  // namespace

// All mutable state is guarded by `mu`; the threads and the public functions meet only there.
struct Scheduler::State {
  struct Job {
    explicit Job(IntervalJob definition)
        : interval(definition.interval), task(std::move(definition.task)), next_slot(*definition.start) {}

    const Duration interval;
    const Task task;
    std::condition_variable_any wake;  // a slot was handed over, or shutdown began

    // Guarded by State::mu, which the analysis cannot name from a nested type.
    std::thread thread;
    TimePoint next_slot;
    bool handed = false;   // a slot was handed to the job's thread and its run has not begun
    bool running = false;  // a run is in progress
  };

  explicit State(Options o) : options(std::move(o)) {}

  void TimingLoop() EXCLUDES(mu);
  void RunLoop(Job& job) EXCLUDES(mu);
  // One run of `task`; what it throws goes to the fault log.
  void RunOnce(const Task& task) const EXCLUDES(mu);
  void HandOver(Job& job, TimePoint now) REQUIRES(mu);
  bool AnyRunning() const REQUIRES(mu);

  const Options options;

  sync::Mutex mu;
  std::condition_variable_any timing_wake;  // shutdown began (the clock may notify it too)
  std::condition_variable_any changed;      // a run ended, or the timing loop confirmed its stop
  std::vector<std::unique_ptr<Job>> jobs GUARDED_BY(mu);
  std::thread timing_thread GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool loop_stopped GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point shutdown_began GUARDED_BY(mu);
  Error loop_result GUARDED_BY(mu);  // what the timing loop found when it waited for the runs
};

void Scheduler::State::HandOver(Job& job, TimePoint now) {
  const TimePoint due = job.next_slot;
  job.next_slot = NextSlot(due, job.interval, now);
  // The one overlap mode skips: a slot that finds the job busy is dropped, not queued.
  if (job.handed || job.running) return;
  job.handed = true;
  job.wake.notify_one();
}

bool Scheduler::State::AnyRunning() const {
  for (const auto& job : jobs) {
    if (job->running) return true;
  }
  return false;
}

void Scheduler::State::TimingLoop() {
  sync::MutexLock lock(mu);
  while (!stopping) {
    const TimePoint now = options.clock->Now();
    TimePoint earliest = kNever;
    for (const auto& job : jobs) {
      if (job->next_slot != kNever && job->next_slot <= now) HandOver(*job, now);
      if (job->next_slot < earliest) earliest = job->next_slot;
    }
    if (earliest == kNever) {
      timing_wake.wait(mu);
    } else if (earliest > now) {
      options.clock->WaitUntil(timing_wake, mu, earliest);
    }
  }

  // Shutdown: the pending slots are gone with this loop; what is left is the wait for the runs.
  const bool idle = changed.wait_until(mu, shutdown_began + options.run_wait,
                                       [this]() NO_THREAD_SAFETY_ANALYSIS { return !AnyRunning(); });
  loop_result = idle ? Error() : ErrRunWaitTimedOut();
  loop_stopped = true;
  changed.notify_all();
}

void Scheduler::State::RunOnce(const Task& task) const {
  std::string cause;
  try {
    task();
    return;
  } catch (...) {
    cause = CurrentExceptionText();
  }
  // A failing run ends there; the job keeps its next slots.
  if (!options.fault_log) return;
  try {
    options.fault_log(cause);
  } catch (...) {
    // Logging failed too (out of memory): the job's thread goes on all the same.
  }
}

void Scheduler::State::RunLoop(Job& job) {
  for (;;) {
    {
      sync::MutexLock lock(mu);
      while (!job.handed && !stopping) job.wake.wait(mu);
      // Checked before the run, so a slot handed over just before shutdown is dropped.
      if (stopping) return;
      job.handed = false;
      job.running = true;
    }
    RunOnce(job.task);
    sync::MutexLock lock(mu);
    job.running = false;
    changed.notify_all();
  }
}

Result<std::unique_ptr<Scheduler>> Scheduler::Create(Options options) {
  if (options.clock == nullptr) return Error::New("scheduler: no clock");
  if (options.run_wait <= std::chrono::steady_clock::duration::zero()) {
    return Error::New("scheduler: the wait for running jobs must be positive");
  }
  if (options.loop_wait < options.run_wait) {
    return Error::New("scheduler: the wait for the dispatcher must not be shorter than the wait for running jobs");
  }
  return std::unique_ptr<Scheduler>(new Scheduler(std::make_unique<State>(std::move(options))));
}

Scheduler::Scheduler(std::unique_ptr<State> state) : state_(std::move(state)) {}

Scheduler::~Scheduler() {
  Shutdown().IgnoreError();  // nobody is left to tell
  std::vector<std::thread> threads;
  {
    sync::MutexLock lock(state_->mu);
    threads.push_back(std::move(state_->timing_thread));
    for (auto& job : state_->jobs) threads.push_back(std::move(job->thread));
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

Result<JobId> Scheduler::AddIntervalJob(IntervalJob job) {
  sync::MutexLock lock(state_->mu);
  if (state_->started || state_->stopping) return Error::New("scheduler: jobs must be added before Start");
  if (job.interval == Duration::zero()) return Error::New("scheduler: job interval is 0");
  if (job.interval < Duration::zero()) return Error::New("scheduler: job interval is negative");
  if (!job.task) return Error::New("scheduler: job has no task");
  if (!job.start) return Error::New("scheduler: job start instant is not set");
  if (*job.start < state_->options.clock->Now()) {
    return Error::New("scheduler: job start instant must not be in the past");
  }
  state_->jobs.push_back(std::make_unique<State::Job>(std::move(job)));
  return JobId{state_->jobs.size() - 1};
}

Error Scheduler::Start() {
  State& s = *state_;
  std::vector<std::thread> started_threads;
  std::string failure;
  {
    sync::MutexLock lock(s.mu);
    if (s.started) return Error::New("scheduler: already started");
    if (s.stopping) return Error::New("scheduler: already shut down");
    // Threads start under the lock, so none of them looks at the state before it is complete.
    try {
      for (auto& job : s.jobs) job->thread = std::thread([&s, j = job.get()] { s.RunLoop(*j); });
      s.timing_thread = std::thread([&s] { s.TimingLoop(); });
      s.started = true;
      return Error();
    } catch (const std::system_error& e) {
      failure = e.what();
      s.stopping = true;
      for (auto& job : s.jobs) {
        job->wake.notify_one();
        if (job->thread.joinable()) started_threads.push_back(std::move(job->thread));
      }
    }
  }
  for (auto& t : started_threads) t.join();
  return Error::New("scheduler: cannot start a thread: " + failure);
}

Error Scheduler::Shutdown() {
  State& s = *state_;
  Error result;
  std::vector<std::thread> finished;
  {
    sync::MutexLock lock(s.mu);
    if (s.stopping) return Error();
    s.stopping = true;
    if (!s.started) return Error();
    s.shutdown_began = std::chrono::steady_clock::now();
    s.timing_wake.notify_all();
    for (auto& job : s.jobs) job->wake.notify_one();

    if (!s.changed.wait_until(s.mu, s.shutdown_began + s.options.loop_wait,
                              [&s]() NO_THREAD_SAFETY_ANALYSIS { return s.loop_stopped; })) {
      return ErrLoopWaitTimedOut();
    }
    result = s.loop_result;
    // Threads without a run in progress have left their loop or are about to; a thread still
    // running is joined by the destructor once its run ends.
    finished.push_back(std::move(s.timing_thread));
    for (auto& job : s.jobs) {
      if (!job->running) finished.push_back(std::move(job->thread));
    }
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
  return result;
}

bool Scheduler::Busy(JobId job) const {
  sync::MutexLock lock(state_->mu);
  if (job.value >= state_->jobs.size()) return false;
  const State::Job& j = *state_->jobs[job.value];
  return j.handed || j.running;
}

const Error& Scheduler::ErrRunWaitTimedOut() {
  static const Error kError = Error::New("scheduler: timed out waiting for running jobs to finish");
  return kError;
}

const Error& Scheduler::ErrLoopWaitTimedOut() {
  static const Error kError = Error::New("scheduler: timed out waiting for the dispatcher to stop");
  return kError;
}

}  // namespace vmledger::platform::cron
