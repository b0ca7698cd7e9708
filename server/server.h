#pragma once
// Server: the service's network front and the owner of the orderly shutdown.
//
// New builds the HTTP settings (15 s read, write and idle time-outs, 1 MiB header and body
// limits, HTTP/1.1 only) and applies the options to them; the setters choose plain HTTP or TLS
// and the certificate and key files. Start logs "starting server" / "starting TLS server",
// reads the certificate and key once, binds and serves on worker threads; a failure is logged
// as WARN "failed to start server" and the process goes on without a listener.
// GracefulShutdown waits for the first SIGINT (blocked from New on, so none is lost while the
// listener starts; see server/interrupt.h), then shuts the HTTP server down under a 10 s
// deadline, shuts the scheduler down, cancels the start-up context, stops the storage (which
// commits and answers the writes it has accepted) and ends the process with status 0; later interrupts are swallowed, other signals keep their default effect.
//
// Not thread-safe: configure and start from one thread. The logger must outlive the Server.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "server/interrupt.h"

namespace vmledger::server {

// The settings of the HTTP server that a Server holds.
struct HttpSettings {
  std::string address;  // host:port
  platform::http::AsyncHandler handler;
  platform::http::ServerOptions options;
};

// An option changes the HTTP settings of the server under construction.
using Option = std::function<void(HttpSettings&)>;

// Installs the root handler.
Option WithRouter(platform::http::AsyncHandler root);
Option WithRouter(platform::http::Handler root);
// Sets how many event-loop threads serve the connections; 0 keeps one per processor.
Option WithThreads(unsigned threads);

// The scheduler as the shutdown sees it: its shutdown call, which waits for a running job.
using SchedulerShutdown = std::function<platform::Error()>;

class Server final {
 public:
  // `cron` may be empty (no scheduler to stop); `cancel` cancels the start-up context.
  static std::unique_ptr<Server> New(log::Logger& logger, SchedulerShutdown cron, std::function<void()> cancel,
                                     std::string address, std::vector<Option> options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  void DisableTls(bool disable) { disable_tls_ = disable; }
  void SetCertificate(std::string path) { tls_cert_filename_ = std::move(path); }
  void SetPrivateKey(std::string path) { tls_key_filename_ = std::move(path); }
  // Runs in the shutdown after the start-up context is cancelled, when neither a request nor the
  // check is left to write: the database writer's Stop.
  void SetStorageStop(std::function<void()> stop) { storage_stop_ = std::move(stop); }

  // Starts the listener and returns at once; logs WARN "failed to start server" on failure.
  void Start();
  // Start, then GracefulShutdown.
  [[noreturn]] void StartAndWait();
  // Waits for SIGINT, runs the shutdown sequence and ends the process with status 0.
  [[noreturn]] void GracefulShutdown();

  // The shutdown sequence without the wait and the exit, for the signal path and tests.
  void Shutdown(std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

  // The port bound by Start; 0 when not listening.
  std::uint16_t port() const;

 private:
  Server(log::Logger& logger, SchedulerShutdown cron, std::function<void()> cancel, HttpSettings settings);

  HttpSettings settings_;
  log::Logger& logger_;
  const SchedulerShutdown cron_;
  const std::function<void()> cancel_;
  bool disable_tls_ = false;
  std::string tls_cert_filename_;
  std::string tls_key_filename_;
  std::function<void()> storage_stop_;
  std::unique_ptr<platform::http::Server> srv_;  // the running listener, once started
};

}  // namespace vmledger::server
