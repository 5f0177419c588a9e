/*
 * Tests the broadcast channel: senders share a ring of fixed capacity, and each receiver keeps its
 * own place in it. Messages go in through send(), which answers with the number of receivers or
 * hands the message back, and come out as an Item holding a message, a Lagged count or Closed.
 * Simple cases read with try_recv() on the test's own thread; the others suspend in recv() or
 * async_wait() on an io_context or a thread pool. The later tests put cancellation, moves, context
 * destruction and several threads between a send and its receive, and check that no message goes
 * missing unreported.
 */
#include "common/broadcast.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace ostrand::broadcast {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

// Coroutine lambdas below take what they use as parameters: a capture would
// dangle once the closure, a temporary, is gone.

// Runs `task` to its end on `ctx`, rethrowing what it throws; fails the test if it
// does not end within a few seconds.
template <class T>
T run(net::io_context& ctx, net::awaitable<T> task) {
    // The completion handler writes these locals through references. If the task times out, the
    // throw below ends the test, so nothing runs `ctx` again once they are gone.
    std::exception_ptr error;
    std::optional<T> result;
    // A null `error` alone cannot tell success from a task that is still suspended, hence the
    // separate flag.
    bool done = false;
    net::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        // When the task threw, `value` is just a default-constructed T, so it is kept only if `e`
        // is null.
        if (!e) result = std::move(value);
        done = true;
    });
    // A context that has run out of work stays stopped. Without restart(), a second run() on the
    // same `ctx` would return at once, before its task had started.
    ctx.restart();
    ctx.run_for(5s);
    if (!done) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// Unwraps an Item that must be a message. Lagged and Closed throw, so a wrong kind of item ends
// the test there; inside a coroutine the exception travels out through run(). The result is a
// copy, so passing a temporary such as `*rx.try_recv()` is fine.
template <class T>
T message(const Item<T>& item) {
    if (!std::holds_alternative<T>(item)) throw std::runtime_error("expected a message");
    return std::get<T>(item);
}

// Both receivers exist before the first send, so each send reports 2 and each receiver reads 1, 2,
// 3. The second is read after the first has drained the channel, which shows that reading by one
// takes nothing from the other.
TEST(Broadcast, EveryReceiverSeesEveryMessageInOrder) {
    auto [tx, first] = channel<int>(8);
    auto second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    for (int i = 1; i <= 3; ++i) {
        auto sent = tx.send(i);
        // Alternative 0 of the result is the receiver count, alternative 1 the message handed
        // back.
        ASSERT_EQ(sent.index(), 0u);
        EXPECT_EQ(std::get<0>(sent), 2u);
    }
    net::io_context ctx;
    for (auto* rx : {&first, &second}) {
        auto got = run(ctx, [](Receiver<int>& rx) -> net::awaitable<std::vector<int>> {
            std::vector<int> out;
            for (int i = 0; i < 3; ++i) out.push_back(message(co_await rx.recv()));
            co_return out;
        }(*rx));
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
        EXPECT_FALSE(rx->try_recv());
    }
}

// A subscription starts at the next message sent: `late` joins between 1 and 2, so its first item
// is 2 and it is not told of 1 as a loss.
TEST(Broadcast, LateSubscriberSeesOnlyLaterMessages) {
    auto [tx, early] = channel<int>(8);
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(message(*early.try_recv()), 1);
    EXPECT_EQ(message(*early.try_recv()), 2);
    EXPECT_EQ(message(*late.try_recv()), 2);
    EXPECT_FALSE(late.try_recv());
}

// With capacity 4, a receiver that has fallen further behind first gets one Lagged with the number
// lost, then the messages still in the ring.
TEST(Broadcast, LaggingReceiverIsToldOnceAndResumesAtOldestHeld) {
    auto [tx, rx] = channel<int>(4);
    auto exact = tx.subscribe();  // stays exactly `capacity` behind: loses nothing
    for (int i = 1; i <= 4; ++i) tx.send(i);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(message(*exact.try_recv()), i);

    for (int i = 5; i <= 10; ++i) tx.send(i);
    // Ten messages were sent and `rx` has read none. The ring holds 7 to 10, so 1 to 6 are gone:
    // `skipped` is 6, and reading goes on at 7.
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag);
    ASSERT_TRUE(std::holds_alternative<Lagged>(*lag));
    EXPECT_EQ(std::get<Lagged>(*lag).skipped, 6u);
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(message(*rx.try_recv()), i);
    EXPECT_FALSE(rx.try_recv());

    // The same through recv(), after falling behind a second time.
    for (int i = 11; i <= 16; ++i) tx.send(i);
    net::io_context ctx;
    // `rx` was due to read 11 and the ring now holds 13 to 16, so 11 and 12 are lost: `skipped` is
    // 2. Only the loss since the last report counts, not the earlier 6.
    auto first = run(ctx, rx.recv());
    ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    EXPECT_EQ(std::get<Lagged>(first).skipped, 2u);
    EXPECT_EQ(message(run(ctx, rx.recv())), 13);
}

