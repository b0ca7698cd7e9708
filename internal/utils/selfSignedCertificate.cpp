/*
 * Assembles an X.509 certificate in memory from a template and returns its DER encoding.
 * CreateSelfSignedCertificate fills the basic fields first, then adds the extensions through
 * helpers, and signs last because the signature covers everything set before it. The helpers share
 * only the certificate object and return an Error that tests true on failure, which ends the build
 * at once. The public key must be in place before the subject key identifier, which is hashed from
 * it.
 */
#include "internal/utils/selfSignedCertificate.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "internal/utils/opensslError.h"

namespace vmledger::internal::utils {
namespace {

using platform::Error;

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    // Plain char may be signed, in which case a byte such as 0xe9 would be negative and pass the
    // comparison without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Non-printable bytes are escaped so that a hostile name cannot forge log lines.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      // Room for four characters and the terminating NUL: a line feed becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Error SetSubjectAndIssuer(X509& cert, const std::string& organization) {
  const X509NamePtr name(X509_NAME_new());
  if (name == nullptr) return OpenSslError("creating the subject name");
  // Position -1 with set 0 appends the attribute as a relative distinguished name of its own.
  if (X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(organization.data()),
                                 static_cast<int>(organization.size()), -1, 0) != 1) {
    return OpenSslError("setting the subject organisation");
  }
  // Both setters copy the name, so one object serves for both and is still freed here. Equal
  // subject and issuer are what make the certificate self-issued.
  if (X509_set_subject_name(&cert, name.get()) != 1 || X509_set_issuer_name(&cert, name.get()) != 1) {
    return OpenSslError("setting subject and issuer");
  }
  return Error();
}

