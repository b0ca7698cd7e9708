/*
 * Checks EncodePem in two ways: against exact expected text for small inputs around the line
 * length, and by letting OpenSSL parse a longer output and comparing label and bytes.
 */
#include "internal/utils/pemEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace vmledger::internal::utils {
namespace {

struct PemCase {
  std::string_view name;
  std::string der;
  std::string pem;
};

TEST(EncodePem, LinesOfSixtyFourWithLineFeeds) {
  const std::string line = std::string(64, 'A') + "\n";  // base64 of 48 zero bytes
  // 48 bytes fill one line of 64 characters exactly, so 49 start a second line and 96 must not
  // leave an empty third one. Empty input has no line between the markers.
  const PemCase cases[] = {
      {"empty", "", "-----BEGIN X-----\n-----END X-----\n"},
      {"padding", "f", "-----BEGIN X-----\nZg==\n-----END X-----\n"},
      {"rfc4648", "foobar", "-----BEGIN X-----\nZm9vYmFy\n-----END X-----\n"},
      {"one full line", std::string(48, '\0'), "-----BEGIN X-----\n" + line + "-----END X-----\n"},
      {"one byte over", std::string(49, '\0'), "-----BEGIN X-----\n" + line + "AA==\n-----END X-----\n"},
      {"two full lines", std::string(96, '\0'), "-----BEGIN X-----\n" + line + line + "-----END X-----\n"},
  };
  for (const PemCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodePem("X", c.der), c.pem);
  }
}

// OpenSSL's own reader takes the output back with the label and the bytes unchanged.
TEST(EncodePem, ReadsBackThroughOpenSsl) {
  std::string der;
  // 7 and 256 share no factor, so the bytes run through all 256 values. 1000 is 20 * 48 + 40,
  // which ends in a short, padded line.
  for (int i = 0; i < 1000; ++i) der.push_back(static_cast<char>(i * 7));
  const std::string pem = EncodePem("CERTIFICATE", der);

  // The BIO reads pem's buffer in place, so pem has to outlive it.
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
  EXPECT_STREQ(name, "CERTIFICATE");
  EXPECT_STREQ(header, "");
  // The length is passed explicitly because the data contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)), der);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
}

}  // namespace
}  // namespace vmledger::internal::utils
