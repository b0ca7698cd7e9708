// The input is what a client sent before closing its side, parsed into requests as a connection
// would, twice: with limits small enough for the fuzzer to cross, and with limits past the 64 KiB
// that the HTTP library's own header container holds for one field. Every request that reaches a
// handler must have path fields that agree with its target, header fields and a trailer within
// the header limit, a body within its limit that matches its announced length, and end the
// connection when its body could not be read. Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "platform/http/http.h"
#include "platform/http/request_reader.h"
#include "platform/http/url_path.h"

namespace {

namespace http = vmledger::platform::http;

constexpr http::internal::ParseLimits kSmall{.max_header_bytes = 1024, .max_body_bytes = 256};
constexpr http::internal::ParseLimits kLarge{.max_header_bytes = 160 * 1024, .max_body_bytes = 64 * 1024};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The bytes the fields took as sent, "name: value\r\n" each.
std::size_t SentSize(const http::Headers& headers) {
  std::size_t size = 0;
  for (const auto& [name, value] : headers.fields()) size += name.size() + value.size() + 4;
  return size;
}

void CheckRequest(const http::Request& r, bool keep_alive, const http::internal::ParseLimits& limits) {
  Check(!r.method.empty());
  Check(!r.target.empty());
  if (r.target != "*") {
    Check(r.raw_path.starts_with('/'));
    Check(r.raw_path.find('?') == std::string::npos);
    const auto decoded = http::UnescapePath(r.raw_path);
    Check(decoded && *decoded == r.path);
    if (r.target.starts_with('/')) {
      Check(r.target.starts_with(r.raw_path));
      Check(r.target.size() == r.raw_path.size() || r.target.substr(r.raw_path.size()) == "?" + r.raw_query);
    }
  }
  Check(SentSize(r.headers) <= limits.max_header_bytes);
  Check(SentSize(r.trailer) <= limits.max_header_bytes);

  if (!r.body_error.ok()) {
    Check(!r.body_error.message().empty());
    Check(r.body.empty());
    Check(r.trailer.fields().empty());
    Check(!keep_alive);
    return;
  }
  Check(r.body.size() <= limits.max_body_bytes);
  std::size_t lengths = 0;
  for (const auto& field : r.headers.fields()) lengths += boost::beast::iequals(field.first, "Content-Length");
  std::string_view length = r.headers.Get("Content-Length");
  if (lengths == 1 && !r.headers.Has("Transfer-Encoding") && AllDigits(length)) {
    while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
    Check(std::to_string(r.body.size()) == length);
  }
}

void ParseAndCheck(std::string_view bytes, const http::internal::ParseLimits& limits) {
  std::size_t seen = 0;
  bool open = true;
  const auto outcome = http::internal::ParseRequests(bytes, limits, [&](const http::Request& r, bool keep_alive) {
    Check(open);  // nothing is parsed after a request that closed the connection
    open = keep_alive;
    ++seen;
    CheckRequest(r, keep_alive, limits);
  });
  Check(outcome.requests == seen);
  Check(outcome.consumed <= bytes.size());
  Check(outcome.refused_status == 0 || outcome.refused_status == 400 || outcome.refused_status == 431);
  // A refused request is the last thing the connection reads.
  Check(outcome.refused_status == 0 || open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParseAndCheck(bytes, kSmall);
  ParseAndCheck(bytes, kLarge);
  return 0;
}
