#pragma once
// A payment's course through the limits of the credential it was made with (the
// per-payment cap, the budget's reservation, and its settling, release or hold), and
// GET /budget, the caller's own figures.
//
// Open access and credentials without limits pass through untouched: no reply,
// header or wallet request differs from what it would be without them.

#include "credentials/credential.hpp"
#include "credentials/spending.hpp"
#include "http/message.hpp"
#include "routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::routes {

// What a payment spends, as its route describes it to the limits.
struct Spend {
    std::string invoice;  // the BOLT 11 invoice it pays; empty for a payment without one (keysend)
    // With an invoice: the request's amount (for an amountless invoice). Without one:
    // the payment's whole amount.
    std::optional<std::uint64_t> amount_msats;
    std::string payment_hash;  // without an invoice: the hash it is found by, when known
};

class SpendGuard {
public:
    // Before the wallet is asked to pay `invoice` (at `amount_msats`, for an
    // amountless invoice): the cap, then the budget's reservation. The error is the
    // reply to send instead (403, or 503 when the books cannot be reached); the
    // wallet must not be asked.
    static boost::asio::awaitable<boost::system::result<SpendGuard, http::Response>> begin(
        const AppState& state, const credentials::Credential* credential, const Spend& spend);

    // The wallet paid, with `fees_paid_msats` in routing fees: the reservation is
    // settled at the amount and the fees.
    boost::asio::awaitable<void> paid(std::optional<std::uint64_t> fees_paid_msats);
    // The wallet paid, as a lookup shows it.
    boost::asio::awaitable<void> paid_as_found(std::uint64_t amount_msats, std::uint64_t fees_paid_msats);
    // The wallet refused: the reservation goes.
    boost::asio::awaitable<void> refused();
    // No answer in time: the reservation stays until a lookup decides.
    boost::asio::awaitable<void> unknown();

private:
    SpendGuard(credentials::Ledger* ledger, std::string id, std::optional<std::uint64_t> amount_msats)
        : ledger_(ledger), id_(std::move(id)), amount_msats_(amount_msats) {}
    boost::asio::awaitable<void> settle(std::uint64_t spent_msats);

    credentials::Ledger* ledger_ = nullptr;  // null: nothing reserved
    std::string id_;
    std::optional<std::uint64_t> amount_msats_;  // the payment's amount, when known
    // Where the spending is counted, under the credential's name; null: not counted.
    credentials::Metrics* metrics_ = nullptr;
    std::string credential_;
};

// A payment whose earlier request's outcome was unknown, looked up again (the keyed
// retry): its held reservations are settled at what the wallet shows, or released
// before it is paid again.
boost::asio::awaitable<void> settle_held(const AppState& state, const credentials::Credential* credential,
                                         const Spend& spend, std::uint64_t spent_msats);
boost::asio::awaitable<void> release_held(const AppState& state, const credentials::Credential* credential,
                                          const Spend& spend);

// GET /budget: the caller's limits and use. 404 with open access (no credential).
boost::asio::awaitable<http::Response> get_budget(const AppState& state, const credentials::Credential* credential);

}  // namespace ostrand::routes
