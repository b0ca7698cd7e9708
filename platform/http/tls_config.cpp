/*
 * Builds the TLS context for the server from two PEM files. Both files are read into memory first,
 * then Configure applies protocol limits, loads the certificate with its chain, and finally loads
 * the key and checks it against the certificate. During handshakes OpenSSL calls SelectAlpn to
 * settle the application protocol. Failures come back as Error values, and those from OpenSSL take
 * their text from the calling thread's error queue, which is why that queue is kept free of stale
 * entries.
 */
#include "platform/http/tls_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vmledger::platform::http {
namespace {

namespace ssl = boost::asio::ssl;

// Groups in order of preference; nothing else is accepted, X25519 included.
constexpr const char* kGroups = "P-521:P-384:P-256";
// The TLS 1.2 suites in order of preference. TLS 1.3 keeps the library's standard suites.
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An empty file is not an error here; it fails later in Configure, when no PEM block is found.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  return data;
}

// Offers "http/1.1" when the client lists it; a client that lists only other protocols is
// refused with the no_application_protocol alert, and one that lists none goes on without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The list is a run of entries, each a length byte followed by that many bytes. For 2 "h2" 8
  // "http/1.1" (12 bytes), i goes from 0 to 3, where the length is 8 and the name matches.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // An entry that claims more bytes than remain ends the scan, so the comparison below stays
    // inside the list; the client is then refused.
    if (i + 1 + len > inlen) break;
    if (len == sizeof(kHttp11) && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Error Configure(SSL_CTX* ctx, const std::string& cert_pem, const std::string& cert_file,
                const std::string& key_pem, const std::string& key_file) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return OpenSslError("tls: min version: ");
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return OpenSslError("tls: groups: ");
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return OpenSslError("tls: cipher suites: ");
  // With the server preference option the order of kTls12Suites decides; without it the client's
  // order would.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);

  // The memory BIO reads the string in place without copying it, so the PEM text must outlive the
  // BIO.
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) return OpenSslError("tls: failed to find any PEM data in certificate input " + cert_file + ": ");
  // The context takes its own reference to the certificate, so `leaf` still frees the one it
  // holds. The key below works the same way.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return OpenSslError("tls: certificate " + cert_file + ": ");
  SSL_CTX_clear_chain_certs(ctx);
  // The same BIO goes on after the leaf, so the file must hold the server's own certificate first
  // and the intermediates after it.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {  // takes ownership on success only
      X509_free(extra);
      return OpenSslError("tls: certificate chain " + cert_file + ": ");
    }
  }
  ERR_clear_error();  // the end of the PEM data leaves a "no start line" entry

  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslError("tls: failed to find any PEM data in key input " + key_file + ": ");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return OpenSslError("tls: private key " + key_file + ": ");
  // Compares the loaded key with the loaded certificate, so it has to come after both.
  if (SSL_CTX_check_private_key(ctx) != 1) return OpenSslError("tls: private key does not match public key: ");
  return Error();
}

}  // namespace

Error OpenSslError(std::string_view context) {
  std::string text(context);
  // Takes the oldest entry, which is normally nearest to the cause; 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  if (code == 0) {
    text.append("unknown error");
    return Error::New(std::move(text));
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  text.append(buf);
  // Later entries of the same failure are dropped, or the next error on this thread would report
  // them as its own.
  ERR_clear_error();
  return Error::New(std::move(text));
}

Result<std::shared_ptr<TlsContext>> NewServerTlsContext(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert = ReadWholeFile(cert_file);
  if (!cert) return cert.error();
  Result<std::string> key = ReadWholeFile(key_file);
  if (!key) return key.error();
  // The Asio context constructor reports failure by throwing; the catch turns that into an Error
  // like the others.
  try {
    auto context = std::make_shared<TlsContext>(ssl::context::tls_server);
    if (Error e = Configure(context->native_handle(), *cert, cert_file, *key, key_file)) return e;
    return context;
  } catch (const std::exception& e) {
    return Error::New(std::string("tls: ") + e.what());
  }
}

}  // namespace vmledger::platform::http
