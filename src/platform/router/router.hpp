#pragma once
// Path-and-method router with typed argument extraction.
//
// A route is a path pattern plus (method, handler) pairs. Patterns are "/"-separated segments
// matched against the raw request path (before percent-decoding):
//   - a literal segment matches itself exactly (case-sensitive);
//   - `{name}` matches exactly one non-empty segment;
//   - `{*name}` stands last and matches the whole non-empty rest of the path, slashes included.
// A literal beats a parameter, and a parameter beats a wildcard, at the first position where two
// matching patterns differ. Trailing slashes are significant; the query plays no part.
//
// Dispatch: no pattern matches -> 404 with an empty body and no headers. HEAD runs the route's own
// HEAD handler when one is registered, else the GET handler in full; either way its status and
// headers (Content-Length of its body included) are sent without the body. Any other method the
// route does not serve -> 405 with an empty body and `Allow` listing the route's methods in
// registration order, comma-separated, GET followed by HEAD ("GET,HEAD,POST"); an explicit HEAD
// handler adds nothing to that list.
//
// Handlers take their arguments through extractors (below), decoded in the order they are listed;
// the first extractor that fails answers with its plain-text refusal and the handler does not run.
//
// Thread-safety: a finished router is immutable and may serve any number of requests at once.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/form/form.hpp"
#include "platform/http/message.hpp"
#include "platform/json/json.hpp"
#include "platform/net/ip_address.hpp"

namespace qm::router {

// What an extractor sees of one request.
struct Context {
  http::Request& request;
  // Raw (still percent-encoded) captures of the matched pattern, in pattern order.
  std::vector<std::pair<std::string_view, std::string>> captures;
  // The state attached with Router::with_state (null when none was attached). Held by the router;
  // an extractor that hands it on copies it.
  const std::shared_ptr<void>& state;
};

// The plain-text refusal every extractor failure answers with: `status`, Content-Type
// "text/plain; charset=utf-8" and `body`.
http::Response refusal(int status, std::string body);

// A type-erased route handler: extracts the arguments and runs the handler.
using RouteFn = std::function<boost::asio::awaitable<http::Response>(Context&)>;

// An extractor is a type E with
//   using value_type = ...;   // what the handler receives
//   static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context&);
// The error is the complete refusal to send. The extractors below cover every request part.

// The TCP peer's socket address. Never fails.
struct Peer {
  using value_type = net::SocketAddress;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// A copy of every request header, in arrival order, names lower case. Never fails.
struct Headers {
  using value_type = std::vector<http::Header>;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// The pattern's single capture, percent-decoded. Invalid UTF-8 after decoding answers 400
// "Invalid URL: Invalid UTF-8 in `<name>`".
struct PathValue {
  using value_type = std::string;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// The pattern's two captures in pattern order (`{id}` and `{tid}`), each as PathValue.
struct PathPair {
  using value_type = std::pair<std::string, std::string>;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// The query string (absent = empty) decoded into T (T::form_schema(), see form.hpp).
// Failure: 400 "Failed to deserialize query string: <message>".
template <class T>
struct Query {
  using value_type = T;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// The body decoded as "application/x-www-form-urlencoded" into T.
// 415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`" unless the
// Content-Type is visible ASCII and starts with exactly that text; 413 / 400 "Failed to buffer the
// request body: ..." when reading fails; 422 "Failed to deserialize form body: <message>".
template <class T>
struct Form {
  using value_type = T;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// The body decoded as JSON into T (T::json_schema(), see json.hpp).
// 415 "Expected request with `Content-Type: application/json`" unless the Content-Type is a JSON
// media type; 413 / 400 when reading fails; 400 "Failed to parse the request body as JSON: <detail>"
// for syntax errors; 422 "Failed to deserialize the JSON body into the target type: <detail>".
template <class T>
struct Json {
  using value_type = T;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// Like Json<T>, but a request without any Content-Type header gives nullopt and its body is not read.
template <class T>
struct OptionalJson {
  using value_type = std::optional<T>;
  static boost::asio::awaitable<std::expected<value_type, http::Response>> extract(Context& ctx);
};

// Binds a handler to its extractors: `handler<E1, E2, ...>(fn)` where fn is callable as
// `boost::asio::awaitable<http::Response> fn(E1::value_type, E2::value_type, ...)`.
// The extractors run in the listed order; the first failure is answered and fn does not run.
template <class... Extractors, class Fn>
RouteFn handler(Fn fn);

class Router {
 public:
  Router();

  // Adds `fn` for `method` ("GET", "POST", "DELETE", ...) on `pattern`. "HEAD" registers a handler
  // that answers HEAD instead of the GET handler, for a GET whose effects a HEAD must not have; it
  // must come after the pattern's GET. Registering a second handler for one method of one pattern,
  // HEAD before GET, or a malformed pattern, is a programming error: the process logs it and aborts.
  Router& route(std::string_view method, std::string_view pattern, RouteFn fn);

  // Moves every route of `other` into this router, after the existing ones. A pattern held by both
  // routers is a programming error (logged, abort).
  Router& merge(Router other);

  // Attaches the state handed to extractors (Context::state).
  Router& with_state(std::shared_ptr<void> state);

  // Dispatches one request (see the top of this file). The router must outlive the returned task.
  boost::asio::awaitable<http::Response> dispatch(http::Request& request) const;

  // The finished router as a listener handler. The handler keeps the router alive, and must
  // outlive the tasks it returns (the listeners keep it while a connection is served).
  http::Handler into_handler() &&;

  // "GET,HEAD,POST" for the route matching `path`, or nullopt when none matches (for tests).
  std::optional<std::string> allow_for(std::string_view path) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether a Content-Type value names a JSON media type: type "application" with subtype "json" or
// a "+json" suffix, case-insensitive, parameters allowed; visible ASCII only.
bool is_json_content_type(std::string_view value);

// Whether a Content-Type value is visible ASCII (tabs allowed) and starts with exactly
// "application/x-www-form-urlencoded".
bool is_form_content_type(std::string_view value);

}  // namespace qm::router

#include "platform/router/router_impl.hpp"
