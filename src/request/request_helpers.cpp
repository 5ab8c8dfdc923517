/*
 * Works out who sent a request and what session it carries: the token in its cookies, the client's
 * address, and whether an address passes an allow-list. Overloads that take a whole request only
 * pick out its parts and delegate, and the text forms go through client_ip, so each rule is
 * decided in one place. Input that cannot be read is not reported as an error; it ends as nullopt,
 * the peer's address or a non-matching entry.
 */
#include "request/request_helpers.hpp"

#include <cstddef>

#include "platform/core/unicode.hpp"
#include "platform/net/ip_network.hpp"

namespace qm::request {

namespace {

// The '=' belongs to the prefix, so a cookie whose name merely begins the same way, such as
// "qm_session2=x", does not match.
constexpr std::string_view kCookiePrefix = "qm_session=";

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what let the loop index both views with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Visible ASCII and tab only, as a header value must be to be read as text.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  return true;
}

// Compares whole addresses for equality and does not expand networks, unlike ip_allowed.
bool is_trusted(const net::IpAddress& peer, std::span<const std::string> trusted_proxies) {
  for (const auto& entry : trusted_proxies) {
    auto ip = net::IpAddress::parse(entry);
    if (ip && *ip == peer) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> session_token_from_cookie(std::string_view cookie_header) {
  std::size_t start = 0;
  while (true) {
    std::size_t semi = cookie_header.find(';', start);
    std::string_view piece = trim_white_space(
        cookie_header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (piece.starts_with(kCookiePrefix) && piece.size() > kCookiePrefix.size())
      return std::string(piece.substr(kCookiePrefix.size()));
    if (semi == std::string_view::npos) return std::nullopt;
    // With "a=1; qm_session=abc" the first pass sees "a=1" and start becomes 4; the second pass
    // returns "abc". After a trailing ';' start equals the length, where substr still yields an
    // empty piece and the loop ends.
    start = semi + 1;
  }
}

std::optional<std::string> session_token_from_cookie(const http::Request& request) {
  // The first cookie header decides alone: if it holds no token, later ones are not searched.
  for (const auto& h : request.headers)
    if (ascii_iequals(h.name, "cookie")) return session_token_from_cookie(h.value);
  return std::nullopt;
}

net::IpAddress client_ip(const net::SocketAddress& peer, std::span<const http::Header> headers,
                         std::span<const std::string> trusted_proxies) {
  const net::IpAddress& fallback = peer.ip;
  if (trusted_proxies.empty() || !is_trusted(fallback, trusted_proxies)) return fallback;

  // The last header is the one the trusted proxy appended; earlier ones, and earlier elements of
  // it, came from the client and may name any address it likes.
  const http::Header* forwarded = nullptr;
  // There is no early exit, so each match replaces the one before and the last header wins.
  for (const auto& h : headers)
    if (ascii_iequals(h.name, "x-forwarded-for")) forwarded = &h;
  if (!forwarded || !visible_ascii(forwarded->value)) return fallback;

  std::string_view value = forwarded->value;
  // For "A, B" the last comma is at index 1, so the element is " B", which trims to "B". A value
  // without a comma is taken whole.
  std::size_t comma = value.rfind(',');
  std::string_view element = comma == std::string_view::npos ? value : value.substr(comma + 1);
  auto ip = net::IpAddress::parse(trim_white_space(element));
  return ip ? *ip : fallback;
}

net::IpAddress client_ip(const http::Request& request, std::span<const std::string> trusted_proxies) {
  return client_ip(request.peer, request.headers, trusted_proxies);
}

std::string forwarded_client_ip(const net::SocketAddress& peer, std::span<const http::Header> headers,
                                std::span<const std::string> trusted_proxies) {
  return client_ip(peer, headers, trusted_proxies).to_string();
}

std::string forwarded_client_ip(const http::Request& request, std::span<const std::string> trusted_proxies) {
  return client_ip(request, trusted_proxies).to_string();
}

bool ip_allowed(const net::IpAddress& ip, std::span<const std::string> allow_list) {
  // Must come before the loop, which would otherwise fall through to false and refuse everyone.
  if (allow_list.empty()) return true;
  for (const auto& raw : allow_list) {
    std::string_view entry = trim_white_space(raw);
    // An entry that parses as an address is settled by equality; only the others are tried as
    // networks.
    if (auto addr = net::IpAddress::parse(entry)) {
      if (*addr == ip) return true;
      continue;
    }
    if (auto network = net::IpNetwork::parse(entry))
      if (network->contains(ip)) return true;
  }
  return false;
}

}  // namespace qm::request
