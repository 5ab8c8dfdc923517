/*
 * Runs the audit pruning pass in an endless coroutine, one pass and one sleep after the other, so
 * two passes of the same task do not overlap. Errors returned by a pass and exceptions thrown from
 * it both end in one warning helper, after which control goes on to the timer.
 */
#include "audit/prune.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "audit/retention.hpp"
#include "platform/core/log.hpp"
#include "platform/core/runtime.hpp"
#include "platform/sqlite/pool.hpp"

namespace qm {
namespace {

constexpr std::string_view kTaskTarget = "quillmere";

void log_failure(std::string text) {
  log::warn(kTaskTarget, "audit prune failed", {log::display("error", std::move(text))});
}

}  // namespace

boost::asio::awaitable<void> audit_prune_task(std::shared_ptr<db::Pool> pool) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    // The loop must outlive any one pass, so nothing a pass throws may leave it.
    try {
      auto pruned = co_await audit::prune_audit_log(*pool);
      if (!pruned) log_failure(error_display(pruned.error()));
    } catch (const std::exception& e) {
      log_failure(std::string("internal error: ") + e.what());
    } catch (...) {
      log_failure("internal error: unknown exception");
    }
    timer.expires_after(std::chrono::seconds(audit::kPruneIntervalSeconds));
    boost::system::error_code ec;
    // redirect_error puts a timer error into ec instead of throwing. The wait stands outside the
    // try block, so a throw here would end the loop.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

void start_audit_prune_task(std::shared_ptr<db::Pool> pool) {
  // The handle moves into the coroutine's by-value parameter, so the coroutine frame keeps the
  // pool alive after this function returns.
  boost::asio::co_spawn(rt::next_context(), audit_prune_task(std::move(pool)), boost::asio::detached);
}

}  // namespace qm
