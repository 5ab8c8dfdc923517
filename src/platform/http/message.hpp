#pragma once
// The protocol-neutral request and response that the HTTP/1.1 and HTTP/2 codecs exchange with the
// router. Nothing here depends on the protocol that carried the request.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/secure.hpp"
#include "platform/net/ip_address.hpp"

namespace qm::http {

// Upper bound of a request body, in bytes.
inline constexpr std::size_t kBodyLimit = 2'097'152;

struct Header {
  std::string name;  // lower case
  std::string value;
};

enum class BodyError {
  TooLarge,    // the body exceeds kBodyLimit (announced or actual length)
  Incomplete,  // the peer stopped sending before the body ended
};

struct Request {
  std::string method;                // "GET", "POST", ...
  std::string path;                  // raw path as sent, not percent-decoded, without the query
  std::optional<std::string> query;  // raw text after the first '?', absent when there is no '?'
  std::vector<Header> headers;       // arrival order, names lower case
  net::SocketAddress peer;           // TCP peer of the connection
  int http_version = 11;             // 10, 11 or 20

  // Reads the whole body, at most kBodyLimit bytes. Call at most once. A request whose handler
  // never reads the body has it drained (or its stream reset) by the codec.
  std::function<boost::asio::awaitable<std::expected<std::string, BodyError>>()> read_body;

  // First header of that (lower-case) name, or null.
  const std::string* header(std::string_view lower_name) const {
    for (const auto& h : headers)
      if (h.name == lower_name) return &h.value;
    return nullptr;
  }
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // sent in this order; Content-Length is added by the codec
  std::string body;
  bool omit_body = false;  // HEAD: Content-Length of `body` is sent, the body is not
  // The body is secret material shown once (unseal shares): the codecs overwrite the body itself
  // once it has been handed to the transport or when it is dropped unsent. (The copies the codecs
  // make of any answer's head and body are overwritten for every answer.)
  bool sensitive = false;

  // Overwrites the body with zeros when it is `sensitive`.
  void wipe_sensitive_body() {
    if (sensitive) secure_zero(body.data(), body.size());
  }

  void set_header(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
};

// What a listener calls for every request: the router, in the running server.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace qm::http
