/*
 * Generates an RSA key through OpenSSL's EVP interface and encodes a private key as PKCS #8 DER in
 * memory. The functions share no state, and the key handle stays usable after it has been encoded.
 */
#include "internal/utils/rsaKey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "internal/utils/opensslError.h"

namespace vmledger::internal::utils {

platform::Result<EvpPkeyPtr> GenerateRsaKey(unsigned bits) {
  const EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (ctx == nullptr) return OpenSslError("creating the RSA key generator");
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return OpenSslError("starting RSA key generation");

  unsigned primes = 2;
  unsigned exponent = 65537;
  // The array stores the addresses of `bits`, `primes` and `exponent`, so all three must stay
  // alive until EVP_PKEY_CTX_set_params has read them. The parameters apply to a context already
  // initialised for key generation.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0) return OpenSslError("setting the RSA key parameters");

  // A null pointer makes OpenSSL allocate the key, which the returned handle then owns.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return OpenSslError("generating the RSA key");
  return EvpPkeyPtr(key);
}

platform::Result<std::string> MarshalPkcs8PrivateKey(const EVP_PKEY& key) {
  const Pkcs8PrivateKeyInfoPtr info(EVP_PKEY2PKCS8(&key));
  if (info == nullptr) return OpenSslError("building the PKCS #8 structure");
  // Starting from null makes the encoder allocate the buffer, which this function must then free.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return OpenSslError("encoding the PKCS #8 structure");
  std::string result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  // The buffer holds the secret key: wipe it before it goes back to the allocator.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return result;
}

}  // namespace vmledger::internal::utils
