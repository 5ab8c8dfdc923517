/*
 * Checks three request helpers: finding the session token in a cookie header, working out the
 * client's address, and matching an address against an allow list. The client address starts as
 * the connection's peer and is replaced by a forwarded one when the peer is on the trusted list
 * and the last forwarded element parses; otherwise the peer stands. The helpers differ in how they
 * treat blanks: allow-list entries are trimmed, trusted entries are not. IPv4 and IPv4-mapped IPv6
 * addresses do not match each other in either list.
 */
#include "request/request_helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::request {
namespace {

using Headers = std::vector<http::Header>;

// The default port is arbitrary, since the expected results hold addresses without ports. A bad
// text records a failure and goes on with a default address.
net::SocketAddress peer(const char* ip, std::uint16_t port = 41000) {
  auto a = net::IpAddress::parse(ip);
  EXPECT_TRUE(a) << ip;
  return {a.value_or(net::IpAddress{}), port};
}

TEST(SessionCookie, TokenFromHeaderTable) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  // The header is split at semicolons, each part is trimmed, and the name must match exactly, case
  // included, with the equals sign right after it. Empty values are passed over: in the first row
  // qm_session= is skipped and the next pair gives TOKEN. Among non-empty values the first wins.
  const Case cases[] = {
      {"theme=dark; qm_session=; qm_session=TOKEN ; other=1", "TOKEN"},
      {"qm_session=abc", "abc"},
      {"  qm_session=abc  ", "abc"},
      {"\tqm_session=abc\t;x=y", "abc"},
      {"a=1;qm_session=first;qm_session=second", "first"},
      {"qm_session=a=b%20c", "a=b%20c"},  // returned as found, no decoding
      {"qm_session=x y", "x y"},
      {"\u00a0qm_session=nbsp\u3000", "nbsp"},  // Unicode white space is trimmed too
      {"xqm_session=abc", std::nullopt},
      {"qm_sessionx=abc", std::nullopt},
      {"qm_session =abc", std::nullopt},
      {"QM_SESSION=abc", std::nullopt},
      {"qm_session", std::nullopt},
      {"qm_session=", std::nullopt},
      {"qm_session=;", std::nullopt},
      {";;;", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_token_from_cookie(c.header), c.token) << '"' << c.header << '"';
}

TEST(SessionCookie, OnlyTheFirstCookieHeaderIsRead) {
  http::Request r;
  EXPECT_EQ(session_token_from_cookie(r), std::nullopt);
  r.headers = {{"accept", "*/*"}, {"cookie", "a=1"}, {"cookie", "qm_session=late"}};
  // The first cookie header holds no token, and the search ends there although the second one has
  // it.
  EXPECT_EQ(session_token_from_cookie(r), std::nullopt);
  r.headers = {{"cookie", "qm_session=early"}, {"cookie", "qm_session=late"}};
  EXPECT_EQ(session_token_from_cookie(r), "early");
}

TEST(ClientIp, Table) {
  const std::vector<std::string> loopback = {"127.0.0.1"};
  const std::vector<std::string> several = {"bogus", " 10.0.0.9", "10.0.0.1", "::1"};
  const std::vector<std::string> none = {};
  struct Case {
    const char* name;
    const char* peer;
    Headers headers;
    // Points at one of the lists above, which live until the test ends.
    const std::vector<std::string>* trusted;
    const char* expected;
  };
  const Case cases[] = {
      {"untrusted peer ignores the header",
       "203.0.113.9",
       {{"x-forwarded-for", "198.51.100.7"}},
       &loopback,
       "203.0.113.9"},
      {"trusted peer, one element",
       "127.0.0.1",
       {{"x-forwarded-for", "198.51.100.7"}},
       &loopback,
       "198.51.100.7"},
      {"trusted peer takes the last element",
       "127.0.0.1",
       {{"x-forwarded-for", "6.6.6.6, 198.51.100.7"}},
       &loopback,
       "198.51.100.7"},
      {"last element trimmed",
       "127.0.0.1",
       {{"x-forwarded-for", "10.0.0.1 ,\t198.51.100.7 "}},
       &loopback,
       "198.51.100.7"},
      {"last header wins",
       "127.0.0.1",
       {{"x-forwarded-for", "6.6.6.6"}, {"accept", "*/*"}, {"x-forwarded-for", "5.5.5.5, 198.51.100.7"}},
       &loopback,
       "198.51.100.7"},
      {"spoofed earlier header cannot win",
       "127.0.0.1",
       {{"x-forwarded-for", "198.51.100.7"}, {"x-forwarded-for", "junk"}},
       &loopback,
       "127.0.0.1"},
      {"header name case ignored",
       "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7"}},
       &loopback,
       "198.51.100.7"},
      {"IPv6 element", "127.0.0.1", {{"x-forwarded-for", "2001:DB8::7"}}, &loopback, "2001:db8::7"},
      {"no header", "127.0.0.1", {{"x-real-ip", "198.51.100.7"}}, &loopback, "127.0.0.1"},
      {"junk element", "127.0.0.1", {{"x-forwarded-for", "unknown"}}, &loopback, "127.0.0.1"},
      {"element with port", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7:5000"}}, &loopback, "127.0.0.1"},
      {"bracketed element", "127.0.0.1", {{"x-forwarded-for", "[2001:db8::7]"}}, &loopback, "127.0.0.1"},
      {"zone id", "127.0.0.1", {{"x-forwarded-for", "fe80::1%eth0"}}, &loopback, "127.0.0.1"},
      {"trailing comma", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7,"}}, &loopback, "127.0.0.1"},
      {"empty value", "127.0.0.1", {{"x-forwarded-for", ""}}, &loopback, "127.0.0.1"},
      {"non-ASCII byte",
       "127.0.0.1",
       {{"x-forwarded-for", "caf\xc3\xa9, 198.51.100.7"}},
       &loopback,
       "127.0.0.1"},
      {"control byte", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7\x01"}}, &loopback, "127.0.0.1"},
      {"DEL byte",
       "127.0.0.1",
       {{"x-forwarded-for",
         "\x7f"
         "198.51.100.7"}},
       &loopback,
       "127.0.0.1"},
      {"tab allowed", "127.0.0.1", {{"x-forwarded-for", "\t198.51.100.7\t"}}, &loopback, "198.51.100.7"},
      {"IPv6 peer does not match IPv4 entry", "::1", {{"x-forwarded-for", "198.51.100.7"}}, &loopback, "::1"},
      {"mapped peer does not match IPv4 entry",
       "::ffff:127.0.0.1",
       {{"x-forwarded-for", "198.51.100.7"}},
       &loopback,
       "::ffff:127.0.0.1"},
      {"entry with leading blank never matches",
       "10.0.0.9",
       {{"x-forwarded-for", "198.51.100.7"}},
       &several,
       "10.0.0.9"},
      {"later entry matches", "10.0.0.1", {{"x-forwarded-for", "198.51.100.7"}}, &several, "198.51.100.7"},
      {"IPv6 entry matches IPv6 peer",
       "::1",
       {{"x-forwarded-for", "198.51.100.7"}},
       &several,
       "198.51.100.7"},
      {"empty trusted list", "127.0.0.1", {{"x-forwarded-for", "198.51.100.7"}}, &none, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = client_ip(peer(c.peer), c.headers, *c.trusted);
    EXPECT_EQ(got.to_string(), c.expected) << c.name;
    // The text form must agree with the address form on every row, so both are held to the same
    // expectation.
    EXPECT_EQ(forwarded_client_ip(peer(c.peer), c.headers, *c.trusted), c.expected) << c.name;
  }
}

TEST(ClientIp, RequestOverloadUsesItsPeerAndHeaders) {
  http::Request r;
  r.peer = peer("127.0.0.1", 5555);
  r.headers = {{"x-forwarded-for", "10.1.1.1"}};
  const std::vector<std::string> trusted = {"127.0.0.1"};
  EXPECT_EQ(forwarded_client_ip(r, trusted), "10.1.1.1");
  // With the same headers and trusted list, changing the peer alone must turn the forwarded
  // address off.
  r.peer = peer("192.0.2.4");
  EXPECT_EQ(forwarded_client_ip(r, trusted), "192.0.2.4");
  EXPECT_EQ(client_ip(r, trusted), *net::IpAddress::parse("192.0.2.4"));
}

TEST(IpAllowed, Table) {
  using List = std::vector<std::string>;
  struct Case {
    List list;
    const char* ip;
    bool allowed;
  };
  // An empty list admits everyone, but a list whose entries are all unusable admits no one, so a
  // typing error cannot open access. A bad entry is skipped and later ones still count, as with
  // junk followed by 1.2.3.4. An entry is a bare address or a network; ports and brackets make it
  // unusable.
  const Case cases[] = {
      {{}, "1.2.3.4", true},
      {{}, "::1", true},
      {{"10.0.0.0/8"}, "10.20.30.40", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"  192.0.2.5\t"}, "192.0.2.5", true},
      {{"\u00a0192.0.2.5\u2003"}, "192.0.2.5", true},
      {{"192.0.2.5"}, "192.0.2.6", false},
      {{"10.0.0.5/24"}, "10.0.0.200", true},
      {{" 10.0.0.0/8 "}, "10.1.1.1", true},
      {{"not-an-address"}, "1.2.3.4", false},
      {{"10.0.0.0/33"}, "10.0.0.1", false},
      {{""}, "1.2.3.4", false},
      {{"   "}, "1.2.3.4", false},
      {{"junk", "1.2.3.4"}, "1.2.3.4", true},
      {{"::/0"}, "1.2.3.4", false},
      {{"::/0"}, "::ffff:1.2.3.4", true},
      {{"::/0"}, "2001:db8::1", true},
      {{"0.0.0.0/0"}, "::ffff:1.2.3.4", false},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", false},
      {{"::ffff:127.0.0.1"}, "127.0.0.1", false},
      {{"2001:db8::/32", "10.0.0.0/8"}, "2001:db8:1::1", true},
      {{"2001:DB8::1"}, "2001:db8::1", true},
      {{"1.2.3.4:80"}, "1.2.3.4", false},
      {{"[::1]"}, "::1", false},
  };
  for (const auto& c : cases) {
    auto ip = net::IpAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    // Brackets around the entries make blank and empty ones visible in a failure message.
    std::string shown;
    for (const auto& e : c.list) shown += "[" + e + "]";
    EXPECT_EQ(ip_allowed(*ip, c.list), c.allowed) << shown << " vs " << c.ip;
  }
}

}  // namespace
}  // namespace qm::request
