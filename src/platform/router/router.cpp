// Route matching, method dispatch and the non-template extractors.
#include "platform/router/router.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/core/log.hpp"

namespace qm::router {

namespace {

constexpr std::string_view kTarget = "quillmere::router";

struct Segment {
  // The order of the enumerators matters: preferred() compares them with <, so a literal must stay
  // lowest and a wildcard highest.
  enum class Kind { Literal, Param, Wildcard } kind = Kind::Literal;  // also the match priority
  std::string text;                                                   // literal text or parameter name
};

struct MethodHandler {
  std::string method;
  RouteFn fn;
};

// One pattern with its handlers in registration order. route() and merge() abort rather than let
// two routes of the same shape into a table.
struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<MethodHandler> methods;
};

// Being noreturn, it lets callers go on after a check as if the condition held; route()
// dereferences its compiled segments that way.
[[noreturn]] void programming_error(const std::string& what) {
  log::error(kTarget, "invalid route table", {log::text("error", what)});
  std::fprintf(stderr, "invalid route table: %s\n", what.c_str());
  std::abort();
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Appends to `out`.
template <class Out>
void split_path_into(std::string_view path, Out& out) {
  // A path without a leading slash yields no parts and so matches no route, since a compiled
  // pattern has at least one segment.
  if (path.empty() || path[0] != '/') return;
  std::size_t start = 1;
  // Gives one part per slash, a count the PathParts constructor relies on. The parts are views
  // into path and must not outlive it.
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  split_path_into(path, out);
  return out;
}

// The parts of a request path, held inline for paths of up to kInline parts.
class PathParts {
 public:
  static constexpr std::size_t kInline = 16;

  // Sixteen slashes give sixteen parts and just fill the inline array; seventeen go to the heap. A
  // path without a leading slash gives no parts, so its slash count does not matter.
  explicit PathParts(std::string_view path) {
    if (!path.empty() && path[0] == '/' &&
        static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) > kInline) {
      split_path_into(path, heap_);
      return;
    }
    split_path_into(path, *this);
  }
  // Called by split_path_into, which takes this object as its output. There is no bounds check
  // here: the constructor's slash count keeps size_ within kInline.
  void push_back(std::string_view part) { inline_[size_++] = part; }
  std::span<const std::string_view> view() const {
    // heap_ holds parts only when the constructor chose it, so an empty heap_ means the inline
    // parts are the ones to use.
    if (!heap_.empty()) return heap_;
    return {inline_.data(), size_};
  }

 private:
  std::array<std::string_view, kInline> inline_;
  std::size_t size_ = 0;
  std::vector<std::string_view> heap_;
};

// Turns a pattern into segments, or returns nullopt when it is malformed. "/f/{*rest}" gives the
// literal "f" and a wildcard named "rest".
std::optional<std::vector<Segment>> compile(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') return std::nullopt;
  std::vector<Segment> out;
  const auto parts = split_path(pattern);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string_view p = parts[k];
    Segment s;
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      s.kind = Segment::Kind::Param;
      if (!name.empty() && name[0] == '*') {
        // A wildcard must be the last segment because matches() returns as soon as it reaches one
        // and would ignore anything after it.
        if (k + 1 != parts.size()) return std::nullopt;
        s.kind = Segment::Kind::Wildcard;
        name.remove_prefix(1);
      }
      // Refuses "{}" as well as "{*}", whose name is empty once the star is removed.
      if (name.empty()) return std::nullopt;
      s.text = std::string(name);
    } else {
      // A literal may not contain braces, so a partly bracketed segment such as "a{b}" is
      // malformed.
      if (p.find('{') != std::string_view::npos || p.find('}') != std::string_view::npos) return std::nullopt;
      s.text = std::string(p);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Parameter names are ignored: "/x/{id}" and "/x/{name}" match the same paths and therefore have
// the same shape.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].kind != b[k].kind) return false;
    if (a[k].kind == Segment::Kind::Literal && a[k].text != b[k].text) return false;
  }
  return true;
}

