// The token bucket of a credential's rate, the fields a reply carries, and the
// registry: lookup by token, plain tokens beside the file, scopes, reloads.

#include "credentials/rate.hpp"
#include "credentials/registry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ostrand::credentials {
namespace {

// A bucket of 2 per second, burst 3, taken at the times given: what each request
// gets. The refused request's wait is until one whole request is back.
TEST(RateBucket, RefillsAtTheRateUpToTheBurst) {
    struct Step {
        double at;
        bool allowed;
        std::uint64_t remaining, reset;
    };
    const Step steps[] = {
        {0.0, true, 2, 1},     // full: 3, one taken; back to full in 0.5 s -> 1
        {0.0, true, 1, 1},     // 1 s to full
        {0.0, true, 0, 2},     // 1.5 s to full -> 2
        {0.0, false, 0, 1},    // empty: 0.5 s until one -> 1
        {0.1, false, 0, 1},    // 0.2 in the bucket: 0.4 s more -> 1
        {0.5, true, 0, 2},     // 1.0 in the bucket
        {10.0, true, 2, 1},    // long idle: capped at the burst, not 19
        {10.0, true, 1, 1},
        {10.0, true, 0, 2},
        {10.0, false, 0, 1},
        {9.0, false, 0, 1},    // a time before the last adds nothing
    };
    Bucket bucket(Rate{2, 3}, 0);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        const auto d = bucket.take(s.at);
        EXPECT_EQ(d.allowed, s.allowed);
        EXPECT_EQ(d.remaining, s.remaining);
        EXPECT_EQ(d.reset_seconds, s.reset);
    }
}

// A slow rate: the wait rounds up to whole seconds and is never 0 when refused.
TEST(RateBucket, SlowRatesWaitWholeSeconds) {
    Bucket bucket(Rate{0.25, 1}, 100);
    EXPECT_TRUE(bucket.take(100).allowed);
    auto refused = bucket.take(100);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reset_seconds, 4u);
    refused = bucket.take(103.5);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reset_seconds, 1u);  // 0.5 s left, rounded up
    EXPECT_TRUE(bucket.take(104).allowed);
}

TEST(RateHeaders, FollowTheStructuredFields) {
    const Rate rate{0.5, 3};
    EXPECT_EQ(window_seconds(rate), 6u);
    EXPECT_EQ(window_seconds(Rate{1000, 1}), 1u);  // never 0
    const auto refused = rate_limited(rate, RateDecision{false, 0, 2});
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded"})");
    EXPECT_EQ(refused.headers, (std::vector<http::Header>{{"content-type", "application/json"},
                                                          {"ratelimit-policy", "\"burst\";q=3;w=6"},
                                                          {"ratelimit", "\"burst\";r=0;t=2"},
                                                          {"retry-after", "2"}}));
    EXPECT_EQ(rate_headers(rate, RateDecision{true, 2, 1}),
              (std::vector<http::Header>{{"ratelimit-policy", "\"burst\";q=3;w=6"}, {"ratelimit", "\"burst\";r=2;t=1"}}));
}

const std::string full = std::string(40, 'F');
const std::string receive = std::string(40, 'R');
const std::string shop = std::string(40, 'S');

std::vector<Entry> file_entries(std::string name, std::string token, std::optional<Rate> rate = std::nullopt) {
    return {Entry{digest_of(token), std::make_shared<const Credential>(Credential{
                                        .name = std::move(name), .scope = {Scope::Kind::receive, {}}, .rate = rate})}};
}

