#include "wallet/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrand::wallet {

namespace net = boost::asio;

net::awaitable<void> Notifier::wait_until(Clock::time_point deadline) {
    net::steady_timer timer(ex_, deadline);
    // The guard unlinks the timer even when the coroutine is destroyed mid-wait.
    struct Unlink {
        std::list<net::steady_timer*>& list;
        std::list<net::steady_timer*>::iterator it;
        ~Unlink() { list.erase(it); }
    } unlink{waiters_, waiters_.insert(waiters_.end(), &timer)};
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

void Notifier::notify_all() {
    for (auto* timer : waiters_) timer->cancel();
}

}  // namespace ostrand::wallet
