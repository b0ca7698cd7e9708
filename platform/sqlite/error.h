#pragma once
// The one converter from SQLite result codes to Error values.
//
// Texts take one of two forms: the engine's generic text for the code and the code in
// parentheses ("unable to open database file (14)"), or, where the connection's own message
// says more, "generic: message (code)" ("SQL logic error: no such table: t (1)"). The busy code
// (5) gets " (SQLITE_BUSY)" appended.

#include <string>

#include "platform/error/error.h"

struct sqlite3;

namespace vmledger::platform::sqlite {

// `db` may be null (no connection message then). Call it right after the failing call, before
// anything else runs on `db`.
Error ErrorFromCode(int code, sqlite3* db);

// The text of ErrorFromCode for a given generic text, connection message and code.
std::string FormatErrorText(const std::string& generic, const std::string& message, int code);

// "sql: no rows in result set": a single-row query that produced no row.
const Error& ErrNoRows();

}  // namespace vmledger::platform::sqlite
