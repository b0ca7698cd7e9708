#pragma once
// File-name resolution and the outbound address, used by start-up.
//
// The executable's location and the working directory are captured once when the process
// starts, so later changes of directory do not move where GetFilePath looks. All functions are
// thread-safe; GetFilePath may log through the default logger.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::utils {

// `path` unchanged when it exists (a directory too) or its status cannot be queried for a
// reason other than non-existence; the empty text for the empty path. Otherwise, after the
// default logger's INFO "File not found, searching in same directory as binary" (filename), the
// path joined below the executable's directory and cleaned lexically, whether or not that file
// exists; an absolute path is joined the same way. When the executable's location is unknown:
// ERROR "Error determining binary path" (error) and the empty text.
std::string GetFilePath(std::string_view path);

// True when `path` names an existing entry that is not a directory. False when it does not
// exist, and also when its status cannot be queried at all (say, a parent directory without
// search permission): nothing there is known to be usable.
bool FileExists(std::string_view path);

struct IPv4Address {
  std::array<std::uint8_t, 4> octets{};
  // Dotted decimal: "192.0.2.10".
  std::string String() const;
};

// The local address of a UDP socket connected to a public IPv4 address on port 80. Connecting
// a UDP socket sends nothing; it only makes the system pick the route and source address.
// Fails when there is no route.
platform::Result<IPv4Address> LookupOutboundIP();

// LookupOutboundIP, or the plain logger's fatal line with the error's text (exit status 1).
IPv4Address GetOutboundIP();

}  // namespace vmledger::utils