// With no receiver left, send() stores nothing and returns the message to the caller. A later
// subscriber makes the same sender usable again and sees only what is sent from then on.
TEST(Broadcast, SendWithoutReceiverGivesTheMessageBack) {
    auto [tx, rx] = channel<std::string>(4);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto sent = tx.send("payload");
    ASSERT_EQ(sent.index(), 1u);
    EXPECT_EQ(std::get<1>(sent).message, "payload");

    auto again = tx.subscribe();
    ASSERT_EQ(tx.send("next").index(), 0u);
    EXPECT_EQ(message(*again.try_recv()), "next");  // nothing from before it subscribed
}

// The channel closes when the last copy of the sender goes, not the first: `second` keeps it open
// after `tx` is gone. What was sent before the end is still delivered, and after that each read
// gives Closed again.
TEST(Broadcast, ChannelEndsAfterLastSenderOnceDrained) {
    auto [tx, rx] = channel<int>(4);
    auto second = std::make_optional(tx);
    tx.send(1);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(std::holds_alternative<Closed>(*rx.try_recv()));  // 1, and still open
    // An empty optional means nothing to read yet; Closed, as below, means nothing will ever come.
    EXPECT_FALSE(rx.try_recv());
    second->send(2);
    second.reset();
    EXPECT_EQ(message(*rx.try_recv()), 2);
    EXPECT_TRUE(std::holds_alternative<Closed>(*rx.try_recv()));
    EXPECT_TRUE(std::holds_alternative<Closed>(*rx.try_recv()));
}

// A suspended recv() has to be woken by two different events, a send and the destruction of the
// last sender. The sender sits in an optional so that a timer handler can destroy it while the
// receiver waits.
TEST(Broadcast, WaitingReceiverWakesForMessageAndForEnd) {
    net::io_context ctx;
    auto [tx, rx] = channel<int>(4);
    auto sender = std::make_optional(std::move(tx));
    net::steady_timer later(ctx);
    // Capturing by reference works here because the closure lives until the end of the full
    // expression, and run() finishes the coroutine within it.
    auto got = run(ctx, [&]() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        later.expires_after(5ms);
        later.async_wait([&](auto) { sender->send(7); });
        seen.push_back(std::to_string(message(co_await rx.recv())));
        later.expires_after(5ms);
        later.async_wait([&](auto) { sender.reset(); });
        auto end = co_await rx.recv();
        seen.push_back(std::holds_alternative<Closed>(end) ? "closed" : "other");
        co_return seen;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"7", "closed"}));
}

// Each round first lets a timer cancel a waiting recv(), then sends. If the cancelled wait stayed
// behind and consumed the message, the second recv() would find nothing and that round's number
// would be missing from `seen`.
TEST(Broadcast, CancelledRecvLosesNothing) {
    net::io_context ctx;
    auto [tx, rx] = channel<int>(4);
    auto got = run(ctx, [&]() -> net::awaitable<std::vector<int>> {
        std::vector<int> seen;
        net::steady_timer timer(co_await net::this_coro::executor);
        for (int round = 0; round < 3; ++round) {
            timer.expires_after(2ms);
            // `||` flattens Item's alternatives: the timer is alternative 3.
            auto r = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
            EXPECT_EQ(r.index(), 3u) << "nothing was sent, the timer must win";
            tx.send(round);  // sent after the cancelled wait: must still arrive
            // Far longer than the message needs, so the timer loses this race unless the message
            // was lost.
            timer.expires_after(5s);
            auto won = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
            if (won.index() == 0) seen.push_back(std::get<0>(won));
        }
        co_return seen;
    }());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// A message arrives and cancellation is asked for before the waiting recv() runs
// again: the recv() gives up and the message stays for the next call, because
// under `||` a late result would be thrown away.
TEST(Broadcast, CancelRequestedAfterWakeUpTakesNothing) {
    net::io_context ctx;
    auto [tx, rx] = channel<int>(4);
    net::cancellation_signal cancel;
    std::optional<std::string> outcome;
    net::co_spawn(ctx, rx.recv(),
                  net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Item<int>) {
                      try {
                          if (e) std::rethrow_exception(e);
                          outcome = "message";
                      } catch (const boost::system::system_error& err) {
                          outcome = err.code() == net::error::operation_aborted ? "aborted"
                                                                                : err.what();
                      }
                  }));
    // poll() runs only what is ready and does not block, so it returns once the coroutine is
    // suspended.
    ctx.poll();  // recv() is now waiting
    // From inside the context, as `||` does it: co_spawn hands the request on at once.
    net::post(ctx, [&] {
        // Send and cancel share one handler, so the woken recv() cannot resume between them: when
        // it runs, both the message and the cancellation are there.
        tx.send(1);
        cancel.emit(net::cancellation_type::terminal);
    });
    ctx.poll();
    ASSERT_EQ(outcome, "aborted");
    // The message is still at the receiver's place, which shows that the aborted recv() did not
    // move past it.
    EXPECT_EQ(message(*rx.try_recv()), 1);
}

