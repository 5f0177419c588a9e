// The store's drivers against real databases: an SQLite file in a temporary folder and
// a PostgreSQL server the test starts itself. Every behaviour runs on both.

#include "store/database_url.hpp"
#include "store/listener.hpp"
#include "store/migrations.hpp"
#include "store/postgres_backend.hpp"
#include "store/sqlite_backend.hpp"
#include "store/store.hpp"
#include "support/postgres_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace ostrand::store {
namespace {

// ---------------------------------------------------------------- pure parts

TEST(DatabaseUrl, ReadsTheKindAndShowsNoSecret) {
    struct Case {
        std::string_view text;
        bool ok;
        Kind kind;
        std::string_view target;
        std::string_view shown;
    };
    const Case cases[] = {
        {"sqlite:/var/lib/ostrand/ostrand.db", true, Kind::sqlite, "/var/lib/ostrand/ostrand.db",
         "sqlite:/var/lib/ostrand/ostrand.db"},
        {"sqlite:state/ostrand.db", true, Kind::sqlite, "state/ostrand.db", "sqlite:state/ostrand.db"},
        {"postgresql://ostrand:s3cret@db.internal:5433/ostrand?sslmode=require", true, Kind::postgres,
         "postgresql://ostrand:s3cret@db.internal:5433/ostrand?sslmode=require", "postgresql://db.internal:5433"},
        {"postgres://u:p@localhost/db", true, Kind::postgres, "postgres://u:p@localhost/db", "postgres://localhost"},
        {"sqlite:", false, {}, {}, {}},
        {"sqlite://host/file.db", false, {}, {}, {}},
        {"mysql://u:p@h/db", false, {}, {}, {}},
        {"/var/lib/ostrand.db", false, {}, {}, {}},
        {"", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_database_url(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().find("p@"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->target, c.target);
        EXPECT_EQ(r->shown, c.shown);
    }
}

TEST(Migrations, PlanAppliesWhatIsMissingAndRefusesANewerOrHoledSchema) {
    static constexpr Migration known[] = {{1, "a"}, {2, "b"}, {3, "c"}};
    struct Case {
        std::vector<int> applied;
        std::vector<int> apply;  // empty with ok=false: refused
        bool ok;
    };
    const Case cases[] = {
        {{}, {1, 2, 3}, true},
        {{1}, {2, 3}, true},
        {{1, 2, 3}, {}, true},
        {{3, 1, 2, 2}, {}, true},  // order and repeats do not matter
        {{1, 2, 3, 4}, {}, false},  // a newer ostrand migrated it
        {{7}, {}, false},
        {{2, 3}, {}, false},  // version 1 missing below applied ones
    };
    for (const auto& c : cases) {
        auto plan = plan_migrations(known, c.applied);
        ASSERT_EQ(plan.has_value(), c.ok);
        if (!c.ok) continue;
        std::vector<int> got;
        for (const auto* m : plan->apply) got.push_back(m->version);
        EXPECT_EQ(got, c.apply);
    }
    EXPECT_NE(plan_migrations(known, {4}).error().find("newer"), std::string::npos);
    // The built-in series are numbered 1, 2, ... with no hole, for both kinds.
    for (Kind k : {Kind::sqlite, Kind::postgres}) {
        int expected = 1;
        for (const auto& m : migrations(k)) EXPECT_EQ(m.version, expected++);
    }
}

// ---------------------------------------------------------------- both drivers

struct Database {
    virtual ~Database() = default;
    virtual std::unique_ptr<Backend> backend() = 0;
    virtual void mark_newer() = 0;  // the database as a future ostrand would leave it
    virtual void stop() {}
    virtual void start() {}
};

struct SqliteDatabase : Database {
    std::filesystem::path folder;
    SqliteDatabase() {
        char pattern[] = "/tmp/ostrand-sqlite-XXXXXX";
        folder = ::mkdtemp(pattern);
    }
    ~SqliteDatabase() override { std::filesystem::remove_all(folder); }
    std::string path() const { return (folder / "state" / "ostrand.db").string(); }  // the folder is made too
    std::unique_ptr<Backend> backend() override { return make_sqlite_backend(path()); }
    void mark_newer() override {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version VALUES (999)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
};

struct PostgresDatabase : Database {
    test::PostgresServer server;
    std::unique_ptr<Backend> backend() override { return make_postgres_backend(server.url()); }
    void mark_newer() override {
        auto b = make_postgres_backend(server.url());
        ASSERT_TRUE(b->open());
        // Through a second driver call path: plain SQL on the same database.
        const std::string cmd = "psql -q -d '" + server.url() + "' -c 'INSERT INTO schema_version VALUES (999)'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void stop() override { server.stop(); }
    void start() override { server.start(); }
};

class StoreTest : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::postgres) {
            if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
            db_ = std::make_unique<PostgresDatabase>();
        } else {
            db_ = std::make_unique<SqliteDatabase>();
        }
    }
    std::unique_ptr<Backend> opened() {
        auto b = db_->backend();
        auto r = b->open();
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return b;
    }
    static NewNotification note(std::string id, std::int64_t at) {
        return {std::move(id), R"({"notification_type":"payment_received"})", at};
    }
    std::unique_ptr<Database> db_;
};

TEST_P(StoreTest, MigratesAFreshDatabaseOnceAndRefusesANewerOne) {
    {
        auto b = opened();
        ASSERT_TRUE(b->connected());
    }
    {
        auto again = opened();  // at the current version: nothing to do, no error
        ASSERT_TRUE(again->put_notification(note("payment_received_aa", 1), false));
    }
    db_->mark_newer();
    auto b = db_->backend();
    auto r = b->open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::newer_schema);
    EXPECT_NE(r.error().text.find("newer"), std::string::npos);
    EXPECT_FALSE(b->connected());
}

TEST_P(StoreTest, KeepsEachNotificationOnceByItsId) {
    auto b = opened();
    auto first = b->put_notification(note("payment_received_aa", 1000), true);
    auto copy = b->put_notification(note("payment_received_aa", 2000), true);
    auto other = b->put_notification(note("payment_sent_aa", 3000), true);
    ASSERT_TRUE(first && copy && other);
    EXPECT_TRUE(first->inserted);
    EXPECT_FALSE(copy->inserted);
    EXPECT_EQ(copy->seq, first->seq);
    EXPECT_GT(other->seq, first->seq);
    EXPECT_EQ(*b->waiting_count(), 2u);  // the copy made no second delivery

    auto after = b->notifications_after(0, 10);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].id, "payment_received_aa");
    EXPECT_EQ((*after)[0].received_at, 1000);
    EXPECT_EQ((*after)[1].id, "payment_sent_aa");
    EXPECT_EQ(b->notifications_after(first->seq, 10)->size(), 1u);
    EXPECT_EQ(*b->last_seq(), other->seq);
    auto newest = b->recent(1);
    ASSERT_EQ(newest->size(), 1u);
    EXPECT_EQ((*newest)[0].id, "payment_sent_aa");
    EXPECT_EQ(b->recent(5)->front().id, "payment_received_aa");  // oldest first
}

