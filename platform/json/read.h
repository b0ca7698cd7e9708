#pragma once
// Reads a JSON document strictly and reports it to a DocumentHandler. The grammar, the nesting
// bound and the error texts are those of Parse() (decode.h), which is Read() with a tree builder.
//
// Thread-compatible (no shared state); never throws.

#include <cstddef>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/document_handler.h"

namespace vmledger::platform::json {

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted; deeper input is an error. Free-form values
  // nest far less than this in practice; the bound keeps the recursion of the code that walks a
  // tree (decoding, encoding, destruction) small.
  std::size_t max_depth = 1024;
};

// Reads exactly one JSON value; only white space may stand before or after it, so the empty text
// is an error. Each byte of invalid UTF-8 in a text or a key becomes U+FFFD, as does a \u escape
// of a lone surrogate. A number too large for a double (1e400) is an error wherever it stands.
// On an error the handler has seen a part of the document; what it holds is then unspecified.
Error Read(std::string_view text, DocumentHandler& handler, const ParseOptions& options = {});

}  // namespace vmledger::platform::json
