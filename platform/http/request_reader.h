#pragma once
// How the server turns bytes into requests, apart from the sockets and deadlines around it: the
// parser's limits, the header taken from bytes already buffered, the request-target split into
// the request's path fields, and whether a body is read, refused or absent. Internal to
// platform/http; the connection and ParseRequests below share it, so that the latter parses a
// byte string exactly as a connection that received it would.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/http.h"

namespace vmledger::platform::http::internal {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser for one request. The body limit is applied once the headers are in (by BodyStep), so
// that an announced length above it reaches the handler as a body error instead of failing the
// header read.
void PrepareParser(RequestParser& parser, std::size_t max_header_bytes);

// Feeds the header from what `buffer` holds, consuming what the parser took. The result is empty
// both when the header is done and when more bytes are needed (parser.is_header_done() tells).
boost::system::error_code PutBufferedHeader(RequestParser& parser, boost::beast::flat_buffer& buffer);

// Splits the request-target into the request's path fields; false when it is not one that an
// origin server accepts.
bool ParseTarget(std::string_view target, Request& r);

// The request as the handler sees it, from a complete header: method, target and headers.
// False when the target is refused (the answer is a bare 400).
bool RequestFromHeader(const RequestParser::value_type& message, Request& r);

enum class BodyStep {
  kNone,      // the message is complete with its header
  kTooLarge,  // the announced length is above the limit: refused unread
  kRead,      // read it, with the parser's body limit now set
};
BodyStep PrepareBody(RequestParser& parser, std::size_t max_body_bytes);

// The text of the body error that a failed body read gives the handler.
std::string ReadErrorText(const boost::system::error_code& ec);

struct ParseLimits {
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 1 << 20;
};

// What a connection would make of the bytes a client sent before closing its side.
struct ParseOutcome {
  std::size_t requests = 0;    // handed to `on_request`
  std::size_t consumed = 0;    // bytes the parser took
  int refused_status = 0;      // 400 or 431 when the connection answered with a bare error
};

// Parses `bytes` as pipelined requests until they run out, one is refused, or one ends the
// connection (no keep-alive, or a body error). Each request goes to `on_request` with whether
// the connection would stay open after it.
ParseOutcome ParseRequests(std::string_view bytes, const ParseLimits& limits,
                           const std::function<void(const Request&, bool keep_alive)>& on_request);

}  // namespace vmledger::platform::http::internal
