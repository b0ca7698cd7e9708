#pragma once
// What the listener and its connections share. Internal to platform/http.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.h"
#include "platform/http/server.h"

namespace vmledger::platform::http::internal {

// A connection as the server's shutdown sees it.
class TrackedConnection {
 public:
  virtual ~TrackedConnection() = default;
  // Closes the connection if it is waiting for a request; any thread (hops to its loop).
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing; any thread.
  virtual void CloseNow() = 0;
};

struct ServerState {
  ServerState(AsyncHandler h, ServerOptions o, Context ctx)
      : handler(std::move(h)), options(std::move(o)), context(std::move(ctx)) {}

  const AsyncHandler handler;
  const ServerOptions options;
  const Context context;  // cancelled when the server gives up on requests still running

  std::atomic<bool> shutting_down{false};

  void LogError(std::string_view line) const {
    if (options.error_log) options.error_log(line);
  }

  // An exception that ended a connection (`remote` its peer) or an event loop's step (`remote`
  // empty).
  void LogFault(std::string_view remote, std::string_view cause) const {
    if (options.fault_log) return options.fault_log(remote, cause);
    LogError("http: panic serving " + std::string(remote.empty() ? "the event loop" : remote) + ": " +
             std::string(cause));
  }

  std::uint64_t Track(const std::shared_ptr<TrackedConnection>& c);
  void Untrack(std::uint64_t id);
  // Calls CloseIfIdle (or CloseNow) on every live connection; returns how many are open.
  std::size_t CloseConnections(bool idle_only);
  // Waits until no connection is open or the deadline passes; true when none is open.
  bool WaitUntilNoConnections(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  std::uint64_t next_id_ = 0;                                                   // guarded by mu_
  std::unordered_map<std::uint64_t, std::weak_ptr<TrackedConnection>> open_;  // guarded by mu_
};

// Starts serving one accepted socket; the connection keeps itself alive while it runs.
void StartConnection(const std::shared_ptr<ServerState>& state, boost::asio::ip::tcp::socket socket,
                     const std::shared_ptr<TlsContext>& tls);

// "127.0.0.1:5555", "[::1]:5555".
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vmledger::platform::http::internal
