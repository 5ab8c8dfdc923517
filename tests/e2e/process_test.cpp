// The running server's process limits, as /proc shows them: no core file may be written, and the
// soft open-file limit is raised to the hard one whatever the parent left it at. And a listener out
// of descriptors: its accept errors are logged once per pause, after which accepting resumes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The server accepts on every one of its workers. With no descriptor left, every worker's accept
// fails at once; the listener logs that once and pauses, and once descriptors are back a client
// that waited meanwhile is served.
TEST(ProcessLimits, AcceptErrorsAreLoggedOncePerPauseAndAcceptingResumes) {
  std::unique_ptr<ServerProcess> server;
  start_server(server);
  if (HasFatalFailure()) return;
  rlimit old{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit none_left{0, old.rlim_max};  // no new descriptor of any number, the open ones kept
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &none_left, nullptr), 0);

  auto answer = std::async(std::launch::async, [&] { return get(server->url("/")); });
  const std::string line = "accept error: Too many open files";
  for (int i = 0; i < 400 && server->stdout_text().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto seen = std::chrono::steady_clock::now();
  ::prlimit(server->pid(), RLIMIT_NOFILE, &old, nullptr);
  bool restored_within_the_pause = std::chrono::steady_clock::now() - seen < std::chrono::milliseconds(500);

  HttpResponse response = answer.get();
  EXPECT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 303);
  std::string out = server->stdout_text();
  ASSERT_GE(count_of(out, line), 1u) << out;
  // One pause for all the workers that met the error: one message (a slower restore may have let a
  // second pause begin).
  if (restored_within_the_pause) {
    EXPECT_EQ(count_of(out, line), 1u) << out;
  }
}

}  // namespace
}  // namespace qm::e2e
