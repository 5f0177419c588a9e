#pragma once
// The request rate of one credential: a token bucket. Pure: the time is passed in
// (seconds on a monotonic clock), nothing here reads a clock or locks.
//
// The bucket holds up to `burst` requests and refills at `per_second`; a request
// takes one. The figures it reports are those of the RateLimit and
// RateLimit-Policy fields (draft-ietf-httpapi-ratelimit-headers): the quota is the
// burst, its window the seconds an empty bucket takes to fill, what remains the
// whole requests in the bucket now.

#include "credentials/credential.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <vector>

namespace ostrand::credentials {

struct RateDecision {
    bool allowed = false;
    std::uint64_t remaining = 0;  // whole requests left after this one
    // Whole seconds, rounded up: refused, until the next request may pass; allowed,
    // until the bucket is full again.
    std::uint64_t reset_seconds = 0;
};

class Bucket {
public:
    Bucket() = default;
    // Starts full at `now`.
    Bucket(Rate rate, double now) : rate_(rate), level_(rate.burst), at_(now) {}

    RateDecision take(double now);
    const Rate& rate() const { return rate_; }

private:
    void refill(double now);
    Rate rate_;
    double level_ = 0;  // requests in the bucket
    double at_ = 0;     // when level_ was last brought up to date
};

// Whole seconds an empty bucket of `rate` takes to fill (at least 1).
std::uint64_t window_seconds(const Rate& rate);

// The reply headers for a decision: RateLimit-Policy and RateLimit always;
// Retry-After when refused.
std::vector<http::Header> rate_headers(const Rate& rate, const RateDecision& decision);

// 429 {"error":"rate limit exceeded"} with rate_headers().
http::Response rate_limited(const Rate& rate, const RateDecision& decision);

}  // namespace ostrand::credentials
