#pragma once
// PEM text encoding (RFC 7468, strict form): "-----BEGIN <label>-----", no headers, the base64
// of the DER bytes in lines of 64 characters (the last one shorter), "-----END <label>-----";
// every line ends with a line feed. A pure function, safe from any thread.

#include <string>
#include <string_view>

namespace vmledger::internal::utils {

std::string EncodePem(std::string_view label, std::string_view der);

}  // namespace vmledger::internal::utils
