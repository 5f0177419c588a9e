#pragma once
// The SIGINT (optionally SIGTERM) wait that begins the orderly stop. The stop itself is a
// std::stop_source: the accept loop and every connection task watch its token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ostrand {

// Completes when the process receives SIGINT (or SIGTERM, when `also_sigterm`), after writing INFO "shutting down"
// (target `ostrand`). When the wait cannot be installed it writes
// "failed to listen for ctrl+c: <reason>" to standard error and completes at once.
// The signals stay caught afterwards, so a second one has no effect.
boost::asio::awaitable<void> shutdown_signal(bool also_sigterm = false);

}  // namespace ostrand