TEST(Broadcast, CancellationWhileSendersRaceDropsNothing) {
    // A sender thread sends while the receiver keeps cancelling its waits.
    net::io_context ctx;
    // The ring is larger than `total`, so the receiver cannot lag however slow it is, and any gap
    // in the numbers is a real loss.
    auto [tx, rx] = channel<int>(1024);
    constexpr int total = 500;
    // The thread holds its own copy of the sender. With `tx` dropped below it is the last one, so
    // the channel closes when the thread's function ends, and that Closed is what ends the receive
    // loop.
    std::thread sender([tx = tx] {
        for (int i = 0; i < total; ++i) {
            tx.send(i);
            // The pauses give the receiver time to drain the ring and go back to waiting, so that
            // sends also meet waits being cancelled.
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    { auto gone = std::move(tx); }
    auto got = run(ctx, [&]() -> net::awaitable<std::vector<int>> {
        std::vector<int> seen;
        net::steady_timer timer(co_await net::this_coro::executor);
        for (;;) {
            timer.expires_after(50us);
            auto r = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
            if (r.index() == 3) continue;  // the timer
            if (std::holds_alternative<Closed>(r)) break;
            // A Lagged would make std::get throw here and fail the test through run().
            seen.push_back(std::get<int>(r));
        }
        co_return seen;
    }());
    sender.join();
    ASSERT_EQ(got.size(), std::size_t(total));
    for (int i = 0; i < total; ++i) ASSERT_EQ(got[i], i);
}

// The readiness wait takes nothing: racing it against a timer, then moving the
// receiver while the cancelled wait still has it on the waiting list, loses no
// message and leaves the sender no dangling waiter to ring (ASan would see it).
TEST(Broadcast, ReadinessWaitLosesNothingAndSurvivesAMove) {
    net::io_context ctx;
    auto [tx, first] = channel<int>(4);
    auto got = run(ctx, [](Sender<int>& tx, Receiver<int> first) -> net::awaitable<std::vector<int>> {
        auto ex = co_await net::this_coro::executor;
        auto rx = std::make_unique<Receiver<int>>(std::move(first));
        std::vector<int> seen;
        net::steady_timer timer(ex);
        for (int round = 0; round < 3; ++round) {
            timer.expires_after(2ms);
            // wait_for_one() cancels the loser, but the group completes only after both operations
            // have. `order[0]` is the index of the one that finished first: 0 for the readiness
            // wait, 1 for the timer.
            auto [order, wait_ec, timer_ec] =
                co_await net::experimental::make_parallel_group(rx->async_wait(ex, net::deferred),
                                                                timer.async_wait(net::deferred))
                    .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
            EXPECT_EQ(order[0], 1u) << "nothing was sent, the timer must win";
            EXPECT_TRUE(wait_ec);
            // The new Receiver is built before the old one is freed, so it gets another address; a
            // sender still holding the old address would touch freed memory on the next send.
            rx = std::make_unique<Receiver<int>>(std::move(*rx));  // frees the old object
            tx.send(round);
            // A wake-up from the cancelled wait may make this return early: loop.
            std::optional<Item<int>> item;
            while (!(item = rx->try_recv())) co_await rx->async_wait(ex, net::use_awaitable);
            seen.push_back(message(*item));
        }
        co_return seen;
    }(tx, std::move(first)));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Broadcast, ManyWaitingReceiversAllWake) {
    net::io_context ctx;
    auto [tx, rx] = channel<int>(4);
    constexpr int receivers = 2000;
    // Filled completely before any coroutine starts: the coroutines hold references to the
    // elements, and a later push_back could move them.
    std::vector<Receiver<int>> rxs;
    for (int i = 0; i < receivers; ++i) rxs.push_back(tx.subscribe());
    std::atomic<int> woke{0};
    for (auto& r : rxs)
        net::co_spawn(ctx, [](Receiver<int>& r, std::atomic<int>& woke) -> net::awaitable<void> {
            // A Lagged or Closed item throws in message(). `detached` discards that exception, so
            // such a receiver shows up only as a missing count in `woke`.
            if (message(co_await r.recv()) == 9) ++woke;
        }(r, woke), net::detached);
    ctx.poll();  // every receiver is now waiting
    // One more than `receivers`, because `rx` from channel() is subscribed as well.
    ASSERT_EQ(std::get<0>(tx.send(9)), std::size_t(receivers + 1));
    ctx.run_for(5s);
    EXPECT_EQ(woke.load(), receivers);
}

// The Receiver is moved into the coroutine's frame, so the count can fall to 0 only if destroying
// the context also destroys the suspended frame. `tx` is declared outside the block and outlives
// the context.
TEST(Broadcast, DestroyingTheContextUnsubscribesSuspendedReceivers) {
    auto [tx, rx] = channel<int>(4);
    {
        net::io_context ctx;
        net::co_spawn(ctx, [](Receiver<int> r) -> net::awaitable<void> {
            co_await r.recv();
        }(std::move(rx)), net::detached);
        ctx.poll();
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1).index(), 1u);
}

// Several sender threads, receivers on strands of a multi-threaded pool, a small
// ring: every receiver sees each sender's messages in order, and what it saw plus
// what it was told it lost adds up to everything sent.
TEST(Broadcast, ConcurrentSendersAndReceivers) {
    constexpr int senders = 3, per_sender = 2000, receivers = 8;
    net::thread_pool pool(4);
    auto [tx, unused] = channel<int>(16);
    { auto gone = std::move(unused); }

    struct Tally {
        std::uint64_t seen = 0, skipped = 0;
        bool ordered = true, closed = false;
    };
    // Sized once before the coroutines start, since each keeps a reference to its own element.
    std::vector<Tally> tallies(receivers);
    std::atomic<int> finished{0};
    for (int r = 0; r < receivers; ++r)
        net::co_spawn(net::make_strand(pool),
                      [](Receiver<int> rx, Tally& t,
                         std::atomic<int>& finished) -> net::awaitable<void> {
                          // Starts at -1 because 0 is a valid message, the first of sender 0.
                          std::vector<int> last(senders, -1);
                          for (;;) {
                              auto item = co_await rx.recv();
                              if (auto* lag = std::get_if<Lagged>(&item)) {
                                  t.skipped += lag->skipped;
                              } else if (auto* m = std::get_if<int>(&item)) {
                                  ++t.seen;
                                  // Each message encodes its sender: 4005 / 2000 is 2, so it is
                                  // message 5 of sender 2. Gaps are allowed, as messages may be
                                  // skipped, but the numbers of one sender must rise.
                                  int& prev = last[*m / per_sender];
                                  if (*m <= prev) t.ordered = false;
                                  prev = *m;
                              } else {
                                  t.closed = true;
                                  break;
                              }
                          }
                          ++finished;
                      }(tx.subscribe(), tallies[r], finished),
                      net::detached);

    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([s, tx = tx] {
            // Each thread owns a copy of the sender. Once `tx` is dropped below, the end of the
            // last thread closes the channel and lets the receivers leave their loops.
            for (int i = 0; i < per_sender; ++i) tx.send(s * per_sender + i);
        });
    { auto last = std::move(tx); }
    for (auto& t : threads) t.join();

    // Waits with a deadline instead of joining the pool directly, so a receiver that never wakes
    // fails the test rather than hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished < receivers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    pool.stop();
    // After the join no coroutine writes to `tallies` any more, so they can be read without a
    // lock.
    pool.join();
    ASSERT_EQ(finished.load(), receivers);
    for (const auto& t : tallies) {
        EXPECT_TRUE(t.closed);
        EXPECT_TRUE(t.ordered);
        EXPECT_EQ(t.seen + t.skipped, std::uint64_t(senders * per_sender));
    }
}

}  // namespace
}  // namespace ostrand::broadcast
