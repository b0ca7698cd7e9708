#pragma once
// RSA key generation and the PKCS #8 encoding of a private key.

#include <string>

#include "internal/utils/opensslHandles.h"
#include "platform/error/error.h"

namespace vmledger::internal::utils {

// A new RSA key of two primes with a modulus of exactly `bits` bits and public exponent 65537,
// drawn from OpenSSL's default (system-seeded) random source. Takes seconds for 4096 bits.
platform::Result<EvpPkeyPtr> GenerateRsaKey(unsigned bits);

// The DER of the unencrypted PKCS #8 PrivateKeyInfo of `key` (for RSA: rsaEncryption with NULL
// parameters around the full PKCS #1 RSAPrivateKey, CRT values included).
// The text holds the secret key; the caller decides where it goes.
platform::Result<std::string> MarshalPkcs8PrivateKey(const EVP_PKEY& key);

}  // namespace vmledger::internal::utils
