/*
 * Decides whether a form POST comes from this server's own pages, and builds the 403 page for
 * those that do not. The Origin header is compared with Host after both are split into host and
 * port; Sec-Fetch-Site is consulted only when there is no Origin.
 */
#include "web/origin.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "web/pages/layout.hpp"

namespace qm::web {

namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  // A view into the parsed text, which must outlive this struct.
  std::optional<std::string_view> port;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Empty text is refused, so "host:" with no port after the colon does not parse.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt for anything else (empty host, a bad port,
// user info, a path).
std::optional<Authority> parse_authority(std::string_view text) {
  Authority a;
  std::string_view host;
  std::string_view rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets, such as "::1", leaves an
    // empty host and is refused.
    auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (host.empty() || host.find_first_of("/?#@ \t") != std::string_view::npos) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':' || !all_digits(rest.substr(1))) return std::nullopt;
    a.port = rest.substr(1);
  }
  a.host = lowered(host);
  return a;
}

bool same_authority(std::string_view origin, std::string_view host_header) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = lowered(origin.substr(0, sep));
  const std::string_view default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  auto from = parse_authority(origin.substr(sep + 3));
  auto own = parse_authority(host_header);
  if (!from || !own || from->host != own->host) return false;
  auto port_of = [&](const Authority& a) -> std::string_view { return a.port ? *a.port : default_port; };
  // Leading zeros aside, ports are compared as written.
  auto trimmed = [](std::string_view p) {
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    return p;
  };
  return trimmed(port_of(*from)) == trimmed(port_of(*own));
}

}  // namespace

// Header names are compared in lower case and must arrive that way. The first Host counts, and
// every Origin must match it.
bool gui_post_origin_allowed(std::span<const http::Header> headers) {
  const std::string* host = nullptr;
  bool has_origin = false;
  for (const auto& h : headers) {
    if (h.name == "host" && host == nullptr) host = &h.value;
  }
  for (const auto& h : headers) {
    if (h.name != "origin") continue;
    has_origin = true;
    if (host == nullptr || !same_authority(h.value, *host)) return false;
  }
  if (has_origin) return true;
  for (const auto& h : headers) {
    if (h.name != "sec-fetch-site") continue;
    const std::string site = lowered(h.value);
    // Other values, such as "same-origin" and "none", pass, and so does a request with neither
    // header.
    if (site == "cross-site" || site == "same-site") return false;
  }
  return true;
}

http::Response cross_origin_refusal() {
  return html_response(message_page(std::nullopt, "Request refused",
                                    "This form was sent from another site and has been refused. Open "
                                    "the page on this server and try again."),
                       403);
}

}  // namespace qm::web
