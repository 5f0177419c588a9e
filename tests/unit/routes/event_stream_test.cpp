#include "routes/event_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::routes {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using notifications::Message;
using notifications::NotificationPayload;

std::shared_ptr<const Message> record(std::string type, std::string hash) {
    NotificationPayload p;
    p.notification_type = std::move(type);
    p.payment_hash = std::move(hash);
    p.amount = 1000;
    return Message::make(std::move(p));
}

std::string event_of(const std::shared_ptr<const Message>& m) {
    return "event: " + m->payload.notification_type + "\ndata: " + m->json + "\n\n";
}

// A channel whose first receiver is dropped, as at startup, and an io_context to
// drive stream bodies on.
class EventStreamTest : public ::testing::Test {
protected:
    EventStreamTest() {
        auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(notifications::channel_capacity);
        state.emplace(AppState{nullptr, std::move(tx)});
    }

    void send(const std::shared_ptr<const Message>& m) {
        ASSERT_EQ(state->notifications.send(m).index(), 0u);
    }

    // Runs `f` after `delay` on the test's io_context.
    void after(std::chrono::milliseconds delay, std::function<void()> f) {
        auto timer = std::make_shared<net::steady_timer>(ioc, delay);
        timer->async_wait([timer, f = std::move(f)](auto) { f(); });
    }

    // Runs handlers until `done()` or 5 s have passed. Stops as soon as it is done:
    // the stream's keep-alive timer stays pending, so running on would fire it.
    template <class Done>
    void run_until(Done done) {
        ioc.restart();
        const auto until = Clock::now() + 5s;
        while (!done() && ioc.run_one_until(until) > 0) {
        }
    }

    // One next() to its end, as text (nullopt for the end); fails the test when it
    // throws.
    std::optional<std::string> next(http::StreamBody& body) {
        std::optional<std::optional<std::string>> got;
        net::co_spawn(ioc, body.next(), [&](std::exception_ptr e, http::Piece piece) {
            if (e) std::rethrow_exception(e);
            got = piece ? std::optional<std::string>(*piece) : std::nullopt;
        });
        run_until([&] { return got.has_value(); });
        EXPECT_TRUE(got) << "next() did not finish";
        return got ? *got : std::nullopt;
    }

    net::io_context ioc;
    std::optional<AppState> state;
};

TEST_F(EventStreamTest, ResponseIsAnEventStreamAndEachRecordOneEvent) {
    auto response = stream_events(*state, 1h);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers, (std::vector<http::Header>{{"content-type", "text/event-stream"},
                                                           {"cache-control", "no-cache"}}));
    ASSERT_TRUE(response.stream);
    auto other = stream_events(*state, 1h).stream;

    const auto a = record("payment_received", "h1");
    const auto b = record("hold_invoice_accepted", "h2");
    send(a);
    send(b);
    for (auto* body : {response.stream.get(), other.get()}) {
        auto first = next(*body);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, "event: payment_received\ndata: " + a->json + "\n\n");
        EXPECT_EQ(first->rfind("event: payment_received\ndata: {\"notification_type\":", 0), 0u);
        EXPECT_EQ(next(*body), event_of(b));
    }
}

TEST_F(EventStreamTest, RecordSentBeforeSubscribingIsNotReplayed) {
    auto early = stream_events(*state, 1h).stream;  // keeps the channel subscribed
    send(record("payment_sent", "old"));
    auto late = stream_events(*state, 1h).stream;
    const auto fresh = record("payment_sent", "new");
    send(fresh);
    EXPECT_EQ(next(*late), event_of(fresh));
}

TEST_F(EventStreamTest, KeepAliveAfterSilenceAndRestartedByAnEvent) {
    constexpr auto keep_alive = 60ms;
    const auto start = Clock::now();
    auto body = stream_events(*state, keep_alive).stream;

    EXPECT_EQ(next(*body), ":\n\n");
    EXPECT_GE(Clock::now() - start, keep_alive);

    // The stream starts the silence when it hands a piece out, a little before the
    // test sees the piece and reads the clock; `handback` covers that gap (a fraction
    // of a millisecond, more under the sanitizers). Counted from the previous comment
    // instead, the gap after the event would be 40 ms.
    constexpr auto handback = 5ms;
    const auto m = record("payment_received", "h");
    after(20ms, [&] { send(m); });
    EXPECT_EQ(next(*body), event_of(m));
    const auto event_at = Clock::now();

    // Counted from the event, not from the previous comment.
    EXPECT_EQ(next(*body), ":\n\n");
    EXPECT_GE(Clock::now() - event_at, keep_alive - handback);
    const auto comment_at = Clock::now();
    EXPECT_EQ(next(*body), ":\n\n");
    EXPECT_GE(Clock::now() - comment_at, keep_alive - handback);
}