TEST(Registry, PlainTokensAndFileCredentialsAreFoundByToken) {
    auto set = combine({digest_of(full), digest_of(receive)}, file_entries("shop", shop));
    ASSERT_TRUE(set) << set.error();
    Registry registry(*set, true);
    struct Case {
        std::string token;
        std::string name;  // empty: none
        Scope::Kind kind;
    };
    const Case cases[] = {
        {full, "token", Scope::Kind::full},
        {receive, "receive-token", Scope::Kind::receive},
        {shop, "shop", Scope::Kind::receive},
        {std::string(40, 'X'), "", {}},
        {shop.substr(0, 39), "", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = registry.find(c.token);
        if (c.name.empty()) {
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->name, c.name);
        EXPECT_EQ(found->scope.kind, c.kind);
        EXPECT_FALSE(found->capped());
        EXPECT_FALSE(found->rate);
    }
}

TEST(Registry, AFileCredentialCannotTakeAPlainTokensTokenOrName) {
    struct Case {
        std::string name, token, error;
    };
    const Case cases[] = {
        {"a", full, "credentials[0] has the same token as OSTRAND_TOKEN"},
        {"a", receive, "credentials[0] has the same token as OSTRAND_RECEIVE_TOKEN"},
        {"token", shop, "credentials[0] has the name \"token\", which OSTRAND_TOKEN has"},
        {"receive-token", shop, "credentials[0] has the name \"receive-token\", which OSTRAND_RECEIVE_TOKEN has"},
    };
    for (const auto& c : cases) {
        auto set = combine({digest_of(full), digest_of(receive)}, file_entries(c.name, c.token));
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error(), c.error);
    }
    // Without the plain tokens, the names are free.
    EXPECT_TRUE(combine({}, file_entries("token", full)));
}

TEST(Registry, ScopesDecideTheRoute) {
    const Scope full_scope{Scope::Kind::full, {}};
    const Scope receive_scope{Scope::Kind::receive, {}};
    const Scope listed{Scope::Kind::routes, {"/balance", "/invoice/{payment_hash}"}};
    struct Case {
        const Scope& scope;
        std::string pattern;
        bool receive_route, permitted;
    };
    const Case cases[] = {
        {full_scope, "/pay", false, true},         {full_scope, "/info", true, true},
        {receive_scope, "/pay", false, false},     {receive_scope, "/invoice", true, true},
        {listed, "/balance", true, true},          {listed, "/invoice/{payment_hash}", true, true},
        {listed, "/invoice", true, false},         {listed, "/pay", false, false},
        // The pattern, never a path that looks like one.
        {listed, "/invoice/abc", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(permits(c.scope, c.pattern, c.receive_route), c.permitted);
    }
}

// A reload swaps the set: the old token stops working at once, the new one works, and
// a bucket is kept across the reload only when the credential's rate stays the same.
TEST(Registry, ReloadSwapsTheSetAndKeepsUnchangedBuckets) {
    Registry registry(*combine({}, file_entries("shop", shop, Rate{1, 1})), true);
    const auto t0 = std::chrono::steady_clock::now();
    const auto before = registry.find(shop);
    ASSERT_TRUE(before);
    EXPECT_TRUE(registry.take(*before, t0)->allowed);
    EXPECT_FALSE(registry.take(*before, t0)->allowed);

    // Same name and rate, new token: the bucket is still empty.
    const std::string other(40, 'O');
    registry.replace(*combine({}, file_entries("shop", other, Rate{1, 1})));
    EXPECT_FALSE(registry.find(shop));
    const auto same = registry.find(other);
    ASSERT_TRUE(same);
    EXPECT_FALSE(registry.take(*same, t0)->allowed);

    // A new rate: a new, full bucket.
    registry.replace(*combine({}, file_entries("shop", other, Rate{1, 2})));
    const auto faster = registry.find(other);
    EXPECT_TRUE(registry.take(*faster, t0)->allowed);
    EXPECT_TRUE(registry.take(*faster, t0)->allowed);
    EXPECT_FALSE(registry.take(*faster, t0)->allowed);

    // No rate: nothing to take.
    registry.replace(*combine({}, file_entries("shop", other)));
    EXPECT_FALSE(registry.take(*registry.find(other), t0));
}

}  // namespace
}  // namespace ostrand::credentials
