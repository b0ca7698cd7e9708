/*
 * Reads interfaces and addresses from the system with if_nameindex and getifaddrs and copies them
 * into plain values, so nothing returned points into the system's lists. A caller picks an entry
 * from ListInterfaces, passes it to ListAddresses, and gives each resulting address to
 * CertificateIpv4, which decides whether it yields four octets. The two lists are joined by name,
 * because a getifaddrs entry carries no index.
 */
#include "internal/utils/interfaceAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace vmledger::internal::utils {
namespace {

struct NameIndexDeleter {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

platform::Error SystemError(std::string_view context, int error) {
  std::string text(context);
  text += ": ";
  text += std::strerror(error);
  return platform::Error::New(std::move(text));
}

// IPv4 entries carry the address label, which is the interface name or "<name>:<alias>"; an
// interface name never holds ':', so the prefix identifies the interface.
bool BelongsTo(const ifaddrs& entry, const NetworkInterface& networkInterface) {
  if (entry.ifa_name == nullptr) return false;
  const std::string_view name(entry.ifa_name);
  if (name == networkInterface.name) return true;
  // For the interface "eth0", the label "eth0:1" matches while "eth01" fails at the ':' test. The
  // size test comes first and keeps the index inside the name.
  return entry.ifa_addr != nullptr && entry.ifa_addr->sa_family == AF_INET &&
         name.size() > networkInterface.name.size() && name.starts_with(networkInterface.name) &&
         name[networkInterface.name.size()] == ':';
}

// Gives the number of bytes to copy, since a plain sockaddr is too small to hold an IPv6 address.
// Zero marks a family that ListAddresses skips.
std::size_t AddressLength(sa_family_t family) {
  switch (family) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
  }
}

}  // namespace

platform::Result<std::vector<NetworkInterface>> ListInterfaces() {
  const std::unique_ptr<struct if_nameindex, NameIndexDeleter> list(if_nameindex());
  if (list == nullptr) return SystemError("listing network interfaces", errno);
  std::vector<NetworkInterface> interfaces;
  // The array ends with an entry whose index is 0 and whose name is null, so the index is tested
  // before the name is read.
  for (const struct if_nameindex* entry = list.get(); entry->if_index != 0; ++entry) {
    interfaces.push_back(NetworkInterface{.index = entry->if_index, .name = entry->if_name});
  }
  return interfaces;
}

platform::Result<std::vector<InterfaceAddress>> ListAddresses(const NetworkInterface& networkInterface) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return SystemError("listing the addresses of " + networkInterface.name, errno);
  }
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (!BelongsTo(*entry, networkInterface)) continue;
    // Link-layer entries (AF_PACKET) are not addresses a peer could reach the host at.
    const std::size_t length = entry->ifa_addr == nullptr ? 0 : AddressLength(entry->ifa_addr->sa_family);
    if (length == 0) continue;
    InterfaceAddress address;
    // The family field is copied along with the rest, and CertificateIpv4 branches on it. Bytes
    // past `length` stay zero from the initializer.
    std::memcpy(&address.address, entry->ifa_addr, length);
    address.hasNetmask = entry->ifa_netmask != nullptr;
    addresses.push_back(address);
  }
  return addresses;
}

std::optional<Ipv4Octets> CertificateIpv4(const InterfaceAddress& address) {
  if (!address.hasNetmask) return std::nullopt;
  Ipv4Octets octets{};
  if (address.address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.address);
    std::memcpy(octets.data(), &in.sin_addr, octets.size());
  } else if (address.address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::nullopt;
    // The mapped form is ten zero bytes, two 0xff bytes and then the IPv4 address, hence offset 10
    // + 2 = 12.
    std::memcpy(octets.data(), in6.sin6_addr.s6_addr + 12, octets.size());
  } else {
    return std::nullopt;
  }
  // Tested after both branches, so a mapped loopback address is refused as well. The octets are in
  // network order, which puts the leading one at index 0.
  if (octets[0] == 127) return std::nullopt;
  return octets;
}

}  // namespace vmledger::internal::utils
