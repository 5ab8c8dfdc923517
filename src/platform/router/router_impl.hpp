#pragma once
// Template parts of router.hpp; include router.hpp, not this file.
#include <type_traits>

namespace qm::router {

namespace detail {

// Reads the whole body. Failure: the 413 / 400 "Failed to buffer the request body" refusal.
boost::asio::awaitable<std::expected<std::string, http::Response>> read_body(Context& ctx);

// nullopt when the request's Content-Type passes the form rule, else the 415 refusal.
std::optional<http::Response> check_form_type(const http::Request& request);
// nullopt when the request's Content-Type passes the JSON rule, else the 415 refusal.
std::optional<http::Response> check_json_type(const http::Request& request);

// The 400 / 422 refusal of a JSON decoding error.
http::Response json_refusal(const json::Error& error);

template <std::size_t I, class Tuple, class... Ex>
boost::asio::awaitable<std::optional<http::Response>> extract_from(Context& ctx, Tuple& values) {
  if constexpr (I == sizeof...(Ex)) {
    co_return std::nullopt;
  } else {
    using E = std::tuple_element_t<I, std::tuple<Ex...>>;
    auto got = co_await E::extract(ctx);
    if (!got) co_return std::move(got.error());
    std::get<I>(values).emplace(std::move(*got));
    co_return co_await extract_from<I + 1, Tuple, Ex...>(ctx, values);
  }
}

template <class Fn, class... Ex>
boost::asio::awaitable<http::Response> invoke(Fn fn, Context& ctx) {
  std::tuple<std::optional<typename Ex::value_type>...> values;
  if constexpr (sizeof...(Ex) > 0) {
    auto refused = co_await extract_from<0, decltype(values), Ex...>(ctx, values);
    if (refused) co_return std::move(*refused);
  }
  auto call = [&fn](auto&... v) { return fn(std::move(*v)...); };
  co_return co_await std::apply(call, values);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, http::Response>> Query<T>::extract(Context& ctx) {
  const auto& q = ctx.request.query;
  auto decoded = form::decode<T>(q ? std::string_view(*q) : std::string_view());
  if (!decoded) co_return std::unexpected(refusal(400, "Failed to deserialize query string: " + decoded.error().message));
  co_return std::move(*decoded);
}

template <class T>
boost::asio::awaitable<std::expected<T, http::Response>> Form<T>::extract(Context& ctx) {
  if (auto refused = detail::check_form_type(ctx.request)) co_return std::unexpected(std::move(*refused));
  auto body = co_await detail::read_body(ctx);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto decoded = form::decode<T>(*body);
  if (!decoded) co_return std::unexpected(refusal(422, "Failed to deserialize form body: " + decoded.error().message));
  co_return std::move(*decoded);
}

template <class T>
boost::asio::awaitable<std::expected<T, http::Response>> Json<T>::extract(Context& ctx) {
  if (auto refused = detail::check_json_type(ctx.request)) co_return std::unexpected(std::move(*refused));
  auto body = co_await detail::read_body(ctx);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto decoded = json::decode<T>(*body);
  if (!decoded) co_return std::unexpected(detail::json_refusal(decoded.error()));
  co_return std::move(*decoded);
}

template <class T>
boost::asio::awaitable<std::expected<std::optional<T>, http::Response>> OptionalJson<T>::extract(Context& ctx) {
  if (ctx.request.header("content-type") == nullptr) co_return std::optional<T>();
  auto got = co_await Json<T>::extract(ctx);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::optional<T>(std::move(*got));
}

template <class... Extractors, class Fn>
RouteFn handler(Fn fn) {
  static_assert(std::is_invocable_r_v<boost::asio::awaitable<http::Response>, Fn&,
                                      typename Extractors::value_type...>,
                "handler parameters must match the extractors' value types, in order");
  // A plain function without arguments is called as it is: its frame cannot refer to the closure.
  if constexpr (sizeof...(Extractors) == 0 && std::is_pointer_v<Fn>) {
    return [fn](Context&) { return fn(); };
  } else {
    // The coroutine takes `fn` by value so the frame never refers to this closure.
    return [fn](Context& ctx) { return detail::invoke<Fn, Extractors...>(fn, ctx); };
  }
}

}  // namespace qm::router
