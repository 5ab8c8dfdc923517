#pragma once
// CIDR networks ("10.0.0.0/8", "2001:db8::/32") and containment tests on IpAddress values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ip_address.hpp"

namespace qm::net {

struct IpNetwork {
  IpAddress address;        // as written: host bits after the prefix are kept, and ignored by contains()
  std::uint8_t prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // Strict text: an address as IpAddress::parse takes it, "/", and one to three decimal digits
  // whose value is at most 32 (IPv4) or 128 (IPv6). No blanks anywhere; a bare address (no "/")
  // is refused. Returns nullopt on any other text.
  static std::optional<IpNetwork> parse(std::string_view text);

  // The address with every bit after the prefix cleared.
  IpAddress network_address() const;

  // Whether `ip` is of the same family and its first `prefix` bits equal the network's. An IPv4
  // network never contains an IPv6 address (IPv4-mapped ones included), and an IPv6 network, even
  // "::/0", never contains an IPv4 address.
  bool contains(const IpAddress& ip) const;

  // "<address as written>/<prefix>".
  std::string to_string() const;

  bool operator==(const IpNetwork&) const = default;
};

}  // namespace qm::net
