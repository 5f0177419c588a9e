#pragma once
// GET /invoice/{payment_hash}?wait=S: requests held until their invoice is settled,
// expires, or S seconds pass, sharing their wallet lookups.
//
// The decisions are pure (waiting::): what a lookup's answer means to a waiter, which
// notifications settle an invoice, and when a hash's lookup starts or is shared. The
// registry (InvoiceWaiters) is the thin driver around them: one hub per payment hash,
// one lookup in flight per hub, a notification or a periodic re-check waking all of a
// hub's waiters with one lookup. It listens to the notification channel only while
// someone waits, so a service nobody waits on relays exactly as before.

#include "notifications/payload.hpp"
#include "wallet/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrand::routes {

namespace waiting {

inline constexpr std::uint64_t max_wait_seconds = 300;

// The `wait` query parameter of GET /invoice/{payment_hash}: nullopt without one
// (the plain lookup), the seconds 1..300, or the text of the 400 that refuses it
// (given twice, not a whole number, out of range). Other names are not read.
boost::system::result<std::optional<std::uint64_t>, std::string> parse_wait(std::string_view query);

// The `payment_hash` query parameter of GET /events, lower-cased: nullopt without
// one, or the text of the 400 (given twice, not 64 hex digits).
boost::system::result<std::optional<std::string>, std::string> parse_events_filter(std::string_view query);

// Whether a lookup's answer ends the wait: settled, failed or expired, or pending past
// its expires_at (`now`: unix seconds). An answer without a state is open.
bool is_final(const wallet::Transaction& tx, std::uint64_t now);

// Whether the notification says the invoice of `payment_hash` (lower-case hex) is
// settled: payment_received or payment_sent for that hash, with no state or
// "settled". hold_invoice_accepted (state "accepted") is not a settlement.
bool settles(const notifications::NotificationPayload& p, std::string_view payment_hash);

// Whether the notification is about `payment_hash` (lower-case hex) at all: its
// payment_hash compared without regard to case.
bool concerns(const notifications::NotificationPayload& p, std::string_view payment_hash);

// One hash's lookups: at most one in flight; a reason to look again that comes while
// one runs is kept for when it ends, unless the running one already answers it.
struct Flight {
    bool running = false;
    bool again = false;
};
enum class Why {
    joined,    // a waiter came and no state is known: it shares a running lookup
    notified,  // a notification (or a lag that may have hidden one): the running
               // lookup may have been answered before it, so look once more after it
    recheck,   // the periodic re-check: a running lookup answers it
    expiry,    // a waiter's invoice expired: a running lookup answers it
};
// True: start a lookup now. False: one runs and will do (or `again` is now set).
bool want(Flight& f, Why why);
// A lookup ended. True: start the next one now (a notification came meanwhile).
bool ended(Flight& f);

}  // namespace waiting

struct WaiterSettings {
    std::size_t max_waiters = 10000;  // every waiting request together
    std::size_t max_hashes = 1000;    // distinct invoices waited on
    // While anyone waits, each waited-on invoice is looked up this often, in case
    // its notification was lost.
    std::chrono::milliseconds recheck{5000};
};

class InvoiceWaiters : public std::enable_shared_from_this<InvoiceWaiters> {
public:
    // Lookups, the re-check timer and the notification reader run on `ex`. `stop`
    // answers every waiter at once with what it last saw, and later requests get a
    // plain lookup.
    static std::shared_ptr<InvoiceWaiters> make(boost::asio::any_io_executor ex,
                                                std::shared_ptr<wallet::Wallet> wallet,
                                                notifications::Sender notifications, WaiterSettings settings,
                                                std::stop_token stop = {});
    ~InvoiceWaiters();

    struct Outcome {
        enum class Kind {
            answered,  // `looked` is what GET /invoice would answer
            busy,      // the registry is full: nothing was asked
            gone,      // the client left before the answer
        };
        Kind kind = Kind::answered;
        std::optional<wallet::Result<wallet::Transaction>> looked;
    };
    // Waits on `payment_hash` (lower-case hex, as the wallet is asked) for at most
    // `wait`. `client_gone`, when set, completes once the client has left; it and
    // the wait run on the caller's executor.
    boost::asio::awaitable<Outcome> wait(std::string payment_hash, std::chrono::seconds wait,
                                         std::function<boost::asio::awaitable<void>()> client_gone);

    // Answers every waiter now with what it last saw. Any thread; idempotent.
    void stop();

    // Waiters and hubs now, for tests.
    std::size_t waiters() const;
    std::size_t hashes() const;

private:
    struct Waiter;
    struct Hub;
    InvoiceWaiters(boost::asio::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet,
                   notifications::Sender notifications, WaiterSettings settings);

    // Under mutex_.
    void start_lookup_locked(const std::string& hash, Hub& hub, waiting::Why why);
    void ring_locked(Hub& hub);
    void keep_listening_locked();

    boost::asio::awaitable<void> look_up(std::string hash, std::uint64_t hub_id);
    boost::asio::awaitable<void> listen(std::shared_ptr<notifications::Receiver> receiver);
    boost::asio::awaitable<void> tick();
    void spawn_later(boost::asio::awaitable<void> (InvoiceWaiters::*task)());
    void leave(const std::string& hash, Waiter& waiter);

    boost::asio::any_io_executor ex_;  // a strand: the reader and the ticker share it
    std::shared_ptr<wallet::Wallet> wallet_;
    notifications::Sender notifications_;
    const WaiterSettings settings_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<Hub>> hubs_;
    std::uint64_t hub_ids_ = 0;
    std::size_t waiters_ = 0;
    bool stopped_ = false;
    // The reader's receiver while it listens; the reader drops it once no one waits.
    std::shared_ptr<notifications::Receiver> receiver_;
    bool listening_ = false;
    bool ticking_ = false;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace ostrand::routes
