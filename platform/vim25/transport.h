#pragma once
// The HTTP(S) leg of one vSphere session, on one libcurl easy handle: the handle's in-memory
// cookie engine keeps the cookies replies set (the session cookie among them) and sends them back,
// and its connection cache reuses the connection from one request to the next. Nothing is shared
// with other sessions.
//
// Not thread-safe: one session is used by one thread at a time.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/vim25/soap.h"

namespace vmledger::platform::vim25 {

struct TransportOptions {
  // Where every request goes: an http or https URL without user information.
  std::string url;
  // The request path, as it appears in errors about unexpected statuses.
  std::string path = "/sdk";
  // Accept any server certificate and host name.
  bool insecure = false;
  // PEM file of the roots to verify against instead of the platform's; empty: the platform's.
  std::string ca_file;
  // Limit on setting up the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10000};
  // Limit on one whole exchange, connecting included.
  std::chrono::milliseconds timeout{60000};
  std::string user_agent;
};

class Transport final {
 public:
  // Fails only when libcurl cannot make a handle or accept the options.
  static Result<std::unique_ptr<Transport>> New(TransportOptions options);

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // POSTs one SOAP request and decodes the reply (soap::Decode). A connection, TLS or time-limit
  // failure gives `Post "<url>": <curl's message>`; a cancelled context fails before sending, or
  // aborts the exchange. With `close_after`, the connection is closed once the exchange ends.
  Result<soap::Reply> RoundTrip(const Context& ctx, std::string_view envelope, bool close_after = false);

  const TransportOptions& options() const { return options_; }

 private:
  struct CurlDeleter {
    void operator()(void* handle) const;
  };
  struct HeaderListDeleter {
    void operator()(void* list) const;
  };

  Transport(TransportOptions options, std::unique_ptr<void, CurlDeleter> curl,
            std::unique_ptr<void, HeaderListDeleter> headers);

  const TransportOptions options_;
  const std::unique_ptr<void, CurlDeleter> curl_;
  const std::unique_ptr<void, HeaderListDeleter> headers_;
};

}  // namespace vmledger::platform::vim25
