/*
 * Turns a Range header into start and length pairs that lie within the given size. Items are
 * handled left to right and kept in header order, without merging overlaps. A malformed item fails
 * the whole header at once, while one starting past the end is only skipped.
 */
#include "platform/http/byte_range.h"

#include <charconv>
#include <limits>

namespace vmledger::platform::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal that fits in 63 bits, as the header's integers must.
bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requiring the whole text to be consumed refuses "5x", which from_chars alone would accept as
  // 5.
  return ec == std::errc() && end == s.data() + s.size() &&
         out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

const Error& Invalid() {
  static const Error kInvalid = Error::New("invalid range");
  return kInvalid;
}

}  // namespace

const Error& NoOverlap() {
  static const Error kNoOverlap = Error::New("invalid range: failed to overlap");
  return kNoOverlap;
}

std::string ByteRange::ContentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return Invalid();
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    std::size_t comma = header.find(',');
    std::string_view range_text = Trim(header.substr(0, comma));
    // Empty items are skipped, so "bytes=0-1,,5-6" gives two ranges and a bare "bytes=" gives
    // none, without an error.
    if (!range_text.empty()) {
      std::size_t dash = range_text.find('-');
      if (dash == std::string_view::npos) return Invalid();
      std::string_view first = Trim(range_text.substr(0, dash));
      std::string_view last = Trim(range_text.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::uint64_t n = 0;
        if (last.empty() || last.front() == '-' || !ParseNumber(last, n)) return Invalid();
        // Asking for more than there is means everything: with size 100, "-500" gives start 0 and
        // length 100.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        std::uint64_t start = 0;
        if (!ParseNumber(first, start)) return Invalid();
        if (start >= size) {
          no_overlap = true;
        } else {
          r.start = start;
          if (last.empty()) {
            r.length = size - start;
          } else {
            std::uint64_t end = 0;
            if (!ParseNumber(last, end) || start > end) return Invalid();
            // The end is inclusive and clamped to the last byte: with size 100, "90-200" becomes
            // 90 to 99, length 10. Since start is below size here, size is at least 1 and the
            // subtraction cannot wrap.
            if (end >= size) end = size - 1;
            r.length = end - start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough: with size 100, "bytes=0-9,500-" succeeds with the first, while
  // "bytes=500-" alone fails here.
  if (no_overlap && ranges.empty()) return NoOverlap();
  return ranges;
}

}  // namespace vmledger::platform::http
