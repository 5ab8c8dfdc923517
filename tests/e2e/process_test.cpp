// The running server's process limits, as /proc shows them: no core file may be written, and the
// soft open-file limit is raised to the hard one whatever the parent left it at.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>
#include <string>

#include "harness/flows.hpp"
#include "harness/harness.hpp"

namespace qm::e2e {
namespace {

// The soft and hard values of one line of /proc/PID/limits, as written there.
std::pair<std::string, std::string> limit_of(int pid, const std::string& name) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name)) continue;
    std::istringstream fields(line.substr(name.size()));
    std::pair<std::string, std::string> out;
    fields >> out.first >> out.second;
    return out;
  }
  return {};
}

TEST(ProcessLimits, NoCoreDumpsAndTheOpenFileLimitRaised) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit lowered{std::min<rlim_t>(mine.rlim_cur, 256), mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);  // what the server inherits
  std::unique_ptr<ServerProcess> server;
  start_server(server);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  if (HasFatalFailure()) return;

  EXPECT_EQ(limit_of(server->pid(), "Max core file size"),
            std::make_pair(std::string("0"), std::string("0")));
  auto files = limit_of(server->pid(), "Max open files");
  EXPECT_EQ(files.first, files.second);
  EXPECT_EQ(files.second, mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));
}

}  // namespace
}  // namespace qm::e2e
