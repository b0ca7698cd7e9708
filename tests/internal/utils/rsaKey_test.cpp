/*
 * Generates one 2048-bit RSA key for the suite, then checks its shape and its PKCS#8 encoding. The
 * encoding is parsed back with OpenSSL and compared with the key parameter by parameter, through
 * BigParam.
 */
#include "internal/utils/rsaKey.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/x509.h>

namespace vmledger::internal::utils {
namespace {

// One key for the suite: generation is the slow part.
class RsaKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRsaKey(2048);
    // A failure here leaves key_ null, which is why each test checks it before use.
    ASSERT_TRUE(key.ok()) << key.error().message();
    // release() hands ownership to the static pointer, and TearDownTestSuite frees it.
    key_ = std::move(key).value().release();
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  static EVP_PKEY* key_;
};
EVP_PKEY* RsaKeyTest::key_ = nullptr;

BignumPtr BigParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  // With value null, OpenSSL allocates the number. A parameter the key lacks leaves it null, so
  // the caller gets an empty pointer.
  EVP_PKEY_get_bn_param(key, name, &value);
  return BignumPtr(value);
}

TEST_F(RsaKeyTest, TwoPrimesWithTheAskedModulusAndExponent65537) {
  ASSERT_NE(key_, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key_), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key_), 2048);
  const BignumPtr e = BigParam(key_, OSSL_PKEY_PARAM_RSA_E);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(BN_is_word(e.get(), 65537));
  EXPECT_NE(BigParam(key_, OSSL_PKEY_PARAM_RSA_FACTOR2), nullptr);
  // A second factor without a third is what shows that the key has exactly two primes.
  EXPECT_EQ(BigParam(key_, OSSL_PKEY_PARAM_RSA_FACTOR3), nullptr);
}

TEST_F(RsaKeyTest, Pkcs8HoldsRsaEncryptionWithNullParametersAndTheWholeKey) {
  ASSERT_NE(key_, nullptr);
  auto der = MarshalPkcs8PrivateKey(*key_);
  ASSERT_TRUE(der.ok()) << der.error().message();

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // Parsing moves p past the bytes it consumed, which the check for trailing data relies on.
  const Pkcs8PrivateKeyInfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data() + der->size()));  // nothing trailing

  const X509_ALGOR* algorithm = nullptr;
  // algorithm points into info and must not be freed separately.
  ASSERT_EQ(PKCS8_pkey_get0(nullptr, nullptr, nullptr, &algorithm, info.get()), 1);
  const ASN1_OBJECT* oid = nullptr;
  int parameterType = 0;
  X509_ALGOR_get0(&oid, &parameterType, nullptr, algorithm);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_rsaEncryption);
  EXPECT_EQ(parameterType, V_ASN1_NULL);

  const EvpPkeyPtr decoded(EVP_PKCS82PKEY(info.get()));
  ASSERT_NE(decoded, nullptr);
  // This compares the public part only, so the private numbers are compared one by one below.
  EXPECT_EQ(EVP_PKEY_eq(decoded.get(), key_), 1);
  for (const char* crt : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                          OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                          OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    SCOPED_TRACE(crt);
    const BignumPtr expected = BigParam(key_, crt);
    const BignumPtr actual = BigParam(decoded.get(), crt);
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(BN_cmp(expected.get(), actual.get()), 0);
  }
}

}  // namespace
}  // namespace vmledger::internal::utils
