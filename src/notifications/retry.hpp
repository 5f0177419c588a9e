#pragma once
// Webhook retries, the pure part: what an attempt's result means (delivered, try
// again, give up), how long to wait before the next attempt, Retry-After, and the
// bounded queue of deliveries waiting for their turn. No I/O, no clock of its own:
// the driver (webhook_task.cpp) passes the time and the random jitter in.

#include "notifications/payload.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ostrand::notifications {

// What one delivery attempt came to, as the libcurl driver reports it.
struct AttemptResult {
    enum class Kind {
        answered,          // a final response head arrived: `status` says the rest
        unusable_address,  // "builder error": nothing was sent
        redirect_failed,   // a redirect answer could not be followed
        transport_failed,  // connection failure, time-out, broken transfer
    };
    Kind kind = Kind::answered;
    long status = 0;                         // when answered
    std::optional<std::string> retry_after;  // the answer's Retry-After value, when answered
    std::string failure;                     // when not answered: what went wrong
};

struct RetryPolicy {
    unsigned max_retries = 0;  // attempts after the first one
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{300'000};  // the back-off stops doubling here
    std::chrono::seconds max_retry_after{600};     // a longer Retry-After is cut to this
};

enum class Outcome {
    delivered,  // 2xx
    retry,      // worth another attempt, and one is left
    gave_up,    // worth another attempt, but none is left
    failed,     // final: another attempt would not help
};

struct Decision {
    Outcome outcome = Outcome::delivered;
    std::chrono::milliseconds delay{0};  // before the next attempt, when retry
};

// 408, 429 and 5xx.
bool retryable_status(long status);

// The wait before retry number `retry` (1 for the first retry): first_delay
// doubled (retry - 1) times, at most max_delay, less up to a quarter of it by
// `jitter` in [0, 1). So every wait is at least 3/4 of its nominal value and the
// nominal value doubles: retries never come closer together.
std::chrono::milliseconds backoff(unsigned retry, const RetryPolicy& policy, double jitter);

// A date as HTTP writes it (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and
// asctime forms), in Unix seconds; nullopt when it is none of them.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A Retry-After value: delta-seconds or an HTTP-date, as the wait from `now_unix`
// (a date in the past: no wait), capped at `cap`; nullopt when unusable.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_unix,
                                                      std::chrono::seconds cap);

// The decision after attempt number `attempts` (1 for the first). A 2xx is
// delivered. A transport failure, 408, 429 or 5xx is retried while retries are
// left, after the back-off, or after Retry-After when the answer gave a usable
// one. Anything else (another status, an unusable address, a redirect that could
// not be followed) is final.
Decision decide(const AttemptResult& result, unsigned attempts, const RetryPolicy& policy,
                double jitter, std::int64_t now_unix);

// One notification on its way to the webhook.
struct Delivery {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<const Message> message;
    std::uint64_t seq = 0;    // arrival order; kept across retries
    unsigned attempts = 0;    // made so far
    Clock::time_point due{};  // not before

    // The last attempt, for a queue that keeps a record of them (set before done()
    // or retry_at()).
    struct Last {
        Outcome outcome = Outcome::delivered;
        std::optional<long> status;  // when the receiver answered
        std::string failure;         // otherwise
        std::chrono::milliseconds duration{0};
    };
    Last last;
};

// Where deliveries wait for their turn: the delivery loop's only view of them, so
// that a store can hold them instead of memory. Taken in order of due time, ties
// in arrival order: a new notification is due at once, a delivery waiting for its
// back-off only when its time comes, so it never holds up the ones behind it. At
// most bound() wait; past it the oldest (earliest arrival) is dropped. Not
// thread-safe: the caller serialises.
class DeliveryQueue {
public:
    using Clock = Delivery::Clock;
    virtual ~DeliveryQueue() = default;

    virtual std::size_t bound() const = 0;
    virtual std::size_t size() const = 0;  // waiting, not counting one taken
    bool empty() const { return size() == 0; }

    // Adds a new delivery. At the bound the oldest one is taken out to make room
    // and returned: it may be `d` itself when `d` is the oldest.
    virtual std::optional<Delivery> push(Delivery d) = 0;
    // Takes the delivery due first, when it is due by `now`.
    virtual std::optional<Delivery> pop_due(Clock::time_point now) = 0;
    // When the delivery due first is due; nullopt when empty.
    virtual std::optional<Clock::time_point> next_due() const = 0;
    // A taken delivery has ended (delivered, refused, given up or abandoned).
    virtual void done(const Delivery& d) = 0;
    // A taken delivery waits again, until `due`, keeping its arrival order; at the
    // bound as push().
    virtual std::optional<Delivery> retry_at(Delivery d, Clock::time_point due) = 0;
    // Empties the queue; returns how many it held.
    virtual std::size_t clear() = 0;
};

// The deliveries in memory: lost with the process.
class MemoryDeliveryQueue final : public DeliveryQueue {
public:
    explicit MemoryDeliveryQueue(std::size_t bound);

    std::size_t bound() const override { return bound_; }
    std::size_t size() const override { return by_seq_.size(); }
    std::optional<Delivery> push(Delivery d) override;
    std::optional<Delivery> pop_due(Clock::time_point now) override;
    std::optional<Clock::time_point> next_due() const override;
    void done(const Delivery&) override {}
    std::optional<Delivery> retry_at(Delivery d, Clock::time_point due) override;
    std::size_t clear() override;

private:
    std::size_t bound_;
    std::map<std::uint64_t, Delivery> by_seq_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> by_due_;
};

}  // namespace ostrand::notifications
