#pragma once
// A vault-key source that hands out one fixed key, for store and minting tests that play a caller
// whose credential opens to that key (a stale one included).
#include <functional>

#include "error/app_error.hpp"
#include "platform/core/secure.hpp"

namespace qm::db {
class Connection;
}

namespace qm::test {

inline std::function<AppResult<Key>(db::Connection&)> fixed_key_source(const Key& key) {
  return [key](db::Connection&) -> AppResult<Key> { return key; };
}

}  // namespace qm::test
