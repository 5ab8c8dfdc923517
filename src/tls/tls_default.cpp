/*
 * Binds the TLS load-or-create routine to data_dir(), so callers pass only configuration.
 */
#include "config/config.hpp"
#include "tls/detail/provision.hpp"

namespace qm {

std::expected<TlsMaterial, qm::Failure> load_or_create_tls(const ServerConfig& server) {
  return tls_detail::load_or_create_tls_in(server, data_dir());
}

}  // namespace qm
