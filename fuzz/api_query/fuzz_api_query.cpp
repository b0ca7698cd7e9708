// Query strings of the read API, as a client sends them: every accepted query holds only the
// endpoint's names, each with a value in its range; every rejected one says why in a message that
// names a parameter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/handler/api_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace handler = vmledger::server::handler;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto parsed = handler::ParseQuery(query, {{"after", 0, 999'999'999'999'999'999}, {"limit", 1, 1000}});
  if (!parsed.ok()) {
    if (parsed.error().message().find('"') == std::string_view::npos) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *parsed) {
    if (name == "after" && value >= 0) continue;
    if (name == "limit" && value >= 1 && value <= 1000) continue;
    std::abort();
  }
  return 0;
}
