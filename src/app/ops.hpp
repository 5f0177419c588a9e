#pragma once
// The operations listener: a second HTTP server, on its own port, that answers
//   GET /healthz   200 "ok" while the process serves
//   GET /readyz    200 when a relay is connected with the answer and notification
//                  subscriptions in place (and, with a store, the store is reachable),
//                  503 otherwise; JSON either way
//   GET /metrics   the Prometheus exposition (text format 0.0.4)
// with a credentials file (OSTRAND_CREDENTIALS_FILE) also
//   GET /credentials                    the credentials in force and their limits
// with a store (OSTRAND_DATABASE_URL) also
//   GET  /deliveries                    the webhook deliveries kept, newest first
//   POST /deliveries/{id}/redeliver     makes a kept notification's delivery wait again
// and 404 (plain text) for any other path, 405 for other methods. It runs on the same
// serve loop as the main server, with its own small router and no counting of its own
// requests. It has no access control: it must stay on a private address.

#include "routes/router.hpp"
#include "credentials/registry.hpp"
#include "common/async_event.hpp"
#include "common/metrics.hpp"
#include "http/serve.hpp"
#include "notifications/journal.hpp"
#include "store/backend.hpp"
#include "store/metrics.hpp"
#include "store/store.hpp"
#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::ops {

// The store's part of readiness.
struct StoreHealth {
    bool reachable = false;  // the journal's last write or read reached it
    std::size_t held = 0;    // notifications waiting in memory to be written
};

// /readyz's answer for a wallet status: ready or not, and the JSON body
// {"ready":…,"encryption":…|null,"encryption_assumed":…,
//  "relays":[{"url","connected","since","reconnects","notification_closes"}]}
// and, with a store, a last member "store":{"reachable":…,"held":N}; an unreachable
// store makes the service unready.
struct Readiness {
    bool ready = false;
    std::string json;
};
Readiness readiness(const wallet::Status& status, const std::optional<StoreHealth>& store = std::nullopt);

// What the listener reaches of the store once the service has opened it (after the
// listener started). The journal and the store outlive every request.
struct StoreView {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<notifications::Journal> journal;
    store::Metrics* metrics = nullptr;     // outlives the view
    std::function<void()> wake_delivery;  // any thread; empty without a webhook
};

// Where the view appears; empty until the service sets it. Any thread.
class StoreSlot {
public:
    void set(std::shared_ptr<const StoreView> view);
    std::shared_ptr<const StoreView> get() const;

    // One refresh of the waiting-deliveries gauge at a time: a scrape never queues
    // work behind a store call that hangs on a lost database.
    std::atomic<bool> refreshing{false};

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const StoreView> view_;
};

// GET /deliveries?state=waiting|failed|delivered&limit=N (both optional; no other
// name). The error is the text of the 400 reply.
inline constexpr std::size_t default_deliveries_limit = 100;
inline constexpr std::size_t max_deliveries_limit = 1000;
struct DeliveriesQuery {
    std::optional<store::DeliveryState> state;  // any when absent
    std::size_t limit = default_deliveries_limit;
};
boost::system::result<DeliveriesQuery, std::string> parse_deliveries_query(std::string_view query);

// The deliveries as GET /deliveries shows them, in the order given:
// [{"id","state","received_at","notification":{…}|null,
//   "attempts":[{"at","status"|"error","duration_ms"}]}]
// Times (received_at, at) are Unix seconds; the notification is the kept JSON record
// itself (null when it is not JSON); an attempt has `status` when the receiver answered,
// else `error`.
std::string deliveries_json(const std::vector<store::DeliveryView>& deliveries);

// Whether `id` can be a notification's id ("<notification_type>_<hash>"): 1 to 128
// bytes of a-z, 0-9, '_' and '-'.
bool valid_notification_id(std::string_view id);

// The listener's routes. `version` goes into ostrand_build_info; /metrics renders
// `registry`, which outlives the router. With `store` (a store is configured), the
// delivery routes too, and /readyz reports the store.
// With `credentials` (a credentials file is in use), GET /credentials: the credentials
// in force (credentials::describe).
Router make_router(std::shared_ptr<wallet::Wallet> wallet, std::string version,
                   const metrics::Registry& registry, std::shared_ptr<StoreSlot> store = nullptr,
                   std::shared_ptr<const credentials::Registry> credentials = nullptr);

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
