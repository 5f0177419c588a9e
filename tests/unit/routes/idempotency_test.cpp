/*
 * Checks how a repeated request is recognised by its key and kept from paying twice. The first
 * tests cover plain functions that read the key, fingerprint a request and turn headers into text
 * and back. The next drive a Table through a key's states: begin gives a verdict, and complete,
 * mark_pending or forget decide what the following begin sees. Times are passed in as arguments,
 * so expiry is tested without waiting. The last group runs the handlers against a fake wallet and
 * a scripted key store, comparing the calls made on each, and then checks the rendered counters.
 */
#include "routes/idempotency.hpp"

#include "common/log.hpp"
#include "routes/handlers.hpp"
#include "routes/payments.hpp"
#include "support/fake_wallet.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::routes::idempotency {
namespace {

using namespace std::chrono_literals;

TEST(IdempotencyKey, HeaderValues) {
    // The longest accepted key has 255 characters and 256 is malformed. The limit applies to the
    // key and not to the raw header: the quoted form of this string is 257 characters long and is
    // still accepted.
    const std::string longest(255, 'k');
    const std::string too_long(256, 'k');
    struct Case {
        std::vector<std::string> values;
        // Empty together with an empty error means that no header was sent, which is a success
        // without a key. An empty header value is a different case and is malformed.
        std::optional<std::string> key;  // when accepted
        std::optional<KeyError> error;
    };
    // A value may be bare or quoted, and a backslash is an escape only inside quotes: bare a\b and
    // quoted a\\b both give the key a\b. Spaces inside the key, control characters, DEL and bytes
    // above ASCII are refused in the rows below. Two header values are refused even when they are
    // equal.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"\"8e03978e-40d5-43e8-bc93-6894a57f9324\""}, "8e03978e-40d5-43e8-bc93-6894a57f9324", std::nullopt},
        {{"8e03978e-40d5-43e8-bc93-6894a57f9324"}, "8e03978e-40d5-43e8-bc93-6894a57f9324", std::nullopt},
        {{"  \"abc\"\t"}, "abc", std::nullopt},                 // surrounding whitespace is not the value
        {{"\"a\\\\b\""}, "a\\b", std::nullopt},                  // the one escape a key can hold
        {{"a\\b"}, "a\\b", std::nullopt},
        {{longest}, longest, std::nullopt},
        {{"\"" + longest + "\""}, longest, std::nullopt},
        {{too_long}, std::nullopt, KeyError::malformed},
        {{""}, std::nullopt, KeyError::malformed},
        {{"\"\""}, std::nullopt, KeyError::malformed},
        {{"   "}, std::nullopt, KeyError::malformed},
        {{"a b"}, std::nullopt, KeyError::malformed},
        {{"\"a b\""}, std::nullopt, KeyError::malformed},
        {{"\"a\\\"b\""}, std::nullopt, KeyError::malformed},   // an escaped quote
        {{"a\"b"}, std::nullopt, KeyError::malformed},
        {{"\"abc"}, std::nullopt, KeyError::malformed},
        {{"\"abc\\\""}, std::nullopt, KeyError::malformed},
        {{"\"a\\x\""}, std::nullopt, KeyError::malformed},
        {{"ab\x01"}, std::nullopt, KeyError::malformed},
        {{"ab\x7f"}, std::nullopt, KeyError::malformed},
        {{"caf\xc3\xa9"}, std::nullopt, KeyError::malformed},
        {{"a", "a"}, std::nullopt, KeyError::several},
        {{"a", "b"}, std::nullopt, KeyError::several},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets keep cases apart in a failure message: no values shows as nothing, one
        // empty value as [], and two values as [a][a].
        for (auto v : c.values) shown += "[" + std::string(v) + "]";
        SCOPED_TRACE(shown);
        // The views point into the strings of this case, which outlive the call to parse_key.
        const std::vector<std::string_view> views(c.values.begin(), c.values.end());
        auto r = parse_key(views);
        if (c.error) {
            // An ASSERT is needed before reading the error, because error() may only be called on
            // a result that failed. It also leaves the whole test, so later cases do not run after
            // such a failure.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r);
            // Both sides are optional, so this also checks that a request without the header
            // yields an empty key and not an empty string.
            EXPECT_EQ(*r, c.key);
        }
    }
}

