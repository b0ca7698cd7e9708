#pragma once
// Provisioning of the service's own TLS identity.

#include <string>

namespace vmledger::internal::utils {

// Writes a new self-signed certificate for this host to `certPath` and its new RSA-4096 private
// key (unencrypted PKCS #8) to `keyPath`, both as PEM, replacing what was there. The certificate's
// directory is created when missing; the key's is not. Progress goes to the plain logger.
//
// Returns only when both files were written. Every failure ends the process: status 2, the error
// alone on standard error, when the host name cannot be read; otherwise a fatal line of the plain
// logger and status 1. The certificate is complete on disk before the key file is opened.
// For start-up only: it may exit, and it must not run beside other threads.
void GenerateCerts(const std::string& certPath, const std::string& keyPath);

}  // namespace vmledger::internal::utils
