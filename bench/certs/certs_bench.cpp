// What provisioning a TLS identity costs at start-up: the RSA-4096 key dominates, the certificate
// and the PEM text are small change beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "internal/utils/pemEncoding.h"
#include "internal/utils/rsaKey.h"
#include "internal/utils/selfSignedCertificate.h"

namespace vmledger::internal::utils {
namespace {

EvpPkeyPtr KeyOrDie(unsigned bits) {
  auto key = GenerateRsaKey(bits);
  if (!key) std::abort();
  return std::move(key).value();
}

void BM_GenerateRsaKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = GenerateRsaKey(static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(key);
  }
}
// Prime search makes single runs vary by seconds; a fixed count keeps the run bounded.
BENCHMARK(BM_GenerateRsaKey)->Arg(4096)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_CreateSelfSignedCertificate(benchmark::State& state) {
  const EvpPkeyPtr key = KeyOrDie(4096);
  const std::time_t now = std::time(nullptr);
  CertificateTemplate tmpl{
      .organization = "Quorlin",
      .notBefore = now,
      .notAfter = now + 365 * 86400,
      .keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment | kKeyUsageCertSign,
      .serverAuth = true,
      .isCA = true,
      .dnsNames = {"host.example"},
      .ipAddresses = {{192, 0, 2, 2}, {10, 0, 0, 1}},
  };
  for (auto _ : state) {
    auto serial = RandomSerialNumber();
    if (!serial) std::abort();
    tmpl.serialNumber = *serial;
    auto der = CreateSelfSignedCertificate(tmpl, *key);
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_CreateSelfSignedCertificate)->Unit(benchmark::kMicrosecond);

void BM_EncodePrivateKeyPem(benchmark::State& state) {
  const EvpPkeyPtr key = KeyOrDie(4096);
  for (auto _ : state) {
    auto der = MarshalPkcs8PrivateKey(*key);
    std::string pem = EncodePem("PRIVATE KEY", *der);
    benchmark::DoNotOptimize(pem);
  }
}
BENCHMARK(BM_EncodePrivateKeyPem)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vmledger::internal::utils
