// Every accepted text formats to a canonical text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/duration/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace duration = vmledger::platform::duration;
  const auto parsed = duration::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const auto again = duration::Parse(duration::Format(*parsed));
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
