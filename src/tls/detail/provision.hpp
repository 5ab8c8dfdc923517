#pragma once
// load_or_create_tls with the data directory given, and the PEM writer it uses (for tests).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tls/tls.hpp"

namespace qm::tls_detail {

// load_or_create_tls, with `data_dir` in place of qm::data_dir().
std::expected<TlsMaterial, qm::Failure> load_or_create_tls_in(const ServerConfig& server,
                                                              const std::filesystem::path& data_dir);

// One PEM block: "-----BEGIN <label>-----", Base64 lines of 64 characters, "-----END <label>-----",
// every line ended by CR LF.
std::string pem_block(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace qm::tls_detail
