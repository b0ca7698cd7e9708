/*
 * Builds certificates from a fixed template and one suite-wide RSA key, parses the DER back with
 * OpenSSL and compares the fields, the extensions and the alternative names with the template.
 * Tests that need another shape change their own copy of the template. The key identifier is
 * recomputed independently from the encoded public key. Encoding failure and random serial numbers
 * have tests of their own.
 */
#include "internal/utils/selfSignedCertificate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "internal/utils/rsaKey.h"

namespace vmledger::internal::utils {
namespace {

// One key for the suite: generation is the slow part.
class SelfSignedCertificateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRsaKey(2048);
    // When generation fails, key_ stays null and the tests stop at their first assertion.
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = std::move(key).value().release();
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  static CertificateTemplate Template() {
    return CertificateTemplate{
        .serialNumber = {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff},
        .organization = "Quorlin",
        .notBefore = 1767225600,  // 2026-01-01T00:00:00Z
        .notAfter = 1767225600 + 365 * 86400,
        .keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment | kKeyUsageCertSign,
        .serverAuth = true,
        .isCA = true,
        .dnsNames = {"host.example"},
        .ipAddresses = {{192, 0, 2, 2}, {169, 254, 1, 1}, {192, 0, 2, 2}},
    };
  }

  static X509Ptr Parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances p over what it read, so the comparison below fails if bytes follow the
    // certificate. A failed parse returns null, which callers must check.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data() + der.size()));
    return cert;
  }

  static EVP_PKEY* key_;
};
EVP_PKEY* SelfSignedCertificateTest::key_ = nullptr;

// SHA-1 of the subjectPublicKey BIT STRING's contents, found by walking the SPKI DER by hand.
std::string KeyIdentifierByHand(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  // Because spki is null, OpenSSL allocates the buffer; it is copied into der and then freed.
  const int length = i2d_PUBKEY(key, &spki);
  const std::string der(reinterpret_cast<char*>(spki), static_cast<std::size_t>(length));
  OPENSSL_free(spki);
  std::size_t pos = 0;
  // Returns the content length of the element at `pos` and moves `pos` past its header.
  auto header = [&](unsigned char expectedTag) {
    EXPECT_EQ(static_cast<unsigned char>(der[pos]), expectedTag);
    std::size_t len = static_cast<unsigned char>(der[pos + 1]);
    pos += 2;
    // A length byte below 0x80 is the length itself. Otherwise its low seven bits say how many
    // big-endian length bytes follow: 0x82 0x01 0x22 gives two bytes, and (1 << 8) | 0x22 is 290.
    if (len & 0x80) {
      const std::size_t octets = len & 0x7f;
      len = 0;
      for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | static_cast<unsigned char>(der[pos++]);
    }
    return len;
  };
  // Only the header is passed, so pos now stands at the first element inside the sequence.
  header(0x30);                        // SubjectPublicKeyInfo
  // The right side runs first: header() moves pos to the content, and the returned length is then
  // added to that new position.
  pos += header(0x30);                 // AlgorithmIdentifier, skipped
  const std::size_t bits = header(0x03);  // subjectPublicKey
  EXPECT_EQ(der[pos], 0);              // no unused bits
  // The first content byte of a BIT STRING counts unused bits and is not part of the key, so it is
  // left out of the hash and the length drops by one.
  const std::string contents = der.substr(pos + 1, bits - 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  EVP_Digest(contents.data(), contents.size(), digest, &digestLength, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), digestLength);
}

TEST_F(SelfSignedCertificateTest, FieldsAsTheTemplateSays) {
  ASSERT_NE(key_, nullptr);
  const CertificateTemplate tmpl = Template();
  auto der = CreateSelfSignedCertificate(tmpl, *key_);
  ASSERT_TRUE(der.ok()) << der.error().message();
  const X509Ptr cert = Parse(*der);
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  // The certificate verifies with the very key it carries, which together with equal subject and
  // issuer makes it self-signed.
  EXPECT_EQ(X509_verify(cert.get(), key_), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key_), 1);

  const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  const BignumPtr expectedSerial(BN_bin2bn(tmpl.serialNumber.data(), 16, nullptr));
  EXPECT_EQ(BN_cmp(serial.get(), expectedSerial.get()), 0);  // the high bit set stays positive
  EXPECT_FALSE(BN_is_negative(serial.get()));

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  // Stops here on any other count, since entry 0 is read next.
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_organizationName);
  const ASN1_STRING* organization = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(organization), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(organization)),
                        static_cast<std::size_t>(ASN1_STRING_length(organization))),
            "Quorlin");

  // Only 0 means equal; a time that cannot be read gives a different result, so it fails here too.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), tmpl.notBefore), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), tmpl.notAfter), 0);
}