TEST_F(EventStreamTest, LaggingClientSkipsSilentlyToTheOldestHeldRecord) {
    auto body = stream_events(*state, 30ms).stream;
    std::vector<std::shared_ptr<const Message>> sent;
    const std::size_t overflow = 5;
    for (std::size_t i = 0; i < notifications::channel_capacity + overflow; ++i) {
        sent.push_back(record("payment_received", "h" + std::to_string(i)));
        send(sent.back());
    }
    for (std::size_t i = overflow; i < sent.size(); ++i) EXPECT_EQ(next(*body), event_of(sent[i]));
    EXPECT_EQ(next(*body), ":\n\n");  // nothing else was held
}

TEST_F(EventStreamTest, EndOfChannelEndsTheStreamAfterWhatIsHeld) {
    auto held = stream_events(*state, 1h).stream;
    auto waiting = stream_events(*state, 1h).stream;
    const auto m = record("payment_sent", "h");
    send(m);
    EXPECT_EQ(next(*waiting), event_of(m));

    after(10ms, [&] { state.reset(); });  // the last sender goes away
    EXPECT_EQ(next(*waiting), std::nullopt);

    EXPECT_EQ(next(*held), event_of(m));
    EXPECT_EQ(next(*held), std::nullopt);
}

// The server interrupts the stream when the client goes away or the server stops:
// a waiting next() ends with null at once, and so does a call made after the
// interruption, even with records waiting.
TEST_F(EventStreamTest, InterruptEndsAWaitingOrALaterNext) {
    auto waiting = stream_events(*state, 1h).stream;
    std::optional<http::Piece> got;
    net::co_spawn(ioc, waiting->next(), [&](std::exception_ptr e, http::Piece piece) {
        if (e) std::rethrow_exception(e);
        got = std::move(piece);
    });
    ioc.restart();
    ioc.poll();  // next() is now waiting
    ASSERT_FALSE(got);
    waiting->interrupt();
    run_until([&] { return got.has_value(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, nullptr);

    auto held = stream_events(*state, 1h).stream;
    send(record("payment_received", "h"));
    held->interrupt();
    EXPECT_EQ(next(*held), std::nullopt);
}

// Records that arrive just as the keep-alive deadline passes are still delivered:
// the receive and the deadline race on two threads here, hundreds of times.
TEST_F(EventStreamTest, RecordArrivingAtTheKeepAliveDeadlineIsNotLost) {
    constexpr int count = 300;
    auto body = stream_events(*state, 1ms).stream;
    std::mutex mutex;
    std::condition_variable changed;
    int received = 0;
    bool ended = false;

    auto work = net::make_work_guard(ioc);
    net::co_spawn(
        net::make_strand(ioc),
        [&]() -> net::awaitable<void> {
            for (int i = 0; i < count;) {
                auto piece = co_await body->next();
                if (!piece) break;
                if (*piece == ":\n\n") continue;
                EXPECT_NE(piece->find("\"h" + std::to_string(i) + "\""), std::string::npos) << *piece;
                std::lock_guard lock(mutex);
                received = ++i;
                changed.notify_all();
            }
        },
        [&](std::exception_ptr e) {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
            if (e) ADD_FAILURE() << "next() threw";
        });
    std::thread a([&] { ioc.run(); });
    std::thread b([&] { ioc.run(); });

    std::minstd_rand random(7);
    for (int i = 0; i < count; ++i) {
        // Aim each record at the 1 ms deadline that the previous one set; one at
        // a time, so the receiver never lags and every record must arrive.
        const auto until = Clock::now() + std::chrono::microseconds(900 + random() % 200);
        while (Clock::now() < until) {}
        send(record("payment_received", "h" + std::to_string(i)));
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 2s, [&] { return received > i || ended; }) || received <= i) {
            ADD_FAILURE() << "record " << i << " was lost";
            break;
        }
    }
    state.reset();  // ends the stream if the reader is still waiting
    work.reset();
    a.join();
    b.join();
}

}  // namespace
}  // namespace ostrand::routes
