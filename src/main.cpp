// Process entry: builds the runtime, runs the start-up sequence on it and turns its result into the
// exit status. Command-line arguments are ignored; settings come from the file and the environment.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <exception>

#include "app/startup.hpp"
#include "platform/core/process.hpp"
#include "platform/core/runtime.hpp"

int main() {
  // Before any key or secret is in memory: no core dump may ever hold them, and no file or
  // directory the process creates is open to other accounts. Then room for many connections (the
  // listener keeps a reserve of descriptors below this limit).
  qm::proc::restrict_new_file_modes();
  qm::proc::disable_core_dumps();
  qm::proc::raise_open_file_limit();
  qm::proc::fix_allocator_thresholds();
  std::signal(SIGPIPE, SIG_IGN);
  try {
    qm::rt::start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  std::expected<void, qm::Failure> result;
  try {
    auto done = boost::asio::co_spawn(qm::rt::next_context(), qm::async_main(), boost::asio::use_future);
    result = done.get();
  } catch (const std::exception& e) {
    result = std::unexpected(qm::Failure(e.what()));
  }
  if (!result) {
    std::string text = qm::format_startup_error(result.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // No worker may still run, or reach an object that the exit destroys, once main returns.
  qm::rt::stop();
  return 0;
}
