/*
 * Drives the scheduler through its slots on a clock that the test moves by hand, and checks when
 * jobs run, on which threads, and which errors come back. The usual path is to register a job,
 * start the scheduler, advance the clock to an instant, wait until the timing loop sleeps towards
 * the next slot, and then wait for the job before reading the run log. That order matters: runs
 * happen on other threads and record the clock's time themselves, so moving the clock too early
 * could change a recorded start. The last test uses the system clock instead.
 */
#include "platform/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/cron/fake_clock.h"

namespace vmledger::platform::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Any fixed instant; only differences from it matter.
const TimePoint kT0 = TimePoint(std::chrono::hours(24 * 365 * 56));

// Records the runs of a job: when each began (by the job's clock) and on which thread, and how
// many have ended. A run can be held at its start until the test opens the gate.
class RunLog {
 public:
  explicit RunLog(const Clock& clock) : clock_(clock) {}

  // body receives the run's number, counted from 1. The task keeps a pointer to this log, so the
  // log must still exist whenever a run can happen.
  Task TaskThat(std::function<void(int run)> body = {}) {
    return [this, body] {
      int run = 0;
      {
        // The lock covers only the record and is released before body runs; a body that calls
        // Hold() takes mu_ again and would otherwise deadlock.
        std::lock_guard lock(mu_);
        starts_.push_back(clock_.Now());
        threads_.push_back(std::this_thread::get_id());
        run = static_cast<int>(starts_.size());
        changed_.notify_all();
      }
      // Counting the end in a destructor keeps ended_ right when body throws.
      struct EndMark {
        RunLog* log;
        ~EndMark() {
          std::lock_guard lock(log->mu_);
          ++log->ended_;
          log->changed_.notify_all();
        }
      } end_mark{this};
      if (body) body(run);
    };
  }

  // Holds runs until Open(), or for 10 s at most, so that a failed test cannot hang on a held run.
  void Hold() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, seconds(10), [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

  bool AwaitStarts(std::size_t n) { return Await([&] { return starts_.size() >= n; }); }
  bool AwaitEnds(int n) { return Await([&] { return ended_ >= n; }); }

  std::vector<TimePoint> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  // Gives up after 10 s of real time and returns false. pred runs with mu_ held, so it reads the
  // fields directly; calling starts() or ended() there would lock mu_ twice.
  template <typename Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), pred);
  }

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<TimePoint> starts_;
  std::vector<std::thread::id> threads_;
  int ended_ = 0;
  // Open from the start, so a test that wants a held run calls Close() before the slot falls due.
  bool open_ = true;
};

class SchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Scheduler> MakeScheduler(Options options = {}) {
    options.clock = clock_;
    auto scheduler = Scheduler::Create(std::move(options));
    EXPECT_TRUE(scheduler.ok()) << scheduler.error().message();
    return std::move(scheduler).value();
  }

  // The check's shape: 60 s slots, the first 10 s after registration.
  static IntervalJob EveryMinuteFrom(TimePoint start, Task task) {
    return IntervalJob{.interval = seconds(60), .task = std::move(task), .overlap = OverlapMode::kSkip, .start = start};
  }

  // Moves the clock to T+`now_s` and waits until the timing loop has dealt with that instant and
  // sleeps until T+`next_s`, its next slot.
  [[nodiscard]] bool Step(int now_s, int next_s) {
    // Advance empties the list of sleepers, so the wait sees only a thread that went to sleep
    // after the move. Step(10, 70) thus returns once the loop has dealt with T+10 s and waits for
    // T+70 s. The run itself may still be going or not yet begun, which is why tests follow with
    // AwaitIdle or AwaitStarts.
    clock_->AdvanceTo(kT0 + seconds(now_s));
    return clock_->AwaitSleeper(kT0 + seconds(next_s));
  }

  // Waits until the job has no run in progress or about to begin.
  [[nodiscard]] static bool AwaitIdle(const Scheduler& scheduler, JobId job) {
    const auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (scheduler.Busy(job)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  // Declared before log_, which is initialised from *clock_ and keeps a reference to it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kT0);
  RunLog log_{*clock_};
};

TEST_F(SchedulerTest, RunsAtTheStartInstantAndThenOnTheGrid) {
  auto scheduler = MakeScheduler();
  const auto job = scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat()));
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(scheduler->Start().ok());

  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + seconds(10))) << "the first slot is not the start instant";
  ASSERT_TRUE(Step(9, 10));
  EXPECT_TRUE(log_.starts().empty()) << "ran before its start instant";

  for (int k = 0; k < 3; ++k) {
    // k = 0, 1, 2 gives the steps 10 to 70, 70 to 130 and 130 to 190. Each run must be over before
    // the next step, or kSkip would drop the slot.
    ASSERT_TRUE(Step(10 + 60 * k, 10 + 60 * (k + 1)));
    ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  }
  EXPECT_EQ(log_.starts(), (std::vector<TimePoint>{kT0 + seconds(10), kT0 + seconds(70), kT0 + seconds(130)}));

  const auto threads = log_.threads();
  for (const auto& id : threads) EXPECT_EQ(id, threads.front()) << "runs moved between threads";
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, SlotsFallingDueDuringARunAreSkippedAndTheNextRunKeepsTheGrid) {
  auto scheduler = MakeScheduler();
  const auto job = scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat([&](int) { log_.Hold(); })));
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(scheduler->Start().ok());
  log_.Close();

  // A run from T+10 s to T+110 s: the slot at T+70 s passes without a run.
  ASSERT_TRUE(Step(10, 70));
  // The start must be on record before the clock moves on, or the run could be stamped T+70 s.
  ASSERT_TRUE(log_.AwaitStarts(1));
  ASSERT_TRUE(Step(70, 130));
  ASSERT_TRUE(Step(110, 130));
  log_.Open();
  // Busy also covers a run about to begin, so a queued run would be waited for and counted below.
  ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  EXPECT_EQ(log_.starts().size(), 1u) << "the skipped slot was queued";

  ASSERT_TRUE(Step(130, 190));
  ASSERT_TRUE(log_.AwaitStarts(2));
  EXPECT_EQ(log_.starts().back(), kT0 + seconds(130));
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, MissedSlotsAreNotMadeUp) {
  auto scheduler = MakeScheduler();
  const auto job = scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat()));
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(scheduler->Start().ok());

  ASSERT_TRUE(Step(10, 70));
  ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  // The clock jumps past the slots at 70, 130 and 190 s: one run, then back on the grid at 250 s.
  ASSERT_TRUE(Step(200, 250));
  ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  // The grid is 10 + 60k, so after 200 s the next slot is 10 + 60 * 4 = 250. The late run is
  // recorded at T+200 s, when it really began, not at one of the slots it stands for.
  EXPECT_EQ(log_.starts(), (std::vector<TimePoint>{kT0 + seconds(10), kT0 + seconds(200)}));
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, AnExceptionEndsOnlyThatRunAndIsReported) {
  std::mutex mu;
  std::vector<std::string> faults;
  auto scheduler = MakeScheduler({.fault_log = [&](std::string_view cause) {
    std::lock_guard lock(mu);
    faults.emplace_back(cause);
  }});
  const auto job = scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat([](int run) {
    // An exception derived from std::exception is reported by its text, the int of the second run
    // as "unknown exception". The third run throws nothing and shows that the job is still
    // scheduled.
    if (run == 1) throw std::runtime_error("first run fails");
    if (run == 2) throw 42;
  })));
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(scheduler->Start().ok());

  ASSERT_TRUE(Step(10, 70));
  ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  ASSERT_TRUE(Step(70, 130));
  ASSERT_TRUE(AwaitIdle(*scheduler, *job));
  ASSERT_TRUE(Step(130, 190));
  ASSERT_TRUE(log_.AwaitEnds(3));
  EXPECT_EQ(log_.starts().back(), kT0 + seconds(130));
  EXPECT_TRUE(scheduler->Shutdown().ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(faults, (std::vector<std::string>{"first run fails", "unknown exception"}));
}

