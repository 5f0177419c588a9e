#pragma once
// The store as the service uses it: one backend, called only on the store's own
// thread, so that no database wait ever holds a thread that serves HTTP or relays.
// One thread and not libpq's asynchronous interface: SQLite has no asynchronous
// interface at all, the two drivers then share one shape, and the store's work is a
// few small statements per notification, which one thread carries easily.
//
//   auto put = [&n](store::Backend& b) { return b.put_notification(n, true); };
//   auto stored = co_await store->call(put);
//
// The caller's coroutine resumes on its own executor.

#include "store/backend.hpp"
#include "store/database_url.hpp"
#include "store/metrics.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace ostrand::store {

std::unique_ptr<Backend> make_backend(const DatabaseUrl& url);

class Store {
public:
    // Each call is timed into `metrics` when given (it outlives the store).
    explicit Store(std::unique_ptr<Backend> backend, Metrics* metrics = nullptr);
    ~Store();  // waits for the call in progress, drops the ones not started
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `f` on the store's thread, then resumes the caller on its own executor.
    // `f` is taken by reference and must be a named object of the caller's: GCC 12
    // destroys a non-trivial temporary of a co_await expression twice, and a
    // coroutine's by-value lambda argument too.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, Backend&>> call(F& f) {
        auto caller = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(boost::asio::bind_executor(ioc_.get_executor(), boost::asio::use_awaitable));
        auto result = timed(metrics_, [&] { return f(*backend_); });
        co_await boost::asio::post(boost::asio::bind_executor(caller, boost::asio::use_awaitable));
        co_return result;
    }

    boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }

private:
    std::unique_ptr<Backend> backend_;
    Metrics* metrics_;
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::thread thread_;
};

}  // namespace ostrand::store