TEST_P(StoreTest, CatchUpFindsKeptIdsAndKeepsTheFirstBaseline) {
    auto b = opened();
    ASSERT_TRUE(b->put_notification(note("payment_received_aa", 1), false));
    ASSERT_TRUE(b->put_notification(note("payment_sent_bb", 2), false));
    auto kept = b->kept_ids({"payment_sent_bb", "payment_received_cc", "payment_received_aa", "with \"quote\" and \\",
                             "payment_received_bb"});
    ASSERT_TRUE(kept) << kept.error().text;
    std::sort(kept->begin(), kept->end());
    EXPECT_EQ(*kept, (std::vector<std::string>{"payment_received_aa", "payment_sent_bb"}));
    EXPECT_TRUE(b->kept_ids({})->empty());

    EXPECT_EQ(*b->catch_up_baseline(), std::nullopt);
    EXPECT_EQ(*b->take_catch_up_baseline(1700000000), 1700000000);
    EXPECT_EQ(*b->take_catch_up_baseline(1800000000), 1700000000);  // the first stays
    auto again = opened();
    EXPECT_EQ(*again->catch_up_baseline(), std::optional<std::int64_t>(1700000000));
}

TEST_P(StoreTest, AClaimHoldsForItsLeaseThenPassesToAnotherOwner) {
    auto a = opened();
    auto b = opened();
    ASSERT_TRUE(a->put_notification(note("payment_received_01", 100), true));

    auto claimed = a->claim_due("a", 1000, 30000, 10);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 1u);
    EXPECT_EQ((*claimed)[0].id, "payment_received_01");
    EXPECT_EQ((*claimed)[0].record, R"({"notification_type":"payment_received"})");
    EXPECT_EQ((*claimed)[0].claim_until, 31000);
    EXPECT_TRUE(b->claim_due("b", 30999, 30000, 10)->empty());
    EXPECT_EQ(**a->next_due(), 31000);
    {
        // A released claim is due again at once (a sole instance's restart).
        ASSERT_TRUE(b->release_claims());
        auto again = b->claim_due("a", 1000, 30000, 10);
        ASSERT_EQ(again->size(), 1u);
    }

    auto taken = b->claim_due("b", 31000, 30000, 10);  // a died: its lease ran out
    ASSERT_EQ(taken->size(), 1u);
    const Attempt late{32000, 200u, "", 15};
    EXPECT_FALSE(*a->finish_attempt("payment_received_01", "a", late, {DeliveryState::delivered, 0}));
    EXPECT_TRUE(*b->finish_attempt("payment_received_01", "b", late, {DeliveryState::delivered, 0}));
    EXPECT_TRUE(a->claim_due("a", 99999999, 30000, 10)->empty());
    EXPECT_FALSE(a->next_due()->has_value());

    auto views = a->deliveries(DeliveryState::delivered, 10);
    ASSERT_EQ(views->size(), 1u);
    ASSERT_EQ((*views)[0].attempts.size(), 1u);  // the lost owner's attempt was not recorded
    EXPECT_EQ((*views)[0].attempts[0].status, 200u);
}

