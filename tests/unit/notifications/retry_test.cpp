// The retry decision (status, failure and Retry-After to retry or final, and the
// wait), HTTP dates, and the bounded delivery queue.

#include "notifications/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::notifications {
namespace {

using namespace std::chrono_literals;
using Kind = AttemptResult::Kind;

constexpr std::int64_t now_unix = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

AttemptResult answered(long status, std::optional<std::string> retry_after = std::nullopt) {
    return {Kind::answered, status, std::move(retry_after), {}};
}
// Status is 0 because these kinds carry no HTTP answer to judge; the text only fills the last
// field.
AttemptResult failed(Kind kind) { return {kind, 0, std::nullopt, "x"}; }

TEST(RetryDecision, Table) {
    // Three retries allow four attempts in total, which is why the rows with attempts at 4 give up
    // while the same failure at 3 still waits.
    const RetryPolicy policy{.max_retries = 3};
    struct Case {
        const char* name;
        AttemptResult result;
        // Attempts made so far, the one being judged included, so 1 is the first delivery and
        // selects the 1s wait.
        unsigned attempts;
        Outcome outcome;
        std::chrono::milliseconds delay;  // with jitter 0
    };
    // Without a usable Retry-After the wait doubles with the attempts: 1s, 2s, 4s. A usable one
    // replaces that wait, even with 0s, and is cut at 600s. Text that is neither seconds nor a
    // date falls back to the doubling, so "soon" on the second attempt gives 2s.
    const std::vector<Case> cases = {
        {"200", answered(200), 1, Outcome::delivered, 0ms},
        {"204", answered(204), 4, Outcome::delivered, 0ms},
        {"299", answered(299), 1, Outcome::delivered, 0ms},
        {"500 first", answered(500), 1, Outcome::retry, 1s},
        {"503 second", answered(503), 2, Outcome::retry, 2s},
        {"599 third", answered(599), 3, Outcome::retry, 4s},
        {"500 last", answered(500), 4, Outcome::gave_up, 0ms},
        {"408", answered(408), 1, Outcome::retry, 1s},
        {"429", answered(429), 1, Outcome::retry, 1s},
        {"connection failure", failed(Kind::transport_failed), 1, Outcome::retry, 1s},
        {"connection failure, none left", failed(Kind::transport_failed), 4, Outcome::gave_up, 0ms},
        {"400", answered(400), 1, Outcome::failed, 0ms},
        {"404", answered(404), 1, Outcome::failed, 0ms},
        {"410", answered(410), 1, Outcome::failed, 0ms},
        {"301 not followed", answered(301), 1, Outcome::failed, 0ms},
        {"600", answered(600), 1, Outcome::failed, 0ms},
        {"unusable address", failed(Kind::unusable_address), 1, Outcome::failed, 0ms},
        {"redirect failed", failed(Kind::redirect_failed), 1, Outcome::failed, 0ms},
        // Retry-After: seconds, a date, capped, in the past, unusable.
        {"429 Retry-After 7", answered(429, "7"), 1, Outcome::retry, 7s},
        {"503 Retry-After 0", answered(503, " 0 "), 2, Outcome::retry, 0s},
        {"503 Retry-After date", answered(503, "Sun, 06 Nov 1994 08:50:07 GMT"), 1, Outcome::retry, 30s},
        {"503 Retry-After past date", answered(503, "Sun, 06 Nov 1994 08:00:00 GMT"), 1, Outcome::retry, 0s},
        {"503 Retry-After huge", answered(503, "99999999999999999999999"), 1, Outcome::retry, 600s},
        {"503 Retry-After far date", answered(503, "Fri, 31 Dec 9999 23:59:59 GMT"), 1, Outcome::retry, 600s},
        {"503 Retry-After garbage", answered(503, "soon"), 2, Outcome::retry, 2s},
        {"503 Retry-After negative", answered(503, "-5"), 1, Outcome::retry, 1s},
        {"Retry-After on a 400 changes nothing", answered(400, "5"), 1, Outcome::failed, 0ms},
        {"Retry-After with none left", answered(503, "5"), 4, Outcome::gave_up, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Jitter 0.0 gives the full nominal wait, so delays can be compared exactly. The fixed
        // now_unix does the same for dates: 08:50:07 less 08:49:37 is 30s.
        const auto d = decide(c.result, c.attempts, policy, 0.0, now_unix);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.delay, c.delay);
    }
    // Retries off: one attempt, so a retryable failure is given up at once.
    EXPECT_EQ(decide(answered(500), 1, RetryPolicy{}, 0.0, now_unix).outcome, Outcome::gave_up);
}

// The last argument is a fraction that takes away up to a quarter of the nominal wait. The final
// loop stops at r = 8 because the ordering relies on doubling: at most jitter 256s is still about
// 192s, above 128s, but the capped 300s falls to about 225s, below the 256s before it.
TEST(RetryDecision, BackoffDoublesToFiveMinutesWithJitterThatNeverShrinksTheGaps) {
    const RetryPolicy policy{.max_retries = 100};
    const std::vector<std::chrono::milliseconds> nominal = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    for (std::size_t i = 0; i < nominal.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(backoff(static_cast<unsigned>(i + 1), policy, 0.0), nominal[i]);
        const auto most_jitter = backoff(static_cast<unsigned>(i + 1), policy, 0.999999);
        EXPECT_GE(most_jitter, nominal[i] - nominal[i] / 4);
        // The fraction stays just under 1, so the wait may end slightly above three quarters of
        // nominal; 1ms leaves room for that and for rounding.
        EXPECT_LE(most_jitter, nominal[i] - nominal[i] / 4 + 1ms);
        // Half the jitter removes half of the quarter, an eighth: 1s becomes 875ms.
        EXPECT_EQ(backoff(static_cast<unsigned>(i + 1), policy, 0.5), nominal[i] - nominal[i] / 8);
    }
    EXPECT_EQ(backoff(100, policy, 0.0), 300s);
    // A huge retry number must still land on the cap, so the doubling may not overflow or wrap on
    // its way there.
    EXPECT_EQ(backoff(4'000'000'000u, policy, 0.0), 300s);
    // The most jitter on one wait still leaves it longer than the least on the one before.
    for (unsigned r = 1; r < 9; ++r) EXPECT_GT(backoff(r + 1, policy, 0.999), backoff(r, policy, 0.0));
}

TEST(RetryDecision, HttpDates) {
    // The first three rows are one instant in the three date forms HTTP knows. Two-digit years
    // need a century: 70 reads as 1970 and 00 as 2000. The refused rows each break one thing, such
    // as the zone, a one-digit day, the hour, a day the month lacks or trailing text. "120" is
    // refused too, so a count of seconds can't pass for a date.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> table = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1835438400},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
        {"", std::nullopt},
        {"120", std::nullopt},
    };
    for (const auto& [text, want] : table) EXPECT_EQ(parse_http_date(text), want) << text;
}

// Only seq and due matter to the queue tests, so the first field stays null and must not be
// dereferenced.
Delivery delivery(std::uint64_t seq, Delivery::Clock::time_point due) {
    return Delivery{nullptr, seq, 0, due};
}

TEST(DeliveryQueue, DueTimeOrderAndTheOldestGoesPastTheBound) {
    // A fixed point instead of the real clock: pop_due is told the time, so the results don't
    // depend on how fast the test runs.
    const auto t0 = Delivery::Clock::time_point{} + 1h;
    MemoryDeliveryQueue q(3);
    EXPECT_FALSE(q.push(delivery(0, t0 + 10s)));  // a retry waiting for its back-off
    EXPECT_FALSE(q.push(delivery(1, t0)));
    EXPECT_FALSE(q.push(delivery(2, t0)));
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.next_due(), t0);

    // Newer ones that are due go before the older one still waiting.
    EXPECT_EQ(q.pop_due(t0)->seq, 1u);
    EXPECT_EQ(q.pop_due(t0)->seq, 2u);
    // One second short of seq 0's due time, so nothing comes out although the queue isn't empty.
    EXPECT_FALSE(q.pop_due(t0 + 9s));
    EXPECT_EQ(q.next_due(), t0 + 10s);

    // At the bound the oldest arrival is dropped, whatever its due time.
    EXPECT_FALSE(q.push(delivery(3, t0 + 1s)));
    EXPECT_FALSE(q.push(delivery(4, t0 + 1s)));
    // The queue holds 0, 3 and 4 here. Seq decides who leaves, so 0 goes even though it is due
    // last; push hands it back to the caller.
    auto dropped = q.push(delivery(5, t0 + 1s));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->seq, 0u);
    EXPECT_EQ(q.size(), 3u);
    // Equal due times: arrival order.
    EXPECT_EQ(q.pop_due(t0 + 1s)->seq, 3u);
    // A retry put back (its seq kept) that is older than all the rest is the one
    // dropped when full.
    EXPECT_FALSE(q.push(delivery(6, t0 + 2s)));
    // With 4, 5 and 6 held, the incoming 1 has the lowest seq, so push returns the very delivery
    // it was given and the queue keeps its three.
    dropped = q.push(delivery(1, t0 + 1s));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->seq, 1u);
    EXPECT_EQ(q.size(), 3u);
    // clear reports how many it discarded; after it, next_due and pop_due must answer with
    // nothing, even for a late time.
    EXPECT_EQ(q.clear(), 3u);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.next_due());
    EXPECT_FALSE(q.pop_due(t0 + 1h));
}

TEST(DeliveryQueue, HoldsAThousand) {
    MemoryDeliveryQueue q(1000);
    const auto t0 = Delivery::Clock::time_point{} + 1h;
    std::size_t dropped = 0;
    for (std::uint64_t i = 0; i < 1005; ++i) {
        if (auto d = q.push(delivery(i, t0))) {
            // The counter doubles as the expected seq: pushes 1000 to 1004 must drop 0 to 4 in
            // that order, which leaves 5 as the first to pop.
            EXPECT_EQ(d->seq, dropped);
            ++dropped;
        }
    }
    EXPECT_EQ(dropped, 5u);
    EXPECT_EQ(q.size(), 1000u);
    EXPECT_EQ(q.pop_due(t0)->seq, 5u);
}

}  // namespace
}  // namespace ostrand::notifications
