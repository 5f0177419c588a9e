#include "routes/event_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrand::routes {

namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Item = broadcast::Item<std::shared_ptr<const notifications::Message>>;

constexpr std::string_view keep_alive_comment = ":\n\n";

std::string event_text(const notifications::Message& m) {
    std::string out;
    out.reserve(m.payload.notification_type.size() + m.json.size() + 16);
    out += "event: ";
    out += m.payload.notification_type;
    out += "\ndata: ";
    out += m.json;
    out += "\n\n";
    return out;
}

// One client's body: its own receiver, one timer, nothing buffered beyond the
// channel. next() is called by one connection task at a time.
class EventStream final : public http::StreamBody {
public:
    EventStream(notifications::Receiver receiver, std::chrono::milliseconds keep_alive)
        : receiver_(std::move(receiver)),
          keep_alive_(keep_alive),
          deadline_(Clock::now() + keep_alive) {}

    net::awaitable<std::optional<std::string>> next() override {
        for (;;) {
            if (auto item = receiver_.try_recv()) {
                if (auto piece = take(*item)) co_return std::move(*piece);
                if (std::holds_alternative<broadcast::Closed>(*item)) co_return std::nullopt;
                continue;  // a lag notice: the skipped records go unannounced
            }
            auto now = Clock::now();
            if (now >= deadline_) {
                deadline_ = now + keep_alive_;
                co_return std::string(keep_alive_comment);
            }
            if (auto item = co_await wait_until_deadline()) {
                if (auto piece = take(*item)) co_return std::move(*piece);
                if (std::holds_alternative<broadcast::Closed>(*item)) co_return std::nullopt;
            }
        }
    }

private:
    // The event for a record (restarting the silence); nullopt for a lag notice or
    // the end of the channel.
    std::optional<std::string> take(const Item& item) {
        auto* message = std::get_if<0>(&item);
        if (!message) return std::nullopt;
        deadline_ = Clock::now() + keep_alive_;
        return event_text(**message);
    }

    // Waits for the next item or the keep-alive deadline. Returns the item when the
    // receiver produced one, even if the timer fired or the wait was cancelled at the
    // same moment: an item taken from the receiver is never dropped here. Throws
    // operation_aborted when the caller cancelled and no item came.
    net::awaitable<std::optional<Item>> wait_until_deadline() {
        auto ex = co_await net::this_coro::executor;
        if (!timer_) timer_.emplace(ex);
        timer_->expires_at(deadline_);

        // Not `recv() || timer`: that operator discards the loser's result, and a
        // receive that completes just as the timer fires would lose its record.
        auto [order, recv_error, item, timer_ec] =
            co_await net::experimental::make_parallel_group(
                net::co_spawn(ex, receiver_.recv(), net::deferred),
                timer_->async_wait(net::deferred))
                .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
        (void)order;
        (void)timer_ec;

        if (!recv_error) co_return std::move(item);
        auto cs = co_await net::this_coro::cancellation_state;
        if (cs.cancelled() != net::cancellation_type::none)
            throw boost::system::system_error(net::error::operation_aborted);
        if (timer_ec) std::rethrow_exception(recv_error);  // the receive failed on its own
        co_return std::nullopt;                             // deadline reached
    }

    notifications::Receiver receiver_;
    std::chrono::milliseconds keep_alive_;
    Clock::time_point deadline_;
    std::optional<net::steady_timer> timer_;  // made on first wait, on the caller's executor
};

}  // namespace

http::Response stream_events(const AppState& state, std::chrono::milliseconds keep_alive) {
    http::Response response;
    response.status = 200;
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    response.stream = std::make_shared<EventStream>(state.notifications.subscribe(), keep_alive);
    return response;
}

}  // namespace ostrand::routes
