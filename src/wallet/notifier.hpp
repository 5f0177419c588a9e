#pragma once
// Wakes the coroutines that wait for some state owned by one strand to change.
// Waiters re-check their condition after each wake-up; a change that happens
// between the check and the wait cannot be missed, because both run on the strand
// without a suspension in between.
// on the owner's strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>

namespace ostrand::wallet {

class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    explicit Notifier(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Returns at the next notify_all(), or at `deadline`, or when cancelled.
    boost::asio::awaitable<void> wait_until(Clock::time_point deadline);
    void notify_all();

private:
    boost::asio::any_io_executor ex_;
    std::list<boost::asio::steady_timer*> waiters_;
};

}  // namespace ostrand::wallet
