#include "server/handler/pretty_print.h"

#include <unistd.h>

#include <cstdio>

#include "log/fd_write.h"

namespace vmledger::server::handler {
namespace {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// "[PrettyPrint] 09-14-2024 02:01:51 -- "
std::string Prefix(const std::tm& t) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "[PrettyPrint] %02d-%02d-%04d %02d:%02d:%02d -- ", t.tm_mon + 1,
                              t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

const Console& Console::Stdout() {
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
  if (const auto* text = std::get_if<std::string_view>(&value_)) {
    out.String(*text);
  } else {
    models::WriteJson(*std::get<const models::CloudEventReceived*>(value_), out);
  }
}

Dump FormatDump(const std::tm& local_time, const log::SourceLocation& where, std::span<const DumpValue> values) {
  const std::string prefix = Prefix(local_time);
  Dump dump;
  std::string& out = dump.text;
  out += '\n';
  out += prefix;
  if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
    out += where.file_name();
    out += ':';
    out += std::to_string(where.line());
  }
  out += '\n';
  dump.heading_size = out.size();

  out += prefix;
  platform::json::IndentedWriter json(out);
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
