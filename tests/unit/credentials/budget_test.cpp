// The pure decisions of a credential's limits: calendar periods in UTC, the fee
// allowance, the cap and the budget, with the texts a client reads.

#include "credentials/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ostrand::credentials {
namespace {

// Unix seconds of a UTC date and time, spelled as the tables read them.
constexpr std::int64_t at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    namespace chr = std::chrono;
    const auto days = chr::sys_days{chr::year{y} / chr::month{m} / chr::day{d}}.time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + hh * 3600 + mm * 60 + ss;
}

TEST(PeriodWindow, CalendarPeriodsInUtcAcrossMonthYearAndLeapDays) {
    struct Case {
        const char* what;
        Period period;
        std::int64_t now;
        std::int64_t start;
        std::optional<std::int64_t> renews;
    };
    const Case cases[] = {
        {"daily, mid-day", Period::daily, at(2024, 3, 5, 13, 7, 9), at(2024, 3, 5), at(2024, 3, 6)},
        {"daily, at midnight itself", Period::daily, at(2024, 3, 5), at(2024, 3, 5), at(2024, 3, 6)},
        {"daily, the last second", Period::daily, at(2024, 3, 5, 23, 59, 59), at(2024, 3, 5), at(2024, 3, 6)},
        {"daily, leap day", Period::daily, at(2024, 2, 29, 12), at(2024, 2, 29), at(2024, 3, 1)},
        {"daily, new year's eve", Period::daily, at(2023, 12, 31, 23), at(2023, 12, 31), at(2024, 1, 1)},
        {"weekly, a Monday", Period::weekly, at(2024, 3, 4, 0, 0, 1), at(2024, 3, 4), at(2024, 3, 11)},
        {"weekly, a Sunday night", Period::weekly, at(2024, 3, 10, 23, 59, 59), at(2024, 3, 4), at(2024, 3, 11)},
        {"weekly, across a year end (ISO week 1 of 2025)", Period::weekly, at(2025, 1, 1, 8), at(2024, 12, 30),
         at(2025, 1, 6)},
        {"weekly, the epoch's Thursday", Period::weekly, at(1970, 1, 1, 1), at(1969, 12, 29), at(1970, 1, 5)},
        {"monthly, leap February", Period::monthly, at(2024, 2, 29, 23), at(2024, 2, 1), at(2024, 3, 1)},
        {"monthly, common February", Period::monthly, at(2023, 2, 28, 23), at(2023, 2, 1), at(2023, 3, 1)},
        {"monthly, December", Period::monthly, at(2023, 12, 31, 23, 59, 59), at(2023, 12, 1), at(2024, 1, 1)},
        {"monthly, the first second", Period::monthly, at(2024, 5, 1), at(2024, 5, 1), at(2024, 6, 1)},
        {"total never renews", Period::total, at(2024, 5, 1), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = period_window(c.period, c.now);
        EXPECT_EQ(w.start, c.start);
        EXPECT_EQ(w.renews_at, c.renews);
    }
}

TEST(RenewalText, Rfc3339InUtcOrNever) {
    EXPECT_EQ(renewal_text(at(2024, 3, 1)), "2024-03-01T00:00:00Z");
    EXPECT_EQ(renewal_text(at(2024, 2, 29, 7, 8, 9)), "2024-02-29T07:08:09Z");
    EXPECT_EQ(renewal_text(std::nullopt), "never");
}

TEST(FeeAllowance, OnePercentRoundedUpToASatAndAtLeastOneSat) {
    struct Case {
        std::uint64_t amount_msats;
        std::uint64_t allowance_msats;
    };
    const Case cases[] = {
        {0, 1000},              // nothing still allows a sat
        {1, 1000},              // a msat
        {100'000, 1000},        // 100 sats: exactly 1 sat
        {100'001, 2000},        // just over: rounded up to 2 sats
        {150'000, 2000},        // 1.5 sats rounds up
        {1'000'000, 10'000},    // 1000 sats: 10 sats
        {250'000'000, 2'500'000},
        {967'878'534, 9'679'000},  // 9678.78534 sats -> 9679
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount_msats);
        EXPECT_EQ(fee_allowance_msats(c.amount_msats), c.allowance_msats);
    }
}

TEST(Cap, AtTheCapPassesOverItIsRefusedWithSatsRoundedUp) {
    Credential capped{.name = "shop", .max_payment_sats = 250'000};
    EXPECT_EQ(over_cap(capped, 249'999'999), std::nullopt);
    EXPECT_EQ(over_cap(capped, 250'000'000), std::nullopt);
    EXPECT_EQ(over_cap(capped, 250'000'001).value_or(""),
              "payment of 250001 sats is over this credential's limit of 250000 sats");
    EXPECT_EQ(over_cap(capped, 967'878'534).value_or(""),
              "payment of 967879 sats is over this credential's limit of 250000 sats");
    EXPECT_EQ(over_cap(Credential{.name = "free"}, ~std::uint64_t{0}), std::nullopt);
    // A cap too large for msats cannot be passed by any amount.
    EXPECT_EQ(over_cap(Credential{.name = "huge", .max_payment_sats = ~std::uint64_t{0}}, ~std::uint64_t{0}),
              std::nullopt);
}

TEST(BudgetDecision, FitsExactlyUpToTheBudgetAndNamesWhatIsLeft) {
    const Budget daily{.sats = 1000, .period = Period::daily};
    const Window w{at(2024, 3, 5), at(2024, 3, 6)};
    struct Case {
        const char* what;
        Books books;
        std::uint64_t hold_msats;
        bool fits;
        std::string refusal;
    };
    const Case cases[] = {
        {"empty books", {}, 1'000'000, true, ""},
        {"the last msat", {400'000, 599'999}, 1, true, ""},
        {"one msat too many", {400'000, 599'999}, 2, false,
         "budget exceeded: 0 sats left until 2024-03-06T00:00:00Z"},
        {"left rounded down", {0, 100'500}, 1'000'000, false,
         "budget exceeded: 899 sats left until 2024-03-06T00:00:00Z"},
        {"overspent by fees: nothing left, never negative", {1'200'000, 0}, 1000, false,
         "budget exceeded: 0 sats left until 2024-03-06T00:00:00Z"},
        {"reservations count like spending", {0, 1'000'000}, 1000, false,
         "budget exceeded: 0 sats left until 2024-03-06T00:00:00Z"},
        {"books at the top of u64 do not wrap", {~std::uint64_t{0}, ~std::uint64_t{0}}, 1, false,
         "budget exceeded: 0 sats left until 2024-03-06T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = decide(daily, c.books, c.hold_msats, w);
        EXPECT_EQ(d.fits, c.fits);
        EXPECT_EQ(d.refusal, c.refusal);
    }
    const auto total = decide({.sats = 10, .period = Period::total}, {10'000, 0}, 1000, period_window(Period::total, 0));
    EXPECT_EQ(total.refusal, "budget exceeded: 0 sats left until never");
}

}  // namespace
}  // namespace ostrand::credentials
