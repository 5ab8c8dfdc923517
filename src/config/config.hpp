#pragma once
// The instance configuration: one record of five sections, read once at start-up from a TOML file,
// read-only afterwards. Also the data directory and the resolution of data paths against it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/failure.hpp"

namespace qm {

struct ServerConfig {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8200;
  bool tls = false;
  std::string tls_cert;  // file path, used as given (relative to the working directory)
  std::string tls_key;   // file path, used as given

  bool operator==(const ServerConfig&) const = default;
};

struct StorageConfig {
  std::string type = "sqlite";
  std::string path = "quillmere.db";  // resolved with resolve_data_path

  bool operator==(const StorageConfig&) const = default;
};

struct SecurityConfig {
  std::uint64_t session_ttl_hours = 8;
  std::uint32_t max_login_attempts = 5;
  std::uint64_t lockout_minutes = 15;
  std::vector<std::string> trusted_proxies = {"127.0.0.1"};

  bool operator==(const SecurityConfig&) const = default;
};

// Accepted and held to their types; nothing reads them.
struct AuditConfig {
  bool enabled = true;
  bool log_raw_values = false;
  std::string corvell_url;

  bool operator==(const AuditConfig&) const = default;
};

struct InitConfig {
  std::uint8_t default_key_shares = 5;
  std::uint8_t default_key_threshold = 3;

  bool operator==(const InitConfig&) const = default;
};

struct Config {
  ServerConfig server;
  StorageConfig storage;
  SecurityConfig security;
  AuditConfig audit;
  InitConfig init;

  bool operator==(const Config&) const = default;
};

ServerConfig server_config_default();
StorageConfig storage_config_default();
SecurityConfig security_config_default();
AuditConfig audit_config_default();
InitConfig init_config_default();
// Every section with its defaults.
Config config_default();

// Loads the configuration file named by QUILLMERE_CONFIG (or "config.toml" when unset or not valid
// UTF-8). When the path's metadata cannot be read, logs the WARN "config file not found; using
// defaults" (target quillmere::config, quoted `path`) and returns the defaults. Otherwise the failure
// text is the OS error of reading, "stream did not contain valid UTF-8", or the TOML error layout
// (position line, gutter, source line, carets, message). No exception escapes.
std::expected<Config, Failure> load_config();

// Parses a configuration document already in memory (bytes as read from the file). Same errors as
// load_config after the file has been read. Thread-safe; touches no global state.
std::expected<Config, Failure> parse_config(std::string_view bytes);

// QUILLMERE_HOME when set (unchanged); else $HOME/.quillmere; else ".". Neither creates nor checks it.
std::filesystem::path data_dir();

// An absolute path unchanged; a relative one joined onto data_dir().
std::filesystem::path resolve_data_path(std::string_view path);

}  // namespace qm
