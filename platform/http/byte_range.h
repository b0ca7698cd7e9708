#pragma once
// Parsing of the Range request header ("bytes=0-9,20-", "bytes=-5") against a known size.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vmledger::platform::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  // "bytes 0-9/100"
  std::string ContentRange(std::uint64_t size) const;
};

// Errors, with their texts: "invalid range" for a header that does not parse, and
// NoOverlap() ("invalid range: failed to overlap") when no range starts inside the content.
// An empty header gives no ranges and no error.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

const Error& NoOverlap();

}  // namespace vmledger::platform::http
