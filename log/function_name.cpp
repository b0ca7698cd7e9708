#include "log/function_name.h"

namespace vmledger::log {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Drops GCC's " [with T = ...]" and the cv/ref/noexcept qualifiers after the parameter list.
std::string_view DropSuffixes(std::string_view name) {
  if (const std::size_t with = name.find(" [with "); with != std::string_view::npos) {
    name = name.substr(0, with);
  }
  const std::size_t close = name.rfind(')');
  if (close == std::string_view::npos) return name;
  for (const char c : name.substr(close + 1)) {
    const bool qualifier_char = c == ' ' || c == '&' || (c >= 'a' && c <= 'z');
    if (!qualifier_char) return name;
  }
  return name.substr(0, close + 1);
}

// The position of the "(" that opens the parameter list ending at the last character.
std::size_t ParameterListStart(std::string_view name) {
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view QualifiedFunctionName(std::string_view pretty) {
  std::string_view name = DropSuffixes(pretty);
  if (name.empty() || name.back() != ')') return pretty;
  const std::size_t open = ParameterListStart(name);
  if (open == std::string_view::npos || open == 0) return pretty;
  name = name.substr(0, open);

  // The return type ends at the last space outside brackets, unless that space belongs to a
  // conversion operator's name ("a::B::operator bool").
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    if ((c == '>' || c == ')' || c == ']') && depth > 0) --depth;
    if (c == ' ' && depth == 0 && !EndsWith(name.substr(0, i), "operator")) start = i + 1;
  }
  return name.substr(start);
}

}  // namespace vmledger::log
