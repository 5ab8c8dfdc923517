#include "app/startup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "routes/router.hpp"
#include "audit/prune.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "platform/core/log.hpp"
#include "platform/core/private_files.hpp"
#include "platform/core/runtime.hpp"
#include "platform/http/server.hpp"
#include "platform/net/ip_address.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "tls/tls.hpp"

namespace qm {
namespace {

constexpr std::string_view kTarget = "quillmere";

// Continuation lines of a cause that spans several lines keep the cause's indentation.
void append_cause(std::string& out, std::string_view prefix, std::string_view indent, std::string_view text) {
  out += prefix;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = text.find('\n', start);
    if (!first) out += indent;
    out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    first = false;
  }
}

}  // namespace

std::string format_startup_error(const Failure& failure) {
  std::string out = "Error: " + failure.message + "\n";
  if (failure.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (failure.causes.size() == 1) {
    append_cause(out, "    ", "    ", failure.causes.front());
  } else {
    for (std::size_t i = 0; i < failure.causes.size(); ++i)
      append_cause(out, fmt::format("{:>5}: ", i), "       ", failure.causes[i]);
  }
  return out;
}

boost::asio::awaitable<std::expected<void, Failure>> async_main() {
  // 1. Logger.
  log::init(log::settings_from_environment());
  log::debug(kTarget, "runtime workers sized to the usable CPUs",
             {log::display("workers", std::to_string(rt::worker_count()))});

  // 2. Configuration.
  auto config = load_config();
  if (!config) co_return std::unexpected(config.error());

  // 3.
  log::info(kTarget, "starting Quillmere", {log::text("version", QM_VERSION)});

  // 4. Storage type, byte for byte.
  if (config->storage.type != "sqlite")
    co_return std::unexpected(
        Failure(fmt::format("storage type '{}' is not supported yet (only sqlite)", config->storage.type)));

  // 5. Database path and its parent directories (owner only when created here).
  std::filesystem::path db_path = resolve_data_path(config->storage.path);
  log::info(kTarget, "using database", {log::display("path", db_path.string())});
  if (auto parent = db_path.parent_path(); !parent.empty()) {
    if (auto ec = create_private_directories(parent)) co_return std::unexpected(Failure(ec.message()));
  }

  // 6. Pool, with one connection opened at once.
  auto pool = co_await storage::open_database(db_path);
  if (!pool) co_return std::unexpected(pool.error());

  // 7. Schema.
  if (auto migrated = co_await storage::run_migrations(**pool); !migrated)
    co_return std::unexpected(migrated.error());

  // 8. Listen address: no name lookup.
  auto addr = net::SocketAddress::parse(fmt::format("{}:{}", config->server.address, config->server.port));
  if (!addr) co_return std::unexpected(Failure("invalid socket address syntax"));

  // 9. TLS material.
  std::optional<TlsMaterial> tls_material;
  if (config->server.tls) {
    auto material = load_or_create_tls(config->server);
    if (!material) co_return std::unexpected(material.error());
    tls_material = std::move(*material);
  }

  // 10. Background audit retention, detached, with its own pool handle.
  start_audit_prune_task(*pool);

  // 11. State and router.
  bool use_tls = config->server.tls;
  auto state = new_app_state(*pool, *config);
  http::Handler router = routes::build_router(state);

  // 12. Serve, with the listener's default time limits and descriptor reserve; the trusted
  // proxies carry many clients, so they are not held to the connections of one peer.
  http::ServerOptions limits;
  limits.trusted_proxies = config->security.trusted_proxies;
  limits.internal_error = std::make_shared<const http::Response>(internal_error_response());
  Failure served;
  if (use_tls) {
    auto tls_config = co_await http::make_tls_config(std::move(tls_material->cert_pem),
                                                     std::move(tls_material->key_pem));
    if (!tls_config) co_return std::unexpected(tls_config.error());
    log::info(kTarget, "Quillmere listening on HTTPS (sealed until /v1/sys/unseal)",
              {log::display("addr", addr->to_string())});
    served = co_await http::serve_https(*addr, *tls_config, std::move(router), limits);
  } else {
    log::info(kTarget, "Quillmere listening on HTTP (sealed until /v1/sys/unseal)",
              {log::display("addr", addr->to_string())});
    served = co_await http::serve_http(*addr, std::move(router), limits);
  }
  co_return std::unexpected(std::move(served));
}

}  // namespace qm