TEST_F(SchedulerTest, JobsKeepTheirOwnGridsAndALongRunHoldsUpOnlyItsJob) {
  auto scheduler = MakeScheduler();
  RunLog fast_log(*clock_);
  ASSERT_TRUE(scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat([&](int) { log_.Hold(); }))).ok());
  const auto fast =
      scheduler->AddIntervalJob({.interval = seconds(25), .task = fast_log.TaskThat(), .start = kT0 + seconds(5)});
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(scheduler->Start().ok());
  log_.Close();

  // (advance to, the next slot of either job); the slow job's slot at 70 s finds it busy.
  const struct {
    int now, next;
  } steps[] = {{5, 10}, {10, 30}, {30, 55}, {55, 70}, {70, 80}};
  for (const auto& step : steps) {
    // The fast job's slots are 5, 30, 55 and 80, the slow job's 10 and 70, and each next value is
    // the earlier of the two coming slots. After 55 that is the slow job's 70, after 70 the fast
    // job's 80.
    ASSERT_TRUE(Step(step.now, step.next)) << "at " << step.now << " s";
    ASSERT_TRUE(AwaitIdle(*scheduler, *fast)) << "at " << step.now << " s";
    // The slow run stays held, so only its start is awaited; it must be recorded before the clock
    // moves to 30 s.
    if (step.now == 10) {
      ASSERT_TRUE(log_.AwaitStarts(1));
    }
  }
  EXPECT_EQ(fast_log.starts(), (std::vector<TimePoint>{kT0 + seconds(5), kT0 + seconds(30), kT0 + seconds(55)}));
  EXPECT_EQ(log_.starts(), (std::vector<TimePoint>{kT0 + seconds(10)}));
  EXPECT_NE(fast_log.threads().front(), log_.threads().front());
  log_.Open();
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, ShutdownWhileIdleGivesNoErrorAndCancelsThePendingSlot) {
  auto scheduler = MakeScheduler();
  ASSERT_TRUE(scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat())).ok());
  ASSERT_TRUE(scheduler->Start().ok());
  ASSERT_TRUE(clock_->AwaitSleeper(kT0 + seconds(10)));

  EXPECT_TRUE(scheduler->Shutdown().ok());
  clock_->AdvanceTo(kT0 + seconds(200));
  // With zero patience this only looks whether a thread sleeps until T+250 s, the slot that would
  // follow if the loop were still at work.
  EXPECT_FALSE(clock_->AwaitSleeper(kT0 + seconds(250), seconds(0)));
  scheduler.reset();  // joins every thread: a run started after shutdown would be recorded by now
  EXPECT_TRUE(log_.starts().empty());
}

TEST_F(SchedulerTest, ShutdownBeforeStartAndASecondShutdownGiveNoError) {
  auto never_started = MakeScheduler();
  EXPECT_TRUE(never_started->Shutdown().ok());
  EXPECT_FALSE(never_started->Start().ok());

  auto scheduler = MakeScheduler();
  ASSERT_TRUE(scheduler->Start().ok());
  EXPECT_TRUE(scheduler->Shutdown().ok());
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, ShutdownDuringARunThatEndsInTimeReturnsAfterItWithNoError) {
  auto scheduler = MakeScheduler();  // the production wait of 10 s
  ASSERT_TRUE(scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat([&](int) { log_.Hold(); }))).ok());
  ASSERT_TRUE(scheduler->Start().ok());
  log_.Close();
  clock_->AdvanceTo(kT0 + seconds(10));
  ASSERT_TRUE(log_.AwaitStarts(1));

  // Shutdown blocks until the run ends, and this thread has to open the gate for that, so the call
  // needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] { return scheduler->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(milliseconds(200)), std::future_status::timeout) << "did not wait for the run";
  log_.Open();
  const Error result = shutdown.get();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(log_.ended(), 1) << "returned before the run ended";
}

TEST_F(SchedulerTest, ShutdownDuringALongerRunGivesTheTimeOutAndLeavesTheRunGoing) {
  // run_wait is far below the 10 s a held run can last, so it expires first; loop_wait is kept
  // above it, since Create() refuses a shorter one.
  auto scheduler = MakeScheduler({.run_wait = milliseconds(100), .loop_wait = milliseconds(1100)});
  ASSERT_TRUE(scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), log_.TaskThat([&](int) { log_.Hold(); }))).ok());
  ASSERT_TRUE(scheduler->Start().ok());
  log_.Close();
  clock_->AdvanceTo(kT0 + seconds(10));
  ASSERT_TRUE(log_.AwaitStarts(1));

  const Error result = scheduler->Shutdown();
  EXPECT_TRUE(result.Is(Scheduler::ErrRunWaitTimedOut())) << result.message();
  EXPECT_EQ(log_.ended(), 0) << "the run was cut short";
  log_.Open();
  scheduler.reset();  // waits for the run to end
  EXPECT_EQ(log_.ended(), 1);
}

