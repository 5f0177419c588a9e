#pragma once
// The operations listener: a second HTTP server, on its own port, that answers
//   GET /healthz   200 "ok" while the process serves
//   GET /readyz    200 when a relay is connected with the answer and notification
//                  subscriptions in place, 503 otherwise; JSON either way
//   GET /metrics   the Prometheus exposition (text format 0.0.4)
// and 404 (plain text) for any other path, 405 for other methods. It runs on the same
// serve loop as the main server, with its own small router and no counting of its own
// requests. It has no access control: it must stay on a private address.

#include "routes/router.hpp"
#include "common/async_event.hpp"
#include "common/metrics.hpp"
#include "http/serve.hpp"
#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace ostrand::ops {

// /readyz's answer for a wallet status: ready or not, and the JSON body
// {"ready":…,"encryption":…|null,"encryption_assumed":…,
//  "relays":[{"url","connected","since","reconnects","notification_closes"}]}.
struct Readiness {
    bool ready = false;
    std::string json;
};
Readiness readiness(const wallet::Status& status);

// The listener's routes. `version` goes into ostrand_build_info; /metrics renders
// `registry`, which outlives the router.
Router make_router(std::shared_ptr<wallet::Wallet> wallet, std::string version,
                   const metrics::Registry& registry);

// The listener's own limits, derived from the main server's: few connections, small bodies.
HttpLimits limits_for(const HttpLimits& main);

// The listener running next to the main server.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Binds `address` and serves until `stop`; the error is the bind's.
    static boost::asio::awaitable<boost::system::result<std::shared_ptr<Server>>> start(
        std::string address, std::shared_ptr<const Router> router, std::stop_token stop,
        ServeOptions options);

    std::uint16_t port() const { return port_; }
    // Completes once the listener has stopped (after the stop).
    boost::asio::awaitable<void> join();

    explicit Server(boost::asio::any_io_executor ex);

private:
    boost::asio::awaitable<void> wait_for_listening_or_end();
    boost::asio::awaitable<void> wait_for_end();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    common::AsyncEvent changed_;
    bool listening_ = false;
    bool ended_ = false;
    boost::system::result<void> result_;
    std::uint16_t port_ = 0;
};

}  // namespace ostrand::ops
