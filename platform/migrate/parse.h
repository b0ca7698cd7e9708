#pragma once
// Reading annotated SQL migration files.
//
// A file has an Up section and an optional Down section, opened by annotation lines
// ("-- +schema Up", "-- +schema Down"). Within a section, statements end at a line whose last
// word before any "--" comment ends with ";", or are whole StatementBegin ... StatementEnd
// blocks, handed to the engine as one text. Comment and blank lines before a statement are
// dropped; inside one they stay. Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vmledger::platform::migrate {

// The word that marks annotation lines: a "--" comment holding "+schema".
inline constexpr std::string_view kMarker = "+schema";

enum class Direction { kUp, kDown };

// The statements of `direction`, in file order; empty when the section holds none.
Result<std::vector<std::string>> ParseStatements(std::string_view text, Direction direction);

// `statement` without its comment lines and blank lines, as error texts show it.
std::string StripComments(std::string_view statement);

// `text` in double quotes with backslash escapes (\" \\ \n \t \xhh ...), as error texts show
// names and statements.
std::string Quote(std::string_view text);

}  // namespace vmledger::platform::migrate
