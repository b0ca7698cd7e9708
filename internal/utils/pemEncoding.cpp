/*
 * Wraps DER bytes in PEM markers, encoding one line's worth per EVP_EncodeBlock call because that
 * function inserts no line breaks.
 */
#include "internal/utils/pemEncoding.h"

#include <algorithm>
#include <array>

#include <openssl/evp.h>

namespace vmledger::internal::utils {
namespace {

// 48 input bytes are exactly one 64-character base64 line.
constexpr std::size_t kBytesPerLine = 48;

}  // namespace

std::string EncodePem(std::string_view label, std::string_view der) {
  std::string pem;
  pem.reserve(der.size() * 4 / 3 + der.size() / kBytesPerLine + 2 * label.size() + 64);
  pem.append("-----BEGIN ").append(label).append("-----\n");
  std::array<unsigned char, 64 + 1> line{};  // EVP_EncodeBlock adds a terminating NUL
  for (std::size_t pos = 0; pos < der.size(); pos += kBytesPerLine) {
    // As 48 is a multiple of 3, padding can appear only in the last line: 100 bytes give lines of
    // 64, 64 and 8 characters, the last one encoding 4 bytes.
    const std::size_t n = std::min(kBytesPerLine, der.size() - pos);
    const int written =
        EVP_EncodeBlock(line.data(), reinterpret_cast<const unsigned char*>(der.data() + pos), static_cast<int>(n));
    pem.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(written)).push_back('\n');
  }
  pem.append("-----END ").append(label).append("-----\n");
  return pem;
}

}  // namespace vmledger::internal::utils
