#pragma once
// A request's body, read on demand from the connection's parser, within the memory
// all bodies may hold together. Internal to the server.

#include "http/http_limits.hpp"
#include "http/message.hpp"
#include "http/metrics.hpp"
#include "http/request_parser.hpp"
#include "http/strand_stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrand::http {

// The bytes every request body holds, against OSTRAND_BODY_MEMORY. Any thread.
class BodyBudget {
public:
    BodyBudget(std::uint64_t budget, Metrics* counts) : budget_(budget), counts_(counts) {}

    // Takes `more` bytes; false (and the refusal counted and, at most once a minute,
    // warned about) when they do not fit.
    bool take(std::uint64_t more, bool may_use_reserve);
    void give_back(std::uint64_t bytes) { held_ -= bytes; }

private:
    void refused();

    const std::uint64_t budget_;
    Metrics* const counts_;  // null: nothing is counted
    std::atomic<std::uint64_t> held_{0};
    // steady_clock ticks of the last warning; 0: none yet.
    std::atomic<std::chrono::steady_clock::rep> last_warning_{0};
};

// A request body's share of the budget, given back when it goes.
class BodyReservation {
public:
    explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
    ~BodyReservation() { release(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    // The request may use the share of the budget kept back from the others.
    void allow_reserve() { may_use_reserve_ = true; }
    void release() {
        budget_.give_back(held_);
        held_ = 0;
    }
    // Holds at least `total` bytes; false (holding what it held) when that would
    // go past the budget.
    bool grow_to(std::uint64_t total);

private:
    BodyBudget& budget_;
    std::uint64_t held_ = 0;
    bool may_use_reserve_ = false;
};

// How reading the rest of a body ended.
enum class BodyOutcome { done, too_large, busy, stopped, timed_out, failed };
struct BodyProgress {
    BodyOutcome outcome = BodyOutcome::done;
    boost::beast::error_code error;  // when failed
};

// Reads body bytes into `parser` until it is done, each read bounded by the body's
// pace and the memory budget. Shared by the handler's read and the drain after the
// reply.
boost::asio::awaitable<BodyProgress> read_rest_of_body(boost::beast::tcp_stream& stream,
                                                       boost::beast::flat_buffer& buffer, Parser& parser,
                                                       StrandStop& stop, const HttpLimits& limits,
                                                       BodyReservation& reservation);

// Whether the client waits for a 100 Continue before it sends the body.
bool expects_continue(const RequestMessage& msg);

// The request body, read on demand from the connection's parser. A client that
// stops sending halfway cannot hold up the stop: the read gives up when it begins.
// On the connection's strand.
class ParserBody final : public BodySource {
public:
    ParserBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
               StrandStop& stop, const HttpLimits& limits, BodyBudget& budget)
        : stream_(stream), buffer_(buffer), parser_(parser), stop_(stop), limits_(limits),
          reservation_(budget) {}

    // Whether the handler asked for the 100 Continue that an "Expect" header waits for.
    bool continue_sent() const { return continue_sent_; }
    // Whether reading failed, leaving the connection at an unknown point.
    bool broken() const { return broken_; }
    BodyReservation& reservation() { return reservation_; }

    void allow_reserved_memory() override { reservation_.allow_reserve(); }
    boost::asio::awaitable<Read> read(std::size_t limit) override;

private:
    boost::beast::tcp_stream& stream_;
    boost::beast::flat_buffer& buffer_;
    Parser& parser_;
    StrandStop& stop_;
    const HttpLimits& limits_;
    BodyReservation reservation_;
    bool read_once_ = false;
    bool continue_sent_ = false;
    bool broken_ = false;
};

}  // namespace ostrand::http
