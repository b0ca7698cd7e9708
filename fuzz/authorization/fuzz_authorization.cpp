// Any Authorization header: Grants never fails, and grants exactly the configured credentials,
// whatever the blanks around them and the letter case of the scheme.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/middleware/credentials.h"

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The header as one of the two configured credentials would be sent: "<scheme> <value>".
bool IsConfigured(std::string_view header) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!header.empty() && blank(header.front())) header.remove_prefix(1);
  while (!header.empty() && blank(header.back())) header.remove_suffix(1);
  std::size_t end = 0;
  while (end < header.size() && !blank(header[end])) ++end;
  const std::string scheme = Lower(header.substr(0, end));
  std::string_view value = header.substr(end);
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  return (scheme == "bearer" && value == "t0ken-1") || (scheme == "basic" && value == "dTpwOnc=");  // u:p:w
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace middleware = vmledger::server::middleware;
  static const middleware::Credentials credentials = *middleware::Credentials::New("fuzz", "t0ken-1", "u:p:w");
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  if (credentials.Grants(header) != IsConfigured(header)) std::abort();
  return 0;
}
