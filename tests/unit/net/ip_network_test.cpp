/*
 * Checks the reading of address/prefix text, the containment test and the clearing of host bits. A
 * network may be entered with host bits set: its text keeps them, while containment and the
 * network address disregard them. Containment needs the same family and equal leading prefix bits,
 * so even a zero-length prefix holds addresses of its own family alone.
 */
#include "platform/net/ip_network.hpp"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

// A bad text records a failure and yields a default address, so the calling test goes on instead
// of dereferencing an empty result.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(IpNetwork, ParsesPrefixesWithinTheFamilyWidth) {
  // The upper limit follows the family: /104 is fine for an IPv6 address, while /33 is already too
  // long for IPv4. One leading zero passes, as in /08, but /0008 is refused.
  const char* good[] = {"0.0.0.0/0", "10.0.0.0/8", "10.0.0.5/24", "1.2.3.4/32", "::/0", "::/128",
                        "2001:db8::/32", "::ffff:10.0.0.0/104", "10.0.0.0/08"};
  for (const char* g : good) EXPECT_TRUE(IpNetwork::parse(g)) << g;

  const char* bad[] = {"", "10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
                       "10.0.0.0/+8", "10.0.0.0/ 8", "10.0.0.0 /8", " 10.0.0.0/8", "10.0.0.0/8 ",
                       "10.0.0.0/8/8", "10.0.0.0/0008", "10.0.0/8", "[::]/0", "::1%eth0/64",
                       "host/8", "10.0.0.0/1e1", "10.0.0.0/256"};
  for (const char* b : bad) EXPECT_FALSE(IpNetwork::parse(b)) << '"' << b << '"';
}

TEST(IpNetwork, ContainmentTable) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  };
  // Prefixes that end inside a byte are decided by single bits. fe80::1/10 fixes the bits
  // 1111111010, which febf:: shares, while fec0:: starts with 1111111011 and falls outside.
  const Case cases[] = {
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.5/24", "10.0.0.200", true},  // host bits in the entry are ignored
      {"10.0.0.5/24", "10.0.0.0", true},
      {"10.0.0.5/24", "10.0.1.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.255", true},
      {"192.168.1.1/31", "192.168.1.0", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},  // IPv4 networks never hold IPv6 peers
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::/0", "1.2.3.4", false},  // nor IPv6 networks IPv4 peers
      {"::/0", "0.0.0.0", false},
      {"::/0", "2001:db8::1", true},
      {"::ffff:0.0.0.0/96", "10.0.0.1", false},
      {"::ffff:0.0.0.0/96", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"fe80::1/10", "febf::", true},
      {"fe80::1/10", "fec0::", false},
  };
  for (const auto& c : cases) {
    auto net = IpNetwork::parse(c.network);
    ASSERT_TRUE(net) << c.network;
    EXPECT_EQ(net->contains(ip(c.address)), c.inside) << c.network << " ∋ " << c.address;
  }
}

TEST(IpNetwork, NetworkAddressClearsHostBits) {
  EXPECT_EQ(IpNetwork::parse("10.0.0.5/24")->network_address(), ip("10.0.0.0"));
  // A /9 keeps the top bit of the second byte, so 255 becomes 128. The /36 below keeps four bits
  // of the group abcd, which leaves a000.
  EXPECT_EQ(IpNetwork::parse("10.255.255.255/9")->network_address(), ip("10.128.0.0"));
  EXPECT_EQ(IpNetwork::parse("2001:db8:abcd::1/36")->network_address(), ip("2001:db8:a000::"));
  EXPECT_EQ(IpNetwork::parse("1.2.3.4/0")->network_address(), ip("0.0.0.0"));
  // Writing the network back must not mask it, so the entry still reads as it was typed.
  EXPECT_EQ(IpNetwork::parse("10.0.0.5/24")->to_string(), "10.0.0.5/24");
}

}  // namespace
}  // namespace qm::net