TEST_P(StoreTest, RetriesWaitUntilDueAndEveryAttemptIsKept) {
    auto b = opened();
    ASSERT_TRUE(b->put_notification(note("payment_received_02", 100), true));
    ASSERT_EQ(b->claim_due("x", 100, 30000, 10)->size(), 1u);
    ASSERT_TRUE(*b->finish_attempt("payment_received_02", "x", {200, 503u, "", 40}, {DeliveryState::waiting, 5000}));
    EXPECT_TRUE(b->claim_due("x", 4999, 30000, 10)->empty());
    auto again = b->claim_due("x", 5000, 30000, 10);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].attempts, 1u);
    ASSERT_TRUE(*b->finish_attempt("payment_received_02", "x", {5100, std::nullopt, "connection refused", 3},
                                   {DeliveryState::failed, 0}));

    EXPECT_TRUE(b->deliveries(DeliveryState::waiting, 10)->empty());
    auto failed = b->deliveries(DeliveryState::failed, 10);
    ASSERT_EQ(failed->size(), 1u);
    const auto& v = (*failed)[0];
    EXPECT_EQ(v.id, "payment_received_02");
    EXPECT_EQ(v.received_at, 100);
    ASSERT_EQ(v.attempts.size(), 2u);
    EXPECT_EQ(v.attempts[0].at, 200);
    EXPECT_EQ(v.attempts[0].status, 503u);
    EXPECT_EQ(v.attempts[0].duration_ms, 40);
    EXPECT_FALSE(v.attempts[1].status);
    EXPECT_EQ(v.attempts[1].error, "connection refused");
}

TEST_P(StoreTest, DeliveriesAreListedNewestFirstAndRedeliveryMakesOneWaitAgain) {
    auto b = opened();
    ASSERT_TRUE(b->put_notification(note("payment_received_a1", 100), true));
    ASSERT_TRUE(b->put_notification(note("payment_received_a2", 200), true));
    ASSERT_TRUE(b->put_notification(note("payment_received_a3", 300), false));  // kept with the webhook off
    auto all = b->deliveries(std::nullopt, 10);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, "payment_received_a2");
    EXPECT_EQ(b->deliveries(std::nullopt, 1)->size(), 1u);

    ASSERT_EQ(b->claim_due("x", 1000, 30000, 10)->size(), 2u);
    ASSERT_TRUE(*b->finish_attempt("payment_received_a1", "x", {1001, 204u, "", 1}, {DeliveryState::delivered, 0}));
    EXPECT_TRUE(*b->redeliver("payment_received_a1", 2000));
    EXPECT_TRUE(*b->redeliver("payment_received_a3", 2000));  // had none: one is made
    EXPECT_FALSE(*b->redeliver("payment_received_none", 2000));
    EXPECT_EQ(*b->waiting_count(), 3u);
    auto due = b->claim_due("y", 2000, 30000, 10);
    std::set<std::string> ids;
    for (const auto& c : *due) ids.insert(c.id);
    // a2 is still claimed by x; a1 comes back with its attempt count.
    EXPECT_EQ(ids, (std::set<std::string>{"payment_received_a1", "payment_received_a3"}));
}

