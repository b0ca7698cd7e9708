#pragma once
// The credentials of the two sides, from the environment:
//   WRITE_TOKEN, WRITE_BASIC_AUTH ("user:password")   the event endpoints
//   READ_TOKEN, READ_BASIC_AUTH                       the read API, /ledger, /metrics
// Each also has a *_FILE form naming a file that holds the value (a trailing line feed is
// dropped), for systemd credentials and other secret stores; a variable and its *_FILE form must
// not both be set. A side with neither a token nor a basic-auth pair is open.
//
// No error text and no log line carries a credential.

#include <memory>

#include "log/log.h"
#include "platform/error/error.h"
#include "server/middleware/credentials.h"

namespace vmledger::server::middleware {

struct AccessCredentials {
  std::shared_ptr<const Credentials> read = std::make_shared<Credentials>();
  std::shared_ptr<const Credentials> write = std::make_shared<Credentials>();
};

// Errors name the variable: "READ_TOKEN_FILE: unable to read /run/x: No such file or directory".
platform::Result<AccessCredentials> AccessCredentialsFromEnvironment();

// One WARN line naming the sides that need no credentials; nothing when both need them.
void WarnAboutOpenSides(log::Logger& logger, const AccessCredentials& credentials);

}  // namespace vmledger::server::middleware
