/*
 * Turns the configured token and user:password pair into SHA-256 digests and checks Authorization
 * headers against them. New validates its inputs, stores a digest and a challenge for whichever is
 * given and leaves the other unset; Grants splits a header into scheme and value, digests the
 * value and compares it with the digest kept for that scheme. The basic-auth digest is taken over
 * the base64 text, so a presented value is never decoded.
 */
#include "server/middleware/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace vmledger::server::middleware {
namespace {

std::array<unsigned char, 32> Sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Blanks would be cut off or split by header parsing, control characters refused by it.
bool HeaderSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string Base64(std::string_view text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: "a:bc" needs 4 * 2 + 1 = 9, the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool Matches(const std::array<unsigned char, 32>& expected, std::string_view presented) {
  const std::array<unsigned char, 32> digest = Sha256(presented);
  return CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) == 0;
}

}  // namespace

platform::Result<Credentials> Credentials::New(std::string_view realm, std::string_view token,
                                               std::string_view basic_auth) {
  Credentials c;
  if (!basic_auth.empty()) {
    // Only the first colon counts, so a password may hold colons of its own; an empty password, as
    // in "user:", passes too.
    const std::size_t colon = basic_auth.find(':');
    if (colon == std::string_view::npos) return platform::Error::New("must be user:password");
    if (colon == 0) return platform::Error::New("the user must not be empty");
    // The user and password travel base64-encoded, so only control characters are out.
    if (std::any_of(basic_auth.begin(), basic_auth.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; })) {
      return platform::Error::New("must not contain control characters");
    }
    c.basic_ = Sha256(Base64(basic_auth));
    c.challenges_.push_back("Basic realm=\"" + std::string(realm) + "\", charset=\"UTF-8\"");
  }
  if (!token.empty()) {
    if (!HeaderSafe(token)) return platform::Error::New("the token must not contain blanks or control characters");
    c.token_ = Sha256(token);
    c.challenges_.push_back("Bearer realm=\"" + std::string(realm) + "\"");
  }
  return c;
}

bool Credentials::Grants(std::string_view authorization) const {
  if (open()) return true;
  authorization = TrimBlanks(authorization);
  const std::size_t blank = authorization.find_first_of(" \t");
  // A scheme on its own, such as "Bearer", carries no value and is refused.
  if (blank == std::string_view::npos) return false;
  const std::string_view scheme = authorization.substr(0, blank);
  // The substring still begins with the blank; trimming takes it off along with any extra ones, so
  // "Bearer   abc" yields "abc".
  const std::string_view value = TrimBlanks(authorization.substr(blank));
  // A scheme with no digest configured refuses, even when the other one is set up.
  if (EqualsIgnoringCase(scheme, "Bearer")) return token_ && Matches(*token_, value);
  if (EqualsIgnoringCase(scheme, "Basic")) return basic_ && Matches(*basic_, value);
  return false;
}

}  // namespace vmledger::server::middleware
