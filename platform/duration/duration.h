#pragma once
// Duration texts: "1m30s", "1.5h", "500ms", "-2µs".
//
// Parse accepts an optional sign and one or more number-unit pairs (units ns, us, µs, μs, ms,
// s, m, h; numbers with an optional fraction), or the single text "0". Failures come back as
// errors whose messages quote the input:
//   "time: missing unit in duration \"60\""
//   "time: unknown unit \"x\" in duration \"5x\""
//   "time: invalid duration \"..\""   (anything else malformed, or beyond the int64 range)
// Format writes the canonical text: "0s"; below one second a number of ns, µs or ms with the
// fraction it needs ("1.5ms"); from one second on hours, minutes and seconds ("1h0m0s", "1m30s",
// "1.5s"); negative values with a leading "-". Pure functions; thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::platform::duration {

Result<std::chrono::nanoseconds> Parse(std::string_view text);

std::string Format(std::chrono::nanoseconds d);
void AppendFormat(std::string& out, std::chrono::nanoseconds d);

}  // namespace vmledger::platform::duration
