#include "credentials/rate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ostrand::credentials {

namespace {

// Seconds rounded up to a whole number; a hair over a whole (floating-point noise
// of the refill) does not add a second.
std::uint64_t ceil_seconds(double seconds) {
    if (seconds <= 0) return 0;
    return static_cast<std::uint64_t>(std::ceil(seconds - 1e-9));
}

}  // namespace

void Bucket::refill(double now) {
    // A clock that seems to step back (it cannot, but the caller's may be coarse)
    // adds nothing.
    if (now > at_) {
        level_ = std::min<double>(rate_.burst, level_ + (now - at_) * rate_.per_second);
        at_ = now;
    }
}

RateDecision Bucket::take(double now) {
    refill(now);
    RateDecision d;
    if (level_ >= 1) {
        level_ -= 1;
        d.allowed = true;
        d.remaining = static_cast<std::uint64_t>(std::floor(level_));
        d.reset_seconds = ceil_seconds((rate_.burst - level_) / rate_.per_second);
    } else {
        d.allowed = false;
        d.remaining = 0;
        d.reset_seconds = std::max<std::uint64_t>(1, ceil_seconds((1 - level_) / rate_.per_second));
    }
    return d;
}

std::uint64_t window_seconds(const Rate& rate) {
    return std::max<std::uint64_t>(1, ceil_seconds(rate.burst / rate.per_second));
}

std::vector<http::Header> rate_headers(const Rate& rate, const RateDecision& decision) {
    std::vector<http::Header> out;
    out.emplace_back("ratelimit-policy",
                     "\"burst\";q=" + std::to_string(rate.burst) + ";w=" + std::to_string(window_seconds(rate)));
    out.emplace_back("ratelimit", "\"burst\";r=" + std::to_string(decision.remaining) +
                                      ";t=" + std::to_string(decision.reset_seconds));
    if (!decision.allowed) out.emplace_back("retry-after", std::to_string(decision.reset_seconds));
    return out;
}

http::Response rate_limited(const Rate& rate, const RateDecision& decision) {
    auto reply = http::Response::json(429, R"({"error":"rate limit exceeded"})");
    for (auto& header : rate_headers(rate, decision)) reply.headers.push_back(std::move(header));
    return reply;
}

}  // namespace ostrand::credentials
