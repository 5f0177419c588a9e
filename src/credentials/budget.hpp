#pragma once
// The pure decisions of a credential's limits: the calendar period a payment falls
// in, the fee allowance reserved beside its amount, and whether it may go out.
// No clock, no lock: the caller gives the time and the figures it holds.
//
// Amounts are kept in msats so that nothing is lost between the invoice and the
// books; replies show sats. A payment's size is shown rounded up (a 1.5 sat payment
// is "2 sats", as it is the one that passes the limit), what is left rounded down
// (never promising a msat that is not there).

#include "credentials/credential.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::credentials {

// The period `now` falls in: [start, renews_at), Unix seconds, UTC. Daily: from
// midnight; weekly: from Monday midnight (ISO weeks); monthly: from the first of the
// month; total: from 0, never renewing (renews_at nullopt).
struct Window {
    std::int64_t start = 0;
    std::optional<std::int64_t> renews_at;
};
Window period_window(Period period, std::int64_t now_unix);

// "2024-03-01T00:00:00Z"; `never` for nullopt.
std::string renewal_text(std::optional<std::int64_t> renews_at);

// What may be paid in routing fees beside `amount_msats`: 1% of the amount in sats,
// rounded up to a whole sat, and at least 1 sat.
std::uint64_t fee_allowance_msats(std::uint64_t amount_msats);

// msats shown as sats: a payment rounded up, a remainder rounded down.
std::uint64_t sats_up(std::uint64_t msats);
std::uint64_t sats_down(std::uint64_t msats);

// The per-payment cap: the 403 text when `amount_msats` is over it, nullopt when it
// passes (at the cap passes) or the credential has none.
std::optional<std::string> over_cap(const Credential& credential, std::uint64_t amount_msats);

// A budget's books for one period.
struct Books {
    std::uint64_t used_msats = 0;      // settled payments and their fees
    std::uint64_t reserved_msats = 0;  // payments asked of the wallet and not settled yet
};

// Whether a reservation of `hold_msats` fits `budget` given `books`; the 403 text when
// it does not, naming what is left and when the period renews.
struct BudgetDecision {
    bool fits = false;
    std::string refusal;  // when !fits
};
BudgetDecision decide(const Budget& budget, const Books& books, std::uint64_t hold_msats, const Window& window);

// The refusal text for `left_msats` left in a period renewing at `renews_at`.
std::string over_budget_text(std::uint64_t left_msats, std::optional<std::int64_t> renews_at);

// The budget in msats, saturating (a file may give any u64 of sats).
std::uint64_t budget_msats(const Budget& budget);

}  // namespace ostrand::credentials
