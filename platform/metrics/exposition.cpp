/*
 * Writes the small parts that an exposition is put together from, each appended to a string the
 * caller owns, and checks names against the format's grammar. LabelText() escapes values through
 * AppendLabelValue() but writes names as they are, so names need to have passed ValidLabelName()
 * before.
 */
#include "platform/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace vmledger::platform::metrics {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  // Reached only by a value that is none of the enumerators.
  return "untyped";
}

void AppendHelp(std::string& out, std::string_view help) {
  for (const char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      // A bare quote would end the label value early. Help text is not quoted, so AppendHelp()
      // leaves quotes alone.
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

std::string LabelText(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
  }
  return out;
}

void AppendValue(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void AppendValue(std::string& out, double value) {
  // NaN and the infinities come first because to_chars would spell them "nan" and "inf", not as
  // the format wants them.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest digits that read back as `value`, in the %g layout ("0.0005", "1e-05").
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general).ptr;
    out.append(buf, end);
  }
}

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(IsAlpha(name[0]) || name[0] == ':')) return false;
  for (const char c : name) {
    // Colons are allowed in metric names only: "a:b" passes here and fails as a label name.
    if (!(IsAlpha(c) || IsDigit(c) || c == ':')) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !IsAlpha(name[0]) || name.starts_with("__")) return false;
  for (const char c : name) {
    if (!(IsAlpha(c) || IsDigit(c))) return false;
  }
  return true;
}

}  // namespace vmledger::platform::metrics
