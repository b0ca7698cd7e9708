#pragma once
// The time source of the scheduler. Slots are wall-clock instants, so the clock is the system clock
// in production; tests substitute a clock they move by hand, so that no test sleeps through a slot.
//
// Thread safety: Now() and WaitUntil() are called from the scheduler's threads concurrently with
// each other; an implementation must allow that.

#include <chrono>
#include <condition_variable>
#include <memory>

#include "platform/sync/mutex.h"

namespace vmledger::platform::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks on `cv` with `mu`, which the caller holds, until Now() reaches `deadline` or `cv` is
  // notified; it may also return early without either. The caller re-checks its own condition in
  // a loop, exactly as with std::condition_variable_any::wait_until.
  virtual void WaitUntil(std::condition_variable_any& cv, sync::Mutex& mu, TimePoint deadline) REQUIRES(mu) = 0;
};

// The process's wall clock. Stateless; one shared instance serves every scheduler.
std::shared_ptr<Clock> SystemClock();

}  // namespace vmledger::platform::cron
