#pragma once
// The one conversion from a libcurl result code to an Error.

#include <curl/curl.h>

#include <string_view>

#include "platform/error/error.h"

namespace vmledger::platform::vim25 {

// "<context>: <detail>", where the detail is curl's error buffer when it holds a message (it names
// the host, the port and the time spent) and curl_easy_strerror(code) otherwise. `code` must not
// be CURLE_OK; `error_buffer` may be null.
Error CurlError(std::string_view context, CURLcode code, const char* error_buffer);

}  // namespace vmledger::platform::vim25