TEST_F(SelfSignedCertificateTest, ExtensionsInOrderWithTheirCriticality) {
  ASSERT_NE(key_, nullptr);
  auto der = CreateSelfSignedCertificate(Template(), *key_);
  ASSERT_TRUE(der.ok()) << der.error().message();
  const X509Ptr cert = Parse(*der);
  ASSERT_NE(cert, nullptr);

  struct Expected {
    int nid;
    bool critical;
  };
  // Position matters: entry i is compared with extension i of the certificate.
  const std::vector<Expected> expected = {
      {NID_key_usage, true},
      {NID_ext_key_usage, false},
      {NID_basic_constraints, true},
      {NID_subject_key_identifier, false},
      {NID_subject_alt_name, false},
  };
  // Asserted before the loop so that each index is valid and no further extension goes unnoticed.
  ASSERT_EQ(X509_get_ext_count(cert.get()), static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    X509_EXTENSION* extension = X509_get_ext(cert.get(), static_cast<int>(i));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), expected[i].nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension) == 1, expected[i].critical);
  }

  // OpenSSL reports all bits set when the extension is absent, so equality also proves that it is
  // present.
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT |
                                                                   KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  const BasicConstraintsPtr constraints(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr)));
  ASSERT_NE(constraints, nullptr);
  EXPECT_NE(constraints->ca, 0);
  // No path length is written, so the certificate sets no limit on the chain below it.
  EXPECT_EQ(constraints->pathlen, nullptr);

  const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(cert.get());
  ASSERT_NE(keyId, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyId->data), static_cast<std::size_t>(keyId->length)),
            KeyIdentifierByHand(key_));
  EXPECT_EQ(X509_get0_authority_key_id(cert.get()), nullptr);

  // X509_get_ext_d2i decodes into a new object owned by the caller, hence the owning pointer.
  const GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
    // An IP entry holds four raw octets, not dotted text, so the prefix is what keeps the kinds
    // apart.
    seen.push_back((type == GEN_DNS ? "DNS:" : type == GEN_IPADD ? "IP:" : "?:") + bytes);
  }
  // Builds the same form as seen: the prefix followed by the raw octets.
  auto ip = [](std::initializer_list<unsigned char> octets) { return "IP:" + std::string(octets.begin(), octets.end()); };
  // DNS names come first, then the addresses in template order with the repeated one still there.
  const std::vector<std::string> expectedNames = {"DNS:host.example", ip({192, 0, 2, 2}), ip({169, 254, 1, 1}),
                                                  ip({192, 0, 2, 2})};
  EXPECT_EQ(seen, expectedNames);
}

TEST_F(SelfSignedCertificateTest, WithoutAddressesTheNameIsTheOnlyEntry) {
  ASSERT_NE(key_, nullptr);
  CertificateTemplate tmpl = Template();
  // An empty address list must drop only the IP entries, not the whole extension.
  tmpl.ipAddresses.clear();
  auto der = CreateSelfSignedCertificate(tmpl, *key_);
  ASSERT_TRUE(der.ok()) << der.error().message();
  const X509Ptr cert = Parse(*der);
  ASSERT_NE(cert, nullptr);
  const GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  // A length of 0 makes OpenSSL measure the name itself; 1 means a match.
  EXPECT_EQ(X509_check_host(cert.get(), "host.example", 0, 0, nullptr), 1);
}

TEST_F(SelfSignedCertificateTest, NonAsciiDnsNameCannotBeAnIa5String) {
  ASSERT_NE(key_, nullptr);
  CertificateTemplate tmpl = Template();
  tmpl.dnsNames = {"h\xc3\xa9te\n"};  // UTF-8 "héte" and a line feed
  auto der = CreateSelfSignedCertificate(tmpl, *key_);
  // One name that cannot be encoded fails the whole certificate instead of being skipped.
  ASSERT_FALSE(der.ok());
  // The bytes are escaped, so the message stays one printable line.
  EXPECT_EQ(der.error().message(), "DNS name \"h\\xc3\\xa9te\\x0a\" cannot be encoded as an IA5String");
}

TEST(RandomSerialNumber, DrawsDifferEachTime) {
  auto first = RandomSerialNumber();
  auto second = RandomSerialNumber();
  // Both results are checked before they are dereferenced below.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);  // equal with probability 2^-128
}

}  // namespace
}  // namespace vmledger::internal::utils
