#pragma once
// The ResponseWriter the server hands to handlers: it collects status, headers and body in
// memory (the bytes of a WriteStatic by reference) and turns them into one HTTP/1.x message once
// the handler is done. Not thread-safe; one per request, used by one thread at a time.

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace vmledger::platform::http {

// The reason phrase sent after a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), cached per second.
std::string_view HttpDate();

class BufferedResponse final : public ResponseWriter {
 public:
  BufferedResponse() = default;
  BufferedResponse(const BufferedResponse&) = delete;
  BufferedResponse& operator=(const BufferedResponse&) = delete;

  Headers& header() override;
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;
  // Keeps a view of `bytes` when they are the whole body so far, and copies them otherwise.
  Error WriteStatic(std::string_view bytes) override;

  int status() const { return status_; }
  // The headers as committed by the first WriteHeader/Write (as they will be sent).
  const Headers& sent_header() const { return headers_; }
  // Valid until the next Write and while the bytes of a WriteStatic are.
  std::string_view body() const { return static_body_.empty() ? std::string_view(body_) : static_body_; }

  struct Framing {
    int version = 11;         // 10 or 11: the request's HTTP version, echoed in the status line
    bool head = false;        // a HEAD request: the headers as for GET, no body
    bool keep_alive = true;   // false adds "Connection: close" (1.1) or leaves it out (1.0)
  };
  // Appends the whole message to `out`: status line, the handler's headers, then Date,
  // Content-Length and Content-Type where the handler set none, then the body.
  void Serialize(const Framing& framing, std::string& out) const;
  // The same message, except that a static body is copied into `out` only until `out` holds
  // `copy_limit` bytes: what is left of it is returned, to be sent after `out` from where it is.
  std::string_view Serialize(const Framing& framing, std::string& out, std::size_t copy_limit) const;

 private:
  void Commit(int status);

  bool committed_ = false;
  int status_ = 200;
  Headers headers_;
  Headers scratch_;  // after the commit: a copy that reads like the sent headers and absorbs changes
  bool scratch_ready_ = false;
  std::string body_;
  std::string_view static_body_;  // the body when it is one WriteStatic's bytes (body_ is empty then)
};

}  // namespace vmledger::platform::http
