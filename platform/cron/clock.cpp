#include "platform/cron/clock.h"

namespace vmledger::platform::cron {
namespace {

class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  void WaitUntil(std::condition_variable_any& cv, sync::Mutex& mu, TimePoint deadline) override REQUIRES(mu) {
    // Waiting on a system_clock time point lets the wait follow a wall-clock step, so a slot is not
    // served late (or early) after the clock was set.
    cv.wait_until(mu, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

}  // namespace vmledger::platform::cron
