// The store failing under a running ostrand, through the real executable: the
// PostgreSQL server stopped and started again, the SQLite file made unwritable
// (immutable, where the file system and the capabilities allow it) and its write lock
// held by another program. Meanwhile the service keeps serving, says so once at
// ERROR, holds the notifications that arrive, and once the store is back writes
// them: the webhook and the event stream get every one, once, in order.

#include "support/http_receiver.hpp"
#include "support/store_suite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using test::SseClient;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// chattr on `paths`; false when the file system or the capabilities refuse it.
bool chattr(const std::string& flag, const std::vector<std::filesystem::path>& paths) {
    std::string command = "chattr " + flag;
    for (const auto& p : paths) command += " '" + p.string() + "'";
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

class StoreFaults : public test::StoreSuite<StoreFaults> {
protected:
    void TearDown() override {
        mend_ = nullptr;
        if (!immutable_.empty()) chattr("-i", immutable_);
        StoreSuite::TearDown();
    }

    // Makes the store fail; mend() undoes it. False (with a skip) when this machine
    // cannot make that fault.
    void inflict() {
        const auto& fault = GetParam();
        if (fault == "postgres_stopped") {
            pg_->stop();
            mend_ = [this] { pg_->start(); };
        } else if (fault == "sqlite_immutable") {
            const std::filesystem::path db = sqlite_path();
            const auto probe = folder_ / "probe";
            std::filesystem::create_directories(probe);
            if (!chattr("+i", {probe})) GTEST_SKIP() << "chattr +i is not possible here";
            chattr("-i", {probe});
            // The folder, the file and its WAL: writes through the descriptors ostrand
            // holds fail, and so does opening them again to write. Not the shared-memory
            // file: SQLite maps it, and a write fault on an immutable mapping is SIGBUS,
            // which no disk error resembles.
            immutable_ = {db.parent_path(), db, db.string() + "-wal"};
            ASSERT_TRUE(chattr("+i", immutable_));
            mend_ = [this] {
                ASSERT_TRUE(chattr("-i", immutable_));
                immutable_.clear();
            };
        } else if (fault == "sqlite_locked") {
            auto lock = std::make_shared<test::SqliteWriteLock>(sqlite_path());
            mend_ = [lock] { lock->release(); };
        } else {
            FAIL() << "no such fault: " << fault;
        }
    }
    void mend() {
        if (mend_) std::exchange(mend_, nullptr)();
    }

    std::function<void()> mend_;
    std::vector<std::filesystem::path> immutable_;
};

TEST_P(StoreFaults, NotificationsArrivingWhileTheStoreFailsAreHeldAndWrittenOnceItIsBack) {
    test::HttpReceiver hook;
    auto& s = start({"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=3", "OSTRAND_WEBHOOK_TIMEOUT=2"});
    ASSERT_FALSE(HasFatalFailure());
    SseClient stream(port(s));
    ASSERT_EQ(stream.head().status, 200);
    std::vector<std::string> sent;
    const auto notify = [&](int i) {
        const auto hash = test::hash_of('f', i);
        wallet().notify(test::payment(hash, 1000 + static_cast<std::uint64_t>(i)));
        sent.push_back(test::id_of(hash));
    };

    notify(0);
    ASSERT_TRUE(hook.wait_for_requests(1, 20s)) << s.out();
    // The second one's answer comes while the store fails: its attempt cannot be
    // recorded then, and must be recorded (not made again) once the store is back.
    hook.hold(true);
    notify(1);
    ASSERT_EQ(test::read_events(stream, 2, 20s), sent) << s.out();
    ASSERT_TRUE(hook.wait_for_requests(2, 20s)) << s.out();

    const auto before = s.out().size();
    inflict();
    if (IsSkipped() || HasFatalFailure()) return;
    hook.hold(false);
    // More than the event channel holds, so that their publication when the store is
    // back comes as one burst.
    constexpr int held = 100;
    for (int i = 2; i < 2 + held; ++i) notify(i);
    ASSERT_TRUE(s.wait_for_output("ERROR ostrand: the store cannot be reached", 30s, before)) << s.out();
    // Nothing reaches the stream or the webhook before it is kept.
    EXPECT_EQ(test::read_events(stream, 1, 500ms), std::vector<std::string>{}) << s.out();
    EXPECT_EQ(hook.requests().size(), 2u);

    mend();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(s.wait_for_output("INFO ostrand: the store is reachable again", 30s, before)) << s.out();
    const auto got = test::read_events(stream, held, 30s);
    EXPECT_EQ(got, std::vector<std::string>(sent.begin() + 2, sent.end())) << s.out();
    ASSERT_TRUE(wait_count("SELECT COUNT(*) FROM deliveries WHERE state = 'delivered' AND claimed_by IS NULL",
                           sent.size(), 30s))
        << s.out();
    std::map<std::string, int> delivered;
    for (const auto& r : hook.requests()) ++delivered[r.header("webhook-id").value_or("(none)")];
    EXPECT_EQ(hook.requests().size(), sent.size()) << s.out();
    for (const auto& id : sent) EXPECT_EQ(delivered[id], 1) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), sent.size());

    // One line when the store was lost and one when it came back, however long it took.
    const auto log = s.out().substr(before);
    EXPECT_EQ(occurrences(log, "ERROR ostrand: the store cannot be reached"), 1u) << log;
    EXPECT_EQ(occurrences(log, "INFO ostrand: the store is reachable again"), 1u) << log;
    EXPECT_LE(occurrences(log, " ERROR "), 3u) << "one line per failure at most:\n" << log;
    s.interrupt();
    const auto exit = s.wait(10s);
    EXPECT_TRUE(exit.exited && exit.status == 0) << exit.out << exit.err;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFaults,
                         ::testing::Values("postgres_stopped", "sqlite_immutable", "sqlite_locked"),
                         test::store_name);

// An outage while nothing arrives: the feed's reads notice it, and their success
// says it is over (the readiness of the store follows the same flag).
class StoreOutage : public test::StoreSuite<StoreOutage> {};

TEST_P(StoreOutage, AnOutageWithoutNotificationsIsReportedOnceAndSoIsItsEnd) {
    auto& s = start();
    ASSERT_FALSE(HasFatalFailure());
    const auto before = s.out().size();
    pg_->stop();
    ASSERT_TRUE(s.wait_for_output("ERROR ostrand: the store cannot be reached", 20s, before)) << s.out();
    pg_->start();
    EXPECT_TRUE(s.wait_for_output("INFO ostrand: the store is reachable again", 20s, before)) << s.out();
    // And it works: a notification now is kept and streamed.
    SseClient stream(port(s));
    ASSERT_EQ(stream.head().status, 200);
    const auto hash = test::hash_of('o', 1);
    wallet().notify(test::payment(hash));
    EXPECT_EQ(test::read_events(stream, 1, 20s), std::vector<std::string>{test::id_of(hash)}) << s.out();
    EXPECT_EQ(occurrences(s.out().substr(before), "ERROR ostrand: the store cannot be reached"), 1u) << s.out();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreOutage, ::testing::Values("postgres"), test::store_name);

}  // namespace
}  // namespace ostrand
