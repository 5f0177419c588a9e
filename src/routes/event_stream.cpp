#include "routes/event_stream.hpp"

#include "routes/invoice_waiters.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrand::routes {

namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Item = broadcast::Item<std::shared_ptr<const notifications::Message>>;

// A comment line: clients ignore it, proxies see traffic.
const http::Piece& keep_alive_comment() {
    static const http::Piece comment = std::make_shared<const std::string>(":\n\n");
    return comment;
}

// One client's body: its own receiver, one timer, nothing buffered beyond the
// channel. next() is called by one connection task at a time, on one executor.
//
// A waiting stream sits in one operation, the receiver's wait. The keep-alive
// timer does not take part in it: it runs on its own, re-arms itself while the
// deadline keeps moving, and once the silence is long enough it interrupts the
// wait with a wake-up, after which next() sees the deadline has passed.
class EventStream final : public http::StreamBody,
                          public std::enable_shared_from_this<EventStream> {
public:
    EventStream(notifications::Receiver receiver, std::chrono::milliseconds keep_alive,
                notifications::Metrics* metrics, notifications::ReplayLog::Cursor replay = {},
                std::optional<std::string> payment_hash = std::nullopt)
        : metrics_(metrics),
          receiver_(std::move(receiver)),
          replay_(std::move(replay)),
          payment_hash_(std::move(payment_hash)),
          keep_alive_(keep_alive),
          deadline_(Clock::now() + keep_alive) {}

    net::awaitable<http::Piece> next() override {
        for (;;) {
            if (interrupted_) co_return nullptr;
            // The replay comes first; the receiver holds what was published after it.
            if (replaying_) {
                const auto skipped = replay_.skipped();
                auto message = replay_.next();
                if (replay_.skipped() != skipped) lagged(replay_.skipped() - skipped);
                if (message && !wanted(*message)) continue;
                if (message) {
                    deadline_ = Clock::now() + keep_alive_;
                    co_return http::Piece(message, &message->event_text);
                }
                replaying_ = false;
            }
            if (auto item = receiver_.try_recv()) {
                if (auto piece = take(*item)) co_return piece;
                if (std::holds_alternative<broadcast::Closed>(*item)) co_return nullptr;
                if (const auto* lag = std::get_if<broadcast::Lagged>(&*item)) lagged(lag->skipped);
                continue;  // a lag notice: the skipped records go unannounced
            }
            auto now = Clock::now();
            if (now >= deadline_) {
                deadline_ = now + keep_alive_;
                co_return keep_alive_comment();
            }
            // The wait takes nothing from the receiver, so a cancellation cannot drop
            // a record; it ends next() with operation_aborted.
            auto ex = co_await net::this_coro::executor;
            if (!timer_armed_) arm(ex);
            auto [ec] = co_await receiver_.async_wait(ex, net::as_tuple(net::use_awaitable));
            if (ec) throw boost::system::system_error(net::error::operation_aborted);
        }
    }

    void interrupt() override {
        interrupted_ = true;
        receiver_.wake();
    }

private:
    void lagged(std::uint64_t skipped) {
        if (metrics_) metrics_->lagged(notifications::Metrics::Receiver::event_stream, skipped);
    }

    // Whether the client asked for this record: every one, or one invoice's. A record
    // left out neither restarts the silence nor counts as streamed.
    bool wanted(const notifications::Message& m) const {
        return !payment_hash_ || waiting::concerns(m.payload, *payment_hash_);
    }

    // The event for a record (restarting the silence), sharing the record's text;
    // null for a lag notice, the end of the channel, or a record left out.
    http::Piece take(const Item& item) {
        auto* message = std::get_if<0>(&item);
        if (!message || !wanted(**message)) return nullptr;
        deadline_ = Clock::now() + keep_alive_;
        if (metrics_) metrics_->streamed();
        return http::Piece(*message, &(*message)->event_text);
    }

    // Sets the timer for the current deadline. When it fires early (events moved
    // the deadline on) it sets itself again; when the silence has lasted, it wakes
    // the receiver's wait and stays off until next() waits again.
    void arm(const net::any_io_executor& ex) {
        if (!timer_) timer_.emplace(ex);
        timer_armed_ = true;
        timer_->expires_at(deadline_);
        timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;  // cancelled: the stream is going away
            auto self = weak.lock();
            if (!self) return;
            if (Clock::now() < self->deadline_) {
                self->arm(self->timer_->get_executor());
                return;
            }
            self->timer_armed_ = false;
            self->receiver_.wake();
        });
    }

    notifications::Metrics* metrics_;  // may be null: not counted
    notifications::Receiver receiver_;
    notifications::ReplayLog::Cursor replay_;  // reads the shared log; copies nothing
    std::optional<std::string> payment_hash_;  // lower-case hex; nullopt: every record
    bool replaying_ = true;
    std::chrono::milliseconds keep_alive_;
    Clock::time_point deadline_;
    std::optional<net::steady_timer> timer_;  // made on first wait, on the caller's executor
    bool timer_armed_ = false;
    bool interrupted_ = false;
};

}  // namespace

http::Response stream_events(const AppState& state, std::chrono::milliseconds keep_alive,
                             std::optional<std::string_view> last_event_id, std::string_view query) {
    auto filter = waiting::parse_events_filter(query);
    if (!filter) return http::Response::text(400, std::move(filter.error()));
    http::Response response;
    response.status = 200;
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    if (state.replay) {
        auto s = notifications::ReplayLog::resume(state.replay, state.notifications, last_event_id);
        response.stream = std::make_shared<EventStream>(std::move(s.receiver), keep_alive, state.notification_metrics,
                                                        std::move(s.replay), std::move(*filter));
    } else {
        response.stream = std::make_shared<EventStream>(state.notifications.subscribe(), keep_alive,
                                                        state.notification_metrics,
                                                        notifications::ReplayLog::Cursor{}, std::move(*filter));
    }
    return response;
}

}  // namespace ostrand::routes
