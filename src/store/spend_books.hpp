#pragma once
// Credentials' spending as the store keeps it, shared by every instance on one
// database: one row per (credential, period start) with what was used and what is
// reserved, and one row per reservation (a payment asked of the wallet and not yet
// settled or released). A reservation belongs to the period it was made in; it is
// settled or released there even when the period has ended meanwhile.
//
// Amounts are msats; `period_start`, `now` and `request_expires_at` are Unix seconds
// (the budget's calendar and the wallet request's NIP-40 expiration).

#include <cstdint>
#include <optional>
#include <string>

namespace ostrand::store {

struct SpendReservation {
    std::string id;           // unique, chosen by the caller
    std::string credential;   // the credential's name
    std::int64_t period_start = 0;
    std::uint64_t budget_msats = 0;
    std::uint64_t amount_msats = 0;  // the payment and its fee allowance
    std::string invoice;             // what a lookup asks the wallet about
    std::string payment_hash;        // hex; empty when not known
    std::int64_t request_expires_at = 0;
    std::int64_t now = 0;
};

// The books of one period.
struct SpendFigures {
    std::uint64_t used_msats = 0;
    std::uint64_t reserved_msats = 0;
};

struct SpendReserveResult {
    bool reserved = false;  // false: it did not fit; nothing changed
    SpendFigures figures;   // after the reservation, or as they were when refused
};

// A reservation whose payment's fate is not known: held on purpose after a time-out,
// or left reserved past its request's expiration by an instance that ended.
struct HeldSpend {
    std::string id;
    std::string credential;
    std::string invoice;
    std::string payment_hash;
    std::int64_t request_expires_at = 0;
};

}  // namespace ostrand::store
