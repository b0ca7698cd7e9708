/*
 * Turns buffered bytes into Request values, driving one Beast parser per message. The parser's
 * callbacks gather the pieces in RequestParser, while the free functions run in a fixed order:
 * PrepareParser, PutBufferedHeader, RequestFromHeader, PrepareBody and, when there is a body to
 * read, PutBufferedBody. ParseRequests walks that order over a byte string, and its flat buffer
 * carries what one request leaves over to the next. A refused header ends the run with a status,
 * whereas a body error other than header_limit still reaches the handler, inside the request.
 */
#include "platform/http/request_reader.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/url_path.h"

namespace vmledger::platform::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                                    error_code&) {
  // Copied, because the views point into the input buffer, whose bytes PutBufferedHeader consumes
  // as soon as put returns.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_status;  // never called: a request parser reads no status line
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) {
  const std::string_view n(name.data(), name.size());
  const std::string_view v(value.data(), value.size());
  if (!header_done_) return fields_.Add(n, v);
  // A trailer field "X-Sum: abc" costs 5 + 3 + 4 = 12 bytes. Using the budget up exactly still
  // passes; if trailer_limit was not called the budget is 0 and the first trailer field fails.
  const std::size_t sent = n.size() + v.size() + 4;
  if (sent > trailer_left_) {
    ec = bhttp::error::header_limit;
    return;
  }
  trailer_left_ -= sent;
  trailer_.Add(n, v);
}

void RequestParser::on_header_impl(error_code&) { header_done_ = true; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // The length is within the body limit by now (PrepareBody refuses more unread).
  if (content_length) body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) {}

// Only chunk data arrives here, without the size lines, so body_ ends up as it would for the same
// body sent with a Content-Length.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(error_code&) {}

void PrepareParser(RequestParser& parser, std::size_t max_header_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(max_header_bytes));
  parser.trailer_limit(max_header_bytes);
  parser.body_limit(boost::none);
}

error_code PutBufferedHeader(RequestParser& parser, beast::flat_buffer& buffer) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_header_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // Running out of bytes is no failure: the unparsed part stays in the buffer, and a caller can
    // append to it and call again with the same parser.
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
  }
  return ec;
}

error_code PutBufferedBody(RequestParser& parser, beast::flat_buffer& buffer, std::size_t max_held_bytes) {
  parser.eager(true);
  while (!parser.is_done()) {
    // Starts as need_more so that an empty buffer, for which put is skipped, is not taken for
    // success.
    error_code ec = bhttp::error::need_more;
    if (buffer.size() > 0) buffer.consume(parser.put(buffer.data(), ec));
    // With Content-Length 10 and 4 bytes buffered, put takes the 4 without an error; the message
    // is still unfinished, so that becomes need_more, with 0 bytes held back for the check below.
    if (!ec && buffer.size() == 0 && !parser.is_done()) ec = bhttp::error::need_more;
    if (ec == bhttp::error::need_more) {
      return buffer.size() >= max_held_bytes ? error_code(bhttp::error::header_limit) : ec;
    }
    if (ec) return ec;
  }
  return {};
}

bool ParseTarget(std::string_view target, Request& r) {
  r.target.assign(target);
  if (target == "*") {
    r.path = r.raw_path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    // absolute-form: "http://host/path?query"
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      r.raw_query.assign(target.substr(1));
      r.raw_path = r.path = "/";
      return true;
    }
  }
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query.assign(target.substr(q + 1));
  // When this fails, r.target and perhaps r.raw_query are already set, so the path fields of r
  // count only after a true result.
  std::optional<std::string> path = UnescapePath(raw_path);
  if (!path) return false;
  r.raw_path.assign(raw_path);
  r.path = std::move(*path);
  return true;
}

bool RequestFromHeader(RequestParser& parser, Request& r) {
  r.method.assign(parser.method());
  if (!ParseTarget(parser.target(), r)) return false;
  r.headers = std::move(parser.fields());
  return true;
}

BodyStep PrepareBody(RequestParser& parser, std::size_t max_body_bytes) {
  if (parser.is_done()) return BodyStep::kNone;
  // A length of exactly max_body_bytes passes. A chunked body announces no length, so it goes on
  // to the limit set below, which applies while the body is being read.
  if (parser.content_length() && *parser.content_length() > max_body_bytes) return BodyStep::kTooLarge;
  parser.body_limit(max_body_bytes);
  return BodyStep::kRead;
}

std::string ReadErrorText(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return ErrBodyTooLarge().message();
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == net::error::eof || ec == bhttp::error::end_of_stream ||
      ec == net::ssl::error::stream_truncated)
    return "unexpected EOF";
  return ec.message();
}

namespace {

// The body from what `buffer` holds, as a read that meets the end of the stream after it.
error_code PutWholeBody(RequestParser& parser, beast::flat_buffer& buffer, std::size_t max_held_bytes) {
  error_code ec = PutBufferedBody(parser, buffer, max_held_bytes);
  if (ec != bhttp::error::need_more) return ec;
  // need_more means the bytes ran out, so the parser is told the stream has ended. Should it raise
  // no error, partial_message is returned anyway: an empty result from here means a complete
  // message.
  ec = {};
  parser.put_eof(ec);
  return ec ? ec : error_code(bhttp::error::partial_message);
}

}  // namespace

ParseOutcome ParseRequests(std::string_view bytes, const ParseLimits& limits,
                           const std::function<void(const Request&, bool keep_alive)>& on_request) {
  ParseOutcome outcome;
  beast::flat_buffer buffer;
  net::buffer_copy(buffer.prepare(bytes.size()), net::buffer(bytes));
  buffer.commit(bytes.size());

  while (buffer.size() > 0) {
    RequestParser parser;
    PrepareParser(parser, limits.max_header_bytes);
    if (error_code ec = PutBufferedHeader(parser, buffer); ec) {
      outcome.refused_status = ec == bhttp::error::header_limit ? 431 : 400;
      break;
    }
    if (!parser.is_header_done()) break;  // the client left half-way through a header

    Request request;
    if (!RequestFromHeader(parser, request)) {
      outcome.refused_status = 400;
      break;
    }
    bool keep_alive = parser.keep_alive();
    error_code body_ec;
    switch (PrepareBody(parser, limits.max_body_bytes)) {
      case BodyStep::kNone:
        break;
      case BodyStep::kTooLarge:
        body_ec = bhttp::error::body_limit;
        break;
      case BodyStep::kRead:
        body_ec = PutWholeBody(parser, buffer, limits.max_header_bytes);
        break;
    }
    // Tested ahead of the other body errors because this one ends the run without calling
    // on_request.
    if (body_ec == bhttp::error::header_limit) {  // a trailer past the limit, refused as a header is
      outcome.refused_status = 431;
      break;
    }
    if (body_ec) {
      request.body_error = Error::New(ReadErrorText(body_ec));
      // Nothing after a failed body can be read as a request. In the kTooLarge case, for example,
      // the body still lies unread in the buffer and would be parsed as the next request line.
      keep_alive = false;
    } else {
      // Moved only on success, so a partly read body is dropped and the handler sees just
      // body_error.
      request.body = std::move(parser.body());
      request.trailer = std::move(parser.trailer());
    }
    ++outcome.requests;
    on_request(request, keep_alive);
    if (!keep_alive) break;
  }
  outcome.consumed = bytes.size() - buffer.size();
  return outcome;
}

}  // namespace vmledger::platform::http::internal

namespace vmledger::platform::http {

const Error& ErrBodyTooLarge() {
  static const Error kTooLarge = Error::New("http: request body too large");
  return kTooLarge;
}

}  // namespace vmledger::platform::http
