#pragma once
// Route-table fragments, one per area; route_table.cpp joins them in table order.
#include <vector>

#include "api/router.hpp"

namespace qm::api {

std::vector<RouteEntry> icon_routes();      // site icons
std::vector<RouteEntry> sys_api_routes();   // /v1/sys/...
std::vector<RouteEntry> seal_gui_routes();  // /gui/unseal, /gui/unseal/init, /gui/seal
std::vector<RouteEntry> identity_gui_routes();  // /gui/setup, /gui/login, /gui/logout, /gui/users..., /gui/account/password
std::vector<RouteEntry> audit_gui_routes();     // /gui/audit...

}  // namespace qm::api
