/*
 * Holds a handler's answer in memory and formats it as one HTTP/1.x message. The first WriteHeader
 * or write commits the status and freezes the headers to be sent; later header changes land in a
 * scratch copy. The body lives either in body_ or as a borrowed view in static_body_, not in both,
 * and a further write folds the view into body_. Serialize then reads this state without changing
 * it, adds the headers the handler left out and may hand back the tail of a borrowed body.
 */
#include "platform/http/response.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "platform/http/sniff.h"

namespace vmledger::platform::http {
namespace {

// Informational, 204 and 304 answers carry no body, so Serialize drops whatever the handler wrote
// for them, along with any Content-Length.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

void AppendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  // The largest 64-bit value has 20 digits, so the buffer always suffices and ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, end);
}

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: {
      auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
      // Beast's placeholder for unknown codes becomes an empty phrase; the status line then ends
      // in the space that Serialize writes after the number.
      return reason == "<unknown-status>" ? std::string_view() : std::string_view(reason.data(), reason.size());
    }
  }
}

std::string_view HttpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  // One cache per thread needs no lock. The returned view points into it and is overwritten when
  // the same thread calls again in a later second, so it has to be used or copied at once.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.size = std::strftime(cache.text, sizeof(cache.text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  return std::string_view(cache.text, cache.size);
}

void BufferedResponse::Commit(int status) {
  // The first status wins: after WriteHeader(404), the Commit(200) inside Write changes nothing.
  if (committed_) return;
  committed_ = true;
  status_ = status;
}

Headers& BufferedResponse::header() {
  if (!committed_) return headers_;
  if (!scratch_ready_) {
    scratch_ = headers_;
    scratch_ready_ = true;
  }
  return scratch_;
}

void BufferedResponse::WriteHeader(int status) { Commit(status); }

Error BufferedResponse::Write(std::string_view bytes) {
  Commit(200);
  // The borrowed bytes come first in the body, so they are copied before the new ones are
  // appended. The view must then be cleared, since body() prefers it and would hide body_.
  if (!static_body_.empty()) {
    body_.assign(static_body_);
    static_body_ = {};
  }
  body_.append(bytes);
  return Error();
}

Error BufferedResponse::WriteStatic(std::string_view bytes) {
  // Empty input takes the Write path, because an empty static_body_ stands for "no static body".
  if (!bytes.empty() && static_body_.empty() && body_.empty()) {
    Commit(200);
    static_body_ = bytes;
    return Error();
  }
  return Write(bytes);
}

void BufferedResponse::Serialize(const Framing& framing, std::string& out) const {
  // With npos as the limit any body fits, so everything is copied and the rest comes back empty.
  const std::string_view rest = Serialize(framing, out, std::string::npos);
  out.append(rest);
}

std::string_view BufferedResponse::Serialize(const Framing& framing, std::string& out, std::size_t copy_limit) const {
  const bool body_allowed = BodyAllowed(status_);
  const std::string_view content = body();
  bool has_date = false, has_length = false, has_type = false;

  const bool body_sent = body_allowed && !framing.head;
  out.reserve(out.size() + 256 + (body_sent ? std::min(content.size(), copy_limit) : 0));
  out.append(framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status_));
  out.push_back(' ');
  out.append(StatusText(status_));
  out.append("\r\n");
  for (const auto& [name, value] : headers_.fields()) {
    // The connection's framing is the server's business, not the handler's.
    if (EqualFoldAscii(name, "Connection") || EqualFoldAscii(name, "Transfer-Encoding")) continue;
    if (EqualFoldAscii(name, "Content-Length")) {
      if (!body_allowed) continue;
      has_length = true;
    }
    has_date = has_date || EqualFoldAscii(name, "Date");
    has_type = has_type || EqualFoldAscii(name, "Content-Type");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HttpDate()).append("\r\n");
  // A HEAD answer whose handler wrote nothing gets no length, as a 0 could contradict what GET
  // would send.
  if (body_allowed && !has_length && !(framing.head && content.empty())) {
    out.append("Content-Length: ");
    AppendNumber(out, content.size());
    out.append("\r\n");
  }
  if (body_allowed && !has_type && !content.empty()) {
    out.append("Content-Type: ").append(DetectContentType(content)).append("\r\n");
  }
  if (framing.version == 10) {
    if (framing.keep_alive) out.append("Connection: keep-alive\r\n");
  } else if (!framing.keep_alive) {
    out.append("Connection: close\r\n");
  }
  out.append("\r\n");
  if (!body_sent) return {};
  if (static_body_.empty() || out.size() + content.size() <= copy_limit) {
    out.append(content);
    return {};
  }
  // With copy_limit 1000, 300 bytes in out and a body of 5000, room is 700 and 4300 bytes are
  // returned. If out is already past the limit, the min makes room 0 where a plain subtraction
  // would wrap around.
  const std::size_t room = copy_limit - std::min(copy_limit, out.size());
  out.append(content.substr(0, room));
  return content.substr(room);
}

}  // namespace vmledger::platform::http
