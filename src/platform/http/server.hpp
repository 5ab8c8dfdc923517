#pragma once
// The listener: one TCP port serving HTTP/1.1 and HTTP/2, in plain text or over TLS, handing every
// request to one Handler. Connections are spread round-robin over the runtime's worker contexts
// (qm::rt::next_context) and live there; each HTTP/2 stream runs as a task of its own.
//
// Plain listener: a connection whose first 24 bytes are the HTTP/2 client preface is served as
// HTTP/2 (prior knowledge), any other as HTTP/1.1. TLS listener: the handshake must complete within
// 10 seconds; ALPN picks "h2" or "http/1.1" (no common protocol, or no ALPN at all, means HTTP/1.1).
//
// Request bodies are read lazily through Request::read_body and limited to kBodyLimit bytes. A body
// the handler leaves unread is drained (HTTP/1.1, up to the limit, else the connection closes) or its
// stream is reset (HTTP/2). Responses get their Content-Length from the codec; `omit_body` (HEAD)
// sends the length of `body` without the body.
//
// Limits against idle and hostile peers (ServerOptions): a connection must deliver its first request
// head within `first_request_timeout` of being accepted (the preface sniff and the TLS handshake
// count against it); later, once the first byte of an HTTP/1.1 request head has arrived, the whole
// head within `head_timeout`; a kept-alive HTTP/1.1 connection that sends nothing for
// `idle_timeout` after a response is closed, and an HTTP/2 connection without a running handler
// or an unsent answer for `idle_timeout` is sent GOAWAY and closed (a stream whose upload still
// drains after its answer does not count); an HTTP/2 header block must be complete within
// `head_timeout`, else GOAWAY and close; the HTTP/2 client preface, after the sniff or after TLS,
// within the first request's limit. Past the read limits the connection is closed without an
// answer. What one HTTP/2 connection may hold is bounded by `h2` (Http2Limits). Connections are
// counted: when the count reaches the soft RLIMIT_NOFILE less `descriptor_reserve`, a new
// connection is closed at once after accept, so that the database and the rest of the process can
// still open files; so is one from a peer address that already holds `max_peer_connections`
// (addresses in `trusted_proxies` excepted). An exception that escapes a connection's task is
// logged at WARN (target http::server) and ends that connection only.
//
// Once a request head is complete, its body must bring a byte at least every `body_idle_timeout`
// and be complete within `body_timeout` of the head; otherwise the request ends: HTTP/1.1 answers
// 408 (when the answer can still be sent) and closes, HTTP/2 resets the stream. A body can only be
// waited for while the peer may send it: the HTTP/2 time limits do not run while the server's
// own flow-control window holds it back. Request body bytes held by all connections together stay
// within `body_budget`: while they fill it, a request with a body is answered 503 without running
// its handler; a body whose bytes no longer fit is dropped and its request answered 503 instead of
// the handler's answer; either way its connection (HTTP/1.1) or its stream's upload (HTTP/2)
// ends. What a request only announces takes nothing. A response must make progress: each
// `send_timeout` (HTTP/1.1; Http2Limits::send_timeout on HTTP/2) it must hand the peer at least
// kSendProgress bytes, or the rest of what is held, else the connection is closed.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/failure.hpp"
#include "platform/http/message.hpp"
#include "platform/net/ip_address.hpp"

