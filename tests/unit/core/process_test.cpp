// Process-wide limits, each tried in a child process so that the test process keeps its own.
#include "platform/core/process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <functional>

namespace {

// Runs `check` in a child; its exit status (0 when every condition held).
int in_child(const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ProcessLimits, CoreDumpsAreForbidden) {
  EXPECT_EQ(in_child([] {
              qm::proc::disable_core_dumps();
              rlimit core{};
              if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) return 1;
#ifdef __linux__
              if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
#endif
              return 0;
            }),
            0);
}

TEST(ProcessLimits, OpenFileLimitIsRaisedToTheHardLimit) {
  EXPECT_EQ(in_child([] {
              rlimit files{};
              ::getrlimit(RLIMIT_NOFILE, &files);
              if (files.rlim_max == RLIM_INFINITY || files.rlim_max < 128) return 0;  // nothing to show here
              rlimit lowered{64, files.rlim_max};
              if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 1;
              if (qm::proc::open_file_limit() != std::size_t{64}) return 2;
              qm::proc::raise_open_file_limit();
              if (qm::proc::open_file_limit() != static_cast<std::size_t>(files.rlim_max)) return 3;
              return 0;
            }),
            0);
}

}  // namespace
