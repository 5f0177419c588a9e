/*
 * Reads request bodies piece by piece into the connection's parser while charging their bytes to
 * one budget shared by all connections. A handler's read goes through ParserBody, which answers an
 * awaited 100 Continue and then runs the shared read loop; the drain after a reply runs the same
 * loop directly. The loop grows the body's reservation after every piece, and the reservation
 * takes only the difference from the budget's atomic counter. Each ending other than done marks
 * the body broken, which the connection consults when choosing what follows the reply.
 */
#include "http/body_source.hpp"

#include "common/log.hpp"
#include "http/connection_policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <string_view>

namespace ostrand::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// The warning that bodies are refused for want of memory, at most this often.
constexpr auto warning_interval = std::chrono::seconds(60);

constexpr std::string_view busy_reason = "the server is busy; try again later";

}  // namespace

bool BodyBudget::take(std::uint64_t more, bool may_use_reserve) {
    auto n = held_.load();
    // A failed exchange reloads n, so the fit is judged again on the current total and two threads
    // cannot both take the same last bytes.
    do {
        if (!connection::body_fits(n, more, budget_, may_use_reserve)) {
            refused();
            return false;
        }
    } while (!held_.compare_exchange_weak(n, n + more));
    return true;
}

void BodyBudget::refused() {
    if (counts_) counts_->body_refused();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_warning_.load();
    const auto interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(warning_interval).count();
    // Zero is tested apart because the clock's ticks may themselves be smaller than the interval,
    // which would swallow the first warning.
    if (last != 0 && now - last < interval) return;
    if (!last_warning_.compare_exchange_strong(last, now)) return;  // another thread warns
    log::warn("ostrand",
              "request bodies hold all the memory allowed them (OSTRAND_BODY_MEMORY); "
              "bodies that do not fit are answered 503");
}

// Takes only the growth: holding 4096 and asked for 6000, it takes 1904. A smaller total gives
// nothing back.
bool BodyReservation::grow_to(std::uint64_t total) {
    if (total <= held_) return true;
    if (!budget_.take(total - held_, may_use_reserve_)) return false;
    held_ = total;
    return true;
}

net::awaitable<BodyProgress> read_rest_of_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               Parser& parser, StrandStop& stop,
                                               const HttpLimits& limits,
                                               BodyReservation& reservation) {
    // The bytes held are counted as they arrive, whatever length was declared.
    const auto start = std::chrono::steady_clock::now();
    while (!parser.is_done()) {
        if (stop.stopped()) co_return BodyProgress{BodyOutcome::stopped, {}};
        // The deadline is worked out anew before each read, from the fixed start and the bytes
        // received so far.
        const std::uint64_t received = parser.get().body().size();
        stream.expires_at(
            connection::body_deadline(start, received, limits.body_time, limits.body_min_rate));
        auto [ec, n] = co_await bhttp::async_read_some(
            stream, buffer, parser, net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        // Disarmed so that this deadline cannot cut off later work on the stream, such as writing
        // the reply.
        stream.expires_never();
        // An abort counts as a stop only if the stop has begun; otherwise it ends as failed, with
        // its error.
        if (ec == net::error::operation_aborted && stop.stopped())
            co_return BodyProgress{BodyOutcome::stopped, {}};
        if (ec == bhttp::error::body_limit) co_return BodyProgress{BodyOutcome::too_large, {}};
        if (ec == beast::error::timeout) co_return BodyProgress{BodyOutcome::timed_out, {}};
        if (ec) co_return BodyProgress{BodyOutcome::failed, ec};
        // Charged after the read, so the parser already holds the newest piece when the budget
        // refuses it.
        if (!reservation.grow_to(parser.get().body().size()))
            co_return BodyProgress{BodyOutcome::busy, {}};
    }
    co_return BodyProgress{};
}

// Version 11 means HTTP/1.1; a 1.0 client does not know interim responses, so its Expect header is
// ignored.
bool expects_continue(const RequestMessage& msg) {
    auto expect = msg[bhttp::field::expect];
    return msg.version() >= 11 && beast::iequals(expect, "100-continue");
}

net::awaitable<BodySource::Read> ParserBody::read(std::size_t limit) {
    // The first read moves the body out of the parser, so a second has nothing to return, even
    // after a refusal.
    if (read_once_) co_return Read{Status::failed, {}, "the body was already read"};
    read_once_ = true;
    if (parser_.is_done()) co_return Read{Status::ok, std::move(parser_.get().body()), {}};
    auto declared = parser_.content_length();
    // Refused before any 100 Continue and without marking the body broken, as nothing was read.
    if (declared && *declared > limit) co_return Read{Status::too_large, {}, {}};

    if (expects_continue(parser_.get())) {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(limits_.write_time);
        auto [ec, n] = co_await net::async_write(stream_, net::buffer(interim), use_nothrow_awaitable);
        stream_.expires_never();
        if (ec) {
            broken_ = true;
            co_return Read{Status::failed, {}, ec.message()};
        }
        continue_sent_ = true;
    }

    // Also bounds a chunked body, which declares no length and so passes the check above.
    parser_.body_limit(limit);
    auto progress = co_await read_rest_of_body(stream_, buffer_, parser_, stop_, limits_, reservation_);
    if (progress.outcome != BodyOutcome::done) broken_ = true;
    switch (progress.outcome) {
        case BodyOutcome::done: break;
        case BodyOutcome::too_large: co_return Read{Status::too_large, {}, {}};
        case BodyOutcome::busy: co_return Read{Status::busy, {}, std::string(busy_reason)};
        case BodyOutcome::stopped: co_return Read{Status::failed, {}, "the server is stopping"};
        case BodyOutcome::timed_out: co_return Read{Status::failed, {}, "the body did not arrive in time"};
        case BodyOutcome::failed: co_return Read{Status::failed, {}, progress.error.message()};
    }
    // The reservation outlasts this move: the bytes stay charged until the connection releases
    // them after the handler returns.
    co_return Read{Status::ok, std::move(parser_.get().body()), {}};
}

}  // namespace ostrand::http
