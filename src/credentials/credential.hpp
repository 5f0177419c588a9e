#pragma once
// A named credential: the token a program presents, what it may reach, and the limits
// on what it may spend and how often it may ask. Plain values; the file that lists
// them, the lookup by token and the enforcement live beside this header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::credentials {

// What a credential may reach: every route, the routes that cannot move money out,
// or exactly the listed route patterns ("/balance", "/invoice/{payment_hash}").
struct Scope {
    enum class Kind { full, receive, routes };
    Kind kind = Kind::full;
    std::vector<std::string> patterns;  // for Kind::routes
};

// Budget periods are calendar periods in UTC; `total` never renews.
enum class Period { daily, weekly, monthly, total };

struct Budget {
    std::uint64_t sats = 0;
    Period period = Period::total;
};

// A token bucket: `per_second` requests on average, at most `burst` at once.
struct Rate {
    double per_second = 0;
    std::uint32_t burst = 1;
};

struct Credential {
    std::string name;  // shown in logs, metrics and the ops port; never the token
    Scope scope{};
    std::optional<std::uint64_t> max_payment_sats = std::nullopt;
    std::optional<Budget> budget = std::nullopt;
    std::optional<Rate> rate = std::nullopt;

    // Whether any limit applies to payments made with this credential.
    bool capped() const { return max_payment_sats.has_value() || budget.has_value(); }
};

}  // namespace ostrand::credentials