TEST_P(StoreTest, PruningKeepsWaitingAndRecentNotifications) {
    auto b = opened();
    ASSERT_TRUE(b->put_notification(note("payment_received_old_done", 100), true));
    ASSERT_TRUE(b->put_notification(note("payment_received_old_waiting", 100), true));
    ASSERT_TRUE(b->put_notification(note("payment_received_old_nowebhook", 100), false));
    ASSERT_TRUE(b->put_notification(note("payment_received_new", 5000), true));
    ASSERT_EQ(b->claim_due("x", 200, 30000, 1)->size(), 1u);  // the oldest due first: old_done
    ASSERT_TRUE(*b->finish_attempt("payment_received_old_done", "x", {201, 200u, "", 1}, {DeliveryState::delivered, 0}));

    EXPECT_EQ(*b->prune(1000), 2u);
    std::set<std::string> left;
    for (const auto& n : *b->notifications_after(0, 10)) left.insert(n.id);
    EXPECT_EQ(left, (std::set<std::string>{"payment_received_old_waiting", "payment_received_new"}));
    EXPECT_TRUE(b->deliveries(DeliveryState::delivered, 10)->empty());  // its attempts went with it
}

TEST_P(StoreTest, TheStoreRunsCallsOnItsOwnThreadAndResumesTheCaller) {
    // The caller's context outlives the store: the store's thread may still be inside
    // its post back to the caller when the caller's work is done.
    boost::asio::io_context ioc;
    Store store(opened());
    std::thread::id caller, inside, after;
    auto done = boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<bool> {
            caller = std::this_thread::get_id();
            auto put = [&](Backend& b) {
                inside = std::this_thread::get_id();
                return b.put_notification(note("payment_received_c1", 1), false);
            };
            auto r = co_await store.call(put);
            after = std::this_thread::get_id();
            co_return r && r->inserted;
        },
        boost::asio::use_future);
    ioc.run();
    EXPECT_TRUE(done.get());
    EXPECT_NE(inside, caller);
    EXPECT_EQ(after, caller);
}

