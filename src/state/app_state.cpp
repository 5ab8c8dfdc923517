#include "state/app_state.hpp"

#include "platform/sqlite/pool.hpp"

namespace qm {

AppState::AppState(std::shared_ptr<db::Pool> pool, Config cfg) : config(std::move(cfg)), db(std::move(pool)) {}

// The pool handle goes first; the key, the shares (SecureBytes) and the sessions' private keys
// zero themselves as their members are destroyed.
AppState::~AppState() { db.reset(); }

std::shared_ptr<AppState> new_app_state(std::shared_ptr<db::Pool> pool, Config config) {
  return std::make_shared<AppState>(std::move(pool), std::move(config));
}

boost::asio::awaitable<std::optional<Key>> get_master_key(AppState& state) {
  auto guard = co_await state.master_key.read();
  co_return *guard;
}

boost::asio::awaitable<bool> is_sealed(AppState& state) {
  auto guard = co_await state.master_key.read();
  co_return !guard->has_value();
}

}  // namespace qm
