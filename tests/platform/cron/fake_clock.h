#pragma once
// A clock that only moves when the test says so. A thread sleeping in WaitUntil is woken by Advance
// and re-checks the time, so a test steps through slots without waiting for them. AwaitSleeper lets
// the test see that the scheduler has dealt with the current instant and gone back to sleep.
//
// Thread-safe. Advance must not race with the destruction of a scheduler that uses this clock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/cron/clock.h"

namespace vmledger::platform::cron {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint now) : now_(now) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable_any& cv, sync::Mutex& mu, TimePoint deadline) override REQUIRES(mu) {
    std::uint64_t id = 0;
    {
      std::lock_guard guard(mu_);
      if (now_ >= deadline) return;
      id = ++last_id_;
      sleepers_.push_back({id, &cv, &mu, deadline});
      sleepers_changed_.notify_all();
    }
    // The caller's mutex stays held from the time check until the wait begins, and Advance takes
    // that mutex before it notifies, so a wake-up cannot fall between the two.
    cv.wait(mu);
    std::lock_guard guard(mu_);
    std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
  }

  // Moves the time on and wakes every sleeper; those that are not due yet go back to sleep.
  void Advance(std::chrono::nanoseconds by) {
    std::vector<Sleeper> woken;
    {
      std::lock_guard guard(mu_);
      now_ += by;
      woken.swap(sleepers_);
    }
    for (const Sleeper& s : woken) {
      sync::MutexLock caller(*s.mutex);
      s.cv->notify_all();
    }
  }

  void AdvanceTo(TimePoint t) { Advance(t - Now()); }

  // True once a thread sleeps until exactly `deadline` (having gone to sleep after the last
  // Advance); false if none does within `patience` of real time.
  bool AwaitSleeper(TimePoint deadline, std::chrono::seconds patience = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return sleepers_changed_.wait_for(lock, patience, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline == deadline; });
    });
  }

 private:
  struct Sleeper {
    std::uint64_t id;
    std::condition_variable_any* cv;
    sync::Mutex* mutex;
    TimePoint deadline;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_changed_;
  TimePoint now_;
  std::uint64_t last_id_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace vmledger::platform::cron
