/*
 * Reads "address/prefix" text into a network and compares addresses with it by their leading bits,
 * leaving the stored address as written.
 */
#include "platform/net/ip_network.hpp"

#include <cstddef>

namespace qm::net {

namespace {

std::size_t width_bits(const IpAddress& ip) { return ip.is_v6 ? 128 : 32; }

}  // namespace

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  // Up to here prefix can be as large as 999; the limit makes the cast to one byte lossless.
  if (prefix > width_bits(*ip)) return std::nullopt;
  return IpNetwork{*ip, static_cast<std::uint8_t>(prefix)};
}

IpAddress IpNetwork::network_address() const {
  IpAddress out = address;
  std::size_t width = width_bits(address);
  for (std::size_t bit = prefix; bit < width; ++bit)
    out.bytes[bit / 8] = static_cast<std::uint8_t>(out.bytes[bit / 8] & ~(0x80u >> (bit % 8)));
  return out;
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.is_v6 != address.is_v6) return false;
  std::size_t full = prefix / 8;
  for (std::size_t i = 0; i < full; ++i)
    if (ip.bytes[i] != address.bytes[i]) return false;
  unsigned rest = prefix % 8;
  // Whole-byte prefixes are decided already; for /128, bytes[full] would lie past the array.
  if (rest == 0) return true;
  // For /12, full is 1 and rest is 4, so the mask is 0xf0.
  auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
  return (ip.bytes[full] & mask) == (address.bytes[full] & mask);
}

std::string IpNetwork::to_string() const { return address.to_string() + "/" + std::to_string(prefix); }

}  // namespace qm::net
