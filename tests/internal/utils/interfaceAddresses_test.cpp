/*
 * Checks which interface addresses CertificateIpv4 turns into four octets and which it refuses,
 * first on addresses built from text, then on the machine's own loopback. Parse supplies the built
 * ones, and a table pairs each text with its octets or with nullopt. The last test takes what
 * ListInterfaces and ListAddresses return for "lo" and passes each entry through the same filter.
 */
#include "internal/utils/interfaceAddresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace vmledger::internal::utils {
namespace {

InterfaceAddress Parse(const char* text, bool hasNetmask = true) {
  InterfaceAddress address;
  address.hasNetmask = hasNetmask;
  // Both pointers view the same storage; the family set below decides which of the two layouts a
  // reader must use.
  auto* in = reinterpret_cast<sockaddr_in*>(&address.address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.address);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    // inet_pton fills in the address bytes alone, so the family has to be set by hand.
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return address;
}

struct AddressCase {
  const char* address;
  std::optional<Ipv4Octets> octets;
};

TEST(CertificateIpv4, TakesIpv4AndMappedOutsideLoopback) {
  const AddressCase cases[] = {
      {"192.0.2.2", Ipv4Octets{192, 0, 2, 2}},
      {"10.0.0.1", Ipv4Octets{10, 0, 0, 1}},
      {"169.254.7.9", Ipv4Octets{169, 254, 7, 9}},  // link-local is taken like any other
      {"0.0.0.0", Ipv4Octets{0, 0, 0, 0}},
      {"126.255.255.255", Ipv4Octets{126, 255, 255, 255}},
      {"128.0.0.1", Ipv4Octets{128, 0, 0, 1}},
      {"127.0.0.1", std::nullopt},
      {"127.255.3.4", std::nullopt},
      {"::ffff:10.9.8.7", Ipv4Octets{10, 9, 8, 7}},
      {"::ffff:127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"fd00::2", std::nullopt},
      {"::10.9.8.7", std::nullopt},  // IPv4-compatible, not IPv4-mapped
      {"64:ff9b::10.9.8.7", std::nullopt},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(CertificateIpv4(Parse(c.address)), c.octets);
  }
}

TEST(CertificateIpv4, RefusesNonIpAndMasklessEntries) {
  // The table accepts this address with a netmask, so the missing netmask alone causes the
  // refusal.
  EXPECT_EQ(CertificateIpv4(Parse("192.0.2.2", /*hasNetmask=*/false)), std::nullopt);
  InterfaceAddress unix_address;
  unix_address.address.ss_family = AF_UNIX;
  unix_address.hasNetmask = true;
  EXPECT_EQ(CertificateIpv4(unix_address), std::nullopt);
}

TEST(ListAddresses, LoopbackHasItsAddressAndAnUnknownInterfaceNone) {
  auto interfaces = ListInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().message();
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const NetworkInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_NE(lo->index, 0U);

  auto addresses = ListAddresses(*lo);
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  const bool hasLoopback = std::any_of(addresses->begin(), addresses->end(), [](const InterfaceAddress& a) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.address);
    // s_addr is kept in network byte order, so the constant is converted before comparing.
    return a.address.ss_family == AF_INET && in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  });
  EXPECT_TRUE(hasLoopback);
  for (const InterfaceAddress& a : *addresses) {
    EXPECT_TRUE(a.address.ss_family == AF_INET || a.address.ss_family == AF_INET6);
    EXPECT_EQ(CertificateIpv4(a), std::nullopt);
  }

  // "lo" is a prefix of this name; it must not pick up the loopback's entries.
  auto none = ListAddresses(NetworkInterface{.index = 0, .name = "l"});
  // An interface without entries yields an empty list, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vmledger::internal::utils
