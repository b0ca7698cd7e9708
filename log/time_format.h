#pragma once
// RFC 3339 forms of a time in the local time zone (TZ as read by tzset), with the offset as
// "+hh:mm"/"-hh:mm", or "Z" when it is zero. Thread-safe (localtime_r).

#include <string>

#include "log/log.h"

namespace vmledger::log {

// Exactly three fraction digits, truncated: "2026-05-01T12:00:00.123+02:00".
void AppendTimeMillis(std::string& out, Time t);

// Up to nine fraction digits without trailing zeros, no point when the fraction is zero:
// "2026-05-01T12:00:00.1239+02:00", "2026-05-01T12:00:00Z".
void AppendTimeNanos(std::string& out, Time t);

}  // namespace vmledger::log