// Matches `parts` against a route; fills the raw captures.
bool matches(const Route& r, std::span<const std::string_view> parts, std::string_view path,
             std::vector<std::pair<std::string_view, std::string>>* captures) {
  const auto& segs = r.segments;
  std::size_t offset = 1;  // byte offset of parts[k] in path
  for (std::size_t k = 0; k < segs.size(); ++k) {
    const Segment& s = segs[k];
    if (s.kind == Segment::Kind::Wildcard) {
      if (k >= parts.size()) return false;
      // Cut from the path itself so that the inner slashes survive. For "/a/b/c" against
      // "/a/{*rest}", offset is 3 and rest is "b/c".
      const std::string_view rest = path.substr(offset);
      // "/a/" does have an empty second part, but nothing remains for the wildcard to capture.
      if (rest.empty()) return false;
      // The name is a view of the route's own segment text, so captures are valid only while the
      // route table stays unchanged; the value is a copy.
      if (captures) captures->emplace_back(s.text, std::string(rest));
      return true;
    }
    if (k >= parts.size()) return false;
    if (s.kind == Segment::Kind::Literal) {
      if (parts[k] != s.text) return false;
    } else {
      if (parts[k].empty()) return false;
      if (captures) captures->emplace_back(s.text, std::string(parts[k]));
    }
    offset += parts[k].size() + 1;
  }
  // Without a wildcard, parts left over mean the path is longer than the pattern.
  return segs.size() == parts.size();
}

// Whether route a is preferred over b: at the first differing segment kind, the lower kind wins.
bool preferred(const Route& a, const Route& b) {
  // Both routes have matched the same path, so literals at the same position are equal in both.
  // Routes of different shape then differ in kind somewhere within the common length.
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t k = 0; k < n; ++k)
    if (a.segments[k].kind != b.segments[k].kind) return a.segments[k].kind < b.segments[k].kind;
  return false;
}

std::string allow_list(const Route& r) {
  std::string out;
  for (const auto& m : r.methods) {
    if (m.method == "HEAD") continue;  // listed with the route's GET
    if (!out.empty()) out.push_back(',');
    out += m.method;
    // HEAD is listed even without a handler of its own, because dispatch_with falls back to the
    // GET handler.
    if (m.method == "GET") out += ",HEAD";
  }
  return out;
}

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    // The cast puts bytes from 0x80 up above the limit, so they are refused, as are DEL and
    // control characters other than tab.
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Strips only spaces and tabs, the optional whitespace of HTTP header values.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether `params` (the text after the media type's first ';') is a list of name=value parameters.
bool valid_parameters(std::string_view params) {
  while (true) {
    const std::size_t semi = params.find(';');
    std::string_view p = trim_ows(params.substr(0, semi));
    // Empty pieces are skipped, so a trailing ';' as in "application/json;" is accepted.
    if (!p.empty()) {
      const std::size_t eq = p.find('=');
      // Only the outer blanks were trimmed, so a space before '=' makes the name an invalid token.
      if (eq == std::string_view::npos || !is_token(p.substr(0, eq))) return false;
      const std::string_view v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        // quoted string: anything visible inside
      } else if (!is_token(v)) {
        return false;
      }
    }
    if (semi == std::string_view::npos) return true;
    params.remove_prefix(semi + 1);
  }
}

}  // namespace

// The table behind a Router. route() and merge() change the routes and rebuild the index, while
// dispatch only reads it.
struct Router::Impl {
  std::vector<Route> routes;
  std::shared_ptr<void> state;
  // The routes (indices into `routes`, in registration order) that can match a path of k parts:
  // candidates[k] for k below candidates.size(), else `wildcards` (every route ending in a
  // wildcard). Rebuilt whenever `routes` changes.
  std::vector<std::vector<std::size_t>> candidates;
  std::vector<std::size_t> wildcards;

  void reindex() {
    std::size_t longest = 0;
    for (const auto& r : routes) longest = std::max(longest, r.segments.size());
    // One slot for each part count from 0 to the longest pattern.
    candidates.assign(longest + 1, {});
    wildcards.clear();
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const auto& segs = routes[i].segments;
      const bool wild = !segs.empty() && segs.back().kind == Segment::Kind::Wildcard;
      if (wild) {
        wildcards.push_back(i);
        // A wildcard route of n segments matches n or more parts. With "/a/b", "/f/{*p}" and
        // "/x/y/z", candidates[2] is {0, 1}, candidates[3] is {1, 2}, and longer paths use
        // wildcards, {1}.
        for (std::size_t k = segs.size(); k <= longest; ++k) candidates[k].push_back(i);
      } else {
        candidates[segs.size()].push_back(i);
      }
    }
  }
};

