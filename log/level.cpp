/*
 * Maps environment texts to logger settings and levels to their printed names; an unset variable
 * reads as empty text and so gives the defaults, info and text.
 */
#include "log/log.h"

#include <cstdlib>

namespace vmledger::log {
namespace {

// The view points into the environment's own storage, so it must be used before the variable
// changes.
std::string_view Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Level ToLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Level GetLevel() { return ToLevel(Getenv("LOG_LEVEL")); }

Output ToOutput(std::string_view text) { return text == "json" ? Output::kJson : Output::kText; }

Output GetOutput() { return ToOutput(Getenv("LOG_OUTPUT")); }

}  // namespace vmledger::log
