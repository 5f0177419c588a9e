#pragma once
// The service's assembly from its configuration: the pieces run() in main.cpp
// starts in order, each with its start-up log lines.

#include "notifications/journal.hpp"
#include "store/listener.hpp"
#include "store/store.hpp"
#include "app/config.hpp"
#include "app/ops.hpp"
#include "credentials/spending.hpp"
#include "routes/invoice_waiters.hpp"
#include "routes/stored_keys.hpp"
#include "notifications/catch_up_metrics.hpp"
#include "notifications/metrics.hpp"
#include "notifications/payload.hpp"
#include "notifications/replay.hpp"
#include "notifications/webhook_task.hpp"
#include "wallet/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace ostrand::app {

// Each connection, relay socket and webhook transfer holds a descriptor; the usual
// soft limit of 1024 is far below what a busy service needs. The soft limit is
// raised to the hard one, which any process may do; a failure is reported once the
// log is set up.
struct OpenFiles {
    bool raised = true;
    std::uint64_t soft = 0, hard = 0;
    int error = 0;  // errno of the failure
    std::uint64_t now() const;  // the limit the process now has (2^20 when unlimited or unknown)
};
OpenFiles raise_open_file_limit();

// Longest request time limit handed to the wallet client: a deadline of "now"
// plus more than this would overflow the clock's nanosecond count. Larger values
// (up to 18446744073709551615) mean "wait as good as forever".
inline constexpr std::uint64_t max_timeout_seconds = 100ull * 365 * 24 * 3600;
std::chrono::seconds wallet_timeout(const config::Config& config);

// The operations listener (health, readiness, metrics), when configured: started
// with its log lines, or nullptr (with a WARN when only OSTRAND_OPS_BIND is set).
// The error is the line for standard error. Its stop is `stop`. With `store` (a
// store is configured) it serves the delivery routes and reports the store once
// the slot is filled.
boost::asio::awaitable<boost::system::result<std::shared_ptr<ops::Server>, std::string>> start_ops_listener(
    const config::Config& config, std::shared_ptr<wallet::Wallet> wallet, std::string_view version,
    metrics::Registry& registry, std::stop_token stop, std::shared_ptr<ops::StoreSlot> store = nullptr);

// Reads OSTRAND_CREDENTIALS_FILE again (on SIGHUP) and swaps the credentials in force:
// an INFO line with the number on success; on failure an ERROR line with the reason
// (the variable and the line, never a value), and the credentials in force stay.
void reload_credentials(const config::Config& config);

// Each SIGHUP calls reload_credentials(), while a credentials file is in use (the
// signal keeps its default action otherwise).
void watch_credentials(boost::asio::any_io_executor ex, const config::Config& config);

// A broadcast channel with no receiver yet: it has receivers only while an event
// stream or the webhook task listens.
notifications::Sender notification_channel();

// The store (OSTRAND_DATABASE_URL), opened and migrated at the start.
struct StoreParts {
    std::shared_ptr<store::Store> store;
    std::string owner;  // this instance among those sharing the database
    // The newest notifications, oldest first, for the replay log; and the number the
    // feed starts after (none when the store could not be read at the start).
    std::vector<store::StoredNotification> recent;
    std::optional<std::uint64_t> last_seq;
    store::Metrics* metrics = nullptr;  // every store call's timing; outlives the parts
};

// Opens the store when one is configured (null otherwise). A database newer than
// this binary is the error (the line for standard error; status 101). One that
// cannot be reached is not: it is logged at ERROR and reached later, while
// notifications wait in memory. Every store call is timed into `metrics` when given.
boost::asio::awaitable<boost::system::result<std::shared_ptr<StoreParts>, std::string>> open_store(
    const config::Config& config, store::Metrics* metrics = nullptr);

// What start_notifications() made: the replay log the event streams share (null
// without OSTRAND_SSE_REPLAY), the webhook task (null without WEBHOOK_URL), and with
// a store its journal and the listener that wakes it (PostgreSQL).
struct NotificationParts {
    std::shared_ptr<notifications::ReplayLog> replay;
    std::unique_ptr<notifications::WebhookTask> webhook;
    std::shared_ptr<notifications::Journal> journal;
    std::shared_ptr<store::Listener> listener;
};

// Starts the notification task, catch-up (when configured) and the webhook task
// (when configured) on `ex`, each with its log lines. Every count goes to `metrics`,
// which outlives them.
NotificationParts start_notifications(boost::asio::any_io_executor ex, config::Config& config,
                                      std::shared_ptr<wallet::Wallet> wallet, const notifications::Sender& sender,
                                      notifications::Metrics& metrics, std::shared_ptr<StoreParts> store = nullptr,
                                      notifications::CatchUpMetrics* catch_up_metrics = nullptr);

// With a store, idempotency keys live there (shared by instances, kept across
// restarts); null otherwise, for the memory of this process.
std::shared_ptr<routes::KeyStore> key_store(const config::Config& config, const StoreParts* store);

// Shows the store to the operations port, once the notifications run (its delivery
// routes wake the webhook). Nothing without a slot or a store.
void show_store(ops::StoreSlot* slot, const std::shared_ptr<StoreParts>& store, const NotificationParts& parts,
                store::Metrics& metrics);

// The registry of requests waiting on an invoice: it listens to `sender` only while
// someone waits, and answers every waiter at once when `stop` is requested.
std::shared_ptr<routes::InvoiceWaiters> invoice_waiters(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<wallet::Wallet> wallet,
                                                        const notifications::Sender& sender, std::stop_token stop);

// The WARN for a main port that anyone who reaches it may pay from: no token and
// not on loopback. Before the access settings move into the router.
void warn_if_open(const config::Config& config, std::string_view address);

// The credentials' spending books: in the store when there is one, else in memory
// (with a WARN when `any_budget`: budgets then restart with the process). With
// `look_up` (a credentials file, whose reload may add budgets), a loop looks up held
// payments (and reservations an ended instance left) every `every` and settles or
// releases those the wallet decides, counting what it settles in `counts`.
std::shared_ptr<credentials::Ledger> start_spending(boost::asio::any_io_executor ex, const StoreParts* store,
                                                    std::shared_ptr<wallet::Wallet> wallet, bool any_budget,
                                                    bool look_up, std::chrono::seconds every,
                                                    credentials::Metrics* counts);

}  // namespace ostrand::app
