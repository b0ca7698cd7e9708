/*
 * Turns a raw query string into a map from parameter name to integer, refusing the whole query at
 * the first piece that breaks a rule. ParseQuery cuts the text at "&", decodes name and value
 * separately and looks the name up in the endpoint's two lists. Number values go through
 * ParseWholeNumber and a range check; word values become their index in the word list.
 */
#include "server/handler/api_query.h"

#include <algorithm>
#include <charconv>

#include "platform/http/url_path.h"

namespace vmledger::server::handler {
namespace {

// Enough for any key the tables hand out, short of overflowing a 64-bit integer.
constexpr std::size_t kMaxDigits = 18;

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

std::optional<std::int64_t> ParseWholeNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  // Checked before parsing because from_chars would take a leading "-" and stop quietly at the
  // first other character, reading "12x" as 12.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t value = 0;
  // The result code can go unread: one to 18 digits always parse, since 999999999999999999 is
  // below the 64-bit limit of about 9.2e18.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

platform::Result<QueryValues> ParseQuery(std::string_view raw_query,
                                         std::initializer_list<WholeNumberParam> params,
                                         std::initializer_list<WordParam> word_params) {
  QueryValues values;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;  // "a=1&&b=2"

    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its value. Only
    // the first "=" separates: "a=b=c" gives "a" the value "b=c".
    const std::size_t eq = piece.find('=');
    const std::optional<std::string> name = platform::http::UnescapePath(piece.substr(0, eq));
    if (!name) return platform::Error::New("malformed query parameter name " + Quoted(piece.substr(0, eq)));
    // A broken encoding in the value is not reported here; it leaves no value, which the word or
    // number check below refuses with the parameter's name.
    const std::optional<std::string> value =
        platform::http::UnescapePath(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));

    const auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.name == *name; });
    const auto word_param =
        std::find_if(word_params.begin(), word_params.end(), [&](const auto& p) { return p.name == *name; });
    if (param == params.end() && word_param == word_params.end()) {
      return platform::Error::New("unknown query parameter " + Quoted(*name));
    }
    if (values.contains(*name)) return platform::Error::New("query parameter " + Quoted(*name) + " given twice");

    if (word_param != word_params.end()) {
      const auto& words = word_param->words;
      const auto word = value ? std::find(words.begin(), words.end(), *value) : words.end();
      if (word == words.end()) {
        std::string listed;
        for (std::string_view w : words) listed.append(listed.empty() ? "" : ", ").append(w);
        return platform::Error::New("query parameter " + Quoted(*name) + " must be one of " + listed);
      }
      // With the words "asc" and "desc", the value "desc" is stored as 1.
      values.emplace(*name, word - words.begin());
      continue;
    }
    // `param` can be dereferenced from here on: the name is known, and word parameters have
    // already gone to the next piece.
    const std::optional<std::int64_t> number = value ? ParseWholeNumber(*value) : std::nullopt;
    if (!number || *number < param->min || *number > param->max) {
      return platform::Error::New("query parameter " + Quoted(*name) + " must be a whole number from " +
                                  std::to_string(param->min) + " to " + std::to_string(param->max));
    }
    values.emplace(*name, *number);
  }
  return values;
}

}  // namespace vmledger::server::handler
