/*
 * Converts IPv4 and IPv6 addresses, and address-and-port pairs, between text and plain byte
 * values. A colon in the text selects the IPv6 parser, otherwise the dotted-quad parser runs, and
 * the IPv6 parser calls the latter for a trailing quad. Parsing stops with nullopt at the first
 * thing that does not fit, so callers get no partial value. The socket address layer splits off
 * the port and passes the host to the same address parser. Writing goes from the stored bytes,
 * high byte first, back to text.
 */
#include "platform/net/ip_address.hpp"

#include <cstddef>

namespace qm::net {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which parse_v6 uses to find the end of a group.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad: exactly four decimal parts 0..255, no sign, no leading zero (to rule out the
// octal reading some resolvers give "010"), at most three digits each.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // The cap of three digits keeps value at 999 or less. A fourth digit stays unread and fails
    // the next '.' test or the end test.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    // "0" passes because its length is 1, while "00" and "01" are refused.
    if (len > 1 && text[start] == '0') return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// RFC 4291 section 2.2 text: up to eight groups of 1..4 hex digits, at most one "::", and an
// optional trailing dotted quad that stands for the last two groups.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  // The shortest valid text is "::", and the check also makes text[0] readable below.
  if (text.size() < 2) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  int count = 0;        // groups written so far
  int gap = -1;         // index in `groups` where "::" stands, or -1
  std::size_t pos = 0;

  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == text.size()) return std::array<std::uint8_t, 16>{};
  } else if (text[0] == ':') {
    return std::nullopt;
  }

  while (pos < text.size()) {
    // Keeps the write at index count inside the array: a ninth group ends here.
    if (count >= 8) return std::nullopt;
    // A trailing dotted quad: the rest of the text holds a '.' before any ':'.
    std::string_view rest = text.substr(pos);
    std::size_t colon = rest.find(':');
    std::size_t dot = rest.find('.');
    if (dot != std::string_view::npos && colon == std::string_view::npos) {
      // The quad fills two groups, so at most six may precede it; with count 6 it lands in groups
      // 6 and 7.
      if (count > 6) return std::nullopt;
      auto quad = parse_v4(rest);
      if (!quad) return std::nullopt;
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(((*quad)[0] << 8) | (*quad)[1]);
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(((*quad)[2] << 8) | (*quad)[3]);
      pos = text.size();
      break;
    }
    unsigned value = 0;
    std::size_t start = pos;
    // Four hex digits at most, so value fits the 16 bits it is cast to.
    while (pos < text.size() && pos - start < 4) {
      int h = hex_value(text[pos]);
      if (h < 0) break;
      value = (value << 4) | static_cast<unsigned>(h);
      ++pos;
    }
    // A group needs a digit, which also refuses the third colon of ":::".
    if (pos == start) return std::nullopt;
    groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;  // fifth hex digit, '%', ']', '/', blank, ...
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // A second "::" would leave open how many zero groups each one stands for.
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }

  if (gap < 0) {
    if (count != 8) return std::nullopt;
  } else {
    if (count > 7) return std::nullopt;  // "::" must stand for at least one group
    int missing = 8 - count;
    // Slides the groups written after "::" to the end, last one first so that none is overwritten
    // before it has moved. For "1:2::3", count is 3, gap 2 and missing 5: group 2 moves to index
    // 7, and indexes 2 to 6 are then zeroed.
    for (int i = count - 1; i >= gap; --i) groups[static_cast<std::size_t>(i + missing)] = groups[static_cast<std::size_t>(i)];
    for (int i = gap; i < gap + missing; ++i) groups[static_cast<std::size_t>(i)] = 0;
  }

  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::string v4_text(const std::uint8_t* b) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (i) s.push_back('.');
    s += std::to_string(b[i]);
  }
  return s;
}

// Skips leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
void append_hex_group(std::string& s, unsigned g) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xf;
    if (d || started || shift == 0) {
      s.push_back(kHex[d]);
      started = true;
    }
  }
}

// RFC 5952: lower-case hex without leading zeros; the longest run of two or more zero groups
// (the first such run on a tie) becomes "::"; IPv4-mapped addresses end in a dotted quad.
std::string v6_text(const std::array<std::uint8_t, 16>& b) {
  bool mapped = true;
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return "::ffff:" + v4_text(b.data() + 12);

  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];

  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 has runs at
    // 2 and 5, and is written "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      s += "::";
      // Skips the rest of the run; the loop's own ++i supplies the last step.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!s.empty() && s.back() != ':') s.push_back(':');
    append_hex_group(s, g[static_cast<std::size_t>(i)]);
  }
  return s;
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> b) {
  IpAddress a;
  a.is_v6 = false;
  // The other twelve bytes stay zero, so the defaulted operator== can compare the whole array.
  for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = b[i];
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddress a;
  a.is_v6 = true;
  a.bytes = b;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find(':') != std::string_view::npos) {
    auto b = parse_v6(text);
    if (!b) return std::nullopt;
    return v6(*b);
  }
  auto b = parse_v4(text);
  if (!b) return std::nullopt;
  return v4(*b);
}

std::string IpAddress::to_string() const {
  if (!is_v6) return v4_text(bytes.data());
  return v6_text(bytes);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host, port_text;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.starts_with(':')) return std::nullopt;
    port_text = after.substr(1);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // Five digits at most keep port below 100000 in the loop. Leading zeros are accepted here:
  // "00080" gives 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  bool bracketed = text.starts_with('[');
  if (bracketed != ip->is_v6) return std::nullopt;  // "[1.2.3.4]:80" is not a socket address
  return SocketAddress{*ip, static_cast<std::uint16_t>(port)};
}

std::string SocketAddress::to_string() const {
  // The brackets separate the address's own colons from the port, and SocketAddress::parse
  // requires them for IPv6.
  if (ip.is_v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace qm::net