TEST(IdempotencyKey, FingerprintTellsRequestsApart) {
    // Each comparison below changes one input at a time, so a fingerprint that ignored the method,
    // the path or the body would fail on its own line.
    const auto base = fingerprint("POST", "/pay", R"({"invoice":"lnbc1"})");
    EXPECT_EQ(base, fingerprint("POST", "/pay", R"({"invoice":"lnbc1"})"));
    EXPECT_NE(base, fingerprint("POST", "/pay", R"({"invoice":"lnbc2"})"));
    EXPECT_NE(base, fingerprint("POST", "/invoice", R"({"invoice":"lnbc1"})"));
    EXPECT_NE(base, fingerprint("PUT", "/pay", R"({"invoice":"lnbc1"})"));
    EXPECT_NE(base, fingerprint("POST", "/pay", R"({"invoice": "lnbc1"})"));  // bytes, not meaning
}

// The store compares fingerprints as text: one text per request, another for any
// change of method, path or body.
TEST(IdempotencyKey, FingerprintTextIsTheFingerprintsOwn) {
    const auto text = fingerprint_text(fingerprint("POST", "/pay", "a"));
    EXPECT_EQ(text.size(), 64u);
    // Finding no character outside this set means the text is lower-case hexadecimal throughout. A
    // single form matters because the texts are compared as they stand, where A and a would
    // differ.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text, fingerprint_text(fingerprint("POST", "/pay", "a")));
    EXPECT_NE(text, fingerprint_text(fingerprint("POST", "/pay", "b")));
    EXPECT_NE(text, fingerprint_text(fingerprint("POST", "/invoice", "a")));
    // The separator keeps a method and path from being re-cut into another pair.
    EXPECT_NE(fingerprint_text(fingerprint("POST", "/pay", "a")), fingerprint_text(fingerprint("POST/", "pay", "a")));
}

TEST(IdempotencyKey, KeptHeadersComeBackAsTheyWent) {
    // Quotes and backslashes need escaping in the encoded text, and an empty name and value must
    // survive too. Comparing whole vectors also fixes the order of the headers.
    const std::vector<http::Header> headers = {
        {"content-type", "application/json"}, {"retry-after", "5"}, {"x-odd", "a \"quoted\" \\ value"}, {"", ""}};
    EXPECT_EQ(decode_headers(encode_headers(headers)), headers);
    // An empty list comes back as a successful result with no headers, whereas the empty text in
    // the loop below is a failure.
    EXPECT_EQ(decode_headers(encode_headers({})), std::vector<http::Header>{});
    // Only an array of two-string arrays decodes. The texts here are, in turn, empty, an object, a
    // pair with one element, a pair with a number, a string where a pair belongs, a triple, and an
    // array that is never closed.
    for (std::string_view bad : {"", "{}", "[[\"a\"]]", "[[\"a\",1]]", "[\"a\"]", "[[\"a\",\"b\",\"c\"]]", "[[\"a\",\"b\"]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_headers(bad));
    }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty table that has
// a bound of 3 keys and a time to live of 60 seconds.
struct IdempotencyTable : ::testing::Test {
    Table table{3, 60s};
    Table::Clock::time_point t0 = Table::Clock::time_point{} + 1h;
    // The two fingerprints differ only in the body, so using the second under the same key stands
    // for a client that reuses a key for another request.
    Fingerprint pay = fingerprint("POST", "/pay", "a");
    Fingerprint other = fingerprint("POST", "/pay", "b");
    StoredReply ok{200, {{"content-type", "application/json"}}, R"({"preimage":"00","fees_paid":0})"};
};

TEST_F(IdempotencyTable, LifeOfAKey) {
    // First use runs; a repeat meanwhile is told it is in progress; another request
    // under the key is a mismatch whatever the state.
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::run);
    // begin claims the key as well as reporting on it, so the same call with the same arguments
    // gets another verdict the second time.
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::in_progress);
    EXPECT_EQ(table.begin("s", "k", other, t0).verdict, Verdict::mismatch);

    // The reply is stored as of t0 with 60 seconds to live, so it is replayed at 59 seconds and
    // gone at 61. The exact edge at 60 is not tested.
    table.complete("s", "k", ok, t0);
    auto again = table.begin("s", "k", pay, t0 + 59s);
    EXPECT_EQ(again.verdict, Verdict::replay);
    // Stops the test before the reply is dereferenced if none came back.
    ASSERT_TRUE(again.reply);
    EXPECT_EQ(again.reply->status, 200u);
    EXPECT_EQ(again.reply->body, ok.body);
    EXPECT_EQ(table.begin("s", "k", other, t0 + 59s).verdict, Verdict::mismatch);

    // After the time to live the key is new again.
    EXPECT_EQ(table.begin("s", "k", pay, t0 + 61s).verdict, Verdict::run);
}

