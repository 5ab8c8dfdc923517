/*
 * Supplies two route-table fragments, both empty, so neither adds a route.
 */
#include "api/tables/tables.hpp"

namespace qm::api {

std::vector<RouteEntry> sys_api_routes() { return {}; }
std::vector<RouteEntry> seal_gui_routes() { return {}; }

}  // namespace qm::api
