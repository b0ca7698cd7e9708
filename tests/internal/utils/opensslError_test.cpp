/*
 * Checks that OpenSslError turns OpenSSL's error queue into one message behind the given context
 * and leaves the queue empty.
 */
#include "internal/utils/opensslError.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace vmledger::internal::utils {
namespace {

TEST(OpenSslError, DrainsTheQueueBehindTheContext) {
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  const unsigned char* p = garbage;
  ASSERT_EQ(d2i_X509(nullptr, &p, sizeof garbage), nullptr);
  // Proves that the failed parse queued something; otherwise the final check for an empty queue
  // would show nothing.
  ASSERT_NE(ERR_peek_error(), 0UL);

  const platform::Error error = OpenSslError("parsing the certificate");
  EXPECT_TRUE(error);
  EXPECT_TRUE(error.message().starts_with("parsing the certificate: ")) << error.message();
  EXPECT_GT(error.message().size(), std::string_view("parsing the certificate: ").size());
  EXPECT_EQ(ERR_peek_error(), 0UL);  // a later failure does not inherit these entries
}

TEST(OpenSslError, EmptyQueueStillGivesAnError) {
  // Entries left on this thread by earlier calls would otherwise end up in the message.
  ERR_clear_error();
  const platform::Error error = OpenSslError("drawing random bytes");
  EXPECT_EQ(error.message(), "drawing random bytes: no error details from OpenSSL");
}

}  // namespace
}  // namespace vmledger::internal::utils