// A pending key hands its first request's kept value to the repeat that resolves
// it, not the repeat's own.
TEST_F(IdempotencyTable, AKeysKeptValueGoesToTheResolver) {
    const auto first = table.begin("s", "k", pay, t0, "first");
    EXPECT_EQ(first.verdict, Verdict::run);
    EXPECT_EQ(first.kept, "first");
    // Without this step the key would still be in progress, and the next begin would get that
    // verdict instead of resolve.
    table.mark_pending("s", "k", 100);
    const auto resolve = table.begin("s", "k", pay, t0 + 1s, "second");
    EXPECT_EQ(resolve.verdict, Verdict::resolve);
    EXPECT_EQ(resolve.kept, "first");
    // The second request now holds the key, so it must be put back to pending before a third can
    // take it over. The third still gets the value of the first, which shows that a takeover does
    // not overwrite it.
    table.mark_pending("s", "k", 100);
    EXPECT_EQ(table.begin("s", "k", pay, t0 + 2s, "third").kept, "first");
}

// Plain concatenation would give "shopk" both for scope "shop" with key "k" and for scope "sho"
// with key "pk". The last call would then not get run.
TEST_F(IdempotencyTable, ScopesNeverShareKeys) {
    EXPECT_EQ(table.begin("shop", "k", pay, t0).verdict, Verdict::run);
    EXPECT_EQ(table.begin("bot", "k", pay, t0).verdict, Verdict::run);
    // A scope and key cannot be joined into another scope's key.
    EXPECT_EQ(table.begin("sho", "pk", pay, t0).verdict, Verdict::run);
}

TEST_F(IdempotencyTable, PendingIsResolvedByOneRepeatAtATime) {
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::run);
    table.mark_pending("s", "k", 1000);
    EXPECT_EQ(table.state("s", "k"), State::pending);
    auto resolve = table.begin("s", "k", pay, t0);
    EXPECT_EQ(resolve.verdict, Verdict::resolve);
    // The expiry given to mark_pending is handed to whoever resolves the key, and after_lookup
    // takes such a value to judge whether the first request can still arrive.
    EXPECT_EQ(resolve.request_expires_at, 1000u);
    // The resolve verdict claimed the key, so a further repeat is held off until the resolver
    // reports back.
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::in_progress);
    table.mark_pending("s", "k", 1000);  // the lookup did not settle it either
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::resolve);
    table.complete("s", "k", ok, t0);
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::replay);
}

// A payment is published again only on the wallet's word that the first did not
// and cannot happen.
TEST(IdempotencyLookup, PaysAgainOnlyWhenTheFirstCannotHappen) {
    // An unknown payment stays pending through 60 seconds after the expiry: with 10,000 here, a
    // lookup at 10,060 still waits and one at 10,061 pays again. Settled and failed do not depend
    // on the time in these cases, and undecided waits even 5,000 seconds later.
    constexpr std::uint64_t expires = 10'000;
    struct Case {
        Lookup found;
        std::uint64_t now;
        Next next;
    };
    const Case cases[] = {
        {Lookup::settled, expires - 5, Next::answer_paid},
        {Lookup::settled, expires + 500, Next::answer_paid},
        {Lookup::failed, expires - 5, Next::pay_again},
        {Lookup::unknown, expires - 5, Next::still_pending},  // the request may still arrive
        {Lookup::unknown, expires + 60, Next::still_pending}, // within the clock margin
        {Lookup::unknown, expires + 61, Next::pay_again},
        {Lookup::undecided, expires + 5000, Next::still_pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.found) << " at " << c.now);
        EXPECT_EQ(after_lookup(c.found, c.now, expires), c.next);
    }
}

