/*
 * Supplies one route-table fragment that is empty and adds no route.
 */
#include "api/tables/tables.hpp"

namespace qm::api {

std::vector<RouteEntry> vault_gui_routes() { return {}; }

}  // namespace qm::api
