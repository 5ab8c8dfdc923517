/*
 * Checks how a quota and period become a whole number of CPUs, and that the usable count stays
 * within the machine's.
 */
#include "platform/core/cpus.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::rt {
namespace {

TEST(Cpus, CpuMaxLimitIsTheQuotaRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> limit;
  };
  // 150000 over 100000 is 1.5 and gives 2. A zero, signed, missing or malformed number gives no
  // limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"100000 100000", 1},
      {"400000 100000", 4},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"-5 100000", std::nullopt},
      {"12x 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.limit) << c.text;
}

TEST(Cpus, UsableCpusIsAtLeastOneAndAtMostTheMachine) {
  const std::size_t n = usable_cpus();
  EXPECT_GE(n, 1u);
  // hardware_concurrency may return 0 for "unknown", which is no upper bound.
  if (std::thread::hardware_concurrency() > 0) EXPECT_LE(n, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace qm::rt