http::Response refusal(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.set_header("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

bool is_json_content_type(std::string_view value) {
  if (!visible_ascii(value)) return false;
  const std::size_t semi = value.find(';');
  // Without a ';', semi is npos and substr takes the whole value.
  const std::string_view media = trim_ows(value.substr(0, semi));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (semi != std::string_view::npos && !valid_parameters(value.substr(semi + 1))) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // "application/problem+json" passes. The length test demands something before the suffix, so a
  // bare "+json" is refused.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Unlike the JSON check this is case-sensitive and compares only the beginning, so ";
// charset=utf-8" may follow.
bool is_form_content_type(std::string_view value) {
  return visible_ascii(value) && value.starts_with("application/x-www-form-urlencoded");
}

// Copies of a Router share this one table, so a route added through one copy is seen by the
// others.
Router::Router() : impl_(std::make_shared<Impl>()) {}

Router& Router::route(std::string_view method, std::string_view pattern, RouteFn fn) {
  auto segments = compile(pattern);
  if (!segments) programming_error("malformed pattern " + std::string(pattern));
  if (method.empty()) programming_error("empty method on " + std::string(pattern));
  const bool head = method == "HEAD";
  for (auto& r : impl_->routes) {
    if (!same_shape(r.segments, *segments)) continue;
    // The same shape under other parameter names would match the same paths, so neither route
    // could be preferred.
    if (r.pattern != pattern)
      programming_error("patterns " + r.pattern + " and " + std::string(pattern) + " overlap");
    bool has_get = false;
    for (const auto& m : r.methods) {
      if (m.method == method)
        programming_error(std::string(method) + " " + std::string(pattern) + " registered twice");
      has_get = has_get || m.method == "GET";
    }
    if (head && !has_get) programming_error("HEAD " + std::string(pattern) + " registered before its GET");
    // Only the method list grows; segments and route indices are unchanged, so the index needs no
    // rebuild.
    r.methods.push_back({std::string(method), std::move(fn)});
    return *this;
  }
  // A pattern new to the table has no GET yet, so HEAD cannot come first.
  if (head) programming_error("HEAD " + std::string(pattern) + " registered before its GET");
  Route r;
  r.pattern = std::string(pattern);
  r.segments = std::move(*segments);
  r.methods.push_back({std::string(method), std::move(fn)});
  impl_->routes.push_back(std::move(r));
  // Without the rebuild, find_route would not see the new route.
  impl_->reindex();
  return *this;
}

// Handlers for one pattern are not combined: GET in one router and POST on the same pattern in the
// other aborts. The state attached to `other` is not taken over.
Router& Router::merge(Router other) {
  for (auto& r : other.impl_->routes) {
    for (const auto& mine : impl_->routes)
      if (same_shape(mine.segments, r.segments))
        programming_error("merged pattern " + r.pattern + " exists already");
    impl_->routes.push_back(std::move(r));
  }
  // Drops the moved-from routes and then rebuilds, so that the index of `other` holds no stale
  // positions.
  other.impl_->routes.clear();
  other.impl_->reindex();
  impl_->reindex();
  return *this;
}

Router& Router::with_state(std::shared_ptr<void> state) {
  impl_->state = std::move(state);
  return *this;
}

namespace {

// Picks the best route by path alone. The pointer leads into impl.routes and is valid until the
// table changes.
const Route* find_route(const Router::Impl& impl, std::string_view path,
                        std::vector<std::pair<std::string_view, std::string>>* captures) {
  const PathParts split(path);
  const auto parts = split.view();
  // Paths with more parts than the longest pattern can only match a wildcard route.
  const auto& candidates = parts.size() < impl.candidates.size() ? impl.candidates[parts.size()] : impl.wildcards;
  const Route* best = nullptr;
  for (std::size_t i : candidates) {
    const Route& r = impl.routes[i];
    // Candidates are tried without captures, so capture strings are built only for the winner, in
    // a second pass below.
    if (matches(r, parts, path, nullptr) && (best == nullptr || preferred(r, *best))) best = &r;
  }
  if (best && captures) matches(*best, parts, path, captures);
  return best;
}

// `impl` outlives the task: a router outlives the tasks of its dispatch, and a listener handler
// outlives the tasks it returns. (A reference rather than a shared owner: the count of a router
// shared by every worker thread would be written twice per request.)
boost::asio::awaitable<http::Response> dispatch_with(const Router::Impl& impl, http::Request& request) {
  // ctx lives in the coroutine frame, so the reference given to the handler stays valid while the
  // handler is suspended.
  Context ctx{request, {}, impl.state};
  const Route* route = find_route(impl, request.path, &ctx.captures);
  if (route == nullptr) {
    http::Response r;
    r.status = 404;
    co_return r;
  }
  const bool head = request.method == "HEAD";
  const MethodHandler* chosen = nullptr;
  for (const auto& m : route->methods)
    if (m.method == request.method) chosen = &m;
  // Reached only when the route has no HEAD handler of its own; the GET handler then runs in full.
  if (chosen == nullptr && head)
    for (const auto& m : route->methods)
      if (m.method == "GET") chosen = &m;
  if (chosen != nullptr) {
    http::Response r = co_await chosen->fn(ctx);
    // Whichever handler answered a HEAD, its body is never sent (its Content-Length is).
    if (head) r.omit_body = true;
    co_return r;
  }
  http::Response r;
  // The route was chosen before the method was looked at. With GET on "/a/b" and POST on "/a/{x}",
  // a POST to "/a/b" gets 405 and does not fall back to the parameter route.
  r.status = 405;
  r.set_header("allow", allow_list(*route));
  co_return r;
}

}  // namespace

boost::asio::awaitable<http::Response> Router::dispatch(http::Request& request) const {
  return dispatch_with(*impl_, request);
}

http::Handler Router::into_handler() && {
  // The lambda takes over ownership of the table, and the fresh Impl leaves this Router empty but
  // usable instead of holding a null pointer.
  std::shared_ptr<const Impl> impl = std::move(impl_);
  impl_ = std::make_shared<Impl>();
  return [impl](http::Request& request) { return dispatch_with(*impl, request); };
}

std::optional<std::string> Router::allow_for(std::string_view path) const {
  const Route* r = find_route(*impl_, path, nullptr);
  if (r == nullptr) return std::nullopt;
  return allow_list(*r);
}

// ---- extractors ----

boost::asio::awaitable<std::expected<net::SocketAddress, http::Response>> Peer::extract(Context& ctx) {
  co_return ctx.request.peer;
}

boost::asio::awaitable<std::expected<std::vector<http::Header>, http::Response>> Headers::extract(
    Context& ctx) {
  co_return ctx.request.headers;
}

namespace {

// Decoding happens only after matching on the raw path, so an encoded slash in a segment does not
// split it.
std::expected<std::string, http::Response> decode_capture(
    const std::pair<std::string_view, std::string>& capture) {
  auto decoded = form::decode_path_value(capture.second);
  if (!decoded)
    return std::unexpected(
        refusal(400, "Invalid URL: Invalid UTF-8 in `" + std::string(capture.first) + "`"));
  return std::move(*decoded);
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, http::Response>> PathValue::extract(Context& ctx) {
  // A count other than one comes from the pattern the handler was registered on, not from the
  // client, hence 500 rather than 400.
  if (ctx.captures.size() != 1) co_return std::unexpected(refusal(500, "Wrong number of path arguments"));
  co_return decode_capture(ctx.captures[0]);
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, http::Response>> PathPair::extract(
    Context& ctx) {
  if (ctx.captures.size() != 2) co_return std::unexpected(refusal(500, "Wrong number of path arguments"));
  auto first = decode_capture(ctx.captures[0]);
  // The first capture that fails decides the answer, and the second is then not decoded.
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto second = decode_capture(ctx.captures[1]);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return std::pair<std::string, std::string>(std::move(*first), std::move(*second));
}

namespace detail {

boost::asio::awaitable<std::expected<std::string, http::Response>> read_body(Context& ctx) {
  // A request without a body reader counts as having an empty body.
  if (!ctx.request.read_body) co_return std::string();
  auto body = co_await ctx.request.read_body();
  if (body) co_return std::move(*body);
  // Only the length limit answers 413; other read errors become 400.
  if (body.error() == http::BodyError::TooLarge)
    co_return std::unexpected(refusal(413, "Failed to buffer the request body: length limit exceeded"));
  co_return std::unexpected(
      refusal(400, "Failed to buffer the request body: error reading a body from connection"));
}

// nullopt means the type is acceptable and the caller may go on; a response is the refusal to
// send. A missing header is refused too.
std::optional<http::Response> check_form_type(const http::Request& request) {
  const std::string* ct = request.header("content-type");
  if (ct != nullptr && is_form_content_type(*ct)) return std::nullopt;
  return refusal(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

std::optional<http::Response> check_json_type(const http::Request& request) {
  const std::string* ct = request.header("content-type");
  if (ct != nullptr && is_json_content_type(*ct)) return std::nullopt;
  return refusal(415, "Expected request with `Content-Type: application/json`");
}

// Text that is not JSON answers 400, while other errors, such as JSON that does not fit the target
// type, answer 422.
http::Response json_refusal(const json::Error& error) {
  if (error.category == json::Error::Category::Syntax)
    return refusal(400, "Failed to parse the request body as JSON: " + error.to_string());
  return refusal(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

}  // namespace detail

}  // namespace qm::router
