// The input is the body of a chunked request (chunks, the last chunk, the trailer and what follows
// it) after a fixed header, parsed as a connection would, with a header limit past the 64 KiB that
// one field of the HTTP library's header container holds. The request is either refused with 431
// (a trailer past the header limit) or reaches the handler: with its body within the body limit
// and its trailer within the header limit when the body was read, with neither when it was not.
// Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/request_reader.h"

namespace {

namespace http = vmledger::platform::http;

constexpr http::internal::ParseLimits kLimits{.max_header_bytes = 96 * 1024, .max_body_bytes = 64 * 1024};
constexpr std::string_view kHeader = "POST /api/cloudevents HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(kHeader);
  bytes.append(reinterpret_cast<const char*>(data), size);
  std::size_t seen = 0;
  const auto outcome = http::internal::ParseRequests(bytes, kLimits, [&](const http::Request& r, bool keep_alive) {
    if (++seen > 1) return;  // what follows the body is another request, fuzzed by the other target
    std::size_t trailer = 0;
    for (const auto& [name, value] : r.trailer.fields()) {
      Check(!name.empty());
      trailer += name.size() + value.size() + 4;
    }
    Check(trailer <= kLimits.max_header_bytes);
    if (r.body_error) {
      Check(r.body.empty() && r.trailer.fields().empty() && !keep_alive);
      return;
    }
    Check(r.body.size() <= kLimits.max_body_bytes);
  });
  Check(outcome.requests == seen);
  // The header is whole: the request reaches a handler, body error or not, unless its trailer
  // went past the limit.
  Check(seen > 0 || outcome.refused_status == 431);
  return 0;
}
