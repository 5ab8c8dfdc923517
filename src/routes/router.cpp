#include "routes/router.hpp"

#include <string_view>

#include "web/origin.hpp"

namespace qm::routes {

namespace {

constexpr std::string_view kApiPrefix = "/v1/";

// Every GUI form post is checked for where it comes from before anything of it is read.
boost::asio::awaitable<http::Response> origin_checked(const router::RouteFn& post, router::Context& ctx) {
  if (!web::gui_post_origin_allowed(ctx.request.headers)) co_return web::cross_origin_refusal();
  co_return co_await post(ctx);
}

// The answer to a request for a path under /v1/ (the handler's, an extractor's refusal, 404 and 405
// alike) with `Cache-Control: no-store`: API answers hold shares, secret values and new tokens.
boost::asio::awaitable<http::Response> api_uncached(const http::Handler& inner, http::Request& request) {
  http::Response r = co_await inner(request);
  r.set_header("cache-control", "no-store");
  co_return r;
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<AppState>, http::Response>> State::extract(
    router::Context& ctx) {
  co_return std::static_pointer_cast<AppState>(ctx.state);
}

router::Router gui_router() {
  router::Router r;
  for (auto& e : gui_routes()) {
    if (e.method == "POST") {
      e.handler = [post = std::move(e.handler)](router::Context& ctx) { return origin_checked(post, ctx); };
    }
    r.route(e.method, e.pattern, std::move(e.handler));
  }
  return r;
}

http::Handler build_router(std::shared_ptr<AppState> state) {
  router::Router r;
  for (auto& e : api_routes()) r.route(e.method, e.pattern, std::move(e.handler));
  r.merge(gui_router());
  r.with_state(std::static_pointer_cast<void>(std::move(state)));
  http::Handler routed = std::move(r).into_handler();
  return [inner = std::move(routed)](http::Request& request) {
    return request.path.starts_with(kApiPrefix) ? api_uncached(inner, request) : inner(request);
  };
}

boost::asio::awaitable<http::Response> root_redirect() {
  http::Response r;
  r.status = 303;
  r.set_header("location", "/gui/");
  co_return r;
}

}  // namespace qm::routes