Error SetSerialNumber(X509& cert, const SerialNumber& serial) {
  // The bytes are read as a big-endian number, so leading zero bytes vanish: fifteen zeros
  // followed by 0x2a give the serial number 42.
  const BignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (number == nullptr) return OpenSslError("converting the serial number");
  const Asn1IntegerPtr integer(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (integer == nullptr || X509_set_serialNumber(&cert, integer.get()) != 1) {
    return OpenSslError("setting the serial number");
  }
  return Error();
}

Error SetValidity(X509& cert, std::time_t notBefore, std::time_t notAfter) {
  // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime after, as RFC 5280 asks.
  if (ASN1_TIME_set(X509_getm_notBefore(&cert), notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(&cert), notAfter) == nullptr) {
    return OpenSslError("setting the validity");
  }
  return Error();
}

// `value` must be the OpenSSL structure that belongs to `nid`: the void pointer hides its type,
// and the encoder is chosen from `nid` alone. It is encoded during the call, so the caller keeps
// ownership and frees it afterwards.
Error AddExtension(X509& cert, int nid, void* value, bool critical, std::string_view name) {
  // X509V3_ADD_DEFAULT appends, so the extensions keep the order in which they are added.
  if (X509_add1_ext_i2d(&cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError("adding the " + std::string(name) + " extension");
  }
  return Error();
}

Error AddKeyUsage(X509& cert, unsigned keyUsage) {
  const Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
  if (bits == nullptr) return OpenSslError("creating the key usage");
  // ASN.1 numbers bits from the most significant end, and ASN1_BIT_STRING_set_bit does that
  // mapping: mask 5 sets bits 0 and 2, which makes the first octet 0xa0. Mask bits above 8 are
  // ignored.
  for (int bit = 0; bit < 9; ++bit) {
    if ((keyUsage & (1U << bit)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) {
      return OpenSslError("setting a key usage bit");
    }
  }
  return AddExtension(cert, NID_key_usage, bits.get(), true, "key usage");
}

Error AddServerAuth(X509& cert) {
  const ExtendedKeyUsagePtr usage(EXTENDED_KEY_USAGE_new());
  // OBJ_nid2obj returns a static object for a built-in identifier, so freeing the stack does not
  // release shared data.
  if (usage == nullptr || sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return OpenSslError("creating the extended key usage");
  }
  return AddExtension(cert, NID_ext_key_usage, usage.get(), false, "extended key usage");
}

Error AddBasicConstraints(X509& cert, bool isCA) {
  const BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (constraints == nullptr) return OpenSslError("creating the basic constraints");
  constraints->ca = isCA ? 0xFF : 0;  // DER TRUE; no pathlen: no limit
  return AddExtension(cert, NID_basic_constraints, constraints.get(), true, "basic constraints");
}

Error AddSubjectKeyIdentifier(X509& cert) {
  // The bit string's data excludes its tag, length and unused-bits octet, as method 1 requires.
  const ASN1_BIT_STRING* publicKey = X509_get0_pubkey_bitstr(&cert);
  if (publicKey == nullptr) return OpenSslError("reading the public key bits");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  // SHA-1 fills 20 bytes of the buffer, and `digestLength` carries that count to the identifier.
  // The hash serves to identify the key, not to protect it.
  if (EVP_Digest(publicKey->data, static_cast<std::size_t>(publicKey->length), digest, &digestLength, EVP_sha1(),
                 nullptr) != 1) {
    return OpenSslError("hashing the public key");
  }
  const Asn1OctetStringPtr identifier(ASN1_OCTET_STRING_new());
  if (identifier == nullptr || ASN1_OCTET_STRING_set(identifier.get(), digest, static_cast<int>(digestLength)) != 1) {
    return OpenSslError("creating the subject key identifier");
  }
  return AddExtension(cert, NID_subject_key_identifier, identifier.get(), false, "subject key identifier");
}

// Appends a general name of `type` holding `value` (an IA5String or an OCTET STRING).
Error AppendGeneralName(GENERAL_NAMES& names, int type, Asn1StringPtr value) {
  GeneralNamePtr name(GENERAL_NAME_new());
  if (name == nullptr) return OpenSslError("creating a subject alternative name");
  // From here `name` owns the value, so a failed push frees both together. The release after a
  // successful push prevents a double free.
  GENERAL_NAME_set0_value(name.get(), type, value.release());
  if (sk_GENERAL_NAME_push(&names, name.get()) <= 0) return OpenSslError("adding a subject alternative name");
  name.release();  // owned by `names` now
  return Error();
}

Error AddSubjectAltName(X509& cert, const std::vector<std::string>& dnsNames,
                        const std::vector<Ipv4Octets>& ipAddresses) {
  const GeneralNamesPtr names(GENERAL_NAMES_new());
  if (names == nullptr) return OpenSslError("creating the subject alternative names");
  for (const std::string& dnsName : dnsNames) {
    // OpenSSL would store any bytes; a dNSName must be IA5 (ASCII), so refuse here.
    if (!IsAscii(dnsName)) {
      return Error::New("DNS name " + Quoted(dnsName) + " cannot be encoded as an IA5String");
    }
    Asn1StringPtr text(ASN1_IA5STRING_new());
    if (text == nullptr || ASN1_STRING_set(text.get(), dnsName.data(), static_cast<int>(dnsName.size())) != 1) {
      return OpenSslError("setting a DNS name");
    }
    if (Error e = AppendGeneralName(*names, GEN_DNS, std::move(text))) return e;
  }
  // An iPAddress entry holds raw octets in network order, which is how Ipv4Octets stores them, so
  // no conversion is needed.
  for (const Ipv4Octets& address : ipAddresses) {
    Asn1StringPtr octets(ASN1_OCTET_STRING_new());
    if (octets == nullptr ||
        ASN1_OCTET_STRING_set(octets.get(), address.data(), static_cast<int>(address.size())) != 1) {
      return OpenSslError("setting an IP address");
    }
    if (Error e = AppendGeneralName(*names, GEN_IPADD, std::move(octets))) return e;
  }
  return AddExtension(cert, NID_subject_alt_name, names.get(), false, "subject alternative name");
}

}  // namespace

platform::Result<SerialNumber> RandomSerialNumber() {
  SerialNumber serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return OpenSslError("drawing random bytes");
  }
  return serial;
}

platform::Result<std::string> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, EVP_PKEY& key) {
  const X509Ptr cert(X509_new());
  if (cert == nullptr) return OpenSslError("creating the certificate");
  // Extensions are permitted only in version 3 certificates.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSslError("setting the version");
  if (Error e = SetSerialNumber(*cert, tmpl.serialNumber)) return e;
  if (Error e = SetSubjectAndIssuer(*cert, tmpl.organization)) return e;
  if (Error e = SetValidity(*cert, tmpl.notBefore, tmpl.notAfter)) return e;
  // The certificate does not take over the caller's handle, so `key` remains available for signing
  // below.
  if (X509_set_pubkey(cert.get(), &key) != 1) return OpenSslError("setting the public key");

  if (tmpl.keyUsage != 0) {
    if (Error e = AddKeyUsage(*cert, tmpl.keyUsage)) return e;
  }
  if (tmpl.serverAuth) {
    if (Error e = AddServerAuth(*cert)) return e;
  }
  if (Error e = AddBasicConstraints(*cert, tmpl.isCA)) return e;
  if (Error e = AddSubjectKeyIdentifier(*cert)) return e;
  // A subject alternative name must hold at least one entry, so the extension is left out when
  // both lists are empty.
  if (!tmpl.dnsNames.empty() || !tmpl.ipAddresses.empty()) {
    if (Error e = AddSubjectAltName(*cert, tmpl.dnsNames, tmpl.ipAddresses)) return e;
  }

  // X509_sign returns the signature's size, so success is any positive value rather than 1. A
  // change to the certificate after this point would invalidate the signature.
  if (X509_sign(cert.get(), &key, EVP_sha256()) <= 0) return OpenSslError("signing the certificate");

  // The encoder allocates the buffer when given null. It holds only public data, so a plain free
  // is enough, unlike the wipe that the private key's encoding gets.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return OpenSslError("encoding the certificate");
  std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return result;
}

}  // namespace vmledger::internal::utils
