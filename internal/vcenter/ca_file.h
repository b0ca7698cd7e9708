#pragma once
// VCENTER_CA_FILE: a PEM bundle of the certificates that vCenter certificates are verified
// against, in place of the system's roots, for vCenters whose certificate comes from their own
// CA. Read once at start-up; the file is loaded again by each session's connection.

#include <string>

#include "platform/error/error.h"

namespace vmledger::vcenter {

inline constexpr const char* kCaFileVariable = "VCENTER_CA_FILE";

// The path VCENTER_CA_FILE names, as given (relative to the working directory), after checking
// that it holds at least one PEM certificate; empty when the variable is unset or empty.
// Errors: "unable to use VCENTER_CA_FILE <path>: <reason>" for a file that cannot be opened or
// read, or that holds no certificate.
platform::Result<std::string> CaFileSetting();

}  // namespace vmledger::vcenter
