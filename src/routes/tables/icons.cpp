/*
 * Serves the site icons from root paths outside /gui/, with handlers that take no request parts;
 * both apple-touch paths share one handler.
 */
#include "web/icons.hpp"

#include "routes/tables/tables.hpp"

namespace qm::routes {

using router::handler;

std::vector<RouteEntry> icon_routes() {
  return {
      {"GET", "/favicon.ico", handler<>(&web::get_favicon_ico)},
      {"GET", "/favicon.svg", handler<>(&web::get_favicon_svg)},
      {"GET", "/apple-touch-icon.png", handler<>(&web::get_apple_touch_icon)},
      {"GET", "/apple-touch-icon-precomposed.png", handler<>(&web::get_apple_touch_icon)},
  };
}

}  // namespace qm::routes
