// One coroutine per connection, on the event loop of one worker thread. The deadlines are those of
// ServerOptions: the first request (and the handshake) must arrive within the read time-out of
// the accept; later requests get the idle time-out for their first byte and the read time-out
// from then on; the response must be written within the write time-out of the end of the
// request headers.
//
// The request is parsed inside the coroutine, from bytes it read itself, so that whatever the
// parsing, the handler or the writing throws lands in the coroutine and ends this connection
// only: it answers 500 when no answer has gone out yet, and the fault is logged once.

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http/answer_signal.h"
#include "platform/http/request_reader.h"
#include "platform/http/response.h"
#include "platform/http/server_internal.h"

namespace vmledger::platform::http::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// Bodies are read in the library's own read size: a body of the largest size in 16 reads.
constexpr std::size_t kBodyReadChunk = 64 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How much of an answer is copied into the connection's own buffer: one TLS record's worth, so
// that the head and the start of a large static body go out in one full record and the rest of
// the body is encrypted from where it lies.
constexpr std::size_t kCopiedAnswerBytes = 16 * 1024;

constexpr std::string_view kPlainHttpToTls =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kInternalError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "500 Internal Server Error";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kNoAnswer = "the handler gave up its answer without completing it";

// The first five bytes of a TLS connection that a plain HTTP client opened instead.
bool LooksLikeHttp(std::string_view head) {
  return head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" || head == "OPTIO";
}

// Read errors after which nothing can or need be answered.
bool IsDisconnect(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
         ec == beast::error::timeout || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::ssl::error::stream_truncated || ec == net::error::bad_descriptor;
}

