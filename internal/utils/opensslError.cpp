/*
 * Turns the errors left by a failed OpenSSL call into one message, popping entries until the queue
 * returns 0, so that none of them turns up in the report of a later failure.
 */
#include "internal/utils/opensslError.h"

#include <array>
#include <string>

#include <openssl/err.h>

namespace vmledger::internal::utils {

platform::Error OpenSslError(std::string_view context) {
  std::string text(context);
  bool any = false;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    any = true;
    text += ": ";
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      text += reason;
    } else {
      // No registered reason text: fall back to the packed code, which still identifies it.
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      text += buffer.data();
    }
    // The flag says that the extra data is text; without it the pointer must not be read as a
    // string.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += " (";
      text += data;
      text += ")";
    }
  }
  if (!any) text += ": no error details from OpenSSL";
  return platform::Error::New(std::move(text));
}

}  // namespace vmledger::internal::utils
