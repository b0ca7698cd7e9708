/*
 * Joins the caller's context to one detail, preferring the error buffer because the text for a
 * result code is the same for every transfer.
 */
#include "platform/vim25/curl_error.h"

#include <cassert>
#include <string>

namespace vmledger::platform::vim25 {

Error CurlError(std::string_view context, CURLcode code, const char* error_buffer) {
  assert(code != CURLE_OK);
  std::string text(context);
  text += ": ";
  if (error_buffer != nullptr && error_buffer[0] != '\0') {
    text += error_buffer;
  } else {
    text += curl_easy_strerror(code);
  }
  return Error::New(std::move(text));
}

}  // namespace vmledger::platform::vim25
