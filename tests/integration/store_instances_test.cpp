// Instances on one store, through the real executable: two on one PostgreSQL share
// the webhook deliveries (each made once) and both stream every notification once;
// a claim held by an instance killed mid-attempt is taken over when its lease runs
// out; instances that start together migrate one schema; a database from a newer
// release stops the start; a stream resumed after a restart gets exactly what it
// missed.

#include "support/http_receiver.hpp"
#include "support/store_suite.hpp"

#include "store/migrations.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using test::SseClient;

std::int64_t unix_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// How often each id occurs.
std::map<std::string, int> tally(const std::vector<std::string>& ids) {
    std::map<std::string, int> n;
    for (const auto& id : ids) ++n[id];
    return n;
}

std::vector<std::string> webhook_ids(const test::HttpReceiver& hook) {
    std::vector<std::string> ids;
    for (const auto& r : hook.requests()) ids.push_back(r.header("webhook-id").value_or("(none)"));
    return ids;
}

class StoreInstances : public test::StoreSuite<StoreInstances> {};

TEST_P(StoreInstances, TwoInstancesDeliverEachNotificationOnceAndBothStreamEveryOne) {
    test::HttpReceiver hook;
    // A short request limit makes the lease short: 2 s + 5 s.
    const std::vector<std::string> env = {"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=3",
                                          "OSTRAND_WEBHOOK_TIMEOUT=2"};
    auto& a = start(env);
    auto& b = start(env);
    ASSERT_FALSE(HasFatalFailure());
    SseClient stream_a(port(a)), stream_b(port(b));
    ASSERT_EQ(stream_a.head().status, 200);
    ASSERT_EQ(stream_b.head().status, 200);
    auto read_a = std::async(std::launch::async, [&] { return test::read_events(stream_a, 200, 60s); });
    auto read_b = std::async(std::launch::async, [&] { return test::read_events(stream_b, 200, 60s); });

    std::set<std::string> sent;
    // In parts: the wallet answers its control call once all of them are published.
    for (int part = 0; part < 8; ++part)
        for (const auto& tx : wallet().receive(1000, 25, true))
            sent.insert(test::id_of(std::string(tx.as_object().at("payment_hash").as_string())));
    ASSERT_EQ(sent.size(), 200u);

    for (auto* read : {&read_a, &read_b}) {
        const auto got = read->get();
        const auto n = tally(got);
        EXPECT_EQ(got.size(), 200u);
        EXPECT_EQ(n.size(), got.size()) << "an event came twice";
        for (const auto& id : sent) EXPECT_EQ(n.count(id), 1u) << id;
    }
    // Every delivery settled, none claimed: then every request that will come has come.
    ASSERT_TRUE(wait_count("SELECT COUNT(*) FROM deliveries WHERE state = 'delivered' AND claimed_by IS NULL", 200,
                           60s))
        << query("SELECT state, COUNT(*) FROM deliveries GROUP BY state").size() << a.out() << b.out();
    const auto delivered = tally(webhook_ids(hook));
    EXPECT_EQ(hook.requests().size(), 200u);
    for (const auto& id : sent) EXPECT_EQ(delivered.count(id) ? delivered.at(id) : 0, 1) << id;
    // One attempt each: no claim was taken twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_attempts"), 200u);
}

TEST_P(StoreInstances, AClaimHeldByAKilledInstanceIsTakenOverWhenItsLeaseRunsOut) {
    test::HttpReceiver hook;
    const std::vector<std::string> env = {"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=3",
                                          "OSTRAND_WEBHOOK_TIMEOUT=2"};
    auto& a = start(env);
    auto& b = start(env);
    ASSERT_FALSE(HasFatalFailure());
    hook.hold(true);  // the first attempt gets no answer: its claim stays held
    const auto hash = test::hash_of('c', 1);
    wallet().notify(test::payment(hash));
    ASSERT_TRUE(hook.wait_for_requests(1, 20s)) << a.out() << b.out();
    const auto claim = query("SELECT claimed_by, claim_until FROM deliveries WHERE id = '" + test::id_of(hash) + "'");
    ASSERT_EQ(claim.size(), 1u);
    const auto owner = claim[0][0];
    const std::int64_t claim_until = std::stoll(claim[0][1]);
    // The owner is "<host>/<pid>/<random>".
    const auto pid = std::stoi(owner.substr(owner.find('/') + 1));
    ASSERT_TRUE(pid == a.pid() || pid == b.pid()) << owner;
    auto& holder = pid == a.pid() ? a : b;
    auto& other = pid == a.pid() ? b : a;
    holder.signal(SIGKILL);
    holder.wait(10s);
    hook.hold(false);

    ASSERT_TRUE(hook.wait_for_requests(2, 20s)) << other.out();
    const auto taken_over_at = unix_ms_now();
    const auto requests = hook.requests();
    EXPECT_EQ(requests[0].header("webhook-id").value_or(""), test::id_of(hash));
    EXPECT_EQ(requests[1].header("webhook-id").value_or(""), test::id_of(hash));
    // Not while the dead instance's claim lasted, and soon after it ran out.
    EXPECT_GE(taken_over_at, claim_until - 200);  // 200 ms for the clock read after the request
    EXPECT_LE(taken_over_at, claim_until + 5000);
    ASSERT_TRUE(wait_count("SELECT COUNT(*) FROM deliveries WHERE state = 'delivered'", 1, 10s)) << other.out();
    EXPECT_EQ(hook.requests().size(), 2u);
}

