#pragma once
// The three line layouts of structured records. Each appends one complete line, line feed
// included, to `out`. Pure apart from reading the local time zone; thread-safe.

#include <cstddef>
#include <string>

#include "log/log.h"

namespace vmledger::log {

struct Record {
  Time time;
  Level level;
  const Message& message;
  const Attr* attrs;
  std::size_t count;
};

// time=... level=... source=file:line msg=... key=value ...
void AppendTextLine(std::string& out, const Record& record);

// {"time":"...","level":"...","source":{"function":"...","file":"...","line":N},"msg":"...",...}
void AppendJsonLine(std::string& out, const Record& record);

// LEVEL msg key=value ... (the message bare; the plain logger adds the date-time prefix)
void AppendDefaultLine(std::string& out, const Record& record);

}  // namespace vmledger::log
