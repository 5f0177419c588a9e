// The notifications' way through a real store: kept once, published once in storage
// order, held in memory while the database is away and written when it is back.

#include "notifications/journal.hpp"
#include "store/postgres_backend.hpp"
#include "store/sqlite_backend.hpp"
#include "support/postgres_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrand::notifications {
namespace {

// The hash is one digit repeated 64 times, so the digit alone decides the id: payment('a', 1)
// becomes "payment_received_" followed by 64 a's. Calls with the same digit and amount give equal
// event texts, which lets the tests build an expected value afresh.
std::shared_ptr<const Message> payment(char hash_digit, std::uint64_t amount) {
    NotificationPayload p;
    p.notification_type = "payment_received";
    p.payment_hash = std::string(64, hash_digit);
    p.amount = amount;
    return Message::make(std::move(p), true);
}

// Runs a journal on its own io_context thread and collects what it publishes.
class JournalRun {
public:
    // `after` is the storage number after which publishing starts: 0 passes over nothing, 1 passes
    // over the first stored notification.
    JournalRun(std::shared_ptr<store::Store> store, std::uint64_t after = 0, bool deliver = true) {
        JournalSettings settings;
        settings.deliver = deliver;
        settings.with_event_id = true;
        // Short times keep the tests quick: after an outage the wait between tries stays at 100 ms
        // at most, far below the limit in wait_for.
        settings.poll = std::chrono::milliseconds(50);
        settings.first_backoff = std::chrono::milliseconds(20);
        settings.max_backoff = std::chrono::milliseconds(100);
        journal_ = Journal::start(ioc_.get_executor(), std::move(store), settings, after,
                                  [this](std::shared_ptr<const Message> m) {
                                      // The test thread reads this list through published() while
                                      // the journal is still adding to it, hence the lock.
                                      std::lock_guard lock(mutex_);
                                      published_.push_back(m->event_text);
                                  });
        // Started last, when journal_ is already set. The work guard keeps run() from returning
        // while the journal has nothing to do.
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~JournalRun() {
        // The order matters: the journal needs the running io_context to finish stopping, so the
        // thread ends only after stopped() or the time limit. It must be joined before the members
        // it uses are destroyed.
        journal_->stop();
        wait_for([this] { return journal_->stopped(); });
        work_.reset();
        ioc_.stop();
        thread_.join();
    }
    Journal& journal() { return *journal_; }
    std::vector<std::string> published() {
        // Copies under the lock, so callers can compare the result while the journal goes on
        // publishing.
        std::lock_guard lock(mutex_);
        return published_;
    }
    // Polls every 10 ms for up to 3000 rounds, about 30 seconds. The condition is evaluated once
    // more for the answer, so it has to stay true once it has become true.
    bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::shared_ptr<Journal> journal_;
    std::mutex mutex_;
    std::vector<std::string> published_;
    std::thread thread_;
};

// Declared first in a test, so it is destroyed last, after the journal and the store have let go
// of the database file.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/ostrand-journal-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(Journal, PublishesEachNotificationOnceInOrderAndWritesItsDelivery) {
    TempFolder folder;
    const auto file = (folder.path / "o.db").string();
    auto store = std::make_shared<store::Store>(store::make_sqlite_backend(file));
    JournalRun run(store);
    const auto a = payment('a', 1), b = payment('b', 2);
    run.journal().keep(a);
    run.journal().keep(a);  // a second relay's copy
    run.journal().keep(b);
    ASSERT_TRUE(run.wait_for([&] { return run.published().size() >= 2; }));

    // Another writer on the same file (as another process would be), then a wake.
    auto other = store::make_sqlite_backend(file);
    ASSERT_TRUE(other->open());
    const auto c = payment('c', 3);
    // Written straight to the database, past keep(), so the running journal can learn of it only
    // by reading the store.
    ASSERT_TRUE(other->put_notification({c->id, c->json, 5}, true));
    run.journal().wake();
    ASSERT_TRUE(run.wait_for([&] { return run.published().size() >= 3; }));
    EXPECT_EQ(run.published(), (std::vector<std::string>{a->event_text, b->event_text, c->event_text}));
    // One delivery each for a, b and c; the second copy of a added none.
    EXPECT_EQ(*other->waiting_count(), 3u);
    EXPECT_TRUE(run.journal().reachable());
    EXPECT_EQ(run.journal().held(), 0u);
}

TEST(Journal, StartsAfterTheGivenNumberSoARestartRepublishesNothing) {
    TempFolder folder;
    const auto file = (folder.path / "o.db").string();
    auto store = std::make_shared<store::Store>(store::make_sqlite_backend(file));
    {
        // The inner block ends this run, and so stops its journal, before the second one starts on
        // the same store.
        JournalRun first(store, 0, false);
        first.journal().keep(payment('a', 1));
        ASSERT_TRUE(first.wait_for([&] { return first.published().size() == 1; }));
    }
    JournalRun second(store, 1, false);
    const auto b = payment('b', 2);
    second.journal().keep(payment('a', 1));  // the relay's replay after the restart
    // Kept after the replayed a: if a were published again it would come out before b, so waiting
    // for one entry is enough to catch it.
    second.journal().keep(b);
    ASSERT_TRUE(second.wait_for([&] { return second.published().size() >= 1; }));
    EXPECT_EQ(second.published(), std::vector<std::string>{b->event_text});
}

TEST(Journal, HoldsNotificationsWhileTheDatabaseIsAwayAndLosesNone) {
    if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    test::PostgresServer server;
    auto backend = store::make_postgres_backend(server.url());
    ASSERT_TRUE(backend->open());
    auto store = std::make_shared<store::Store>(std::move(backend));
    JournalRun run(store);
    run.journal().keep(payment('a', 1));
    // Waits until a is out before the server stops, so that exactly b, c and d are left to be
    // held.
    ASSERT_TRUE(run.wait_for([&] { return run.published().size() == 1; }));

    server.stop();
    for (char h : {'b', 'c', 'd'}) run.journal().keep(payment(h, 2));
    // Both conditions are needed: the journal notices the outage only when an access fails, and
    // all three must have arrived in memory.
    ASSERT_TRUE(run.wait_for([&] { return !run.journal().reachable() && run.journal().held() == 3; }));
    server.start();
    ASSERT_TRUE(run.wait_for([&] { return run.published().size() == 4; }));
    EXPECT_TRUE(run.journal().reachable());
    EXPECT_EQ(run.journal().held(), 0u);
    const auto published = run.published();
    // Index 0 is a, from before the outage; b at 1 and d at 3 show that the held ones kept their
    // order.
    EXPECT_EQ(published[1], payment('b', 2)->event_text);
    EXPECT_EQ(published[3], payment('d', 2)->event_text);
}

}  // namespace
}  // namespace ostrand::notifications
