/*
 * Formats one log record as a text, JSON or default line, appended to the caller's buffer. The
 * text and default lines share AppendTextAttrs and, through it, AppendTextValue; the JSON line
 * uses AppendJsonValue. Both value functions pick the encoder by the type the attribute holds. The
 * line functions append without clearing, so the buffer must be empty beforehand if it is to hold
 * one line.
 */
#include "log/record_format.h"

#include <string_view>

#include "log/function_name.h"
#include "log/text_quote.h"
#include "log/time_format.h"
#include "platform/duration/duration.h"
#include "platform/json/encode.h"

namespace vmledger::log {
namespace {

namespace json = platform::json;

// Joins the call operators of several lambdas into one overload set, from which std::visit picks
// by the type the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced, as they have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void AppendTextValue(std::string& out, const Attr::Value& value) {
  std::visit(Overloaded{
                 [&](std::string_view v) { AppendText(out, v); },
                 [&](std::int64_t v) { json::AppendInt(out, v); },
                 [&](double v) { json::AppendTextFloat(out, v); },
                 [&](bool v) { json::AppendBool(out, v); },
                 [&](Duration v) { platform::duration::AppendFormat(out, v); },
                 [&](Time v) { AppendTimeMillis(out, v); },
                 [&](const platform::Error* v) { AppendText(out, v->message()); },
                 [&](const Attr::Record& v) {
                   // The record writes its form bare; whether it needs quotes shows only then.
                   std::string text;
                   v.append_text(v.object, text);
                   AppendText(out, text);
                 },
             },
             value);
}

// A duration becomes its bare count of nanoseconds, so 1.5 s is 1500000000, unlike the formatted
// text form. A record's own JSON goes in as it is, so it must be one complete JSON value or the
// whole line is broken.
void AppendJsonValue(std::string& out, const Attr::Value& value) {
  std::visit(Overloaded{
                 [&](std::string_view v) { json::AppendJsonString(out, v); },
                 [&](std::int64_t v) { json::AppendInt(out, v); },
                 [&](double v) { json::AppendJsonFloat(out, v); },
                 [&](bool v) { json::AppendBool(out, v); },
                 [&](Duration v) { json::AppendInt(out, v.count()); },
                 [&](Time v) {
                   out.push_back('"');
                   AppendTimeNanos(out, v);
                   out.push_back('"');
                 },
                 [&](const platform::Error* v) { json::AppendJsonString(out, v->message()); },
                 [&](const Attr::Record& v) { v.append_json(v.object, out); },
             },
             value);
}

void AppendTextAttrs(std::string& out, const Record& record) {
  for (std::size_t i = 0; i < record.count; ++i) {
    const Attr& attr = record.attrs[i];
    out.push_back(' ');
    AppendText(out, attr.key());
    out.push_back('=');
    AppendTextValue(out, attr.value());
  }
}

// The quotes must enclose file and line together, so a file name that needs them is first joined
// with its line in a temporary string. Other names go straight into the buffer. An empty name
// leaves just the colon and the line, as in ":12".
void AppendSource(std::string& out, const SourceLocation& where) {
  const std::string_view file = where.file_name();
  if (!file.empty() && NeedsQuoting(file)) {
    std::string source(file);
    source.push_back(':');
    json::AppendUint(source, where.line());
    AppendQuoted(out, source);
    return;
  }
  out.append(file);
  out.push_back(':');
  json::AppendUint(out, where.line());
}

// The name of the function at a call site. Consecutive records mostly come from the same
// site, whose pretty name is one string with static storage, so remember the last one.
std::string_view FunctionName(const char* pretty) {
  thread_local const char* last_pretty = nullptr;
  thread_local std::string_view last_name;
  // Compares addresses, not texts: equal names at different addresses only cause the name to be
  // worked out again. last_name is a view into the same string, so it relies on that static
  // storage too.
  if (pretty != last_pretty) {
    last_name = QualifiedFunctionName(pretty);
    last_pretty = pretty;
  }
  return last_name;
}

}  // namespace

void AppendTextLine(std::string& out, const Record& record) {
  out += "time=";
  AppendTimeMillis(out, record.time);
  out += " level=";
  out += LevelName(record.level);
  out += " source=";
  AppendSource(out, record.message.location);
  out += " msg=";
  AppendText(out, record.message.text);
  AppendTextAttrs(out, record);
  out.push_back('\n');
}

void AppendJsonLine(std::string& out, const Record& record) {
  const SourceLocation& where = record.message.location;
  // The keys and level names are fixed texts with nothing to escape, so they are written raw;
  // texts that vary go through AppendJsonString.
  out += "{\"time\":\"";
  AppendTimeNanos(out, record.time);
  out += "\",\"level\":\"";
  out += LevelName(record.level);
  out += "\",\"source\":{\"function\":";
  json::AppendJsonString(out, FunctionName(where.function_name()));
  out += ",\"file\":";
  json::AppendJsonString(out, where.file_name());
  out += ",\"line\":";
  json::AppendUint(out, where.line());
  out += "},\"msg\":";
  json::AppendJsonString(out, record.message.text);
  // The msg field is always there before the attributes, so each one can bring its own leading
  // comma. Repeated keys are written as they come, not merged.
  for (std::size_t i = 0; i < record.count; ++i) {
    const Attr& attr = record.attrs[i];
    out.push_back(',');
    json::AppendJsonString(out, attr.key());
    out.push_back(':');
    AppendJsonValue(out, attr.value());
  }
  out += "}\n";
}

// Carries no time, because the default logger hands the line to Print, which puts the date and
// time in front. The message is not quoted: a warning "low" with n set to 3 gives "WARN low n=3".
void AppendDefaultLine(std::string& out, const Record& record) {
  out += LevelName(record.level);
  out.push_back(' ');
  out.append(record.message.text);
  AppendTextAttrs(out, record);
  out.push_back('\n');
}

}  // namespace vmledger::log
