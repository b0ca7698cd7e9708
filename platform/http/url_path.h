#pragma once
// URL path helpers shared by the server, the mux and the file server. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace vmledger::platform::http {

// Lexical clean of a slash-separated path: folds repeated slashes, drops "." segments, resolves
// ".." against the segment before it (never above the root of a rooted path) and drops a
// trailing slash. "" gives ".".
std::string CleanSlashPath(std::string_view path);

// The request-path form: rooted, cleaned, and keeping a trailing slash when the input had one.
std::string CleanRequestPath(std::string_view path);
// True when CleanRequestPath would give `path` back unchanged.
bool IsCleanRequestPath(std::string_view path);

// Decodes %XX escapes of a path ("+" stays "+"). Empty when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view escaped);

// Escapes a decoded path for use in a URL: everything but letters, digits, "-_.~" and
// "$&+,/:;=@" becomes %XX.
std::string EscapePath(std::string_view path);

// The last element of a slash-separated path after trailing slashes ("/a/b/" gives "b", "/" gives "/").
std::string_view BaseName(std::string_view path);

}  // namespace vmledger::platform::http
