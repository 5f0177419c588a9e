// The wallet's own metrics: their vocabulary, how a failed call is named, the relays'
// table, and the text they add to a scrape.
#include "wallet/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrand::wallet {
namespace {

using namespace std::chrono_literals;

// Renders the given counts alone, through a registry made anew for each call, so a test can render
// one Metrics object at several moments and compare the texts.
std::string rendered(const Metrics& m) {
    metrics::Registry r;
    r.add(m);
    return metrics::render(r, {.version = "t"});
}

TEST(WalletMetrics, WalletCodesKeepTheirSpellingAndUnknownOnesAreOther) {
    EXPECT_EQ(wallet_outcome_from_code("PAYMENT_FAILED"), WalletOutcome::payment_failed);
    EXPECT_EQ(label(WalletOutcome::payment_failed), "PAYMENT_FAILED");
    EXPECT_EQ(wallet_outcome_from_code("NOT_FOUND"), WalletOutcome::not_found);
    EXPECT_EQ(wallet_outcome_from_code("OTHER"), WalletOutcome::wallet_other);
    EXPECT_EQ(wallet_outcome_from_code("SOMETHING_NEW"), WalletOutcome::wallet_other);
    // "ok" is the label of success, not a wallet code: a wallet that sends it as an error code
    // must not have its failure counted as a success.
    EXPECT_EQ(wallet_outcome_from_code("ok"), WalletOutcome::wallet_other);
    // Codes are matched by exact case, so the spelling of the enumerator is not taken for the
    // wallet's code.
    EXPECT_EQ(wallet_outcome_from_code("payment_failed"), WalletOutcome::wallet_other);
    EXPECT_EQ(label(WalletOutcome::ok), "ok");
    EXPECT_EQ(label(WalletOutcome::timeout), "timeout");
    // The next two labels differ only in case. Lower-case "other" is a failure that did not come
    // as a wallet's error code; "OTHER" is a wallet's code outside the known ones.
    EXPECT_EQ(label(WalletOutcome::other), "other");
    EXPECT_EQ(label(WalletOutcome::wallet_other), "OTHER");
}

TEST(WalletMetrics, AFailedCallIsNamedByWhatEndedIt) {
    struct Case {
        const char* what;
        Error error;
        WalletOutcome expected;
    };
    // The code inside a wallet's error picks its outcome. Of the errors raised on this side, the
    // time limit keeps a name of its own, while relay trouble, a shutdown and an undecodable
    // answer share "other".
    const Case cases[] = {
        {"the wallet's known code", Error::from_wallet("PAYMENT_FAILED", "no route"), WalletOutcome::payment_failed},
        {"a code the standard does not name", Error::from_wallet("BRAND_NEW", "?"), WalletOutcome::wallet_other},
        {"the time limit", Error::timeout(), WalletOutcome::timeout},
        {"the relays", Error(errc::relay, "no relay reachable"), WalletOutcome::other},
        {"a shutdown or cancellation", Error::premature_exit(), WalletOutcome::other},
        {"an answer that does not decode", Error::unexpected_result(), WalletOutcome::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wallet_outcome(c.error), c.expected);
    }
}

TEST(WalletMetrics, RelaysAreCountedOnlyOnceDefinedAndKeepTheirCountsWhenDefinedAlike) {
    Metrics r;
    r.relay_state(0, true);  // not defined yet: ignored
    r.define_relays({"ws://a", "ws://b"});
    r.relay_state(0, true);
    r.relay_state(1, true);
    r.relay_state(1, false);
    r.relay_state(2, true);  // no such relay
    r.relay_auth_answered(1);
    r.relay_event_dropped(0, DropReason::bad_signature);
    r.define_relays({"ws://a", "ws://b"});
    r.relay_state(1, true);
    const auto text = rendered(r);
    // The newline in the searched text closes the value, so a count of 10 or 12 cannot pass for 1.
    EXPECT_NE(text.find("ostrand_relay_connects_total{relay=\"ws://a\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ostrand_relay_connects_total{relay=\"ws://b\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ostrand_relay_disconnects_total{relay=\"ws://b\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("ostrand_relay_connected{relay=\"ws://b\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("ostrand_relay_auth_challenges_answered_total{relay=\"ws://b\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("ostrand_relay_events_dropped_total{relay=\"ws://a\",reason=\"bad_signature\"} 1\n"),
              std::string::npos);

    r.define_relays({"ws://c"});  // another list: counts start anew
    const auto after = rendered(r);
    EXPECT_EQ(after.find("ws://a"), std::string::npos);
    // A relay that is defined but has seen no event is still listed, with a count of 0.
    EXPECT_NE(after.find("ostrand_relay_connects_total{relay=\"ws://c\"} 0\n"), std::string::npos);
}

TEST(WalletMetrics, RequestsAndRelayCountsFromManyThreadsAddUp) {
    Metrics m;
    // Defined before the threads start, since counts for a relay not yet defined are ignored and
    // the total would fall short.
    m.define_relays({"ws://a"});
    constexpr int threads = 4;
    constexpr int each = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&m] {
            for (int i = 0; i < each; ++i) {
                m.request(WalletMethod::get_balance, WalletOutcome::ok, 2ms);
                m.relay_auth_answered(0);
            }
        });
    // All workers must be joined before rendering; only then is the total exactly 4 * 20000 =
    // 80000, and a single lost update shows as a smaller number.
    for (auto& w : workers) w.join();
    const auto text = rendered(m);
    const auto total = std::to_string(threads * each);
    EXPECT_NE(text.find("ostrand_wallet_requests_total{method=\"get_balance\",outcome=\"ok\"} " + total + "\n"),
              std::string::npos);
    // Each request also adds one duration to the histogram, so its count must equal the number of
    // requests.
    EXPECT_NE(text.find("ostrand_wallet_request_duration_seconds_count{method=\"get_balance\"} " + total + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("ostrand_relay_auth_challenges_answered_total{relay=\"ws://a\"} " + total + "\n"),
              std::string::npos);
}

// Before the first negotiation and before define_relays, nothing of the wallet shows.
TEST(WalletMetrics, FreshCountsShowNoEncryptionAndNoRelay) {
    Metrics m;
    auto text = rendered(m);
    EXPECT_EQ(text.find("ostrand_wallet_"), std::string::npos) << text;
    EXPECT_EQ(text.find("ostrand_relay_"), std::string::npos) << text;
    // The encryption is a state and not a tally: the second call replaces the first. The earlier
    // scheme must leave the text altogether, not stay behind with a value of 0.
    m.set_encryption(Encryption::nip04);
    m.set_encryption(Encryption::nip44_v2);
    text = rendered(m);
    EXPECT_NE(text.find("ostrand_wallet_encryption_info{encryption=\"nip44_v2\"} 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("encryption=\"nip04\""), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrand::wallet
