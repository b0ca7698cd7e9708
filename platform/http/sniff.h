#pragma once
// Content-type detection from the first bytes of a body, after the WHATWG MIME sniffing table:
// markup and well-known binary signatures first, then text versus binary. Pure function,
// thread-safe; looks at no more than the first 512 bytes.

#include <string_view>

namespace vmledger::platform::http {

// A media type such as "text/html; charset=utf-8"; "application/octet-stream" when nothing fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace vmledger::platform::http
