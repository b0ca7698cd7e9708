#pragma once
// The host's network interfaces and their addresses, and which of those addresses a certificate
// for the host names. Reads the system's state on each call; no caching, safe from any thread.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace vmledger::internal::utils {

struct NetworkInterface {
  unsigned index = 0;
  std::string name;
};

// One address of an interface, copied out of the system's list.
struct InterfaceAddress {
  sockaddr_storage address{};
  bool hasNetmask = false;
};

using Ipv4Octets = std::array<std::uint8_t, 4>;

// Every interface in the order the system lists them, whatever its state or kind.
platform::Result<std::vector<NetworkInterface>> ListInterfaces();

// The addresses of one interface in the order the system lists them. An interface that has gone
// since it was listed has none.
platform::Result<std::vector<InterfaceAddress>> ListAddresses(const NetworkInterface& networkInterface);

// The four octets under which a certificate names `address`: taken are IP addresses with a
// netmask that are IPv4, or IPv6 of the IPv4-mapped form (::ffff:a.b.c.d), outside 127.0.0.0/8.
// Anything else gives nullopt.
std::optional<Ipv4Octets> CertificateIpv4(const InterfaceAddress& address);

}  // namespace vmledger::internal::utils
