#pragma once
// Whether a character prints as itself in a log line: a letter, mark, number, punctuation or
// symbol, or the ASCII space. Other spaces, controls, format characters, unassigned and private
// code points do not. Pure; thread-safe.

namespace vmledger::log {

bool IsPrintable(char32_t rune);

}  // namespace vmledger::log
