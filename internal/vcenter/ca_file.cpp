#include "internal/vcenter/ca_file.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "internal/utils/opensslError.h"

namespace vmledger::vcenter {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// Loads the file the way the TLS client will, so that what passes here is what verifies there.
platform::Error LoadCertificates(const std::string& path) {
  // OpenSSL's reason for a missing file is a bare "system lib"; the errno text says more.
  if (std::ifstream probe(path, std::ios::binary); !probe) return platform::Error::New(std::strerror(errno));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return internal::utils::OpenSslError("X509_STORE_new");
  if (X509_STORE_load_file(store.get(), path.c_str()) != 1) {
    return internal::utils::OpenSslError("no PEM certificate could be read");
  }
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return {};
  }
  return platform::Error::New("the file holds no certificate");
}

}  // namespace

platform::Result<std::string> CaFileSetting() {
  const char* value = std::getenv(kCaFileVariable);
  if (value == nullptr || value[0] == '\0') return std::string();
  const std::string path(value);
  if (platform::Error e = LoadCertificates(path)) {
    return platform::Error::Wrap("unable to use " + std::string(kCaFileVariable) + " " + path + ": ", e);
  }
  return path;
}

}  // namespace vmledger::vcenter