TEST_F(IdempotencyTable, ForgottenKeyIsFreeAgain) {
    EXPECT_EQ(table.begin("s", "k", pay, t0).verdict, Verdict::run);
    table.forget("s", "k");
    // A different fingerprint is used on purpose: had any trace of the first request stayed
    // behind, this would be a mismatch.
    EXPECT_EQ(table.begin("s", "k", other, t0).verdict, Verdict::run);
    table.complete("s", "k", ok, t0);
    table.forget("s", "k");
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(IdempotencyTable, BoundEvictsOldestCompletedNeverUnfinished) {
    // Three unfinished keys fill the bound; a fourth is still taken, none evicted.
    for (auto k : {"a", "b", "c", "d"}) EXPECT_EQ(table.begin("s", k, pay, t0).verdict, Verdict::run);
    // The bound of 3 is exceeded here, because dropping an unfinished key would let its repeat run
    // as if it were new.
    EXPECT_EQ(table.size(), 4u);
    table.mark_pending("s", "d", 1000);
    // Completing makes them evictable, oldest completion first.
    table.complete("s", "b", ok, t0);
    EXPECT_FALSE(table.state("s", "b"));  // over the bound: the only completed one goes
    // Three keys remain, a, c and d, which is within the bound, so completing a and c evicts
    // neither of them.
    table.complete("s", "a", ok, t0);
    table.complete("s", "c", ok, t0 + 1s);
    EXPECT_EQ(table.size(), 3u);
    // Taking e would make four keys, so one completed key has to go. That is a, completed at t0,
    // and not c, completed one second later. The pending d stays although it is older than e.
    EXPECT_EQ(table.begin("s", "e", pay, t0 + 2s).verdict, Verdict::run);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_FALSE(table.state("s", "a"));
    EXPECT_EQ(table.state("s", "c"), State::completed);
    EXPECT_EQ(table.state("s", "d"), State::pending);
    EXPECT_EQ(table.state("s", "e"), State::in_progress);
}

}  // namespace
}  // namespace ostrand::routes::idempotency

namespace ostrand::routes {
namespace {

// Keys whose answers the test sets: what a store that is away, or a claim lost to
// another instance, looks like to the handlers.
class ScriptedKeys final : public KeyStore {
public:
    // The same answer is returned for each begin, whatever scope, key or fingerprint is asked for.
    std::optional<idempotency::Decision> decision;  // nullopt: unreachable
    // The answer of asking: false plays a claim that can no longer be renewed, which must stop a
    // payment.
    bool renewable = true;
    // One list for all methods, so a test can compare the order of calls across them and not just
    // their number.
    std::vector<std::string> calls;

