/*
 * Computes calendar windows in UTC and weighs msat amounts against a cap and a budget. The window
 * from period_window goes into decide together with the books of that same period; the window only
 * supplies the renewal time for the refusal text. Nothing is recorded here, so the caller has to
 * book a reservation itself.
 */
#include "credentials/budget.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace ostrand::credentials {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t day_seconds = 86400;

// Floor division: times before 1970 still fall in the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t unix_of(chr::sys_days d) { return static_cast<std::int64_t>(d.time_since_epoch().count()) * day_seconds; }

// Compares by subtracting from the maximum, because a wrapped a + b would be small and make a
// spent budget look free.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Window period_window(Period period, std::int64_t now_unix) {
    const chr::sys_days today{chr::days{floor_div(now_unix, day_seconds)}};
    switch (period) {
        case Period::daily: return {unix_of(today), unix_of(today + chr::days{1})};
        case Period::weekly: {
            // 1970-01-01 was a Thursday; weekday's c_encoding counts from Sunday.
            const auto since_monday = (chr::weekday{today}.c_encoding() + 6) % 7;
            // Sunday's 0 becomes 6 days back and Wednesday's 3 becomes (3 + 6) % 7 = 2.
            const auto monday = today - chr::days{since_monday};
            return {unix_of(monday), unix_of(monday + chr::days{7})};
        }
        case Period::monthly: {
            const chr::year_month_day ymd{today};
            const auto first = ymd.year() / ymd.month() / chr::day{1};
            // Safe to add a month because the day is 1, which exists in each month; December rolls
            // over into the next year.
            const auto next = first + chr::months{1};
            return {unix_of(chr::sys_days{first}), unix_of(chr::sys_days{next})};
        }
        case Period::total: return {0, std::nullopt};
    }
    return {0, std::nullopt};
}

std::string renewal_text(std::optional<std::int64_t> renews_at) {
    if (!renews_at) return "never";
    const chr::sys_days day{chr::days{floor_div(*renews_at, day_seconds)}};
    const chr::year_month_day ymd{day};
    // From 0 to 86399 even before 1970, since the day was rounded down.
    const auto in_day = *renews_at - unix_of(day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3600,
                       in_day / 60 % 60, in_day % 60);
}

std::uint64_t sats_up(std::uint64_t msats) { return msats / 1000 + (msats % 1000 != 0); }
std::uint64_t sats_down(std::uint64_t msats) { return msats / 1000; }

std::uint64_t fee_allowance_msats(std::uint64_t amount_msats) {
    // 1% of amount_msats / 1000 sats, rounded up: ceil(amount_msats / 100000).
    const std::uint64_t sats = amount_msats / 100'000 + (amount_msats % 100'000 != 0);
    // 250,000 msats give 2 + 1 = 3 sats, so 3000 msats; an amount of 0 still gives 1000.
    return (sats < 1 ? 1 : sats) * 1000;
}

std::optional<std::string> over_cap(const Credential& credential, std::uint64_t amount_msats) {
    if (!credential.max_payment_sats) return std::nullopt;
    const auto cap = *credential.max_payment_sats;
    // A cap too large to write in msats exceeds any u64 amount, so it passes without a product
    // that would wrap. With a cap of 10 sats, 10,000 msats pass and 10,001 are refused as "11
    // sats".
    const bool over = cap > std::numeric_limits<std::uint64_t>::max() / 1000 ? false : amount_msats > cap * 1000;
    if (!over) return std::nullopt;
    return fmt::format("payment of {} sats is over this credential's limit of {} sats", sats_up(amount_msats), cap);
}

std::uint64_t budget_msats(const Budget& budget) {
    return budget.sats > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : budget.sats * 1000;
}

std::string over_budget_text(std::uint64_t left_msats, std::optional<std::int64_t> renews_at) {
    return fmt::format("budget exceeded: {} sats left until {}", sats_down(left_msats), renewal_text(renews_at));
}

BudgetDecision decide(const Budget& budget, const Books& books, std::uint64_t hold_msats, const Window& window) {
    const auto limit = budget_msats(budget);
    const auto taken = saturating_add(books.used_msats, books.reserved_msats);
    // Without the comparison, books above the limit would wrap the unsigned subtraction into a
    // huge remainder.
    const auto left = taken >= limit ? 0 : limit - taken;
    // An exact fit passes: with a budget of 100 sats, 60,000 msats used and 30,000 reserved, a
    // hold of 10,000 fits and 10,001 does not.
    if (hold_msats <= left) return {true, {}};
    return {false, over_budget_text(left, window.renews_at)};
}

}  // namespace ostrand::credentials
