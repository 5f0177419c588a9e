// The operations listener's pieces: /readyz's JSON, the delivery routes' query and
// JSON, and its router, with and without a store (a real SQLite file).

#include "app/ops.hpp"

#include "store/sqlite_backend.hpp"
#include "support/fake_wallet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace ostrand {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Lets a request be routed without a connection: every read completes at once with Status::ok and
// no data.
class NoBody final : public http::BodySource {
public:
    net::awaitable<Read> read(std::size_t) override { co_return Read{Status::ok, {}, {}}; }
};

// Runs one coroutine to its end on the calling thread and returns its result. An exception thrown
// inside the coroutine is rethrown by get(), so it fails the test that made the call.
template <class T>
T run(net::awaitable<T> a) {
    // One context for the whole program: a store's thread may still be inside its post
    // back to it after the last handler has run, so a context per call could be gone.
    static net::io_context ioc;
    // A context that has run out of work stays stopped, and run() would then return at once.
    // Without the restart, the second call in the program would wait in get() for a coroutine that
    // nobody runs.
    ioc.restart();
    auto fut = net::co_spawn(ioc, std::move(a), net::use_future);
    ioc.run();
    return fut.get();
}

// Passes one request straight to the router, with no socket or parser between. The request and
// body live in this frame, which is long enough because run() returns only after the route's
// coroutine has finished.
http::Response call(const Router& router, std::string method, std::string target,
                    http::RouteIndex* matched = nullptr) {
    http::Request req{std::move(method), std::move(target), 11, {}};
    NoBody body;
    return run(router.route(req, body, matched));
}

// Gives the first header with exactly this name. The comparison is case-sensitive, so callers pass
// the lower-case names the responses use. An absent header gives nullopt, which makes an EXPECT_EQ
// against a string fail cleanly.
std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// A wallet whose status is whatever the test says.
class StatusWallet final : public test::FakeWallet {
public:
    // Copied out each time status() is awaited, so a test can change it between two requests and
    // the same router reports the new state.
    wallet::Status current;
    net::awaitable<wallet::Status> status() override { co_return current; }
};

// The parameters are in another order than the fields of RelayStatus: `subscribed` moves up beside
// `connected`, so that most calls can leave out the two numbers. The count of notification closes
// is not set here, and the tests expect it to be 0.
wallet::RelayStatus relay(std::string url, bool connected, bool subscribed, std::uint64_t since = 1765900000,
                          std::uint64_t reconnects = 0) {
    return wallet::RelayStatus{std::move(url), connected, since, reconnects, subscribed};
}

// The first relay is down and the second is up with its subscriptions, so one good relay is
// enough. Comparing the whole string also pins the order of the members and shows that relays
// which are down are still listed.
TEST(OpsReadiness, ReadyWhenOneRelayIsConnectedWithItsSubscriptions) {
    wallet::Status s;
    s.encryption = "nip44_v2";
    s.relays = {relay("wss://a.example/", false, false, 1765800000, 0),
                relay("wss://b.example", true, true, 1765900000, 2)};
    const auto r = ops::readiness(s);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.json,
              R"({"ready":true,"encryption":"nip44_v2","encryption_assumed":false,"relays":[)"
              R"({"url":"wss://a.example/","connected":false,"since":1765800000,"reconnects":0,"notification_closes":0},)"
              R"({"url":"wss://b.example","connected":true,"since":1765900000,"reconnects":2,"notification_closes":0}]})");
}

