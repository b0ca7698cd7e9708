#include "platform/migrate/elapsed.h"

#include "platform/duration/duration.h"

namespace vmledger::platform::migrate {
namespace {

using std::chrono::nanoseconds;

nanoseconds RoundTo(nanoseconds d, nanoseconds step) {
  const auto rest = d % step;
  const auto down = d - rest;
  // Halves go away from zero; elapsed times are never negative, but keep the rule symmetric.
  if (rest >= nanoseconds(0)) return rest + rest < step ? down : down + step;
  return -rest - rest < step ? down : down - step;
}

}  // namespace

nanoseconds RoundElapsed(nanoseconds d) {
  using namespace std::chrono_literals;
  const nanoseconds magnitude = d < 0ns ? -d : d;
  if (magnitude > 1s) return RoundTo(d, 10ms);
  if (magnitude > 1ms) return RoundTo(d, 10us);
  if (magnitude > 1us) return RoundTo(d, 10ns);
  return d;
}

std::string FormatElapsed(nanoseconds d) { return duration::Format(RoundElapsed(d)); }

}  // namespace vmledger::platform::migrate
