#pragma once
// The HMAC of audit rows: the canonical message of a row's nine values and its HMAC-SHA-256 under a
// key derived from the master key. Stateless; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/secure.hpp"

namespace qm::crypto {

// Fixed for the life of the data: a different value makes every stored row verify false.
inline constexpr std::string_view AUDIT_HMAC_LABEL = "quillmere-audit-hmac-v1";  // 23 bytes
static_assert(AUDIT_HMAC_LABEL.size() == 23);

// SHA-256 of AUDIT_HMAC_LABEL followed by the 32 master-key bytes. Never store or log it.
Key derive_audit_key(const Key& master_key);

// The nine values in column order joined by "|": an absent text is empty, the code is decimal with a
// leading "-" when negative. Values are used as they are: no escaping, no trimming.
std::string audit_canonical_message(std::string_view request_id, std::string_view timestamp,
                                    std::string_view operation, std::optional<std::string_view> vault_id,
                                    std::optional<std::string_view> path, std::string_view actor_type,
                                    std::optional<std::string_view> actor_hash,
                                    std::optional<std::string_view> source_ip, std::int64_t response_code);

// HMAC-SHA-256 (RFC 2104) of the message's bytes under derive_audit_key(master_key), as 64 lower-case
// hex digits. The audit key is derived on every call and zeroed afterwards.
std::string audit_hmac(const Key& master_key, std::string_view message);

// True exactly when stored_hmac has the same length and bytes as audit_hmac(master_key, message)
// (so upper-case hex is false); the bytes are compared in constant time. Never fails.
bool verify_audit_hmac(const Key& master_key, std::string_view message, std::string_view stored_hmac);

}  // namespace qm::crypto