// A connection without its subscriptions does not count as ready. The JSON has no member for the
// subscriptions, so "connected":true can stand beside "ready":false, as it does here. An
// encryption that was never set is written as null.
TEST(OpsReadiness, NotReadyWithoutSubscriptionsOrRelays) {
    wallet::Status connected_only;
    connected_only.relays = {relay("ws://x", true, false)};
    const auto a = ops::readiness(connected_only);
    EXPECT_FALSE(a.ready);
    EXPECT_EQ(a.json,
              R"({"ready":false,"encryption":null,"encryption_assumed":false,"relays":[{"url":"ws://x","connected":true,"since":1765900000,"reconnects":0,"notification_closes":0}]})");

    const auto none = ops::readiness(wallet::Status{});
    EXPECT_FALSE(none.ready);
    EXPECT_EQ(none.json, R"({"ready":false,"encryption":null,"encryption_assumed":false,"relays":[]})");
}

// An assumed encryption and a relay that keeps closing the notification subscription
// show; neither makes the service unready by itself.
TEST(OpsReadiness, ShowsAnAssumedEncryptionAndARelayThatKeepsClosing) {
    wallet::Status s;
    s.encryption = "nip04";
    s.encryption_assumed = true;
    s.relays = {relay("ws://liar/", true, false), relay("ws://honest/", true, true)};
    s.relays[0].notification_closes = 3;
    const auto r = ops::readiness(s);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.json,
              R"({"ready":true,"encryption":"nip04","encryption_assumed":true,"relays":[)"
              R"({"url":"ws://liar/","connected":true,"since":1765900000,"reconnects":0,"notification_closes":3},)"
              R"({"url":"ws://honest/","connected":true,"since":1765900000,"reconnects":0,"notification_closes":0}]})");
}

// One router is kept throughout while the wallet's status changes beneath it, which shows that
// /readyz asks the wallet on each request and keeps no earlier answer.
TEST(OpsRouter, AnswersItsThreePathsAndNothingElse) {
    auto wallet = std::make_shared<StatusWallet>();
    wallet->current.encryption = "nip04";
    wallet->current.relays = {relay("ws://r", true, true)};
    metrics::Registry registry;
    const Router router = ops::make_router(wallet, "9.9.9", registry);

    auto health = call(router, "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(header(health, "content-type"), "text/plain; charset=utf-8");

    auto ready = call(router, "GET", "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(header(ready, "content-type"), "application/json");
    EXPECT_EQ(boost::json::parse(ready.body).at("encryption"), "nip04");

    // The only relay goes down. The status turns to 503, but the body is still the readiness JSON,
    // so a caller can see why.
    wallet->current.relays[0].connected = false;
    auto down = call(router, "GET", "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(boost::json::parse(down.body).at("ready"), false);

    auto scrape = call(router, "GET", "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(header(scrape, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The test adds nothing to the registry, so the build and process figures must be there
    // without any module's metrics.
    EXPECT_NE(scrape.body.find("ostrand_build_info{version=\"9.9.9\"} 1\n"), std::string::npos);
    EXPECT_NE(scrape.body.find("process_resident_memory_bytes "), std::string::npos);

    EXPECT_EQ(call(router, "HEAD", "/healthz").status, 200);
    auto missing = call(router, "GET", "/info");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not found");
    EXPECT_EQ(header(missing, "content-type"), "text/plain; charset=utf-8");
    // Paths are matched exactly: a trailing slash makes another path, which is a 404. A known path
    // with a method it does not take is a 405, and its `allow` header lists the methods that would
    // work.
    EXPECT_EQ(call(router, "GET", "/healthz/").status, 404);
    auto post = call(router, "POST", "/metrics");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(header(post, "allow"), "GET,HEAD");
    EXPECT_EQ(call(router, "DELETE", "/readyz").status, 405);
}

// ---------------------------------------------------------------- with a store

TEST(OpsReadiness, AStoreShowsLastAndAnUnreachableOneMakesTheServiceUnready) {
    wallet::Status s;
    s.encryption = "nip44_v2";
    s.relays = {relay("ws://r", true, true)};
    const auto up = ops::readiness(s, ops::StoreHealth{.reachable = true, .held = 0});
    EXPECT_TRUE(up.ready);
    EXPECT_EQ(up.json,
              R"({"ready":true,"encryption":"nip44_v2","encryption_assumed":false,"relays":[)"
              R"({"url":"ws://r","connected":true,"since":1765900000,"reconnects":0,"notification_closes":0}],)"
              R"("store":{"reachable":true,"held":0}})");

    // The relay is as good as before, so the store alone turns `ready` to false. The held count is
    // passed on unchanged.
    const auto down = ops::readiness(s, ops::StoreHealth{.reachable = false, .held = 7});
    EXPECT_FALSE(down.ready);
    EXPECT_NE(down.json.find(R"("ready":false)"), std::string::npos);
    EXPECT_NE(down.json.find(R"("store":{"reachable":false,"held":7}})"), std::string::npos);

    // A reachable store does not make a service without a relay ready.
    EXPECT_FALSE(ops::readiness(wallet::Status{}, ops::StoreHealth{.reachable = true}).ready);
}

TEST(OpsDeliveries, ReadsStateAndLimitAndRefusesAnythingElse) {
    using store::DeliveryState;
    struct Case {
        const char* query;
        std::optional<DeliveryState> state;
        std::size_t limit;
    };
    // Without a limit 100 applies, and 1000 is still accepted. The keys may come in either order.
    // In the last row the empty pairs are skipped and %32 is decoded to the character 2, giving a
    // limit of 2.
    const Case good[] = {
        {"", std::nullopt, 100},
        {"state=failed", DeliveryState::failed, 100},
        {"state=waiting&limit=5", DeliveryState::waiting, 5},
        {"limit=1000&state=delivered", DeliveryState::delivered, 1000},
        {"limit=1", std::nullopt, 1},
        {"&&limit=%32", std::nullopt, 2},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.query);
        auto q = ops::parse_deliveries_query(c.query);
        ASSERT_TRUE(q.has_value()) << q.error();
        EXPECT_EQ(q->state, c.state);
        EXPECT_EQ(q->limit, c.limit);
    }
    // Each row breaks one rule: a state must match in full and in case, a limit must be a whole
    // number from 1 to 1000, a key may appear only once, and an unknown key is refused rather than
    // ignored. The long row of nines does not fit in 64 bits and must be an error, not a wrapped
    // number.
    const char* bad[] = {
        "state=bogus", "state=", "state=Failed", "limit=0", "limit=1001", "limit=-1", "limit=ten", "limit=",
        "limit=99999999999999999999999", "state=failed&state=waiting", "limit=1&limit=2", "stat=failed",
    };
    for (const char* query : bad) {
        SCOPED_TRACE(query);
        auto q = ops::parse_deliveries_query(query);
        ASSERT_TRUE(q.has_error());
        EXPECT_FALSE(q.error().empty());
    }
}

// Times come in as milliseconds and go out as whole seconds, cut and not rounded: 1765900003999
// becomes 1765900003. Durations stay in milliseconds. An attempt that got an answer shows
// `status`, and one that got none shows `error` in its place. The stored record appears as a
// nested object, not as a quoted string.
TEST(OpsDeliveries, ShapesEachDeliveryWithItsRecordAndAttempts) {
    using store::DeliveryState;
    const std::string record = R"({"notification_type":"payment_received","notification":{"amount":1000}})";
    struct Case {
        const char* name;
        std::vector<store::DeliveryView> rows;
        std::string want;
    };
    // The last row holds the damaged data: a record that cannot be parsed becomes null, so that
    // one bad row does not spoil the whole list, and a duration of -5 is shown as 0.
    const Case cases[] = {
        {"none", {}, "[]"},
        {"waiting, never attempted",
         {{"payment_received_aa", DeliveryState::waiting, record, 1765900000123, {}}},
         R"([{"id":"payment_received_aa","state":"waiting","received_at":1765900000,"notification":)" + record +
             R"(,"attempts":[]}])"},
        {"an answer, then no answer, then delivered; newest first kept",
         {{"payment_sent_bb",
           DeliveryState::delivered,
           record,
           1765900001000,
           {{1765900001500, 503u, "", 12}, {1765900003999, std::nullopt, "Timeout was reached", 30000},
            {1765900010000, 200u, "", 4}}},
          {"payment_received_aa", DeliveryState::failed, record, 1765900000000,
           {{1765900000200, 410u, "", 3}}}},
         R"([{"id":"payment_sent_bb","state":"delivered","received_at":1765900001,"notification":)" + record +
             R"(,"attempts":[{"at":1765900001,"status":503,"duration_ms":12},)"
             R"({"at":1765900003,"error":"Timeout was reached","duration_ms":30000},)"
             R"({"at":1765900010,"status":200,"duration_ms":4}]},)"
             R"({"id":"payment_received_aa","state":"failed","received_at":1765900000,"notification":)" + record +
             R"(,"attempts":[{"at":1765900000,"status":410,"duration_ms":3}]}])"},
        {"a record that is not JSON, an error text that needs escaping",
         {{"payment_received_cc", DeliveryState::failed, "{\"cut", 0, {{0, std::nullopt, "bad \"host\"\n", -5}}}},
         R"([{"id":"payment_received_cc","state":"failed","received_at":0,"notification":null,)"
         R"("attempts":[{"at":0,"error":"bad \"host\"\n","duration_ms":0}]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = ops::deliveries_json(c.rows);
        EXPECT_EQ(text, c.want);
        // Checks the table as well as the code: an expected text that was itself broken JSON would
        // pass the comparison above but fail here.
        EXPECT_NO_THROW(boost::json::parse(text));
    }
}

// Accepted ids are made of lower-case letters, digits, underscores and hyphens. A length of 129 is
// too long, and an empty id is refused.
TEST(OpsDeliveries, KnowsANotificationIdFromAnythingElse) {
    for (const char* id : {"payment_received_0123456789abcdef", "hold_invoice_accepted_sha256-00ff", "a"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(ops::valid_notification_id(id));
    }
    // The id with a NUL in it needs its length given: built from the literal alone, the string
    // would end at the NUL and become "x", which is made of permitted characters.
    for (const std::string id : {std::string(), std::string("payment_received_AB"), std::string("a%2Fb"),
                                 std::string("a/b"), std::string("a b"), std::string("x\0y", 3),
                                 std::string(129, 'a')}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(ops::valid_notification_id(id));
    }
}

// A journal that only reports what the test says.
class StubJournal final : public notifications::Journal {
public:
    // These two fields are what reachable() and held() report. The router's view shares this
    // object, so a change made between two requests shows in the next answer.
    bool up = true;
    std::size_t holding = 0;
    void keep(std::shared_ptr<const notifications::Message>) override {}
    void wake() override {}
    bool reachable() const override { return up; }
    std::size_t held() const override { return holding; }
    void stop() override {}
    bool stopped() const override { return true; }
};

// The listener's router over a real SQLite file that holds one delivered and one
// failed delivery.
class OpsStoreRouter : public ::testing::Test {
protected:
    // Leaves a file with two finished deliveries and none waiting, and the tests below count on
    // that. The slot stays empty, so each test decides when the store becomes visible to the
    // router.
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char pattern[] = "/tmp/ostrand-ops-unit-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        store_ = std::make_shared<store::Store>(store::make_sqlite_backend((folder_ / "o.db").string()), &metrics_);
        // Runs against the backend through the store's own call(). The file is opened first, and
        // the first error ends the filling and reaches the assertion below.
        auto fill = [](store::Backend& b) -> store::Result<void> {
            if (auto r = b.open(); !r) return r;
            // Both records carry the same time, so the listing cannot order them by time alone:
            // the one stored later, bb, must come out as the newer.
            for (const char* id : {"payment_received_aa", "payment_received_bb"}) {
                const std::string record = R"({"notification_type":"payment_received","notification":{}})";
                if (auto r = b.put_notification({id, record, 1765900000000}, true); !r) return r.error();
            }
            // Both deliveries are claimed under the name "me", and the finishing calls give the
            // same name. A claim that returns fewer than two is turned into an error here, so that
            // no test starts from a half-filled file.
            const auto claimed = b.claim_due("me", 1765900001000, 35000, 2);
            if (!claimed || claimed->size() != 2) return store::Error(store::Error::Kind::failed, "claim");
            // The first delivery ends with status 200 as delivered. The second ends as failed with
            // no status, only the error text "refused", so both shapes of an attempt are in the
            // file.
            if (auto r = b.finish_attempt("payment_received_aa", "me", {1765900002000, 200u, "", 5},
                                          {store::DeliveryState::delivered, 0});
                !r)
                return r.error();
            if (auto r = b.finish_attempt("payment_received_bb", "me", {1765900003000, std::nullopt, "refused", 1},
                                          {store::DeliveryState::failed, 0});
                !r)
                return r.error();
            return {};
        };
        // A fatal failure in SetUp keeps the test body from running, so no test works on a store
        // that was not filled.
        ASSERT_TRUE(run(store_->call(fill)).has_value());
        wallet_->current.relays = {relay("ws://r", true, true)};
        // The same object the store was given for its counts, so what the store does shows up in a
        // scrape of this registry.
        registry_.add(metrics_);
    }
    void TearDown() override {
        store_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Makes the store visible to every router that shares the slot, including one built earlier; a
    // second call replaces the view. Without a webhook `wake_delivery` stays empty, and the router
    // then refuses to redeliver. The callback captures the fixture, so it must not be called after
    // the test has ended.
    void open(bool webhook) {
        ops::StoreView view{store_, journal_, &metrics_, {}};
        if (webhook) view.wake_delivery = [this] { ++wakes_; };
        slot_->set(std::make_shared<const ops::StoreView>(std::move(view)));
    }

    std::filesystem::path folder_;
    // Declared ahead of the store and the slot because both keep its address. Members are
    // destroyed in reverse order, so the metrics outlive their users.
    store::Metrics metrics_;
    metrics::Registry registry_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<StubJournal> journal_ = std::make_shared<StubJournal>();
    std::shared_ptr<ops::StoreSlot> slot_ = std::make_shared<ops::StoreSlot>();
    std::shared_ptr<StatusWallet> wallet_ = std::make_shared<StatusWallet>();
    // Counts the calls to `wake_delivery`, so a test can tell a request that woke the delivery
    // loop from one that was refused.
    int wakes_ = 0;
};

TEST_F(OpsStoreRouter, ListsDeliveriesByStateAndRefusesABadQuery) {
    // The router is built while the slot is still empty. The delivery routes already exist and
    // answer 503, unlike the 404 of a router made without a slot.
    const Router router = ops::make_router(wallet_, "1", registry_, slot_);
    EXPECT_EQ(call(router, "GET", "/deliveries").status, 503);  // not open yet
    open(true);

    auto all = call(router, "GET", "/deliveries");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(header(all, "content-type"), "application/json");
    const auto rows = boost::json::parse(all.body).as_array();
    ASSERT_EQ(rows.size(), 2u);
    // Newest first: bb was stored after aa.
    EXPECT_EQ(rows[0].at("id"), "payment_received_bb");
    EXPECT_EQ(rows[0].at("state"), "failed");
    EXPECT_EQ(rows[0].at("attempts").at(0).at("error"), "refused");
    EXPECT_EQ(rows[1].at("attempts").at(0).at("status"), 200);
    EXPECT_EQ(rows[1].at("notification").at("notification_type"), "payment_received");

    auto failed = boost::json::parse(call(router, "GET", "/deliveries?state=failed").body).as_array();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("id"), "payment_received_bb");
    EXPECT_EQ(boost::json::parse(call(router, "GET", "/deliveries?limit=1").body).as_array().size(), 1u);
    // No match is an empty list, not an error: both deliveries were finished in SetUp.
    EXPECT_EQ(call(router, "GET", "/deliveries?state=waiting").body, "[]");

    auto bad = call(router, "GET", "/deliveries?state=lost");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(header(bad, "content-type"), "application/json");
    EXPECT_TRUE(boost::json::parse(bad.body).at("error").is_string());
    EXPECT_EQ(call(router, "POST", "/deliveries").status, 405);
}

TEST_F(OpsStoreRouter, RedeliverMakesADeliveryWaitAndWakesTheDeliveryLoop) {
    const Router router = ops::make_router(wallet_, "1", registry_, slot_);
    // The store is open but there is no webhook to deliver to, so the request is a 409 although
    // the id exists.
    open(false);
    auto no_webhook = call(router, "POST", "/deliveries/payment_received_aa/redeliver");
    EXPECT_EQ(no_webhook.status, 409);
    EXPECT_TRUE(boost::json::parse(no_webhook.body).at("error").is_string());

    open(true);
    auto made = call(router, "POST", "/deliveries/payment_received_aa/redeliver");
    ASSERT_EQ(made.status, 202) << made.body;
    EXPECT_EQ(made.body, R"({"id":"payment_received_aa","state":"waiting"})");
    // Only the accepted request woke the loop; the 409 before it did not.
    EXPECT_EQ(wakes_, 1);
    // The delivery had already succeeded, so a finished one can be sent again. It goes back to
    // waiting.
    auto waiting = boost::json::parse(call(router, "GET", "/deliveries?state=waiting").body).as_array();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].at("id"), "payment_received_aa");
    EXPECT_EQ(waiting[0].at("attempts").as_array().size(), 1u);  // its history stays

    struct Case {
        std::string target;
        unsigned status;
    };
    // The first id is well formed but unknown, hence 404. The others fail the check of the id,
    // hence 400. With %5F decoded, the third would name an existing delivery, so its 400 shows
    // that the id is checked as it was sent, without decoding.
    const Case refused[] = {
        {"/deliveries/payment_received_zz/redeliver", 404},
        {"/deliveries/Payment_received_aa/redeliver", 400},
        {"/deliveries/payment%5Freceived_aa/redeliver", 400},
        {"/deliveries/a%20b/redeliver", 400},
        {"/deliveries/" + std::string(129, 'a') + "/redeliver", 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.target);
        auto r = call(router, "POST", c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "content-type"), "application/json");
    }
    // Still one: none of the refused requests woke the loop.
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(call(router, "GET", "/deliveries/payment_received_aa/redeliver").status, 405);
}

