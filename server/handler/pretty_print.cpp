/*
 * Formats received values into one text and hands that text to a console in a single write.
 * prettyPrint takes the time from the console, FormatDump builds the heading and then the body in
 * one buffer, and a DumpValue appends itself either as plain text or as indented JSON. The default
 * console reads the system clock and writes to standard output.
 */
#include "server/handler/pretty_print.h"

#include <unistd.h>

#include <cstdio>

#include "log/fd_write.h"
#include "platform/json/encode.h"

namespace vmledger::server::handler {
namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  // Zeroed, so that no field is read uninitialised should localtime_r fail.
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// Appends the two digits of a value from 0 to 99.
void AppendTwoDigits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Appends "[PrettyPrint] 09-14-2024 02:01:51 -- ". The fields of a local time are in range but
// for the year; printf forms any time, so it writes the ones outside the usual ranges.
void AppendPrefix(std::string& out, const std::tm& t) {
  const int year = t.tm_year + 1900;
  const auto two_digit = [](int v) { return v >= 0 && v <= 99; };
  if (year < 0 || year > 9999 || !two_digit(t.tm_mon + 1) || !two_digit(t.tm_mday) || !two_digit(t.tm_hour) ||
      !two_digit(t.tm_min) || !two_digit(t.tm_sec)) {
    // At most 89 characters are formed: 14 for the tag, six ints of up to 11 each, 5 separators
    // and 4 for the ending. The buffer holds them all, so n never exceeds what was written.
    char buffer[96];
    const int n = std::snprintf(buffer, sizeof buffer, "[PrettyPrint] %02d-%02d-%04d %02d:%02d:%02d -- ",
                                t.tm_mon + 1, t.tm_mday, year, t.tm_hour, t.tm_min, t.tm_sec);
    out.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return;
  }
  out += "[PrettyPrint] ";
  AppendTwoDigits(out, t.tm_mon + 1);
  out += '-';
  AppendTwoDigits(out, t.tm_mday);
  out += '-';
  // The year goes out as two pairs: 2024 as 20 and 24, 987 as 09 and 87, which keeps it four
  // digits wide.
  AppendTwoDigits(out, year / 100);
  AppendTwoDigits(out, year % 100);
  out += ' ';
  AppendTwoDigits(out, t.tm_hour);
  out += ':';
  AppendTwoDigits(out, t.tm_min);
  out += ':';
  AppendTwoDigits(out, t.tm_sec);
  out += " -- ";
}

// Room for the dump of an event with a machine configuration, so that formatting one grows
// the buffer at most once.
constexpr std::size_t kDumpReserve = 8192;

}  // namespace

const Console& Console::Stdout() {
  // Initialised on the first call, and exactly once even when threads race for it.
  static const Console kStdout{
      .local_time = LocalNow,
      .write = [](std::string_view piece) { log::WriteAll(STDOUT_FILENO, piece); },
  };
  return kStdout;
}

void DumpValue::AppendText(std::string& out) const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out += *text;
    return;
  }
  platform::json::IndentedWriter writer(out);
  WriteJson(writer);
}

void DumpValue::WriteJson(platform::json::IndentedWriter& out) const {
  // Inside JSON a text becomes a string value, whereas AppendText adds it raw.
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out.String(*text);
  } else {
    models::WriteJson(*std::get<const models::CloudEventReceived*>(value_), out);
  }
}

Dump FormatDump(const std::tm& local_time, const log::SourceLocation& where, std::span<const DumpValue> values) {
  Dump dump;
  std::string& out = dump.text;
  out.reserve(kDumpReserve);
  out += '\n';
  AppendPrefix(out, local_time);
  // Position 1 skips the leading line break, so the size covers the prefix alone.
  const std::size_t prefix_begin = 1;
  const std::size_t prefix_size = out.size() - prefix_begin;
  if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
    out += where.file_name();
    out += ':';
    platform::json::AppendUint(out, where.line());
  }
  out += '\n';
  // heading() and body() split the text here, so this must be taken before the second prefix is
  // added.
  dump.heading_size = out.size();

  // Repeats the prefix by position rather than through a view, which would dangle if the append
  // reallocated the buffer.
  out.append(out, prefix_begin, prefix_size);
  platform::json::IndentedWriter json(out);
  // Two values read as label and content: "event" and a model give `event: ` and then the model's
  // JSON. One value, or three, go into an array.
  if (values.size() == 2) {
    values[0].AppendText(out);
    out += ": ";
    values[1].WriteJson(json);
  } else {
    json.BeginArray();
    for (const DumpValue& v : values) v.WriteJson(json);
    json.EndArray();
  }
  out += '\n';
  return dump;
}

void prettyPrint(const Console& console, std::span<const DumpValue> values, log::SourceLocation where) {
  console.write(FormatDump(console.local_time(), where, values).text);
}

}  // namespace vmledger::server::handler
