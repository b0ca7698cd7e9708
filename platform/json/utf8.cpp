/*
 * Decodes, checks, mends and writes UTF-8. DecodeRune() holds the rules of validity; ValidPrefix()
 * and ToValidUtf8() walk a text by the sizes it returns, so they agree on what is malformed. ASCII
 * is tested in whole words, by the high bits alone.
 */
#include "platform/json/utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace vmledger::platform::json {
namespace {

// Size 1 makes a caller resume at the very next byte. The bytes E2 82 followed by "A" thus mend to
// two replacement characters and then "A".
constexpr DecodedRune kInvalid{kReplacementChar, 1, false};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether any of the eight bytes at `p` has its high bit set.
bool AnyNonAscii(const char* p) {
  std::uint64_t word;
  // Copying allows any alignment of `p`, and byte order does not matter because the mask is the
  // same for each byte.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080u) != 0;
}

}  // namespace

bool IsAscii(std::string_view text) {
  std::size_t i = 0;
  // Four words at a time, their high bits gathered before the one test.
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, text.data() + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) != 0) return false;
  }
  for (; i + 8 <= text.size(); i += 8) {
    if (AnyNonAscii(text.data() + i)) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

std::size_t ValidPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, nearly every byte of an event, are passed over eight bytes at a time.
    if (i + 8 <= text.size() && !AnyNonAscii(text.data() + i)) {
      i += 8;
      continue;
    }
    // Reached when fewer than eight bytes remain or a non-ASCII byte lies within the next eight;
    // single steps lead up to it.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (!r.valid) break;
    i += r.size;
  }
  return i;
}

std::string_view ToValidUtf8(std::string_view raw, std::string& mended) {
  // The result views either `raw` or `mended`, so it lasts no longer than the one it points into.
  std::size_t i = ValidPrefix(raw);
  if (i == raw.size()) return raw;

  mended.assign(raw, 0, i);
  while (i < raw.size()) {
    const DecodedRune r = DecodeRune(raw.substr(i));
    if (r.valid) {
      mended.append(raw, i, r.size);
    } else {
      AppendRune(mended, kReplacementChar);
    }
    i += r.size;
  }
  return mended;
}

DecodedRune DecodeRune(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // The second byte's range depends on the first (Unicode table 3-7): that excludes overlong
  // forms, surrogates and values above U+10FFFF without decoding first.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size = 0;
  char32_t rune = 0;
  // C0 and C1 could only begin overlong forms and F5 to FF only values that are too large, so
  // neither range is listed. The narrowed limits give E0 A0 80 (U+0800) as the smallest three-byte
  // form, and F4 8F BF BF (U+10FFFF) as the largest of four.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid, and this test must precede the reads
  // below.
  if (text.size() < size) return kInvalid;
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  // E2 82 AC gives 2, then 0x82, then 0x20AC: each further byte adds six bits.
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace vmledger::platform::json
