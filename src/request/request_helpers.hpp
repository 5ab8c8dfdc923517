#pragma once
// Stateless helpers that both faces and the audit writer use to read a request: the client address
// behind trusted reverse proxies, address allow-lists, and the GUI session token in a Cookie header.
// None touches the database or the shared state, none fails, and all are pure functions that any
// request task may call concurrently.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"

namespace qm::request {

// Name of the GUI session cookie.
inline constexpr std::string_view kSessionCookieName = "qm_session";

// The session token in a Cookie header value: the first ';'-separated piece that, trimmed of
// Unicode white space, starts with "qm_session=" and has something after it; the rest of the piece
// is returned as found. An empty "qm_session=" piece is skipped. No such piece: nullopt.
std::optional<std::string> session_token_from_cookie(std::string_view cookie_header);

// The same, read from the request's first `cookie` header; nullopt without one.
std::optional<std::string> session_token_from_cookie(const http::Request& request);

// The client address of a request. The peer's address, unless the peer equals one of
// `trusted_proxies` (each entry parsed untrimmed as an address; same family and bytes; entries that
// do not parse never match). For a trusted peer the LAST `x-forwarded-for` header is read (the one
// the proxy itself appended), and of it the element after the last ','; trimmed, it must parse as
// an address to be answered. A missing header, a value holding bytes outside 0x20..0x7E other than
// tab, or an element that is not an address gives the peer's address. An empty trusted list
// always gives the peer's address. Header names are compared without regard to case.
net::IpAddress client_ip(const net::SocketAddress& peer, std::span<const http::Header> headers,
                         std::span<const std::string> trusted_proxies);
net::IpAddress client_ip(const http::Request& request, std::span<const std::string> trusted_proxies);

// client_ip written as text: dotted quad, or the RFC 5952 form ("::ffff:a.b.c.d" when mapped).
std::string forwarded_client_ip(const net::SocketAddress& peer, std::span<const http::Header> headers,
                                std::span<const std::string> trusted_proxies);
std::string forwarded_client_ip(const http::Request& request, std::span<const std::string> trusted_proxies);

// Whether `ip` passes an allow-list of addresses and CIDR networks. An empty list allows every
// address. Each entry is trimmed of Unicode white space; an address matches when equal (same family
// and bytes), a network when it contains `ip` (same family; host bits of the entry ignored). An
// entry that is neither never matches, so a list holding only such entries refuses everything.
bool ip_allowed(const net::IpAddress& ip, std::span<const std::string> allow_list);

}  // namespace qm::request
