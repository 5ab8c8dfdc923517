#pragma once
// IP addresses and socket addresses as plain values, parsed and written without name lookup.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four bytes, the rest stay zero

  static IpAddress v4(std::array<std::uint8_t, 4> b);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b);

  // Strict textual form only: dotted quad, or RFC 4291 IPv6 text (embedded dotted quad allowed).
  // Zone ids, ports, brackets and surrounding blanks are refused.
  static std::optional<IpAddress> parse(std::string_view text);

  // Dotted quad, or the RFC 5952 canonical IPv6 form ("::ffff:1.2.3.4" for IPv4-mapped addresses).
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80" or "[::1]:80"; a host name, or IPv6 without brackets, is refused.
  static std::optional<SocketAddress> parse(std::string_view text);
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace qm::net
