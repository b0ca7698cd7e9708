#pragma once
// The query parameters of the read API: each name known to the endpoint, given at most once,
// with a value that is a whole number in the endpoint's range. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::server::handler {

// One parameter an endpoint takes: the inclusive range of its whole-number value.
struct WholeNumberParam {
  std::string_view name;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// A parameter whose value is one of `words`; its value in QueryValues is its place in the list.
struct WordParam {
  std::string_view name;
  std::span<const std::string_view> words;
};

// The values given, by name; a parameter not given has no entry.
using QueryValues = std::map<std::string, std::int64_t, std::less<>>;

// Reads `raw_query` (the text after "?", still percent-encoded). Errors, each naming the
// parameter: a name `params` does not list, a name given twice, a value that is not a whole
// number in decimal digits (no sign, no blanks; at most 18 digits) or lies outside its range, a
// value of a word parameter that is not one of its words (case counts), and a name or value whose
// percent-encoding is broken.
platform::Result<QueryValues> ParseQuery(std::string_view raw_query,
                                         std::initializer_list<WholeNumberParam> params,
                                         std::initializer_list<WordParam> word_params = {});

// A whole number in decimal digits only, or nothing.
std::optional<std::int64_t> ParseWholeNumber(std::string_view text);

}  // namespace vmledger::server::handler
