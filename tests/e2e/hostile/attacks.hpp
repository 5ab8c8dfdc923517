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

// Descriptors of `pid` that are sockets: its listener and its open connections.
std::size_t socket_count(int pid);

// The normal client: GET /v1/sys/health over HTTP/1.1 and over HTTP/2 (prior knowledge), each
// answered 200 within 2 s, else a test failure naming `when`. Returns the longer wait, in seconds.
double normal_client(const Target& t, const char* when);

// What a row saw while it waited for the server to end its attack.
struct Observed {
  double seconds = 0;        // until `done` held (or the limit passed)
  bool done = false;
  std::size_t peak_rss_mib = 0;
  double worst_wait = 0;     // of the normal client, asked once after `probe_after` and once at the end
};

// Runs `step` about every 100 ms until it returns true or `limit` passes (seconds from now),
// sampling resident memory and asking the normal client during the wait and after it.
Observed observe(const Target& t, double limit, double probe_after, const std::function<bool()>& step);

// Prints a row's figures: "[row] <what> at <s> s (limit <limit> s); peak VmRSS <m> MiB; normal
// client's worst wait <w> s".
void report(const char* row, const char* what, const Observed& o, double limit);

// Whether the server has ended the connection `fd` (its FIN, or a reset), reading nothing.
bool ended_by_server(int fd);

}  // namespace qm::hostile