namespace qm::http {

// The request head a connection always takes: on HTTP/1.1 the request line and the header section
// together, CRLFs included (past it the answer is 431 and the connection closes, though a short
// request line can leave its fields a few bytes more); on HTTP/2 the default decoded header list,
// Http2Limits::max_header_list.
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

// The bounds of one HTTP/2 connection.
struct Http2Limits {
  // Decoded header list of one request (RFC 9113: name + value + 32 per field), as advertised in
  // SETTINGS_MAX_HEADER_LIST_SIZE. A request past it is answered 431 without running a handler.
  std::size_t max_header_list = kRequestHeadLimit;
  // Streams whose handler has not finished, reset streams included; a HEADERS frame beyond it is
  // refused with REFUSED_STREAM. Also advertised as SETTINGS_MAX_CONCURRENT_STREAMS.
  std::uint32_t max_streams = 128;
  // Handlers running at once; further admitted streams wait their turn and are dropped without
  // running when the peer resets them first.
  std::size_t max_running = 8;
  // Response body bytes held for the peer (submitted, not yet sent). Past it, new streams are
  // refused with REFUSED_STREAM and waiting handlers do not start.
  std::size_t pending_budget = 4 << 20;
  // A connection holding unsent data that the peer lets make less than kSendProgress bytes of
  // progress (or less than the rest) this long is closed.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
};

// What a response must hand the peer within each send timeout (or the rest of it, when less), so
// that a peer taking a byte at a time holds it no longer than one that takes nothing.
inline constexpr std::size_t kSendProgress = 16 * 1024;

struct ServerOptions {
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // A request body without a byte this long ends its request.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(30);
  // A request body not complete this long after its head ends its request.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(120);
  // HTTP/1.1: a response that makes less than kSendProgress bytes of progress (or less than the
  // rest) this long is abandoned and its connection closed.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  std::size_t descriptor_reserve = 128;
  // Connections one peer address may hold at once, over every listener of the process.
  std::size_t max_peer_connections = 1024;
  // Peer addresses exempt from max_peer_connections (a proxy carries many clients); each entry an
  // address in its strict textual form, entries that do not parse ignored.
  std::vector<std::string> trusted_proxies;
  // Request body bytes all connections of the process may hold at once (see above).
  std::size_t body_budget = std::size_t{256} << 20;
  Http2Limits h2;
  // The answer sent in place of a response whose head cannot be encoded: on HTTP/1.1 a field name
  // or value too long for one field, or a status above 999; on HTTP/2 a header block the encoder
  // refuses (over 64 KiB) or a header list over the peer's SETTINGS_MAX_HEADER_LIST_SIZE. Each case
  // is logged at ERROR (target http::server) and the stand-in is encoded before anything is written,
  // so no part of the refused head goes out. Null, or a stand-in that cannot be encoded either: a
  // bare 500 without fields or body on HTTP/1.1; on HTTP/2 the bare 500, and failing that
  // RST_STREAM(INTERNAL_ERROR). The connection (HTTP/1.1, when kept alive) and the other streams
  // (HTTP/2) go on.
  std::shared_ptr<const Response> internal_error;
};

// A TLS server configuration (certificate chain, key, protocol versions 1.2 and 1.3, ALPN), ready to
// be shared by every connection of a listener. TLS 1.2 offers only ECDHE suites with AES-GCM or
// ChaCha20-Poly1305. Opaque outside this module.
class TlsServerConfig;

// Builds the TLS server configuration from PEM texts, on the blocking pool (qm::rt::blocking), and
// resumes the caller on its own executor.
// `cert_pem`: a chain of PEM certificates in file order (blocks of other kinds are skipped).
// `key_pem`: exactly one private key (PKCS#1 "RSA PRIVATE KEY", PKCS#8 "PRIVATE KEY" or SEC1
// "EC PRIVATE KEY") anywhere among its PEM blocks. No client certificate is requested.
// Failure messages: "failed to parse certificate" (a certificate text that does not read as PEM
// certificates, or holds none); "failed to parse PEM" (a malformed PEM block in the key text);
// "The private key file contained no keys"; "The private key file containsed multiple keys (it must
// only contain one)"; otherwise the TLS library's error text (for example a key that does not match
// the certificate).
boost::asio::awaitable<std::expected<std::shared_ptr<TlsServerConfig>, qm::Failure>> make_tls_config(
    std::string cert_pem, std::string key_pem);

// Binds `addr` and serves plain HTTP/1.1 and HTTP/2 (prior knowledge) for ever. Returns only when
// binding fails, with the operating system's error text as the message. Accept errors that concern
// one connection (refused, aborted, reset) are skipped; others are logged at ERROR ("accept error:
// <text>", target http::server) and accepting resumes after one second. Requires qm::rt::start.
boost::asio::awaitable<qm::Failure> serve_http(qm::net::SocketAddress addr, Handler handler,
                                               ServerOptions options = {});

// The same over TLS with `tls`. A failed accept is retried after 50 ms without a message; a failed or
// timed-out handshake ends that connection silently.
boost::asio::awaitable<qm::Failure> serve_https(qm::net::SocketAddress addr, std::shared_ptr<TlsServerConfig> tls,
                                                Handler handler, ServerOptions options = {});

}  // namespace qm::http
