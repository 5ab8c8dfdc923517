#pragma once
// The start-up sequence: logging, configuration, database and schema, TLS material, the background
// audit-retention task, the shared state and the router, then serving for the rest of the process.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "platform/core/failure.hpp"

namespace qm {

// Runs the steps in order. Returns a Failure for the first step that fails; serving never ends
// on its own, so a return after that is a serving error.
boost::asio::awaitable<std::expected<void, Failure>> async_main();

// "Error: <message>" and, when there are causes, an empty line, "Caused by:" and one line per
// cause (numbered from 0 when there are several), ending with a line feed.
std::string format_startup_error(const Failure& failure);

}  // namespace qm