std::string HandshakeErrorText(const error_code& ec) {
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

// Where the `done` handed to a handler delivers: the connection's signal, woken on its own loop.
// Done itself sees to the first call completing and the last copy dropped uncalled abandoning, so
// that a handler or completion that failed on its way cannot leave the connection waiting for ever.
class SignalReceiver final : public Done::Receiver {
 public:
  explicit SignalReceiver(std::shared_ptr<AnswerSignal> signal) : signal_(std::move(signal)) {}

  void Complete(Done::Steps steps) override { signal_->Complete(std::move(steps)); }
  void Abandon() override { signal_->Abandon(); }

 private:
  const std::shared_ptr<AnswerSignal> signal_;
};

template <class Stream>
class Connection final : public TrackedConnection, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  Connection(std::shared_ptr<ServerState> state, std::shared_ptr<TlsContext> tls, std::string remote,
             StreamArgs&&... stream_args)
      : state_(std::move(state)),
        tls_(std::move(tls)),
        remote_(std::move(remote)),
        stream_(std::forward<StreamArgs>(stream_args)...),
        timer_(Tcp().get_executor()) {
    if constexpr (kTls) {
      // Asio has OpenSSL free a connection's record buffers whenever they run empty, which on a
      // keep-alive connection is after every request; allocating them again costs more than
      // keeping them (about 34 KB per open TLS connection).
      SSL_clear_mode(stream_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override {
    if (tracked_) state_->Untrack(id_);
  }

  void Begin() {
    id_ = state_->Track(this->shared_from_this());
    tracked_ = true;
    net::co_spawn(Tcp().get_executor(), Run(this->shared_from_this()), net::detached);
  }

  void CloseIfIdle() override {
    net::post(Tcp().get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->CloseSocket();
    });
  }

  void CloseNow() override {
    net::post(Tcp().get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

 private:
  tcp::socket& Tcp() { return beast::get_lowest_layer(stream_); }

  void CloseSocket() {
    error_code ignored;
    Tcp().close(ignored);
  }

  // What a passed deadline does: close the connection, or only cancel the pending operation
  // (so that an answer can still be written after a body that did not arrive in time).
  enum class OnExpiry { kClose, kCancel };

  // Deadlines move forward almost always, so the one timer is not re-armed for each phase:
  // when it fires early it waits again for the deadline then in force. Only a deadline before
  // its expiry re-arms it.
  void SetDeadline(Clock::time_point when, OnExpiry what = OnExpiry::kClose) {
    deadline_ = when;
    on_expiry_ = what;
    timed_out_ = false;
    if (!timer_waiting_ || when < timer_.expiry()) {
      timer_.expires_at(when);
      WaitForDeadline();
    }
  }

  void WaitForDeadline() {
    timer_waiting_ = true;
    timer_.async_wait([self = this->shared_from_this()](error_code ec) { self->OnTimer(ec); });
  }

  void OnTimer(error_code ec) {
    if (ec == net::error::operation_aborted) return;  // re-armed (another wait is pending) or done
    timer_waiting_ = false;
    if (done_) return;
    if (Clock::now() < deadline_) {
      timer_.expires_at(deadline_);
      WaitForDeadline();
      return;
    }
    timed_out_ = true;
    error_code ignored;
    if (on_expiry_ == OnExpiry::kCancel) {
      Tcp().cancel(ignored);
    } else {
      Tcp().close(ignored);
    }
  }

  // The error of a failed operation, as a time-out when the deadline caused it.
  error_code Checked(error_code ec) const { return ec && timed_out_ ? error_code(beast::error::timeout) : ec; }
  const ServerOptions& Options() const { return state_->options; }

  net::awaitable<void> Run(std::shared_ptr<Connection> self) {
    (void)self;  // keeps the connection alive for as long as the coroutine runs
    std::optional<std::string> fault;
    try {
      co_await Serve();
    } catch (...) {
      // Every I/O result is taken as a value, so this is an allocation that failed or a fault of
      // the code: it ends this connection and nothing else.
      fault = CurrentExceptionText();
    }
    if (fault) co_await Fail(*fault);
    done_ = true;
    timer_.cancel();  // lets go of the connection held by the pending wait
    CloseSocket();
  }

  net::awaitable<void> Serve() {
    Clock::time_point read_start = Clock::now();
    if constexpr (kTls) {
      if (!co_await Handshake(read_start)) co_return;
    }
    for (bool first = true;; first = false) {
      if (buffer_.size() == 0) {
        if (state_->shutting_down) co_return;
        idle_ = true;
        SetDeadline(first ? read_start + Options().read_timeout : Clock::now() + Options().idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
        idle_ = false;
        if (ec) co_return;  // gone, idle for too long, or closed by the shutdown
        buffer_.commit(n);
        if (!first) read_start = Clock::now();
      }
      if (!co_await ServeOne(read_start)) co_return;
    }
  }

  // Logs the fault, then answers 500 when the request in progress has had no answer yet (called
  // past the catch: an answer cannot be awaited inside one). A view: GCC 12 frees a temporary
  // std::string argument of a coroutine twice, so callers keep the text in a local.
  net::awaitable<void> Fail(std::string_view cause) {
    state_->LogFault(remote_, cause);
    if (!unanswered_ || !Tcp().is_open()) co_return;
    try {
      co_await WriteRawAndClose(kInternalError);
    } catch (...) {
      // A second fault while answering the first: closing the connection is all that is left.
    }
  }

  // One request and its answer; false when the connection is to be closed.
  net::awaitable<bool> ServeOne(Clock::time_point read_start) {
    unanswered_ = true;
    SetDeadline(read_start + Options().read_timeout);
    RequestParser parser;
    PrepareParser(parser, Options().max_header_bytes);
    if (error_code ec = co_await ReadHeader(parser); ec) {
      if (ec == bhttp::error::header_limit) {
        co_await WriteRawAndClose(kHeaderTooLarge);
      } else if (!IsDisconnect(ec)) {
        co_await WriteRawAndClose(kBadRequest);
      }
      co_return false;
    }
    const Clock::time_point headers_end = Clock::now();

    Request request;
    request.remote_addr = remote_;
    request.context = state_->context;
    if (!RequestFromHeader(parser, request)) {
      co_await WriteRawAndClose(kBadRequest);
      co_return false;
    }

    bool keep_alive = parser.keep_alive();
    switch (PrepareBody(parser, Options().max_body_bytes)) {
      case BodyStep::kNone:
        break;
      case BodyStep::kTooLarge:
        request.body_error = Error::New(ReadErrorText(bhttp::error::body_limit));
        keep_alive = false;
        break;
      case BodyStep::kRead:
        if (parser.version() == 11 && beast::iequals(request.headers.Get("Expect"), "100-continue")) {
          SetDeadline(headers_end + Options().write_timeout);
          if (auto [ec, n] = co_await net::async_write(stream_, net::buffer(kContinue), kTuple); ec) co_return false;
        }
        if (error_code ec = co_await ReadBody(parser, read_start + Options().read_timeout); ec) {
          if (ec == bhttp::error::header_limit) {  // a trailer past the limit, refused as a header is
            co_await WriteRawAndClose(kHeaderTooLarge);
            co_return false;
          }
          request.body_error = Error::New(ReadErrorText(ec));
          keep_alive = false;
        }
        break;
    }
    if (request.body_error.ok()) {
      request.body = std::move(parser.body());
      request.trailer = std::move(parser.trailer());
    }

    BufferedResponse response;
    const auto answered = std::make_shared<AnswerSignal>(Tcp().get_executor());
    std::optional<std::string> fault;
    try {
      state_->handler(response, request, Done(std::make_shared<SignalReceiver>(answered)));
    } catch (...) {
      fault = CurrentExceptionText();
    }
    // An asynchronous answer may take a while; the write deadline runs meanwhile, as it does for
    // a slow synchronous handler. A handler that threw may have handed `done` on before it did:
    // the request and the response stay until that copy is called or dropped.
    SetDeadline(headers_end + Options().write_timeout);
    co_await answered->Wait();
    if (!fault && !answered->abandoned()) {
      // The rest of the answer's making, handed over with `done`: here, on this loop, rather than
      // on the thread that completed it. What it throws is the handler's fault.
      try {
        answered->TakeSteps().Run();
      } catch (...) {
        fault = CurrentExceptionText();
      }
    }
    if (fault || answered->abandoned()) {
      co_await Fail(fault ? std::string_view(*fault) : kNoAnswer);
      co_return false;
    }

    keep_alive = keep_alive && !state_->shutting_down;
    out_.clear();
    const std::string_view rest = response.Serialize({.version = parser.version() == 10 ? 10 : 11,
                                                      .head = request.method == "HEAD",
                                                      .keep_alive = keep_alive},
                                                     out_, kCopiedAnswerBytes);
    SetDeadline(headers_end + Options().write_timeout);
    unanswered_ = false;
    if (error_code ec = co_await WriteAnswer(rest); ec) co_return false;
    if (!keep_alive) {
      co_await CloseGracefully();
      co_return false;
    }
    co_return true;
  }

  // Sends out_, then `rest` (static bytes the response holds) from where they lie. Two writes
  // rather than one of two buffers: the TLS stream copies a sequence of buffers into one, and
  // once the first is used up it writes nothing of the second.
  net::awaitable<error_code> WriteAnswer(std::string_view rest) {
    auto [ec, n] = co_await net::async_write(stream_, net::buffer(out_), kTuple);
    if (ec || rest.empty()) co_return ec;
    auto [rest_ec, rest_n] = co_await net::async_write(stream_, net::buffer(rest.data(), rest.size()), kTuple);
    co_return rest_ec;
  }

  // Parses the header from what is already buffered (the common case for keep-alive requests,
  // whose bytes came with the idle wait) and reads more only when that is not enough. The buffer
  // holds at most the header limit and one read more: past the limit the parser refuses.
  net::awaitable<error_code> ReadHeader(RequestParser& parser) {
    for (;;) {
      if (error_code ec = PutBufferedHeader(parser, buffer_); ec || parser.is_header_done()) co_return ec;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
      if (ec) co_return Checked(ec);
      buffer_.commit(n);
    }
  }

  // Reads the rest of the body by the deadline. Unlike the stream's own time-out, which closes
  // the socket, a passed deadline only cancels the read, so the handler's answer to the failed
  // read can still go out. A trailer is held to the header limit.
  net::awaitable<error_code> ReadBody(RequestParser& parser, Clock::time_point deadline) {
    SetDeadline(deadline, OnExpiry::kCancel);
    for (;;) {
      error_code ec = PutBufferedBody(parser, buffer_, Options().max_header_bytes);
      if (ec != bhttp::error::need_more) co_return ec;
      auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(kBodyReadChunk), kTuple);
      if (read_ec) co_return Checked(read_ec);
      buffer_.commit(n);
    }
  }

  // Peeks at the first bytes: a plain HTTP request gets the bare 400; anything else is handed
  // to the TLS handshake together with what was read.
  net::awaitable<bool> Handshake(Clock::time_point read_start) {
    SetDeadline(read_start + Options().read_timeout);
    idle_ = true;
    while (buffer_.size() < 5) {
      auto [ec, n] = co_await Tcp().async_read_some(buffer_.prepare(kReadChunk), kTuple);
      if (ec) {
        idle_ = false;
        // Closed by the shutdown while waiting: not a failed handshake.
        if (timed_out_ || ec != net::error::operation_aborted) LogHandshakeError(HandshakeErrorText(Checked(ec)));
        co_return false;
      }
      buffer_.commit(n);
    }
    idle_ = false;
    std::string_view head(static_cast<const char*>(buffer_.data().data()), 5);
    if (head[0] != 0x16 && LooksLikeHttp(head)) {
      SetDeadline(Clock::now() + Options().write_timeout);
      auto [ec, n] = co_await net::async_write(Tcp(), net::buffer(kPlainHttpToTls), kTuple);
      if (!ec) co_await Linger();
      co_return false;
    }
    auto [ec, used] = co_await stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(), kTuple);
    if (ec) {
      LogHandshakeError(HandshakeErrorText(Checked(ec)));
      co_return false;
    }
    buffer_.consume(used);
    co_return true;
  }

  void LogHandshakeError(const std::string& text) {
    state_->LogError("http: TLS handshake error from " + remote_ + ": " + text);
  }

  // For answers that end the connection before the request was read in full.
  net::awaitable<void> WriteRawAndClose(std::string_view bytes) {
    unanswered_ = false;
    SetDeadline(Clock::now() + Options().write_timeout);
    if (auto [ec, n] = co_await net::async_write(stream_, net::buffer(bytes), kTuple); ec) co_return;
    co_await CloseGracefully();
  }

  // Sends close_notify on TLS, then half-closes and reads what the client still sends for a
  // moment, so that unread request bytes do not turn the close into a reset that would discard
  // the answer before the client has read it.
  net::awaitable<void> CloseGracefully() {
    if constexpr (kTls) {
      SetDeadline(Clock::now() + kLingerTime);
      auto [ec] = co_await stream_.async_shutdown(kTuple);
      (void)ec;  // the peer rarely answers close_notify; the TCP close follows regardless
      if (!Tcp().is_open()) co_return;
    }
    co_await Linger();
  }

  net::awaitable<void> Linger() {
    error_code ignored;
    Tcp().shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(Clock::now() + kLingerTime);
    std::array<char, 4096> scratch;
    for (;;) {
      auto [ec, n] = co_await Tcp().async_read_some(net::buffer(scratch), kTuple);
      if (ec) break;
    }
    CloseSocket();
  }

  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<TlsContext> tls_;  // outlives the stream that uses it
  const std::string remote_;
  Stream stream_;
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  OnExpiry on_expiry_ = OnExpiry::kClose;
  bool timer_waiting_ = false;
  bool timed_out_ = false;  // the current deadline passed and acted
  bool done_ = false;
  beast::flat_buffer buffer_;
  std::string out_;
  std::uint64_t id_ = 0;
  bool tracked_ = false;
  bool idle_ = false;  // own loop only: waiting for the first byte of a request (or the handshake)
  bool unanswered_ = false;  // a request is in progress and no byte of its final answer went out
};

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void StartConnection(const std::shared_ptr<ServerState>& state, tcp::socket socket,
                     const std::shared_ptr<TlsContext>& tls) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = FormatEndpoint(peer);
  if (tls) {
    using TlsStream = beast::ssl_stream<tcp::socket>;
    auto c = std::make_shared<Connection<TlsStream>>(state, tls, std::move(remote), std::move(socket), *tls);
    c->Begin();
  } else {
    auto c = std::make_shared<Connection<tcp::socket>>(state, nullptr, std::move(remote), std::move(socket));
    c->Begin();
  }
}

}  // namespace vmledger::platform::http::internal
