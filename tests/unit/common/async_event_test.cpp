#include "common/async_event.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

namespace ostrand::common {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = AsyncEvent::Clock;

// Starts a waiter that counts its wake-ups into `woke`; `wait` picks the call.
void start_waiter(net::io_context& ctx, std::function<net::awaitable<void>()> wait, int& woke,
                  net::cancellation_slot slot = {}) {
    net::co_spawn(
        ctx,
        [](std::function<net::awaitable<void>()> w, int& n) -> net::awaitable<void> {
            co_await w();
            ++n;
        }(std::move(wait), woke),
        net::bind_cancellation_slot(slot, [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        }));
}

// Runs what is ready now; the context may have run out of work before.
void settle(net::io_context& ctx) {
    ctx.restart();
    ctx.poll();
}

TEST(AsyncEvent, NotifyWakesTheWaitersOfTheMomentOnly) {
    net::io_context ctx;
    AsyncEvent event(ctx.get_executor());
    int woke = 0;
    start_waiter(ctx, [&] { return event.wait(); }, woke);
    start_waiter(ctx, [&] { return event.wait_until(Clock::now() + 1h); }, woke);
    settle(ctx);
    EXPECT_EQ(woke, 0);

    event.notify_all();
    settle(ctx);
    EXPECT_EQ(woke, 2);

    // A wait begun after the wake-up sleeps until the next one.
    start_waiter(ctx, [&] { return event.wait(); }, woke);
    settle(ctx);
    EXPECT_EQ(woke, 2);
    event.notify_all();
    settle(ctx);
    EXPECT_EQ(woke, 3);
}

TEST(AsyncEvent, SetLatchesForLaterWaits) {
    net::io_context ctx;
    AsyncEvent event(ctx.get_executor());
    int woke = 0;
    start_waiter(ctx, [&] { return event.wait(); }, woke);
    settle(ctx);
    event.set();
    EXPECT_TRUE(event.is_set());
    settle(ctx);
    EXPECT_EQ(woke, 1);

    start_waiter(ctx, [&] { return event.wait(); }, woke);
    start_waiter(ctx, [&] { return event.wait_until(Clock::time_point::max()); }, woke);
    settle(ctx);
    EXPECT_EQ(woke, 3);
}

TEST(AsyncEvent, DeadlineAndCancellationEndAWaitWithoutAWakeUp) {
    net::io_context ctx;
    AsyncEvent event(ctx.get_executor());
    int woke = 0;
    start_waiter(ctx, [&] { return event.wait_until(Clock::now()); }, woke);
    ctx.run_for(5s);
    EXPECT_EQ(woke, 1);

    net::cancellation_signal cancel;
    start_waiter(ctx, [&] { return event.wait(); }, woke, cancel.slot());
    settle(ctx);
    EXPECT_EQ(woke, 1);
    net::post(ctx, [&] { cancel.emit(net::cancellation_type::terminal); });
    ctx.restart();
    ctx.run_for(5s);
    EXPECT_EQ(woke, 2);
    // The cancelled waiter left the list: a wake-up now touches no dead timer.
    event.notify_all();
    settle(ctx);
    EXPECT_EQ(woke, 2);
}

}  // namespace
}  // namespace ostrand::common
