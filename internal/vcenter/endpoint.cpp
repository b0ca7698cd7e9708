#include "internal/vcenter/endpoint.h"

#include <cassert>
#include <string>

namespace vmledger::vcenter {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of a leading "word://", or 0 when the text does not begin with one.
std::size_t SchemePrefixLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWordChar(text[i])) ++i;
  return i > 0 && text.substr(i).starts_with("://") ? i + 3 : 0;
}

bool IsDefaultPort(const platform::vim25::Url& url) {
  return (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
}

}  // namespace

platform::Result<platform::vim25::Url> EndpointUrl(std::string_view source) {
  assert(!source.empty());
  std::string text(source);
  std::size_t authority = SchemePrefixLength(text);
  if (authority == 0) {
    text.insert(0, "https://");
    authority = 8;
  }
  if (text.ends_with('/')) text.pop_back();
  // "https://" lost a slash of its "://" above.
  if (text.size() < authority) return platform::Error::New("parse \"" + text + "\": No host part in the URL");

  // An empty path is one that does not start right after the authority.
  const std::size_t path = text.find_first_of("/?#", authority);
  if (path == std::string::npos || text[path] != '/') {
    text.insert(path == std::string::npos ? text.size() : path, "/sdk");
  }
  // libcurl would read "https:///sdk" as the host "sdk"; an empty authority names no host.
  if (path == authority) return platform::Error::New("parse \"" + text + "\": No host part in the URL");
  return platform::vim25::ParseUrl(text);
}

std::string VcenterOfSource(std::string_view source) {
  if (source.empty()) return {};
  auto url = EndpointUrl(source);
  if (!url.ok()) return {};
  std::string vcenter = url->host;
  for (char& c : vcenter) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!IsDefaultPort(*url)) vcenter += ":" + url->port;
  return vcenter;
}

}  // namespace vmledger::vcenter
