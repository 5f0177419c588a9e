#pragma once
// The one way a coroutine here waits for "something changed" or "it has happened"
// on a strand: state that one strand owns changes, its waiters wake and check
// again. A change made between a waiter's check and its wait cannot be missed,
// because both run on the strand without a suspension in between.
//
// notify_all() wakes the waiters of the moment; set() latches, so every later wait
// also returns at once (a stop, a shutdown). A wait also ends when the waiting
// coroutine's cancellation slot fires (terminal, partial or total).
// On the owner's strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <list>

namespace ostrand::common {

class AsyncEvent {
public:
    using Clock = std::chrono::steady_clock;

    explicit AsyncEvent(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    // Returns at the next notify_all() or set(), at once when set() came already.
    boost::asio::awaitable<void> wait();
    // The same, or at `deadline`.
    boost::asio::awaitable<void> wait_until(Clock::time_point deadline);

    // Wakes every waiter of the moment.
    void notify_all();
    // Wakes every waiter, now and later. Final.
    void set();
    bool is_set() const noexcept { return set_; }

    const boost::asio::any_io_executor& get_executor() const noexcept { return ex_; }

private:
    struct Waiter;
    boost::asio::any_io_executor ex_;
    std::list<Waiter*> waiters_;
    bool set_ = false;
};

}  // namespace ostrand::common
