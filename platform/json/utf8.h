#pragma once
// Strict UTF-8 decoding, one character at a time, as the text encoders need it: overlong forms,
// surrogates and values beyond U+10FFFF are invalid, and an invalid sequence counts as one byte.
// Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace vmledger::platform::json {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar when the byte at the start is not valid UTF-8
  std::size_t size;  // bytes taken: 1 to 4; 1 for an invalid byte
  bool valid;        // false when the byte at the start begins no valid sequence
};

// Decodes the character at the start of `text`, which must not be empty.
DecodedRune DecodeRune(std::string_view text);

// Whether every byte of `text` is ASCII.
bool IsAscii(std::string_view text);

// The length of the longest prefix of `text` that is well-formed UTF-8.
std::size_t ValidPrefix(std::string_view text);

// `raw` with each byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD: `raw`
// itself when it is well-formed, as nearly every text is, else the mended text, built in
// `mended` (whose former content is lost).
std::string_view ToValidUtf8(std::string_view raw, std::string& mended);

// Appends the UTF-8 form of `rune` (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t rune);

}  // namespace vmledger::platform::json
