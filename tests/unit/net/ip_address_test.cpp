/*
 * Pins down how address and socket-address text is read and written back. The accepted tables go
 * from text to value to text, so they check parser and formatter together against a fixed
 * spelling. The zero-run test starts from raw bytes instead and uses Boost.Asio as a second
 * parser, so a mistake shared by our own parser and formatter would still show. An IPv4 address
 * and its IPv4-mapped IPv6 form count as different values.
 */
#include "platform/net/ip_address.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <gtest/gtest.h>

#include <string>

namespace qm::net {
namespace {

// Texts that parse, with the canonical form each must be written back as.
struct RoundTrip {
  const char* input;
  const char* canonical;
};

TEST(IpAddress, ParsesAndWritesCanonicalForm) {
  const RoundTrip cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.4", "192.0.2.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      // RFC 5952 4.2.2: a single zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      // 4.2.3: the longest run wins; on a tie the first one.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::0001", "fe80::1"},
      // IPv4-mapped in dotted form; IPv4-compatible and other embedded quads in hex.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"::0.0.0.1", "::1"},
      {"::1:0:0:0", "::1:0:0:0"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.input);
    ASSERT_TRUE(ip) << c.input;
    EXPECT_EQ(ip->to_string(), c.canonical) << c.input;
    // Parsing the output again shows that shortening loses nothing: 2001:0:0:1:0:0:0:1 is written
    // 2001:0:0:1::1, and that text must yield an equal address.
    auto again = IpAddress::parse(ip->to_string());
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(*again, *ip) << c.canonical;
  }
}

TEST(IpAddress, RefusesNonAddressText) {
  const char* cases[] = {
      "", " ", "1.2.3.4 ", " 1.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-1", "01.2.3.4",
      "1.2.3.04", "1..2.3", "1.2.3.4.", "0x1.2.3.4", "1.2.3.4:80", "localhost", "unknown",
      "[::1]", "::1%eth0", "fe80::1%1", ":", ":::", "1:::2", "::1::", "1::2::3", ":1::", "1:",
      "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7::8", "12345::", "::g", "::1/128",
      "::1.2.3", "::1.2.3.4.5", "1.2.3.4::", "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:01.2.3.4",
      "\t::1", "::1\n",
  };
  for (const char* c : cases) EXPECT_FALSE(IpAddress::parse(c)) << '"' << c << '"';
  // The explicit length of 8 keeps the NUL inside the view. As a plain C string the text would end
  // at the NUL and be the valid address 1.2.3.4.
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0", 8)));
}

TEST(IpAddress, FamiliesStayApart) {
  auto v4 = IpAddress::parse("127.0.0.1");
  auto mapped = IpAddress::parse("::ffff:127.0.0.1");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_FALSE(v4->is_v6);
  EXPECT_TRUE(mapped->is_v6);
  EXPECT_NE(*v4, *mapped);
}

// Every address whose groups are 0 or 1 (256 patterns, every zero-run layout) must be written so
// that an independent parser reads back the same bytes, and so must our own parser.
TEST(IpAddress, FormatterRoundTripsEveryZeroRunLayout) {
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::array<std::uint8_t, 16> b{};
    // A group takes two bytes, high byte first, so bit g of the mask sets the low byte at index
    // 2g+1. Mask 129 has bits 0 and 7, sets bytes 1 and 15, and gives 1:0:0:0:0:0:0:1, written
    // 1::1.
    for (int g = 0; g < 8; ++g)
      if (mask & (1u << g)) b[static_cast<std::size_t>(2 * g + 1)] = 1;
    auto text = IpAddress::v6(b).to_string();
    boost::system::error_code ec;
    auto back = boost::asio::ip::make_address_v6(text, ec);
    ASSERT_FALSE(ec) << text;
    EXPECT_EQ(back.to_bytes(), b) << text;
    EXPECT_EQ(text.find(":::"), std::string::npos) << text;
    auto parsed = IpAddress::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->bytes, b) << text;
  }
}

TEST(SocketAddress, ParsesAndWrites) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case good[] = {
      {"0.0.0.0:8200", "0.0.0.0:8200"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:8200", "[::]:8200"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
  };
  for (const auto& c : good) {
    auto sa = SocketAddress::parse(c.input);
    ASSERT_TRUE(sa) << c.input;
    EXPECT_EQ(sa->to_string(), c.written) << c.input;
  }
  // The table compares text alone, so this checks that address and port land in their own fields.
  auto sa = SocketAddress::parse("10.1.2.3:5000");
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->port, 5000);
  EXPECT_EQ(sa->ip, *IpAddress::parse("10.1.2.3"));

  // IPv6 needs brackets and IPv4 must not have them. Without brackets ::1:80 has no clear port, as
  // it is itself a valid IPv6 address.
  const char* bad[] = {
      "", "1.2.3.4", "1.2.3.4:", ":80", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+80", "1.2.3.4:8o",
      "1.2.3.4:123456", "localhost:80", "example.com:443", "::1:80", "[::1]", "[::1]80", "[::1:80",
      "::1]:80", "[1.2.3.4]:80", "[fe80::1%eth0]:80", " 1.2.3.4:80", "1.2.3.4:80 ", "1.2.3.4: 80",
      "[::1]:80:80", "0.0.0.0:8200\n",
  };
  for (const char* c : bad) EXPECT_FALSE(SocketAddress::parse(c)) << '"' << c << '"';
}

}  // namespace
}  // namespace qm::net
