#pragma once
// Reader of .env files: NAME=value statements (":" also separates), optional "export ",
// comments, single- and double-quoted values that may span lines, and ${NAME} expansion of
// names recorded earlier in the same file. The process environment is consulted only by Load,
// which never overrides a variable already present (even with an empty value).
//
// Errors come back as values; nothing is set unless the whole text parsed. Parse and Read are
// thread-safe; Load changes the process environment and must run before other threads exist.

#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::platform::dotenv {

// Name to value; a later statement for a name replaces the earlier one. An entry may have the
// empty name (a trailing value without a separator); Load never sets it.
using Entries = std::map<std::string, std::string, std::less<>>;

// Parses the text of a .env file.
Result<Entries> Parse(std::string_view text);

// Reads and parses the file at `path`.
Result<Entries> Read(const std::string& path);

// Sets every named entry that the environment does not hold yet. Names that cannot be set are
// skipped.
void Merge(const Entries& entries);

// Read, then Merge.
Error Load(const std::string& path);

}  // namespace vmledger::platform::dotenv
