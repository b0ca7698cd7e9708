// Migration file reading: any text either fails cleanly or gives statements that are non-empty
// and trimmed; the quoting of error texts never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/migrate/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace migrate = vmledger::platform::migrate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto direction : {migrate::Direction::kUp, migrate::Direction::kDown}) {
    auto statements = migrate::ParseStatements(text, direction);
    if (!statements.ok()) continue;
    for (const std::string& s : *statements) {
      if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == '\n') std::abort();
      const std::string quoted = migrate::Quote(migrate::StripComments(s));
      if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
    }
  }
  return 0;
}
