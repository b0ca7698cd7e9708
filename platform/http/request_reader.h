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
#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional/optional.hpp>

#include "platform/http/http.h"

namespace vmledger::platform::http::internal {

// A request parser that keeps what it reads in the request's own containers: method, target,
// the header fields, the body and the fields of a chunked body's trailer. Those hold a field of
// any size the header limit lets through; the library's own header container stops at 64 KiB for
// one name or value and throws past it. Only bad_alloc can escape from parsing.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  int version() const { return version_; }  // 10 or 11
  Headers& fields() { return fields_; }
  Headers& trailer() { return trailer_; }
  std::string& body() { return body_; }

  // The most bytes the trailer's fields may take, counted as sent ("name: value\r\n"); more
  // fails the parse with header_limit.
  void trailer_limit(std::size_t bytes) { trailer_left_ = bytes; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool header_done_ = false;  // later fields belong to the trailer
  std::size_t trailer_left_ = 0;
  Headers fields_;
  Headers trailer_;
  std::string body_;
};

// A parser for one request. The body limit is applied once the headers are in (by BodyStep), so
// that an announced length above it reaches the handler as a body error instead of failing the
// header read. The trailer gets the header's limit.
void PrepareParser(RequestParser& parser, std::size_t max_header_bytes);

// Feeds the header from what `buffer` holds, consuming what the parser took. The result is empty
// both when the header is done and when more bytes are needed (parser.is_header_done() tells).
boost::system::error_code PutBufferedHeader(RequestParser& parser, boost::beast::flat_buffer& buffer);

// Feeds the body from what `buffer` holds, consuming what the parser took. Gives none when the
// message is complete, need_more when it needs more bytes, and header_limit when the bytes it
// holds back unparsed (a chunk line, or the trailer, which is parsed only once it is whole) reach
// `max_held_bytes`: the trailer is bound by the same limit as the header.
boost::system::error_code PutBufferedBody(RequestParser& parser, boost::beast::flat_buffer& buffer,
                                          std::size_t max_held_bytes);

// Splits the request-target into the request's path fields; false when it is not one that an
// origin server accepts.
bool ParseTarget(std::string_view target, Request& r);

// The request as the handler sees it, from a complete header: method, target and the header
// fields, which move out of the parser. False when the target is refused (the answer is a bare 400).
bool RequestFromHeader(RequestParser& parser, Request& r);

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
