/*
 * Builds Error values from engine codes: ErrorFromCode gathers the texts, FormatErrorText joins
 * them.
 */
#include "platform/sqlite/error.h"

#include <sqlite3.h>

namespace vmledger::platform::sqlite {

std::string FormatErrorText(const std::string& generic, const std::string& message, int code) {
  std::string text = generic;
  // A message equal to the generic text is dropped, so it never prints twice.
  if (!message.empty() && message != generic) text.append(": ").append(message);
  text.append(" (").append(std::to_string(code)).append(")");
  // Matches only plain 5; an extended code such as 517 gets no suffix.
  if (code == SQLITE_BUSY) text.append(" (SQLITE_BUSY)");
  return text;
}

Error ErrorFromCode(int code, sqlite3* db) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return Error::New(FormatErrorText(sqlite3_errstr(code), message ? message : "", code));
}

const Error& ErrNoRows() {
  static const Error kNoRows = Error::New("sql: no rows in result set");
  return kNoRows;
}

}  // namespace vmledger::platform::sqlite
