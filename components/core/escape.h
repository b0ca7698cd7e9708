#pragma once
// The HTML escaper for text placed in element content or in a double-quoted attribute value.

#include <string>
#include <string_view>

namespace vmledger::components::core {

// Appends `text` to `out` with & ' < > " written as &amp; &#39; &lt; &gt; &#34; and every other
// byte copied unchanged. Each input byte is read once, so an ampersand already in `text` is
// escaped once (a "&lt;" in the input comes out as "&amp;lt;"). Bytes are not checked as UTF-8.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace vmledger::components::core
