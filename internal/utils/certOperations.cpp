#include "internal/utils/certOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/utils/interfaceAddresses.h"
#include "internal/utils/lexicalPath.h"
#include "internal/utils/outputFile.h"
#include "internal/utils/pemEncoding.h"
#include "internal/utils/rsaKey.h"
#include "internal/utils/selfSignedCertificate.h"
#include "log/log.h"

namespace vmledger::internal::utils {
namespace {

constexpr unsigned kKeyBits = 4096;
constexpr auto kValidity = std::chrono::hours(365 * 24);
constexpr std::string_view kOrganization = "Quorlin";

[[noreturn]] void FatalError(std::string_view prefix, const platform::Error& error) {
  std::string line(prefix);
  line += error.message();
  log::Fatal(line);
}

// The one stop that bypasses the plain logger: the error text alone, status 2.
[[noreturn]] void ExitWithHostNameError(int error) {
  std::string text = "reading the host name: ";
  text += std::strerror(error);
  text += '\n';
  // Best effort: the process ends either way.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  std::exit(2);
}

std::string HostNameOrExit() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) ExitWithHostNameError(errno);
  name[HOST_NAME_MAX] = '\0';  // gethostname may leave a truncated name unterminated
  return name;
}

bool DirectoryMissing(const std::string& directory) {
  struct stat status {};
  return ::stat(directory.c_str(), &status) != 0 && errno == ENOENT;
}

// The addresses the certificate names, interface by interface in the system's order. Failures
// cost only the addresses they hide and are logged; the certificate is still made.
std::vector<Ipv4Octets> CertificateAddresses() {
  std::vector<Ipv4Octets> chosen;
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    log::Print("Error enumerating interfaces: " + interfaces.error().message() + "\n");
    return chosen;
  }
  for (const NetworkInterface& networkInterface : *interfaces) {
    auto addresses = ListAddresses(networkInterface);
    if (!addresses) {
      log::Print("Oops: " + addresses.error().message() + "\n");
      continue;
    }
    for (const InterfaceAddress& address : *addresses) {
      if (auto octets = CertificateIpv4(address)) chosen.push_back(*octets);
    }
  }
  return chosen;
}

void WriteCertificateFile(const std::string& path, std::string_view pem) {
  auto file = OutputFile::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) FatalError("Failed to open " + path + " for writing: ", file.error());
  if (platform::Error e = file->WriteAll(pem)) FatalError("Failed to write data to " + path + ": ", e);
  if (platform::Error e = file->Close()) FatalError("Error closing " + path + ": ", e);
  log::Print("wrote " + path + "\n");
}

// The key file is opened before the key is encoded, so a failed encoding leaves it empty.
void WriteKeyFile(const std::string& path, const EVP_PKEY& key) {
  auto file = OutputFile::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) FatalError("Failed to open " + path + " for writing: ", file.error());
  auto der = MarshalPkcs8PrivateKey(key);
  if (!der) FatalError("Unable to marshal private key: ", der.error());
  if (platform::Error e = file->WriteAll(EncodePem("PRIVATE KEY", *der))) {
    FatalError("Failed to write data to " + path + ": ", e);
  }
  if (platform::Error e = file->Close()) FatalError("Error closing " + path + ": ", e);
  log::Print("wrote " + path + "\n");
}

}  // namespace

void GenerateCerts(const std::string& certPath, const std::string& keyPath) {
  const std::string hostName = HostNameOrExit();

  const std::string certDirectory = DirectoryOf(certPath);
  log::Print("GenerateCerts relative path for file creation is '" + certDirectory + "'\n");
  if (DirectoryMissing(certDirectory)) {
    log::Print("Certificate path does not exist, creating " + certDirectory + " before generating certificate\n");
    std::error_code ignored;
    // A directory that cannot be made shows up, with its reason, when the certificate is opened.
    std::filesystem::create_directories(certDirectory, ignored);
  }

  auto key = GenerateRsaKey(kKeyBits);
  if (!key) FatalError("Failed to generate private key: ", key.error());

  const auto now = std::chrono::system_clock::now();
  auto serialNumber = RandomSerialNumber();
  if (!serialNumber) FatalError("Failed to generate serial number: ", serialNumber.error());

  const CertificateTemplate tmpl{
      .serialNumber = *serialNumber,
      .organization = std::string(kOrganization),
      .notBefore = std::chrono::system_clock::to_time_t(now),
      .notAfter = std::chrono::system_clock::to_time_t(now + kValidity),
      // Self-signed: the certificate is its own authority, hence cA and certificate signing.
      .keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment | kKeyUsageCertSign,
      .serverAuth = true,
      .isCA = true,
      .dnsNames = {hostName},
      .ipAddresses = CertificateAddresses(),
  };
  auto der = CreateSelfSignedCertificate(tmpl, **key);
  if (!der) FatalError("Failed to create certificate: ", der.error());

  WriteCertificateFile(certPath, EncodePem("CERTIFICATE", *der));
  WriteKeyFile(keyPath, **key);
}

}  // namespace vmledger::internal::utils