TEST_F(SchedulerTest, RegistrationRejectsBadJobs) {
  // Each row breaks one rule and is otherwise valid; the last misses the current time by 1 ns.
  const struct {
    const char* name;
    IntervalJob job;
  } cases[] = {
      {"zero interval", {.interval = seconds(0), .task = [] {}, .start = kT0 + seconds(10)}},
      {"negative interval", {.interval = seconds(-5), .task = [] {}, .start = kT0 + seconds(10)}},
      {"no task", {.interval = seconds(60), .task = nullptr, .start = kT0 + seconds(10)}},
      {"no start instant", {.interval = seconds(60), .task = [] {}, .start = std::nullopt}},
      {"start in the past", {.interval = seconds(60), .task = [] {}, .start = kT0 - std::chrono::nanoseconds(1)}},
  };
  auto scheduler = MakeScheduler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = scheduler->AddIntervalJob(c.job);
    EXPECT_FALSE(id.ok());
  }
  EXPECT_NE(scheduler->AddIntervalJob({.interval = seconds(0), .task = [] {}, .start = kT0}).error().message().find(
                "interval is 0"),
            std::string::npos);
  EXPECT_NE(scheduler->AddIntervalJob({.interval = seconds(1), .task = [] {}, .start = kT0 - seconds(1)})
                .error()
                .message()
                .find("must not be in the past"),
            std::string::npos);

  EXPECT_TRUE(scheduler->AddIntervalJob({.interval = seconds(60), .task = [] {}, .start = kT0}).ok()) << "now is not past";
  ASSERT_TRUE(scheduler->Start().ok());
  EXPECT_FALSE(scheduler->Start().ok());
  EXPECT_FALSE(scheduler->AddIntervalJob(EveryMinuteFrom(kT0 + seconds(10), [] {})).ok()) << "added after Start";
  EXPECT_TRUE(scheduler->Shutdown().ok());
}

TEST_F(SchedulerTest, AnIntervalReachingBeyondTheClockRangeNeverFallsDueAgain) {
  auto scheduler = MakeScheduler();
  // About 292 years in 64-bit nanoseconds. Added to T+1 s, already some 56 years past the epoch,
  // it would overflow a 64-bit nanosecond time. A next slot that wrapped round into the past would
  // be due at once and show up as a second start.
  const auto huge = std::chrono::nanoseconds::max();
  ASSERT_TRUE(scheduler->AddIntervalJob({.interval = huge, .task = log_.TaskThat(), .start = kT0 + seconds(1)}).ok());
  ASSERT_TRUE(scheduler->Start().ok());
  clock_->AdvanceTo(kT0 + seconds(1));
  ASSERT_TRUE(log_.AwaitEnds(1));
  clock_->AdvanceTo(kT0 + std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(scheduler->Shutdown().ok());
  EXPECT_EQ(log_.starts().size(), 1u);
}

TEST(SchedulerCreate, RejectsUnusableWaits) {
  EXPECT_TRUE(Scheduler::Create().ok());
  EXPECT_FALSE(Scheduler::Create({.clock = nullptr}).ok());
  EXPECT_FALSE(Scheduler::Create({.run_wait = seconds(0)}).ok());
  // Both waits are positive here; the pair is refused because 5 s for the loop is less than 10 s
  // for a run.
  EXPECT_FALSE(Scheduler::Create({.run_wait = seconds(10), .loop_wait = seconds(5)}).ok());
}

// The wall clock end to end, with slots short enough to wait for.
TEST(SchedulerWallClock, RunsRepeatedlyOnTheSystemClock) {
  auto created = Scheduler::Create();
  ASSERT_TRUE(created.ok());
  auto& scheduler = *created.value();
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // Slightly ahead, to leave time to register the job first; a start instant already past would be
  // refused.
  const auto start = std::chrono::system_clock::now() + milliseconds(20);
  ASSERT_TRUE(scheduler
                  .AddIntervalJob({.interval = milliseconds(20),
                                   .task =
                                       [&] {
                                         std::lock_guard lock(mu);
                                         ++runs;
                                         cv.notify_all();
                                       },
                                   .start = start})
                  .ok());
  ASSERT_TRUE(scheduler.Start().ok());
  {
    std::unique_lock lock(mu);
    // The first slot alone gives one run, so three show that the interval repeats. More may have
    // come by then, hence >=.
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return runs >= 3; }));
  }
  EXPECT_TRUE(scheduler.Shutdown().ok());
}

}  // namespace
}  // namespace vmledger::platform::cron
