#pragma once
// The spending books of credentials with a budget: a payment's amount and fee
// allowance are reserved before the wallet is asked, then settled at what it really
// cost, released when the wallet refused it, or held while its fate is not known.
// Two books: this process's memory (lost at a restart) and the store (shared by
// every instance on the database, the reservation atomic across them).
//
// Every call may wait (a database) and resumes on the caller's executor; none holds a
// lock across a wait. Any thread.

#include "credentials/credential.hpp"
#include "credentials/metrics.hpp"
#include "store/spend_books.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrand::store {
class Store;
}
namespace ostrand::wallet {
class Wallet;
}

namespace ostrand::credentials {

// The payment a reservation is for: what a later lookup asks the wallet about.
struct PaymentRef {
    std::string invoice;
    std::string payment_hash;              // hex; empty when the invoice could not be read
    std::int64_t request_expires_at = 0;   // Unix seconds: the wallet request's expiration
};

struct Reserved {
    enum class Kind {
        reserved,     // `id` names the reservation
        refused,      // over budget: `refusal` is the 403 text
        unavailable,  // the books cannot be reached now: nothing may be paid
    };
    Kind kind = Kind::unavailable;
    std::string id;
    std::string refusal;
};

class Ledger {
public:
    virtual ~Ledger() = default;

    // Reserves `hold_msats` against `credential`'s budget for the period `now_unix`
    // falls in. A credential without a budget gets an empty id and nothing recorded.
    virtual boost::asio::awaitable<Reserved> reserve(const Credential& credential, const PaymentRef& payment,
                                                     std::uint64_t hold_msats, std::int64_t now_unix) = 0;
    // The reservation ends: settled at `spent_msats` (amount and fees) in the period it
    // was made in, or released. Ending one that ended already changes nothing. settle
    // says whether this call ended it (false: it had ended, or the books cannot be
    // reached), so that a payment's spending is counted once.
    virtual boost::asio::awaitable<bool> settle(const std::string& id, std::uint64_t spent_msats) = 0;
    virtual boost::asio::awaitable<void> release(const std::string& id) = 0;
    // The payment's fate is not known: kept until a lookup decides.
    virtual boost::asio::awaitable<void> hold(const std::string& id) = 0;
    // Held reservations, and reserved ones whose request expired before `stale_before`
    // (their holder ended mid-payment); with a credential and hash, only that payment's.
    virtual boost::asio::awaitable<std::vector<store::HeldSpend>> held(std::int64_t stale_before,
                                                                       std::string credential = {},
                                                                       std::string payment_hash = {}) = 0;
    // The books of a credential's period; nullopt when they cannot be read now.
    virtual boost::asio::awaitable<std::optional<store::SpendFigures>> figures(std::string credential,
                                                                               std::int64_t period_start) = 0;
};

// The books in this process's memory.
class MemoryLedger final : public Ledger {
public:
    boost::asio::awaitable<Reserved> reserve(const Credential& credential, const PaymentRef& payment,
                                             std::uint64_t hold_msats, std::int64_t now_unix) override;
    boost::asio::awaitable<bool> settle(const std::string& id, std::uint64_t spent_msats) override;
    boost::asio::awaitable<void> release(const std::string& id) override;
    boost::asio::awaitable<void> hold(const std::string& id) override;
    boost::asio::awaitable<std::vector<store::HeldSpend>> held(std::int64_t stale_before, std::string credential,
                                                               std::string payment_hash) override;
    boost::asio::awaitable<std::optional<store::SpendFigures>> figures(std::string credential,
                                                                       std::int64_t period_start) override;

private:
    struct Row {
        std::string credential;
        std::int64_t period_start = 0;
        std::uint64_t amount_msats = 0;
        bool held = false;
        std::int64_t created = 0;
        PaymentRef payment;
    };
    bool end(const std::string& id, std::optional<std::uint64_t> spent_msats);  // true: it ended here

    std::mutex mutex_;
    std::map<std::pair<std::string, std::int64_t>, store::SpendFigures> books_;
    std::map<std::string, Row> reservations_;
    std::int64_t next_ = 0;
};

// The books in the store.
class StoreLedger final : public Ledger {
public:
    explicit StoreLedger(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
    boost::asio::awaitable<Reserved> reserve(const Credential& credential, const PaymentRef& payment,
                                             std::uint64_t hold_msats, std::int64_t now_unix) override;
    boost::asio::awaitable<bool> settle(const std::string& id, std::uint64_t spent_msats) override;
    boost::asio::awaitable<void> release(const std::string& id) override;
    boost::asio::awaitable<void> hold(const std::string& id) override;
    boost::asio::awaitable<std::vector<store::HeldSpend>> held(std::int64_t stale_before, std::string credential,
                                                               std::string payment_hash) override;
    boost::asio::awaitable<std::optional<store::SpendFigures>> figures(std::string credential,
                                                                       std::int64_t period_start) override;

private:
    std::shared_ptr<store::Store> store_;
};

// A wallet that honours a request's expiration cannot carry it out after it; the
// margin allows for the wallet's clock being behind ours.
inline constexpr std::int64_t lookup_margin_seconds = 60;

// What became of held reservations, by one pass of lookups.
struct Resolved {
    std::size_t settled = 0;
    std::size_t released = 0;
    std::size_t kept = 0;
};
// Looks up the payments of held (and stale) reservations and ends those the wallet
// decides: settled at its amount and fees (counted in `counts` when given); failed,
// or unknown once the request can no longer be carried out, released; anything else
// kept for the next pass.
boost::asio::awaitable<Resolved> resolve_held(Ledger& ledger, wallet::Wallet& wallet, std::int64_t now_unix,
                                              Metrics* counts = nullptr);

}  // namespace ostrand::credentials
