#pragma once
// prettyPrint: the readable dump of received values on standard output.
//
// A dump is an empty line, then "[PrettyPrint] MM-DD-YYYY HH:MM:SS -- " and the caller's
// "file:line"; then the same prefix and the values as indented JSON (one array of all of them,
// or for exactly two values the first as text, ": " and the second). It is formatted into one
// buffer and written with one call, so the dumps of concurrent requests never interleave.
//
// Thread-safe as the Console's functions are; the default Console is.

#include <cstddef>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "log/source_location.h"
#include "platform/json/indented_writer.h"
#include "server/models/cloud_event.h"

namespace vmledger::server::handler {

// Where dumps go and which time they show.
struct Console {
  std::function<std::tm()> local_time;           // the current local wall-clock time
  std::function<void(std::string_view)> write;   // writes one dump whole

  // Standard output (file descriptor 1) and the system clock in the local time zone.
  static const Console& Stdout();
};

// One value of a dump: a text or an event model. Refers to the value; valid only for the call.
class DumpValue final {
 public:
  DumpValue(std::string_view text) : value_(text) {}                                // NOLINT
  DumpValue(const char* text) : value_(std::string_view(text)) {}                   // NOLINT
  DumpValue(const models::CloudEventReceived& event) : value_(&event) {}           // NOLINT

  // Its text form: a text as it is, a model as its indented JSON.
  void AppendText(std::string& out) const;
  void WriteJson(platform::json::IndentedWriter& out) const;

 private:
  std::variant<std::string_view, const models::CloudEventReceived*> value_;
};

// The whole dump as it is written: the heading, then the body, in one text.
struct Dump {
  std::string text;
  std::size_t heading_size = 0;

  // "\n<prefix><file:line>\n"
  std::string_view heading() const { return std::string_view(text).substr(0, heading_size); }
  // "<prefix><JSON>\n" or "<prefix><text>: <JSON>\n"
  std::string_view body() const { return std::string_view(text).substr(heading_size); }
};
Dump FormatDump(const std::tm& local_time, const log::SourceLocation& where, std::span<const DumpValue> values);

void prettyPrint(const Console& console, std::span<const DumpValue> values,
                 log::SourceLocation where = log::SourceLocation::current());

inline void prettyPrint(std::initializer_list<DumpValue> values,
                        log::SourceLocation where = log::SourceLocation::current()) {
  prettyPrint(Console::Stdout(), std::span<const DumpValue>(values.begin(), values.size()), where);
}

}  // namespace vmledger::server::handler
