#include "common/async_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrand::common {

namespace net = boost::asio;

// A waiter sleeps on a timer of its own: cancelling it is the wake-up, and the
// timer's wait already honours the coroutine's cancellation slot.
struct AsyncEvent::Waiter {
    net::steady_timer timer;
};

net::awaitable<void> AsyncEvent::wait() { co_await wait_until(Clock::time_point::max()); }

net::awaitable<void> AsyncEvent::wait_until(Clock::time_point deadline) {
    if (set_) co_return;
    Waiter waiter{net::steady_timer(ex_, deadline)};
    // The guard unlinks the waiter even when the coroutine is destroyed mid-wait.
    struct Unlink {
        std::list<Waiter*>& list;
        std::list<Waiter*>::iterator it;
        ~Unlink() { list.erase(it); }
    } unlink{waiters_, waiters_.insert(waiters_.end(), &waiter)};
    co_await waiter.timer.async_wait(net::as_tuple(net::use_awaitable));
}

void AsyncEvent::notify_all() {
    for (auto* waiter : waiters_) waiter->timer.cancel();
}

void AsyncEvent::set() {
    set_ = true;
    notify_all();
}

}  // namespace ostrand::common
