// Any byte string either parses or gives an error; parsing never reads out of bounds, and the
// result does not depend on whether lines end in CRLF or LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = vmledger::platform::dotenv::Parse(text);

  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  // A lone CR before LF would become a CRLF pair too, which changes the text; skip those.
  if (text.find('\r') == std::string_view::npos) {
    const auto again = vmledger::platform::dotenv::Parse(crlf);
    if (parsed.ok() != again.ok()) std::abort();
    if (parsed.ok() && *parsed != *again) std::abort();
  }
  return 0;
}
