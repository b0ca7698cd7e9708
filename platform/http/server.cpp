#include "platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/server_internal.h"

namespace vmledger::platform::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// "host:port" with the host optionally in brackets; a bare host with a colon is ambiguous.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address);
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::New(quoted + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Error::New(quoted + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New(quoted + ": too many colons in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// Runs an event loop until it is stopped. A handler that throws leaves io_context::run with the
// exception; the loop is then entered again (Asio allows that without a restart), so that one
// connection's fault never ends the thread, and with it the process.
void RunLoop(net::io_context& io, const internal::ServerState& state) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      try {
        state.LogFault("", CurrentExceptionText());
      } catch (...) {
        // Logging failed as well (out of memory): the loop goes on all the same.
      }
    }
  }
}

std::string Lowercased(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

namespace internal {

std::uint64_t ServerState::Track(const std::shared_ptr<TrackedConnection>& c) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  open_.emplace(id, c);
  return id;
}

void ServerState::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
  if (open_.empty()) drained_.notify_all();
}

std::size_t ServerState::CloseConnections(bool idle_only) {
  std::vector<std::shared_ptr<TrackedConnection>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : open_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // Outside the lock: the last reference may go here, and the destructor untracks.
  for (auto& c : live) idle_only ? c->CloseIfIdle() : c->CloseNow();
  return live.size();
}

bool ServerState::WaitUntilNoConnections(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return drained_.wait_until(lock, until, [&] { return open_.empty(); });
}

}  // namespace internal

// One io_context per worker thread: connections are dealt out to them in turn and stay on
// theirs, so a connection's steps never run concurrently (no strand needed) and the threads do
// not contend for one reactor. The first context only accepts, so that new connections are not
// kept waiting behind a handshake's signature or a handler.
struct Server::Impl {
  Impl(AsyncHandler handler, ServerOptions options)
      : cancel_pair(Context::WithCancel(Context::Background())),
        state(std::make_shared<internal::ServerState>(std::move(handler), std::move(options), cancel_pair.first)),
        ios(MakeContexts(state->options.threads)),
        acceptor(*ios.front()) {}

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(unsigned workers) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < workers + 1; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  net::io_context& NextContext() { return *ios[1 + next_context++ % (ios.size() - 1)]; }

  net::awaitable<void> Accept() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(NextContext(), kTuple);
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little and go on, as the condition may pass.
        state->LogError("http: Accept error: " + ec.message() + "; retrying in " +
                        std::to_string(backoff.count()) + "ms");
        net::steady_timer timer(acceptor.get_executor(), backoff);
        co_await timer.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      internal::StartConnection(state, std::move(socket), tls);
    }
  }

  void StopThreads() {
    work.clear();
    for (auto& io : ios) io->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

  std::pair<Context, std::function<void()>> cancel_pair;
  std::shared_ptr<internal::ServerState> state;
  std::vector<std::unique_ptr<net::io_context>> ios;  // the acceptor's, then one per worker thread
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;  // on the first context
  std::size_t next_context = 0;  // accept coroutine only
  std::shared_ptr<TlsContext> tls;
  std::vector<std::thread> threads;
  std::atomic<std::uint16_t> port{0};
  bool started = false;
};

Server::Server(AsyncHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::Server(Handler handler, ServerOptions options) : Server(ToAsync(std::move(handler)), std::move(options)) {}

Server::~Server() {
  impl_->state->shutting_down = true;
  impl_->cancel_pair.second();
  impl_->StopThreads();
}

std::uint16_t Server::port() const { return impl_->port.load(); }

Error Server::Start(std::string_view address, std::shared_ptr<TlsContext> tls) {
  if (impl_->started) return Error::New("http: Server already started");
  auto host_port = SplitHostPort(address);
  if (!host_port) return Error::Wrap("listen tcp: ", host_port.error());
  const std::string where = "listen tcp " + std::string(address) + ": ";

  error_code ec;
  tcp::resolver resolver(*impl_->ios.front());
  const auto& [host, port] = *host_port;
  auto results = resolver.resolve(host.empty() ? std::string("::") : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Error::New(where + Lowercased(ec ? ec.message() : "no such host"));
  const tcp::endpoint endpoint = results.begin()->endpoint();

  tcp::acceptor& a = impl_->acceptor;
  if (a.open(endpoint.protocol(), ec); ec) return Error::New(where + "socket: " + Lowercased(ec.message()));
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) a.set_option(net::ip::v6_only(false), ec);
  error_code ignored;
  if (a.bind(endpoint, ec); ec) {
    a.close(ignored);
    return Error::New(where + "bind: " + Lowercased(ec.message()));
  }
  if (a.listen(net::socket_base::max_listen_connections, ec); ec) {
    a.close(ignored);
    return Error::New(where + "listen: " + Lowercased(ec.message()));
  }
  impl_->port = a.local_endpoint(ec).port();
  impl_->tls = std::move(tls);
  impl_->started = true;

  net::co_spawn(a.get_executor(), impl_->Accept(), net::detached);
  // The workers' threads first and the acceptor's last, so that every loop runs before the first
  // connection is dealt to one.
  for (auto io = impl_->ios.rbegin(); io != impl_->ios.rend(); ++io) {
    impl_->work.push_back(net::make_work_guard(**io));
    impl_->threads.emplace_back([io = io->get(), state = impl_->state] { RunLoop(*io, *state); });
  }
  return Error();
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  internal::ServerState& state = *impl_->state;
  state.shutting_down = true;
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  // A connection that turns idle after the first sweep closes itself (it sees shutting_down),
  // but one that was between the flag and its idle wait is caught by sweeping again.
  auto sweep = std::chrono::milliseconds(1);
  while (state.CloseConnections(/*idle_only=*/true) > 0) {
    auto until = std::min(deadline, std::chrono::steady_clock::now() + sweep);
    if (state.WaitUntilNoConnections(until)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      impl_->cancel_pair.second();
      return Error::New("context deadline exceeded");
    }
    sweep = std::min(sweep * 2, std::chrono::milliseconds(500));
  }
  if (impl_->started) impl_->StopThreads();
  return Error();
}

}  // namespace vmledger::platform::http
