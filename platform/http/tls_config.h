#pragma once
// The server's TLS settings: TLS 1.2 or 1.3; key exchange on P-521, P-384 or P-256 only; for
// TLS 1.2 exactly four RSA suites chosen in the server's order; no client certificates; ALPN
// that selects "http/1.1" and refuses a client that offers only other protocols.
//
// NewServerTlsContext reads the certificate chain and private key (PEM) once; the files are not
// looked at again. On failure it returns an error naming the file or the OpenSSL reason. The
// context is immutable afterwards and may be shared by every connection of every thread.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "platform/error/error.h"

namespace vmledger::platform::http {

using TlsContext = boost::asio::ssl::context;

Result<std::shared_ptr<TlsContext>> NewServerTlsContext(const std::string& cert_file, const std::string& key_file);

// The text of the calling thread's OpenSSL error queue (which it empties), after `context`.
Error OpenSslError(std::string_view context);

}  // namespace vmledger::platform::http
