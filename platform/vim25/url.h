#pragma once
// URL parsing on libcurl's URL parser, so that what is checked is exactly what the transport
// will connect to. Pure functions.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::platform::vim25 {

struct Url {
  std::string scheme;    // lower case
  std::string host;      // as parsed; IPv6 literals in brackets
  std::string port;      // explicit port, or the scheme's default
  std::string path;      // "/" when the text had none
  std::string without_user;  // the whole URL with any user information removed
};

// Parses an absolute URL. On failure the error reads `parse "<text>": <parser's reason>`.
Result<Url> ParseUrl(std::string_view text);

}  // namespace vmledger::platform::vim25