TEST_F(OpsStoreRouter, ReadinessAndMetricsFollowTheStore) {
    const Router router = ops::make_router(wallet_, "1", registry_, slot_);
    // Configured but not open yet: not ready.
    auto before = call(router, "GET", "/readyz");
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(boost::json::parse(before.body).at("store").at("reachable"), false);

    open(true);
    EXPECT_EQ(call(router, "GET", "/readyz").status, 200);
    // Only the stub journal changes here, and the SQLite file stays usable. Readiness therefore
    // follows what the journal reports, not a query of its own.
    journal_->up = false;
    journal_->holding = 3;
    auto down = call(router, "GET", "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(boost::json::parse(down.body).at("store"), boost::json::parse(R"({"reachable":false,"held":3})"));

    // Accepted although the journal reports the store as unreachable, since the request goes to
    // the store itself. It puts bb back to waiting, which is the 1 that the scrape below must
    // show.
    ASSERT_EQ(call(router, "POST", "/deliveries/payment_received_bb/redeliver").status, 202);
    const auto text = call(router, "GET", "/metrics").body;
    // The scrape read the count of waiting deliveries through the store.
    EXPECT_NE(text.find("\nostrand_store_deliveries_waiting 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE ostrand_store_query_duration_seconds histogram\n"), std::string::npos);
    // The leading newline ties the match to the start of a line, so it finds the sample itself and
    // not a comment line that mentions the name.
    EXPECT_NE(text.find("\nostrand_store_errors_total 0\n"), std::string::npos);
}

// No slot is passed here, which differs from an empty one: the delivery paths do not exist at all,
// and /readyz leaves out the `store` member instead of calling the store unreachable.
TEST(OpsRouter, WithoutAStoreHasNoDeliveryRoutesNorStoreMember) {
    auto wallet = std::make_shared<StatusWallet>();
    wallet->current.relays = {relay("ws://r", true, true)};
    metrics::Registry registry;
    const Router router = ops::make_router(wallet, "1", registry);
    EXPECT_EQ(call(router, "GET", "/deliveries").status, 404);
    EXPECT_EQ(call(router, "POST", "/deliveries/payment_received_aa/redeliver").status, 404);
    EXPECT_FALSE(boost::json::parse(call(router, "GET", "/readyz").body).as_object().contains("store"));
}

}  // namespace
}  // namespace ostrand
