#pragma once
// The one converter from OpenSSL's error queue to an Error.

#include <string_view>

#include "platform/error/error.h"

namespace vmledger::internal::utils {

// Drains the calling thread's OpenSSL error queue into one Error reading
// "<context>: <reason>[: <reason>...]", oldest entry first. With an empty queue (some calls fail
// without queueing anything) the text says so after the context. Always returns an error.
platform::Error OpenSslError(std::string_view context);

}  // namespace vmledger::internal::utils
