// Runs GenerateCerts once in a process of its own, so tests can watch its files, its lines on
// standard error and its exit status: generate_certs CERT_PATH KEY_PATH.
#include <cstdio>

#include "internal/utils/certOperations.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: generate_certs CERT_PATH KEY_PATH\n", stderr);
    return 64;
  }
  vmledger::internal::utils::GenerateCerts(argv[1], argv[2]);
  return 0;
}
