#pragma once
// The pieces of the Prometheus text exposition format, version 0.0.4: escaping of help texts and
// label values, the number forms, and the checks on metric and label names. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmledger::platform::metrics {

// The Content-Type of an exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };
std::string_view TypeName(Type type);  // "counter", "gauge", "histogram"

// Label name and value pairs, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// `\` and line feeds escaped (a "# HELP" text).
void AppendHelp(std::string& out, std::string_view help);
// `\`, `"` and line feeds escaped (a label value between its quotes).
void AppendLabelValue(std::string& out, std::string_view value);
// `a="x",b="y"`: the text between a sample's braces.
std::string LabelText(const Labels& labels);

// Integers in decimal; other values in their shortest round-trip form, "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, std::uint64_t value);
void AppendValue(std::string& out, double value);

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved).
bool ValidLabelName(std::string_view name);

}  // namespace vmledger::platform::metrics
