#pragma once
// Builds a self-signed X.509 v3 certificate from a template: the template is both subject and
// issuer and the certificate is signed (sha256WithRSAEncryption) by the key it certifies.

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "internal/utils/interfaceAddresses.h"
#include "internal/utils/opensslHandles.h"
#include "platform/error/error.h"

namespace vmledger::internal::utils {

// A serial number below 2^128, big-endian.
using SerialNumber = std::array<std::uint8_t, 16>;

// Key usage bits, named after their bit positions in RFC 5280, section 4.2.1.3.
enum KeyUsage : unsigned {
  kKeyUsageDigitalSignature = 1U << 0,
  kKeyUsageKeyEncipherment = 1U << 2,
  kKeyUsageCertSign = 1U << 5,
};

struct CertificateTemplate {
  SerialNumber serialNumber{};
  std::string organization;  // the subject's only attribute
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
  unsigned keyUsage = 0;  // KeyUsage bits; no key usage extension when 0
  bool serverAuth = false;  // extended key usage serverAuth
  bool isCA = false;  // basic constraints are always written, cA as given, no path length
  std::vector<std::string> dnsNames;
  std::vector<Ipv4Octets> ipAddresses;
};

// A uniformly random serial number from OpenSSL's cryptographic random source.
platform::Result<SerialNumber> RandomSerialNumber();

// The DER certificate for `tmpl`, with the public half of `key` as its key. Extensions, in order:
// key usage (critical), extended key usage, basic constraints (critical), subject key identifier
// (SHA-1 of the public key's bit string contents, RFC 5280 method 1), subject alternative name
// (DNS names, then 4-octet IP addresses). Fails, among other reasons, when a DNS name holds a
// byte outside ASCII, since it cannot be written as an IA5String.
platform::Result<std::string> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, EVP_PKEY& key);

}  // namespace vmledger::internal::utils
