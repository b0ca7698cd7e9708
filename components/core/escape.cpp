/*
 * Looks up a replacement for each byte and appends it between the untouched stretches of text.
 */
#include "components/core/escape.h"

namespace vmledger::components::core {
namespace {

std::string_view Replacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    // An empty view marks a byte to be copied as it is.
    default: return {};
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  // Copies the runs between special characters whole rather than byte by byte.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = Replacement(text[i]);
    if (replacement.empty()) continue;
    out.append(text.substr(run_start, i - run_start));
    out.append(replacement);
    run_start = i + 1;
  }
  // When the text ends in a replaced character, run_start equals its size and this appends
  // nothing.
  out.append(text.substr(run_start));
}

}  // namespace vmledger::components::core
