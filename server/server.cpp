#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/http/serve_mux.h"
#include "platform/http/tls_config.h"
#include "server/interrupt.h"

namespace vmledger::server {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

}  // namespace

Option WithRouter(platform::http::Handler root) { return WithRouter(platform::http::ToAsync(std::move(root))); }

Option WithRouter(platform::http::AsyncHandler root) {
  return [root = std::move(root)](HttpSettings& settings) { settings.handler = root; };
}

Option WithThreads(unsigned threads) {
  return [threads](HttpSettings& settings) { settings.options.threads = threads; };
}

std::unique_ptr<Server> Server::New(log::Logger& logger, SchedulerShutdown cron, std::function<void()> cancel,
                                    std::string address, std::vector<Option> options) {
  HttpSettings settings{
      .address = std::move(address),
      .handler = platform::http::ToAsync(platform::http::NotFound),
      .options = {.read_timeout = std::chrono::seconds(15),
                  .write_timeout = std::chrono::seconds(15),
                  .idle_timeout = std::chrono::seconds(15),
                  .max_header_bytes = 1 << 20,
                  .max_body_bytes = 1 << 20,
                  .threads = 0,
                  // The HTTP server's own complaints go to the plain logger.
                  .error_log = [](std::string_view line) { log::Print(line); },
                  // A fault inside a connection is the service's own: an ERROR line.
                  .fault_log =
                      [&logger](std::string_view remote, std::string_view cause) {
                        logger.Error("connection failed", "remote", remote, "error", cause);
                      }},
  };
  for (const Option& option : options) option(settings);
  // From here on an interrupt waits for GracefulShutdown instead of killing the process, so one
  // that comes while the listener starts is not lost. The worker threads started later inherit
  // the mask; start-up blocks it before any thread of its own (BlockInterrupt).
  BlockInterrupt();
  return std::unique_ptr<Server>(new Server(logger, std::move(cron), std::move(cancel), std::move(settings)));
}

Server::Server(log::Logger& logger, SchedulerShutdown cron, std::function<void()> cancel, HttpSettings settings)
    : settings_(std::move(settings)), logger_(logger), cron_(std::move(cron)), cancel_(std::move(cancel)) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return srv_ ? srv_->port() : 0; }

void Server::Start() {
  std::shared_ptr<platform::http::TlsContext> tls;
  if (disable_tls_) {
    logger_.Info("starting server", "port", settings_.address);
  } else {
    logger_.Info("starting TLS server", "port", settings_.address, "cert", tls_cert_filename_, "key",
                 tls_key_filename_);
    auto context = platform::http::NewServerTlsContext(tls_cert_filename_, tls_key_filename_);
    if (!context) {
      logger_.Warn("failed to start server", "error", context.error());
      return;
    }
    tls = std::move(*context);
  }
  auto srv = std::make_unique<platform::http::Server>(settings_.handler, settings_.options);
  if (platform::Error e = srv->Start(settings_.address, std::move(tls)); e) {
    logger_.Warn("failed to start server", "error", e);
    return;
  }
  srv_ = std::move(srv);
}

void Server::StartAndWait() {
  Start();
  GracefulShutdown();
}

void Server::GracefulShutdown() {
  WaitForInterrupt();
  Shutdown(kShutdownDeadline);
  // Handlers past the deadline may still hold worker threads, and the scheduler's threads are
  // not ours to join: end the process here without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

void Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  if (srv_) {
    // Past the deadline the sequence goes on regardless; the connections left are cut at exit.
    srv_->Shutdown(std::chrono::steady_clock::now() + deadline).IgnoreError();
  }
  logger_.Info("runing cron shutdown");
  if (cron_) {
    if (platform::Error e = cron_(); e) logger_.Error("error shutting cron", "error", e);
  }
  logger_.Info("runing cancel");
  if (cancel_) cancel_();
  if (storage_stop_) storage_stop_();
  logger_.Info("shutting down");
}

}  // namespace vmledger::server
