#pragma once
// Lexical path operations on "/"-separated paths: no file system access, symbolic links are not
// followed. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace vmledger::internal::utils {

// The shortest path naming the same entry by lexical processing: repeated "/" collapsed, "."
// elements dropped, each ".." removed together with the element before it (a ".." at the start of
// a rooted path is dropped; in a relative path it stays), no trailing "/". The empty path gives ".".
std::string CleanPath(std::string_view path);

// Everything but the last element of `path`, cleaned: "a/b/c.pem" gives "a/b", "c.pem" gives ".",
// "/c.pem" gives "/".
std::string DirectoryOf(std::string_view path);

}  // namespace vmledger::internal::utils
