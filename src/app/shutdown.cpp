#include "app/shutdown.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

namespace ostrand {

namespace net = boost::asio;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// Keeps the signals caught for the rest of the process: were the set destroyed, the
// default action would be restored and a second SIGINT would kill the process in
// the middle of the orderly stop.
net::awaitable<void> absorb_further_signals(std::shared_ptr<net::signal_set> signals) {
    for (;;) {
        auto [ec, signo] = co_await signals->async_wait(use_nothrow_awaitable);
        if (ec) co_return;
    }
}

}  // namespace

net::awaitable<void> shutdown_signal(bool also_sigterm) {
    auto ex = co_await net::this_coro::executor;
    auto signals = std::make_shared<net::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec && also_sigterm) signals->add(SIGTERM, ec);
    if (ec) {
        std::string line = "failed to listen for ctrl+c: " + ec.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        co_return;
    }
    auto [wait_ec, signo] = co_await signals->async_wait(use_nothrow_awaitable);
    if (wait_ec) {
        std::string line = "failed to listen for ctrl+c: " + wait_ec.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        co_return;
    }
    log::info("ostrand", "shutting down");
    net::co_spawn(ex, absorb_further_signals(std::move(signals)), net::detached);
}

}  // namespace ostrand
