// The input is what a client sent before closing its side, parsed into requests as a connection
// would, with limits small enough for the fuzzer to cross. Every request that reaches a handler
// must have path fields that agree with its target, a body within the limit that matches its
// announced length, and end the connection when its body could not be read.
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

constexpr http::internal::ParseLimits kLimits{.max_header_bytes = 1024, .max_body_bytes = 256};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void CheckRequest(const http::Request& r, bool keep_alive) {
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

  if (!r.body_error.ok()) {
    Check(!r.body_error.message().empty());
    Check(r.body.empty());
    Check(!keep_alive);
    return;
  }
  Check(r.body.size() <= kLimits.max_body_bytes);
  std::size_t lengths = 0;
  for (const auto& field : r.headers.fields()) lengths += boost::beast::iequals(field.first, "Content-Length");
  std::string_view length = r.headers.Get("Content-Length");
  if (lengths == 1 && !r.headers.Has("Transfer-Encoding") && AllDigits(length)) {
    while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
    Check(std::to_string(r.body.size()) == length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t seen = 0;
  bool open = true;
  const auto outcome = http::internal::ParseRequests(bytes, kLimits, [&](const http::Request& r, bool keep_alive) {
    Check(open);  // nothing is parsed after a request that closed the connection
    open = keep_alive;
    ++seen;
    CheckRequest(r, keep_alive);
  });
  Check(outcome.requests == seen);
  Check(outcome.consumed <= size);
  Check(outcome.refused_status == 0 || outcome.refused_status == 400 || outcome.refused_status == 431);
  // A refused request is the last thing the connection reads.
  Check(outcome.refused_status == 0 || open);
  return 0;
}
