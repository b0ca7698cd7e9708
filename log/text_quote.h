#pragma once
// The quoting rule of text log lines. A text is written bare unless it is empty or holds a
// space, "=", a double quote, a byte below 0x20, invalid UTF-8, U+FFFD, or a character that is a
// Unicode space or not printable; then it is written in double quotes with these escapes
// (\" \\ \a \b \f \n \r \t \v, \xhh for other control bytes, DEL and invalid bytes, \uhhhh and
// \Uhhhhhhhh for other non-printable characters). Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace vmledger::log {

bool NeedsQuoting(std::string_view text);

// Appends `text` in double quotes with the escapes above.
void AppendQuoted(std::string& out, std::string_view text);

// Appends `text` bare, or quoted when NeedsQuoting says so.
void AppendText(std::string& out, std::string_view text);

}  // namespace vmledger::log
