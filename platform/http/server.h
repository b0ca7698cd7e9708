#pragma once
// An HTTP/1.1 server, plain or over TLS, on a fixed pool of worker threads, each with an event
// loop of its own.
//
// Each connection runs as one coroutine on one worker: (TLS handshake,) read a request with
// its whole body under the read deadline, call the handler on that worker, wait (without holding
// up the worker) until the handler is done with its answer, run on that worker what `done` handed
// over (the answer's finish, the middlewares' steps), write the buffered response under the
// write deadline, then wait for the next request under the idle deadline. Malformed requests get
// 400 and oversized headers (or chunked trailers) 431, both closing the connection; a field of
// any size within the header limit is taken. A body above the limit reaches the handler as
// Request::body_error and the connection is closed after the answer. Plain HTTP sent to a TLS
// listener gets the bare 400 text.
//
// Faults stay in their connection: an exception thrown while reading a request, by the handler
// (or the completion it handed `done` to, or the finish it handed back with `done`), or while
// writing closes that connection only, with a 500 when no answer had gone out, and goes to
// fault_log. A handler that drops every copy of
// `done` without calling it gets the same. An exception that escapes a step of an event loop is
// logged the same way and the loop goes on.
//
// Thread safety: Start and Shutdown may be called from any one thread; the handler is called
// concurrently from the worker threads and must be thread-safe. The Server must outlive nothing
// in particular: its destructor stops every thread and waits for handlers still running.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/http/tls_config.h"

namespace vmledger::platform::http {

struct ServerOptions {
  // The whole request, body included (and the TLS handshake on a new connection), counted from
  // the start of reading it.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);
  // Writing the response, counted from the end of the request headers.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(15);
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 1 << 20;
  // Worker threads serving connections (one more thread accepts them); 0 takes the number of
  // processors (at least 2).
  unsigned threads = 0;
  // The server's own complaints (failed handshakes, accept errors, and faults when fault_log is
  // empty), one line each without a line feed. Dropped when empty.
  std::function<void(std::string_view)> error_log = nullptr;
  // An exception that escaped a connection's reading, handling or writing (`remote` is its peer)
  // or a step of a worker's event loop (`remote` is empty), with the exception's text; once per
  // fault, from any worker thread. When empty, the fault goes to error_log as
  // "http: panic serving <peer>: <text>".
  std::function<void(std::string_view remote, std::string_view cause)> fault_log = nullptr;
};

class Server final {
 public:
  explicit Server(AsyncHandler handler, ServerOptions options = {});
  explicit Server(Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds `address` ("host:port"; "[v6]:port"; an empty host means every interface) and starts
  // serving on the worker threads; plain HTTP when `tls` is null. Returns at once. Errors: the
  // address does not parse or cannot be bound, or Start was called before.
  Error Start(std::string_view address, std::shared_ptr<TlsContext> tls);

  // The port actually bound (useful after binding port 0); 0 before Start.
  std::uint16_t port() const;

  // Stops listening, closes idle connections, and waits until the requests in progress have
  // been answered or `deadline` passes; then stops the worker threads when nothing is left.
  // Returns an error ("context deadline exceeded") when the deadline passed first; the
  // connections still open are then cut by the destructor (or the end of the process).
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vmledger::platform::http