TEST_P(StoreInstances, ThreeInstancesStartingTogetherOnAnEmptyDatabaseMigrateOneSchema) {
    database_url_ = pg_->url("together");
    std::vector<std::unique_ptr<test::OstrandProcess>> three;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        ports.push_back(test::free_port());
        three.push_back(std::make_unique<test::OstrandProcess>(environment(ports.back(), {})));
    }
    for (int i = 0; i < 3; ++i) {
        auto& s = *three[static_cast<std::size_t>(i)];
        ASSERT_TRUE(s.wait_until_serving(ports[static_cast<std::size_t>(i)], 20s, "127.0.0.1")) << s.out() << s.err();
        EXPECT_TRUE(s.wait_for_output("INFO ostrand: store: ", 10s)) << s.out();
    }
    const auto known = store::migrations(store::Kind::postgres);
    const auto rows = query("SELECT version FROM schema_version ORDER BY version");
    ASSERT_EQ(rows.size(), known.size());
    for (std::size_t i = 0; i < known.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(known[i].version));
    for (auto& s : three) {
        s->interrupt();
        const auto exit = s->wait(10s);
        EXPECT_EQ(exit.out.find(" ERROR "), std::string::npos) << exit.out;
        EXPECT_EQ(exit.err.find("ERROR"), std::string::npos) << exit.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreInstances, ::testing::Values("postgres"), test::store_name);

// The schema through the executable: made on a fresh database, left alone on a
// current one, and a newer one refused with status 101.
class StoreSchema : public test::StoreSuite<StoreSchema> {};

TEST_P(StoreSchema, FreshAndCurrentDatabasesStartAndANewerOneStopsTheStart) {
    const auto known = store::migrations(postgres() ? store::Kind::postgres : store::Kind::sqlite);
    std::string versions;
    for (const auto& m : known) versions += std::to_string(m.version) + ",";
    const auto recorded = [&] {
        std::string s;
        for (const auto& row : query("SELECT version FROM schema_version ORDER BY version")) s += row[0] + ",";
        return s;
    };
    for (const char* start_of : {"fresh", "current"}) {
        SCOPED_TRACE(start_of);
        auto& s = start();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(s.wait_for_output("INFO ostrand: store: ", 10s)) << s.out();
        EXPECT_EQ(recorded(), versions);
        s.interrupt();
        const auto exit = s.wait(10s);
        EXPECT_TRUE(exit.exited && exit.status == 0) << exit.out << exit.err;
        EXPECT_EQ(exit.out.find(" ERROR "), std::string::npos) << exit.out;
    }

    const auto newer = known.back().version + 1;
    query("INSERT INTO schema_version (version) VALUES (" + std::to_string(newer) + ")");
    // A password in the address (ignored by the test server's trust rule) is never shown.
    auto url = database_url_;
    if (postgres()) url.replace(url.find(":///"), 4, "://postgres:s3cr3t-pw@/");
    auto env = environment(test::free_port(), {});
    for (auto& e : env)
        if (e.rfind("OSTRAND_DATABASE_URL=", 0) == 0) e = "OSTRAND_DATABASE_URL=" + url;
    test::OstrandProcess refused(env);
    const auto exit = refused.wait(20s);
    EXPECT_TRUE(exit.exited) << exit.out << exit.err;
    EXPECT_EQ(exit.status, 101) << exit.out << exit.err;
    const auto said = exit.out + exit.err;
    EXPECT_NE(said.find("OSTRAND_DATABASE_URL"), std::string::npos) << said;
    EXPECT_NE(said.find("newer"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cr3t-pw"), std::string::npos) << said;
    // Nothing was changed: the newer release's rows are as it left them.
    EXPECT_EQ(recorded(), versions + std::to_string(newer) + ",");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSchema, ::testing::Values("sqlite", "postgres"), test::store_name);

// Last-Event-ID across a restart: the replay log starts with what the store holds.
class StoreReplay : public test::StoreSuite<StoreReplay> {};

TEST_P(StoreReplay, AStreamResumedAfterARestartGetsExactlyWhatItMissedInOrder) {
    const std::vector<std::string> env = {"OSTRAND_SSE_REPLAY=50"};
    auto* s = &start(env);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(test::id_of(test::hash_of('e', i)));
    const auto notify = [&](int i) { wallet().notify(test::payment(test::hash_of('e', i), 1000 + i)); };
    const auto stored = [&](std::size_t n) {
        return wait_count("SELECT COUNT(*) FROM notifications", n, 20s);
    };

    std::string last_seen;
    {
        SseClient stream(port(*s));
        ASSERT_EQ(stream.head().status, 200);
        for (int i = 0; i < 3; ++i) notify(i);
        const auto got = test::read_events(stream, 3, 20s);
        ASSERT_EQ(got, std::vector<std::string>(ids.begin(), ids.begin() + 3)) << s->out();
        last_seen = got.back();
    }
    // Missed while the stream was away, before the restart...
    for (int i = 3; i < 5; ++i) notify(i);
    ASSERT_TRUE(stored(5)) << s->out();
    s->signal(SIGKILL);
    s->wait(10s);
    s = &start(env);
    ASSERT_FALSE(HasFatalFailure());
    // ... and after it.
    for (int i = 5; i < 8; ++i) notify(i);
    ASSERT_TRUE(stored(8)) << s->out();

    test::SseOptions resume;
    resume.headers.emplace_back("Last-Event-ID", last_seen);
    SseClient resumed(port(*s), resume);
    ASSERT_EQ(resumed.head().status, 200);
    EXPECT_EQ(test::read_events(resumed, 5, 20s), std::vector<std::string>(ids.begin() + 3, ids.begin() + 8))
        << s->out();
    // Then the live part, right after: nothing twice (the relay's copies of the old ones
    // included), nothing missing.
    notify(8);
    EXPECT_EQ(test::read_events(resumed, 1, 20s), std::vector<std::string>{ids[8]});
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 9u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreReplay, ::testing::Values("sqlite", "postgres"), test::store_name);

}  // namespace
}  // namespace ostrand