// Idempotency keys: a claim is taken once; a repeat finds the holder's live claim,
// the kept reply or another request's key; only the holder finishes it.
TEST_P(StoreTest, AKeyIsClaimedOnceAndAnsweredFromItsRow) {
    auto a = opened();
    auto b = opened();
    using O = KeyClaimResult::Outcome;
    const KeyRef ref{"token", "k1"};
    auto claim = [&](std::string owner, std::string fp, std::int64_t now) {
        return KeyClaim{ref, std::move(fp), std::move(owner), now, now + 7000, 500, now + 86'400'000};
    };
    auto first = a->claim_key(claim("a", "fp1", 1000));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->outcome, O::claimed);
    EXPECT_EQ(b->claim_key(claim("b", "fp1", 2000))->outcome, O::in_progress);
    EXPECT_EQ(b->claim_key(claim("b", "fp2", 2000))->outcome, O::mismatch);
    // Another scope's key of the same name is its own.
    EXPECT_EQ(b->claim_key(KeyClaim{{"receive-token", "k1"}, "fp2", "b", 2000, 9000, 500, 99999})->outcome,
              O::claimed);

    const KeptReply reply{200, R"([["content-type","application/json"]])", R"({"preimage":"ab","fees_paid":1})"};
    EXPECT_FALSE(*b->complete_key(ref, "b", reply, 50'000));  // not b's
    EXPECT_FALSE(*b->forget_key(ref, "b"));
    EXPECT_TRUE(*a->complete_key(ref, "a", reply, 50'000));
    EXPECT_FALSE(*a->complete_key(ref, "a", {500, "[]", "{}"}, 50'000));  // kept once

    auto again = b->claim_key(claim("b", "fp1", 49'999));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, O::replay);
    EXPECT_EQ(again->reply.status, 200u);
    EXPECT_EQ(again->reply.headers, reply.headers);
    EXPECT_EQ(again->reply.body, reply.body);
    EXPECT_EQ(b->claim_key(claim("b", "fp2", 49'999))->outcome, O::mismatch);
    // Past its time the key is new again, for any request.
    EXPECT_EQ(b->claim_key(claim("b", "fp2", 50'000))->outcome, O::claimed);
}

// A holder that died in progress, or a pending key: the next claim takes it over
// with the first request's expiration, and the old holder can no longer finish it.
TEST_P(StoreTest, AKeyPastItsLeaseOrPendingIsTakenOverOnce) {
    auto a = opened();
    auto b = opened();
    using O = KeyClaimResult::Outcome;
    const KeyRef ref{"", "k2"};
    ASSERT_EQ(a->claim_key({ref, "fp", "a", 1000, 8000, 1030, 90'000'000})->outcome, O::claimed);
    EXPECT_EQ(b->claim_key({ref, "fp", "b", 7999, 14999, 1037, 90'000'000})->outcome, O::in_progress);
    auto taken = b->claim_key({ref, "fp", "b", 8000, 15000, 1038, 90'000'000});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->outcome, O::taken_over);
    EXPECT_EQ(taken->request_expires_at, 1030u);
    EXPECT_EQ(a->claim_key({ref, "fp", "a", 8001, 15001, 1038, 90'000'000})->outcome, O::in_progress);
    EXPECT_FALSE(*a->complete_key(ref, "a", {200, "[]", "{}"}, 50'000));
    EXPECT_FALSE(*a->renew_key(ref, "a", 20000, 1050, 90'000'000));

    // b pays again: a later request's expiration replaces the first's, never an earlier one.
    EXPECT_TRUE(*b->renew_key(ref, "b", 20000, 1050, 90'000'000));
    EXPECT_TRUE(*b->pending_key(ref, "b", 1040, 90'000'000));
    EXPECT_FALSE(*b->pending_key(ref, "b", 1040, 90'000'000));  // no longer held
    auto resolve = a->claim_key({ref, "fp", "a", 9000, 16000, 1060, 90'000'000});
    EXPECT_EQ(resolve->outcome, O::taken_over);  // pending: at once, lease or not
    EXPECT_EQ(resolve->request_expires_at, 1050u);
    EXPECT_EQ(b->claim_key({ref, "fp", "b", 9001, 16001, 1060, 90'000'000})->outcome, O::in_progress);

    // A holder that ends before the wallet was asked frees the key.
    EXPECT_TRUE(*a->forget_key(ref, "a"));
    EXPECT_EQ(b->claim_key({ref, "fp2", "b", 9002, 16002, 1060, 90'000'000})->outcome, O::claimed);
}

// The value a key keeps from its first claim (a preimage ostrand made) is what a
// later claim that takes the key over gets, never the later claim's own.
TEST_P(StoreTest, AKeysKeptValueGoesToWhoeverTakesItOver) {
    auto a = opened();
    auto b = opened();
    using O = KeyClaimResult::Outcome;
    const KeyRef ref{"token", "k-kept"};
    auto claim = [&](std::string owner, std::int64_t now, std::string kept) {
        KeyClaim c{ref, "fp", std::move(owner), now, now + 7000, 500, now + 90'000'000};
        c.kept = std::move(kept);
        return c;
    };
    ASSERT_EQ(a->claim_key(claim("a", 1000, "first"))->outcome, O::claimed);
    ASSERT_TRUE(*a->pending_key(ref, "a", 500, 90'000'000));
    auto taken = b->claim_key(claim("b", 2000, "second"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->outcome, O::taken_over);
    EXPECT_EQ(taken->kept, "first");
    // Past the holder's lease too, and with nothing kept, an empty value.
    auto again = a->claim_key(claim("a", 9001, "third"));
    EXPECT_EQ(again->outcome, O::taken_over);
    EXPECT_EQ(again->kept, "first");
    const KeyRef bare{"token", "k-bare"};
    ASSERT_EQ(a->claim_key({bare, "fp", "a", 1000, 8000, 500, 90'000'000})->outcome, O::claimed);
    auto bare_taken = b->claim_key({bare, "fp", "b", 8000, 15000, 500, 90'000'000, "late"});
    EXPECT_EQ(bare_taken->outcome, O::taken_over);
    EXPECT_EQ(bare_taken->kept, "");
}

TEST_P(StoreTest, PruningKeysDeletesOnlyThosePastTheirTime) {
    auto b = opened();
    ASSERT_TRUE(b->claim_key({{"", "old"}, "fp", "x", 1000, 8000, 1, 5000}));
    ASSERT_TRUE(b->claim_key({{"", "new"}, "fp", "x", 1000, 8000, 1, 5001}));
    EXPECT_EQ(*b->prune_keys(5000), 1u);
    EXPECT_EQ(*b->prune_keys(5000), 0u);
    EXPECT_EQ(b->claim_key({{"", "new"}, "fp", "y", 2000, 9000, 1, 5001})->outcome,
              KeyClaimResult::Outcome::in_progress);
}

// A credential's spending: the reservation is refused past the budget and changes
// nothing then; settle, release and hold end or keep it once; a reservation made in
// one period is settled into that period after the next began.
TEST_P(StoreTest, SpendingIsReservedWithinTheBudgetAndEndedOnce) {
    auto b = opened();
    constexpr std::int64_t day1 = 1'709'596'800, day2 = day1 + 86400;  // 2024-03-05, -06
    auto reserve = [&](std::string id, std::int64_t period, std::uint64_t msats, std::int64_t expires = 1'709'596'830) {
        auto r = b->reserve_spend({id, "bot", period, 10'000'000, msats, "lnbc" + id, "hash-" + id, expires, day1});
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : SpendReserveResult{};
    };
    struct Step {
        const char* what;
        std::string id;
        std::uint64_t msats;
        bool reserved;
        std::uint64_t used, held;  // the figures after the step
    };
    const Step steps[] = {
        {"first", "a", 4'000'000, true, 0, 4'000'000},
        {"second", "b", 5'000'000, true, 0, 9'000'000},
        {"one msat past the budget", "c", 1'000'001, false, 0, 9'000'000},
        {"exactly what is left", "d", 1'000'000, true, 0, 10'000'000},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto r = reserve(s.id, day1, s.msats);
        EXPECT_EQ(r.reserved, s.reserved);
        EXPECT_EQ(r.figures.used_msats, s.used);
        EXPECT_EQ(r.figures.reserved_msats, s.held);
    }
    EXPECT_TRUE(*b->settle_spend("a", 3'500'000));   // cheaper than reserved
    EXPECT_FALSE(*b->settle_spend("a", 3'500'000));  // once only
    EXPECT_TRUE(*b->release_spend("d"));
    EXPECT_FALSE(*b->release_spend("c"));  // was never reserved
    auto f = b->spend_figures("bot", day1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->used_msats, 3'500'000u);
    EXPECT_EQ(f->reserved_msats, 5'000'000u);

    // "b" is held; nothing else is, until a reservation's request is stale.
    EXPECT_TRUE(*b->hold_spend("b"));
    reserve("e", day1, 100'000, day1 + 10);
    auto held = b->held_spends(day1, "", "", 10);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].id, "b");
    EXPECT_EQ((*held)[0].invoice, "lnbcb");
    EXPECT_EQ((*held)[0].payment_hash, "hash-b");
    EXPECT_EQ(b->held_spends(day1 + 11, "", "", 10)->size(), 2u);
    EXPECT_EQ(b->held_spends(day1 + 11, "bot", "hash-e", 10)->size(), 1u);
    EXPECT_EQ(b->held_spends(day1 + 11, "shop", "hash-e", 10)->size(), 0u);

    // The next day starts at zero; "b" still ends in the day it was made in.
    EXPECT_TRUE(reserve("f", day2, 10'000'000).reserved);
    EXPECT_TRUE(*b->settle_spend("b", 5'050'000));
    EXPECT_EQ(b->spend_figures("bot", day1)->used_msats, 8'550'000u);
    EXPECT_EQ(b->spend_figures("bot", day1)->reserved_msats, 100'000u);
    EXPECT_EQ(b->spend_figures("bot", day2)->reserved_msats, 10'000'000u);
    EXPECT_EQ(b->spend_figures("nobody", day2)->used_msats, 0u);

    // Amounts beyond any budget neither wrap nor pass.
    EXPECT_FALSE(reserve("g", day2 + 86400, ~std::uint64_t{0}).reserved);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, testing::Values(Kind::sqlite, Kind::postgres),
                         [](const auto& info) { return info.param == Kind::sqlite ? "Sqlite" : "Postgres"; });

// A server that takes the connection and never answers (the kernel completes the
// handshake from the backlog; nobody reads): opening gives up at the time limit, the
// default one or the URI's own, instead of waiting for ever.
TEST(PostgresConnect, ASilentServerIsGivenUpOnAtTheTimeLimit) {
    if (std::getenv("PGCONNECT_TIMEOUT")) GTEST_SKIP() << "PGCONNECT_TIMEOUT is set";
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto url = "postgresql://u@127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/db";
    struct Case {
        std::string url;
        std::chrono::seconds at_least, below;
    };
    const Case cases[] = {
        {url, std::chrono::seconds(default_connect_timeout_seconds - 1), std::chrono::seconds(120)},
        {url + "?connect_timeout=2", std::chrono::seconds(1), std::chrono::seconds(default_connect_timeout_seconds)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto backend = make_postgres_backend(c.url);
        const auto start = std::chrono::steady_clock::now();
        auto opened = backend->open();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Error::Kind::unavailable);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// ---------------------------------------------------------------- several instances

class PostgresInstances : public testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
        server_ = std::make_unique<test::PostgresServer>();
    }
    std::unique_ptr<test::PostgresServer> server_;
};

TEST_F(PostgresInstances, ThreeStartingAtOnceOnAnEmptyDatabaseEndWithOneSchema) {
    const auto url = server_->url("together");
    std::atomic<int> ok{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 3; ++i)
        starts.emplace_back([&] {
            auto b = make_postgres_backend(url);
            if (b->open()) ++ok;
        });
    for (auto& t : starts) t.join();
    EXPECT_EQ(ok.load(), 3);
    const std::string cmd = "test \"$(psql -tA -d '" + url +
                            "' -c 'SELECT count(*) = count(DISTINCT version) AND count(*) = " +
                            std::to_string(migrations(Kind::postgres).size()) + " FROM schema_version')\" = t";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(PostgresInstances, ConcurrentClaimersTakeEachDeliveryOnce) {
    const auto url = server_->url("claims");
    {
        auto b = make_postgres_backend(url);
        ASSERT_TRUE(b->open());
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(b->put_notification({"payment_received_" + std::to_string(i), "{}", i}, true));
    }
    std::mutex m;
    std::map<std::string, int> times;
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.emplace_back([&, w] {
            auto b = make_postgres_backend(url);
            if (!b->open()) return;
            const std::string owner = "w" + std::to_string(w);
            for (;;) {
                auto c = b->claim_due(owner, 1000, 30000, 7);
                if (!c || c->empty()) return;
                for (const auto& d : *c) {
                    {
                        std::lock_guard lock(m);
                        ++times[d.id];
                    }
                    b->finish_attempt(d.id, owner, {1001, 200u, "", 1}, {DeliveryState::delivered, 0});
                }
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(times.size(), 200u);
    for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
}

// Instances claiming one key at once: exactly one gets it, on PostgreSQL's own
// row locks (each instance on its own connection).
TEST_F(PostgresInstances, ConcurrentClaimersTakeAKeyOnce) {
    const auto url = server_->url("keys");
    {
        auto b = make_postgres_backend(url);
        ASSERT_TRUE(b->open());
    }
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> claimed{0};
        std::atomic<int> busy{0};
        std::vector<std::unique_ptr<Backend>> backends;
        for (int w = 0; w < 6; ++w) {
            backends.push_back(make_postgres_backend(url));
            ASSERT_TRUE(backends.back()->open());
        }
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        for (int w = 0; w < 6; ++w)
            workers.emplace_back([&, w] {
                while (!go) std::this_thread::yield();
                auto r = backends[w]->claim_key(
                    {{"", "k" + std::to_string(round)}, "fp", "w" + std::to_string(w), 1000, 8000, 1, 99'999'999});
                if (r && r->outcome == KeyClaimResult::Outcome::claimed) ++claimed;
                if (r && r->outcome == KeyClaimResult::Outcome::in_progress) ++busy;
            });
        go = true;
        for (auto& t : workers) t.join();
        EXPECT_EQ(claimed.load(), 1) << "round " << round;
        EXPECT_EQ(busy.load(), 5) << "round " << round;
    }
}

// A server restart: calls fail as unavailable meanwhile, and the first call after it
// succeeds on a new connection.
TEST_F(PostgresInstances, ALostServerFailsCallsAsUnavailableThenComesBack) {
    auto b = make_postgres_backend(server_->url());
    ASSERT_TRUE(b->open());
    ASSERT_TRUE(b->put_notification(NewNotification{"payment_received_b1", "{}", 1}, true));
    server_->stop();
    auto lost = b->put_notification(NewNotification{"payment_received_b2", "{}", 2}, true);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, Error::Kind::unavailable);
    auto still = b->waiting_count();
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().kind, Error::Kind::unavailable);
    server_->start();
    auto back = b->put_notification(NewNotification{"payment_received_b2", "{}", 2}, true);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_TRUE(back->inserted);
    EXPECT_EQ(*b->waiting_count(), 2u);
}

// Another instance's notification wakes this one's listener, also after a restart of
// the server (the wake-up after reconnecting covers what came meanwhile).
TEST_F(PostgresInstances, AListenerHearsEveryStoredNotificationAndReconnects) {
    const auto url = server_->url("listen");
    auto writer = make_postgres_backend(url);
    ASSERT_TRUE(writer->open());

    boost::asio::io_context ioc;
    std::atomic<int> wakes{0};
    auto listener = Listener::start(ioc.get_executor(), url, [&] { ++wakes; }, std::chrono::milliseconds(100));
    std::thread runner([&] { ioc.run(); });
    struct Stop {
        std::shared_ptr<Listener> listener;
        boost::asio::io_context& ioc;
        std::thread& runner;
        ~Stop() {
            listener->stop();
            ioc.stop();
            runner.join();
        }
    } stop_at_exit{listener, ioc, runner};
    auto wait_for = [&](auto pred) {
        for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    ASSERT_TRUE(wait_for([&] { return listener->listening(); }));
    ASSERT_TRUE(writer->put_notification({"payment_received_l1", "{}", 1}, false));
    EXPECT_TRUE(wait_for([&] { return wakes.load() >= 1; }));
    const int before = wakes.load();

    server_->stop();
    EXPECT_TRUE(wait_for([&] { return !listener->listening(); }));
    server_->start();
    EXPECT_TRUE(wait_for([&] { return listener->listening() && wakes.load() > before; }));
    const int after_restart = wakes.load();
    ASSERT_TRUE(writer->put_notification({"payment_received_l2", "{}", 2}, false));
    EXPECT_TRUE(wait_for([&] { return wakes.load() > after_restart; }));
}

// Instances reserving against one budget at once, each on its own connection: the
// reservations that fit are taken, none more.
TEST_F(PostgresInstances, ConcurrentReservationsNeverPassTheBudget) {
    const auto url = server_->url("spend");
    {
        auto b = make_postgres_backend(url);
        ASSERT_TRUE(b->open());
    }
    std::atomic<int> reserved{0}, refused{0}, failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&, w] {
            auto b = make_postgres_backend(url);
            if (!b->open()) return;
            for (int i = 0; i < 10; ++i) {
                const auto id = std::to_string(w) + "-" + std::to_string(i);
                auto r = b->reserve_spend({id, "bot", 0, 25'000, 1'000, "lnbc", "", 1, 1});
                if (!r) ++failed;
                else if (r->reserved) ++reserved;
                else ++refused;
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(reserved.load(), 25);
    EXPECT_EQ(refused.load(), 35);
    auto b = make_postgres_backend(url);
    ASSERT_TRUE(b->open());
    EXPECT_EQ(b->spend_figures("bot", 0)->reserved_msats, 25'000u);
}

}  // namespace
}  // namespace ostrand::store
