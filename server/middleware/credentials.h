#pragma once
// What one side of the service (reading or writing) accepts as credentials: a bearer token, a
// basic-auth user and password, both (either one grants), or none (the side is open).
//
// The configured secrets are kept only as SHA-256 digests, and a presented credential is digested
// and compared with CRYPTO_memcmp, so the comparison takes the same time whatever the input and
// however long it is. Immutable once made: safe to share between threads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vmledger::server::middleware {

class Credentials final {
 public:
  // A side that grants every request.
  Credentials() = default;

  // `token`: the bearer token, empty for none. `basic_auth`: "user:password", empty for none.
  // Errors: a token or password with blanks or control characters (a header cannot carry them
  // faithfully), a basic-auth value without ":" or with an empty user.
  static platform::Result<Credentials> New(std::string_view realm, std::string_view token,
                                           std::string_view basic_auth);

  // True when no credential is configured.
  bool open() const { return !token_ && !basic_; }

  // True when the side is open, or `authorization` (the request's Authorization header) carries
  // one of the configured credentials: "Bearer <token>" or "Basic <base64 of user:password>",
  // the scheme in any letter case.
  bool Grants(std::string_view authorization) const;

  // The WWW-Authenticate values of a 401 answer, one per configured scheme (Basic first, so that a
  // browser asks for a user and password).
  const std::vector<std::string>& challenges() const { return challenges_; }

 private:
  using Digest = std::array<unsigned char, 32>;

  std::optional<Digest> token_;   // of the token
  std::optional<Digest> basic_;   // of the base64 form of "user:password", as a client sends it
  std::vector<std::string> challenges_;
};

}  // namespace vmledger::server::middleware
