#pragma once
// PEM block scanning for the TLS configuration: text outside "-----BEGIN x-----" / "-----END x-----"
// pairs is ignored; inside, the lines are Base64 (blanks and line ends ignored). Internal to qm_http.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

namespace qm::http::detail {

struct PemBlock {
  std::string label;               // text between "BEGIN " and the closing dashes
  std::vector<std::uint8_t> der;   // decoded content
};

// Reads the blocks in text order. Stops at the first malformed block (no matching END line, or
// content that is not Base64) and returns the blocks before it with `malformed` set.
struct PemScan {
  std::vector<PemBlock> blocks;
  bool malformed = false;
};
PemScan scan_pem(std::string_view text);

enum class KeyPemError { Malformed, NoKeys, MultipleKeys };

// The one private key block (labels "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY") of a key
// text, read in order: a malformed block before a second key gives Malformed, a second key
// MultipleKeys, none NoKeys.
std::expected<PemBlock, KeyPemError> find_single_key(std::string_view text);

// Every "CERTIFICATE" block in order; unexpected when a block is malformed or there is none.
std::expected<std::vector<PemBlock>, std::monostate> find_certificates(std::string_view text);

}  // namespace qm::http::detail