    boost::asio::awaitable<std::optional<idempotency::Decision>> begin(const std::string&, const std::string&,
                                                                       const idempotency::Fingerprint&,
                                                                       const std::string&) override {
        calls.emplace_back("begin");
        co_return decision;
    }
    boost::asio::awaitable<bool> asking(const std::string&, const std::string&, std::uint64_t) override {
        calls.emplace_back("asking");
        co_return renewable;
    }
    boost::asio::awaitable<void> complete(const std::string&, const std::string&,
                                          const idempotency::StoredReply& r) override {
        calls.emplace_back("complete " + std::to_string(r.status));
        co_return;
    }
    boost::asio::awaitable<void> mark_pending(const std::string&, const std::string&, std::uint64_t) override {
        calls.emplace_back("pending");
        co_return;
    }
    boost::asio::awaitable<void> forget(const std::string&, const std::string&) override {
        calls.emplace_back("forget");
        co_return;
    }
    // Unlike the other methods this one is not a coroutine, so it takes effect without being
    // awaited. The recorded text tells whether the wallet may already have been asked to pay.
    void abandon(const std::string&, const std::string&, bool asked, std::uint64_t) override {
        calls.emplace_back(asked ? "abandon asked" : "abandon");
    }
};

TEST(KeyedHandlers, NothingIsPaidWithoutTheKeyHeldForIt) {
    using idempotency::Decision;
    using idempotency::Verdict;
    wallet::Transaction failed;
    failed.state = wallet::TransactionState::failed;
    struct Case {
        const char* name;
        std::optional<Decision> decision;
        bool renewable;
        unsigned status;
        std::vector<std::string> wallet_calls;
        std::vector<std::string> key_calls;
    };
    // The expected wallet calls carry the main point: pay_invoice appears only where the claim
    // came from a first run or where asking returned true. The first run succeeds with renewable
    // set to false because asking is not called on that path.
    const Case cases[] = {
        {"the keys cannot be reached", std::nullopt, true, 503, {}, {"begin"}},
        // Taken over, the wallet says the first failed, but the key cannot be renewed
        // for the new payment: it stays pending, nothing is paid.
        {"renewal refused", Decision{Verdict::resolve, std::nullopt, 1}, false, 503, {"lookup_invoice"},
         {"begin", "asking", "abandon asked"}},
        {"renewed", Decision{Verdict::resolve, std::nullopt, 1}, true, 200, {"lookup_invoice", "pay_invoice"},
         {"begin", "asking", "complete 200"}},
        // A first run's claim already holds the key for its request.
        {"first run", Decision{Verdict::run, std::nullopt}, false, 200, {"pay_invoice"}, {"begin", "complete 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture("ostrand=info");
        // Fresh fakes for each case keep the recorded calls of one case out of the next.
        auto wallet = std::make_shared<test::FakeWallet>();
        wallet->lookup_result = failed;
        auto keys = std::make_shared<ScriptedKeys>();
        keys->decision = c.decision;
        keys->renewable = c.renewable;
        // Payments receives a plain pointer to this object, so it is declared before state and is
        // destroyed after it.
        KeyMetrics metrics;
        AppState state{wallet, broadcast::channel<std::shared_ptr<const notifications::Message>>(8).first};
        state.payments = std::make_shared<Payments>(PaymentSettings{}, keys, &metrics);
        auto req = test::json_post("/pay");
        req.headers.emplace_back("Idempotency-Key", "k");
        test::MemoryBody body(R"({"invoice":"lnbc1"})");
        const auto r = test::run(pay_invoice(state, req, body, "scope"));
        EXPECT_EQ(r.status, c.status) << r.body;
        // Both refusals, an unreachable store and a failed renewal, give the client the same
        // answer, since in both nothing was paid and a retry is in order.
        if (c.status == 503) {
            EXPECT_EQ(r.body, R"({"error":"idempotency keys cannot be reached now; nothing was paid, retry later"})");
            EXPECT_EQ(test::content_type(r), "application/json");
        }
        // Comparing vectors checks the order too: the lookup must come before the payment.
        EXPECT_EQ(wallet->calls, c.wallet_calls);
        EXPECT_EQ(keys->calls, c.key_calls);
    }
}

// The decision is left at its default of nullopt, which plays an unreachable store. The handler
// must answer 503 before it touches the wallet, or a retry could create a second invoice.
TEST(KeyedHandlers, AnInvoiceIsNotMadeWhileTheKeysAreAway) {
    auto wallet = std::make_shared<test::FakeWallet>();
    auto keys = std::make_shared<ScriptedKeys>();
    AppState state{wallet, broadcast::channel<std::shared_ptr<const notifications::Message>>(8).first};
    state.payments = std::make_shared<Payments>(PaymentSettings{}, keys);
    auto req = test::json_post("/invoice");
    req.headers.emplace_back("Idempotency-Key", "k");
    test::MemoryBody body(R"({"amount_sats":21})");
    EXPECT_EQ(test::run(create_invoice(state, req, body, "scope")).status, 503u);
    EXPECT_TRUE(wallet->calls.empty());
}

// The family is absent until a keyed request was seen (or a store keeps keys), so
// the exposition without keys is unchanged; then every outcome shows.
TEST(KeyedHandlers, MetricsShowOnlyOnceKeysAreUsed) {
    KeyMetrics m;
    std::string text;
    // Both writers append to the same string. The first must add nothing, so whatever is found
    // later was written by the second.
    metrics::TextWriter before(text);
    m.render(before);
    EXPECT_EQ(text, "");
    m.show();
    m.count(KeyMetrics::Outcome::replayed);
    m.count(KeyMetrics::Outcome::replayed);
    metrics::TextWriter after(text);
    m.render(after);
    EXPECT_NE(text.find("# TYPE ostrand_idempotency_total counter\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ostrand_idempotency_total{outcome=\"replayed\"} 2\n"), std::string::npos) << text;
    // Outcomes that were not counted must still appear with the value 0, beside the 2 for
    // replayed.
    for (auto o : {"conflict", "mismatch", "pending", "lookup"})
        EXPECT_NE(text.find("ostrand_idempotency_total{outcome=\"" + std::string(o) + "\"} 0\n"),
                  std::string::npos)
            << text;
}

}  // namespace
}  // namespace ostrand::routes
