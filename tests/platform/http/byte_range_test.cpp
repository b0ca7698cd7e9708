/*
 * Checks how a Range header is turned into start and length pairs for a body of known size, and
 * how such a pair is written as a Content-Range value.
 */
#include "platform/http/byte_range.h"

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

TEST(ParseRangeTest, Table) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
    std::string_view error;
  };
  // With size 10, "-3" means the last three bytes, start 7, and "-30" is cut to the whole body.
  // "2-100" ends at byte 9, giving length 8. A range beyond the end is dropped if another one
  // overlaps, and is an error only when none does. Empty items between commas are skipped.
  const Case cases[] = {
      {"", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=2-100", 10, {{2, 8}}, ""},
      {"bytes=0-0, 9-9", 10, {{0, 1}, {9, 1}}, ""},
      {"bytes= 1-2 ,,3-4", 10, {{1, 2}, {3, 2}}, ""},
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=20-30,40-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=20-30,0-1", 10, {{0, 2}}, ""},
      {"bytes=5-4", 10, {}, "invalid range"},
      {"bytes=a-b", 10, {}, "invalid range"},
      {"bytes=--1", 10, {}, "invalid range"},
      {"bytes=-", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {"bytes=99999999999999999999-", 10, {}, "invalid range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = ParseRange(c.header, c.size);
    // Rows with an error text stop here; for the others an empty want means success with no
    // ranges.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].start, c.want[i].first);
      EXPECT_EQ((*got)[i].length, c.want[i].second);
    }
  }
}

// The last position is inclusive: 7 + 3 - 1 = 9.
TEST(ByteRangeTest, ContentRange) { EXPECT_EQ((ByteRange{.start = 7, .length = 3}).ContentRange(10), "bytes 7-9/10"); }

}  // namespace
}  // namespace vmledger::platform::http
