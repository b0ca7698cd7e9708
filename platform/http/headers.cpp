#include "platform/http/http.h"

#include <algorithm>

namespace vmledger::platform::http {
namespace {

// ASCII only, as field names are; inline rather than std::tolower, which calls into the C
// library for each byte of every name compared.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Room for the fields of a typical request or answer at the first one, instead of growing one
// field at a time through 1, 2, 4 and 8.
constexpr std::size_t kTypicalFields = 8;

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualFold(field.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& field) { return EqualFold(field.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  // Keep the position of the first field so that the order of the others does not move.
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& field) { return EqualFold(field.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& field) { return EqualFold(field.first, name); }),
                fields_.end());
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length set for the answer that was planned would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body).IgnoreError();  // a client that is gone cannot be told anything more
}

}  // namespace vmledger::platform::http
