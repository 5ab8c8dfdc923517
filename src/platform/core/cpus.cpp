/*
 * Works out a CPU count from sources that replace or cap one another. usable_cpus() starts from
 * the hardware count, replaces it with the affinity mask's count where that can be read, then
 * lowers it to the smallest cgroup quota, found by passing each level's cpu.max line to
 * cpu_max_limit(). A source that fails yields nullopt and leaves the count as it was.
 */
#include "platform/core/cpus.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace qm::rt {
namespace {

// The number must fill the whole text: "12x", "max", an empty text and an overflowing value give
// nullopt, as does 0, which must not reach the division by the period.
std::optional<std::uint64_t> positive_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

#ifdef __linux__
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

std::optional<std::size_t> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// The smallest quota limit of the process's cgroup (from /proc/self/cgroup's v2 line "0::<path>")
// and its ancestors up to the mount point; the root's own cpu.max where the path is unknown.
std::optional<std::size_t> cgroup_cpu_limit() {
  const std::filesystem::path root = "/sys/fs/cgroup";
  std::filesystem::path dir = root;
  if (std::ifstream self("/proc/self/cgroup"); self) {
    for (std::string line; std::getline(self, line);) {
      if (line.starts_with("0::/")) {
        // The leading slash is dropped because root / "/a" would discard root. "0::/a/b" gives
        // root/a/b; a path that climbs out through ".." leaves dir at the root.
        auto relative = std::filesystem::path(line.substr(4)).lexically_normal();
        if (!relative.empty() && *relative.begin() != "..") dir = root / relative;
        break;
      }
    }
  }
  std::optional<std::size_t> limit;
  for (;;) {
    if (auto text = read_small_file(dir / "cpu.max")) {
      if (auto l = cpu_max_limit(*text)) limit = limit ? std::min(*limit, *l) : *l;
    }
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return limit;
}
#endif

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = positive_number(cpu_max.substr(0, space));
  auto period = positive_number(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2, and "50000 100000" gives 149999 / 100000
  // = 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::size_t usable_cpus() {
  std::size_t cpus = std::thread::hardware_concurrency();
#ifdef __linux__
  if (auto mask = affinity_cpus()) cpus = *mask;
  // A hardware count of 0 means unknown, so the quota then stands alone instead of losing to 0 in
  // min().
  if (auto quota = cgroup_cpu_limit()) cpus = cpus == 0 ? *quota : std::min(cpus, *quota);
#endif
  return std::max<std::size_t>(1, cpus);
}

}  // namespace qm::rt
