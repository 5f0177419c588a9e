#pragma once
// GETs of LNURL services over HTTPS on libcurl, bounded in time and size, that
// reach only public addresses (or hosts of the allow list). Each hop, redirects
// included, resolves its host here, refuses it when an address is not public, and
// pins curl to the addresses checked, so a second DNS answer cannot lead elsewhere.
//
// The blocking transfers run on the fetcher's own threads; get() resumes the
// caller on its own executor.

#include "lnurl/destination.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace ostrand::lnurl {

struct FetchOptions {
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds total_timeout{10'000};  // the whole get, redirects included
    // A payRequest may carry a base64 image of up to ~136 KB in its metadata.
    std::size_t max_body_bytes = 256 * 1024;
    int max_redirects = 5;
    std::optional<std::string> ca_file;  // OSTRAND_LNURL_CA_FILE; nullopt: the system's
    AllowList allow_private;             // OSTRAND_LNURL_ALLOW_PRIVATE
};

enum class FetchErrc {
    not_https = 1,        // a URL, first or redirected to, that is not https with a host
    private_destination,  // its host resolves to no public address
    unresolvable,         // no address for the host
    unreachable,          // connecting, TLS or the exchange failed
    timed_out,
    too_large,            // the body ran past max_body_bytes
    too_many_redirects,
};

struct FetchError {
    FetchErrc code{};
    bool redirected = false;  // it happened after a redirect
    std::string reason;       // one line; names the host, never a query
};

struct Fetched {
    long status = 0;
    std::string body;
};

using FetchResult = boost::system::result<Fetched, FetchError>;

class Fetcher {
public:
    explicit Fetcher(FetchOptions options, std::size_t threads = 4);
    ~Fetcher();  // drops the gets not started, waits for those running
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // Blocks the calling thread (up to the total time limit).
    FetchResult get_blocking(const std::string& url) const;

    // `url` must be a named object of the caller's that outlives the get: GCC 12
    // destroys a non-trivial temporary of a co_await expression twice.
    boost::asio::awaitable<FetchResult> get(const std::string& url) {
        auto caller = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(boost::asio::bind_executor(pool_.get_executor(), boost::asio::use_awaitable));
        auto result = get_blocking(url);
        co_await boost::asio::post(boost::asio::bind_executor(caller, boost::asio::use_awaitable));
        co_return result;
    }

private:
    FetchOptions options_;
    boost::asio::thread_pool pool_;
};

}  // namespace ostrand::lnurl
