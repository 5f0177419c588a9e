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
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, testing::Values(Kind::sqlite, Kind::postgres),
                         [](const auto& info) { return info.param == Kind::sqlite ? "Sqlite" : "Postgres"; });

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

}  // namespace
}  // namespace ostrand::store
