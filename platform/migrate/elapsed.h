#pragma once
// How the runner's console lines show the time a migration took.

#include <chrono>
#include <string>

namespace vmledger::platform::migrate {

// Rounds to a hundredth of the first unit `d` exceeds: above 1s to 10ms, above 1ms to 10µs,
// above 1µs to 10ns (halves away from zero); 1µs or less is kept as it is.
std::chrono::nanoseconds RoundElapsed(std::chrono::nanoseconds d);

// The rounded time as a duration text: "12.34ms", "1.5s", "1m2.5s", "850ns".
std::string FormatElapsed(std::chrono::nanoseconds d);

}  // namespace vmledger::platform::migrate
