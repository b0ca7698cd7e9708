/*
 * Decides whether a log value can stand bare and, if not, writes it in double quotes with escapes.
 * AppendText scans the text once to choose and has AppendQuoted walk it again only when quotes are
 * needed. Both walks take ASCII byte by byte and decode the rest as UTF-8.
 */
#include "log/text_quote.h"

#include <array>

#include "log/printable.h"
#include "platform/json/utf8.h"

namespace vmledger::log {
namespace {

namespace json = platform::json;

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void AppendHexRune(std::string& out, char32_t rune) {
  const int digits = rune < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(rune >> shift) & 0xF]);
}

// ASCII bytes that call for quotes: controls, space, "=" and the double quote. A backslash alone
// and DEL stay bare.
constexpr std::array<bool, 128> kQuoteAscii = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table[' '] = table['='] = table['"'] = true;
  return table;
}();

}  // namespace

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, because a signed char from 0x80 up would pass the ASCII test and index the table
    // below zero.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kQuoteAscii[c]) return true;
      ++i;
      continue;
    }
    const json::DecodedRune r = json::DecodeRune(text.substr(i));
    // Every Unicode space outside ASCII is also not printable, so one test covers both.
    if (r.rune == json::kReplacementChar || !IsPrintable(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Step past the byte first, since each continue below skips the rest of the loop body.
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHexByte(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const json::DecodedRune r = json::DecodeRune(text.substr(i));
    // Testing valid rather than the rune keeps a correctly encoded U+FFFD from being escaped as a
    // bad byte. Only one byte is written here, so a failed decode must have size 1 or bytes are
    // lost.
    if (!r.valid) {
      AppendHexByte(out, c);
    } else if (IsPrintable(r.rune)) {
      out.append(text, i, r.size);
    } else {
      AppendHexRune(out, r.rune);
    }
    i += r.size;
  }
  out.push_back('"');
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

}  // namespace vmledger::log
