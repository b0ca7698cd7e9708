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

void PrepareParser(RequestParser& parser, std::size_t max_header_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(max_header_bytes));
  parser.body_limit(boost::none);
}

error_code PutBufferedHeader(RequestParser& parser, beast::flat_buffer& buffer) {
  error_code ec;
  while (buffer.size() > 0 && !parser.is_header_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
  }
  return ec;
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
  std::optional<std::string> path = UnescapePath(raw_path);
  if (!path) return false;
  r.raw_path.assign(raw_path);
  r.path = std::move(*path);
  return true;
}

bool RequestFromHeader(const RequestParser::value_type& message, Request& r) {
  r.method.assign(message.method_string());
  if (!ParseTarget(message.target(), r)) return false;
  for (const auto& field : message) r.headers.Add(field.name_string(), field.value());
  return true;
}

BodyStep PrepareBody(RequestParser& parser, std::size_t max_body_bytes) {
  if (parser.is_done()) return BodyStep::kNone;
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
error_code PutBufferedBody(RequestParser& parser, beast::flat_buffer& buffer) {
  parser.eager(true);
  error_code ec;
  while (!parser.is_done()) {
    std::size_t used = buffer.size() > 0 ? parser.put(buffer.data(), ec) : 0;
    buffer.consume(used);
    if (buffer.size() == 0 || ec == bhttp::error::need_more) {
      if (parser.is_done()) return {};
      ec = {};
      parser.put_eof(ec);
      return ec ? ec : error_code(bhttp::error::partial_message);
    }
    if (ec) return ec;
    if (used == 0) return bhttp::error::partial_message;  // no progress: nothing more would come of it
  }
  return {};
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

    auto& message = parser.get();
    Request request;
    if (!RequestFromHeader(message, request)) {
      outcome.refused_status = 400;
      break;
    }
    bool keep_alive = parser.keep_alive();
    switch (PrepareBody(parser, limits.max_body_bytes)) {
      case BodyStep::kNone:
        break;
      case BodyStep::kTooLarge:
        request.body_error = Error::New(ReadErrorText(bhttp::error::body_limit));
        keep_alive = false;
        break;
      case BodyStep::kRead:
        if (error_code ec = PutBufferedBody(parser, buffer); ec) {
          request.body_error = Error::New(ReadErrorText(ec));
          keep_alive = false;
        }
        break;
    }
    if (request.body_error.ok()) request.body = std::move(message.body());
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
