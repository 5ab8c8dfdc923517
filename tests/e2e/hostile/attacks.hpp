#pragma once
// Hostile-input attacks run against the real binary on loopback. Each attack is bounded in count
// and time and talks to 127.0.0.1 only; the runner (hostile_test.cpp) then checks that the process
// lives, that a normal request is answered within 2 s, and that resident memory stayed below the
// attack's stated bound.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm::hostile {

// The server under attack: unsealed, with one vault holding a small secret at `small_path` and a
// 1.5 MB secret at `large_path`, both readable by `token` (a read-only API token).
struct Target {
  std::uint16_t port = 0;   // plain listener on 127.0.0.1
  int pid = -1;
  std::string token;
  std::string small_path;   // e.g. "/v1/secret/data/app/small"
  std::string large_path;   // e.g. "/v1/secret/data/app/large"
};

struct Attack {
  std::string name;            // a test name: letters, digits and '_'
  std::size_t rss_bound_mib;   // resident memory after the attack stays below this
  std::function<void(const Target&)> run;
};

std::vector<Attack> h1_attacks();  // h1_attacks.cpp
std::vector<Attack> h2_attacks();  // h2_attacks.cpp

// A build with AddressSanitizer (QM_SANITIZE) maps shadow memory and keeps freed blocks in
// quarantine, so every memory bound then allows this much more (the server idles near 300 MiB there).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizerAllowanceMiB = 300;
#else
inline constexpr std::size_t kSanitizerAllowanceMiB = 0;
#endif

// Resident memory of `pid` in MiB (VmRSS of /proc/PID/status), 0 when it cannot be read.
std::size_t rss_mib(int pid);

}  // namespace qm::hostile
