// Catching up with a store, through the real executable: payments that settled
// while ostrand was stopped (the relays keep no notification) reach the webhook
// and a resumed event stream after the next start, once each, with their stable
// ids; a further restart sends nothing again; the first start on a database
// announces nothing old; two instances recovering after a shared outage deliver
// each payment once.

#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"
#include "support/postgres_server.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The notification ids the wallet's transactions stand for.
std::set<std::string> ids_of(const json::array& txs) {
    std::set<std::string> ids;
    for (const auto& tx : txs) {
        const auto& t = tx.as_object();
        const std::string type = t.at("type") == "incoming" ? "payment_received_" : "payment_sent_";
        ids.insert(type + std::string(t.at("payment_hash").as_string()));
    }
    return ids;
}

class CatchUpKept : public test::PeerSuite<CatchUpKept> {
protected:
    void SetUp() override {
        PeerSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wallet().reset();
        wallet().advertise_notifications(true);
        char pattern[] = "/tmp/ostrand-catch-up-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    void TearDown() override {
        for (auto& s : services_) {
            if (!s) continue;
            s->interrupt();
            s->wait(10s);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // Starts instance `i` on `database_url` with the webhook; waits until it serves.
    void start(std::size_t i, const std::string& database_url, const test::HttpReceiver& hook) {
        if (services_.size() <= i) services_.resize(i + 1);
        if (ports_.size() <= i) ports_.resize(i + 1);
        ports_[i] = test::free_port();
        services_[i] = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(ports_[i]), "OSTRAND_BIND=127.0.0.1",
            "OSTRAND_DATABASE_URL=" + database_url, "WEBHOOK_URL=" + hook.url("/hook"), "OSTRAND_SSE_REPLAY=100",
            "OSTRAND_CATCHUP_INTERVAL=1", "WEBHOOK_RETRIES=3"});
        ASSERT_TRUE(services_[i]->wait_until_serving(ports_[i], 15s, "127.0.0.1"))
            << services_[i]->out() << services_[i]->err();
    }
    void stop(std::size_t i) {
        services_[i]->interrupt();
        auto exit = services_[i]->wait(10s);
        EXPECT_EQ(exit.status, 0) << services_[i]->err();
        services_[i].reset();
    }

    std::size_t list_requests() {
        std::size_t n = 0;
        for (const auto& r : wallet().requests())
            if (r.at("method") == "list_transactions") ++n;
        return n;
    }
    // Waits until the wallet has been asked for `more` pages past `base`: at one page a
    // pass, at least one whole pass has run in between.
    bool wait_for_pages(std::size_t base, std::size_t more) {
        for (int i = 0; i < 200; ++i) {
            if (list_requests() >= base + more) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits until the webhook received every id of `ids`.
    static bool wait_for_ids(const test::HttpReceiver& hook, const std::set<std::string>& ids) {
        for (int i = 0; i < 400; ++i) {
            std::set<std::string> got;
            for (const auto& r : hook.requests())
                if (auto id = r.header("webhook-id")) got.insert(*id);
            if (std::includes(got.begin(), got.end(), ids.begin(), ids.end())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static std::set<std::string> hook_ids(const test::HttpReceiver& hook, std::size_t from = 0) {
        std::set<std::string> ids;
        const auto all = hook.requests();
        for (std::size_t i = from; i < all.size(); ++i) {
            auto id = all[i].header("webhook-id");
            EXPECT_TRUE(id) << all[i].raw_head;
            if (id) ids.insert(*id);
        }
        return ids;
    }

    std::filesystem::path folder_;
    std::vector<std::unique_ptr<test::OstrandProcess>> services_;
    std::vector<std::uint16_t> ports_;
};

TEST_F(CatchUpKept, PaymentsSettledWhileStoppedAreAnnouncedOnceAfterTheStart) {
    test::HttpReceiver hook(200);
    const auto url = "sqlite:" + (folder_ / "ostrand.db").string();
    // Settled before the first start on this database (an hour ago): never announced.
    const auto old = wallet().receive(500, 2, false, std::chrono::hours(1));
    ASSERT_NO_FATAL_FAILURE(start(0, url, hook));
    ASSERT_TRUE(services_[0]->wait_for_output("catch-up: baseline taken", 15s)) << services_[0]->out();

    // One announced live, which a stream sees.
    test::SseClient sse(ports_[0]);
    ASSERT_EQ(sse.head().status, 200);
    const auto live = wallet().receive(1000, 1, true);
    const auto live_id = *ids_of(live).begin();
    ASSERT_TRUE(hook.wait_for_requests(1, 15s)) << services_[0]->out();
    auto seen = sse.next(10s);
    ASSERT_TRUE(seen);
    ASSERT_NE(seen->find("id: " + live_id), std::string::npos) << *seen;
    stop(0);

    // While it is stopped: three payments in, one out, and no notification survives.
    auto missed = wallet().receive(2000, 3, false);
    for (auto& tx : wallet().send(700, 1, false)) missed.push_back(tx);
    const auto missed_ids = ids_of(missed);

    ASSERT_NO_FATAL_FAILURE(start(0, url, hook));
    ASSERT_TRUE(services_[0]->wait_for_output("catch-up: recovered 4 notification(s)", 20s)) << services_[0]->out();
    ASSERT_TRUE(wait_for_ids(hook, missed_ids)) << services_[0]->out();
    // Each missed payment once; nothing else but, at most, the live one again (its
    // delivery may have been under way at the stop: delivery is at least once).
    const auto all = hook.requests();
    std::map<std::string, int> count;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto id = *all[i].header("webhook-id");
        ++count[id];
        if (id == live_id) continue;
        EXPECT_EQ(missed_ids.count(id), 1u) << "not missed: " << id;
        // The record a live notification would have had.
        const auto n = json::parse(all[i].body).as_object();
        const auto tx = std::find_if(missed.begin(), missed.end(), [&](const json::value& t) {
            return t.as_object().at("payment_hash") == n.at("payment_hash");
        });
        ASSERT_NE(tx, missed.end());
        EXPECT_EQ(n.at("type"), tx->as_object().at("type"));
        EXPECT_EQ(n.at("state"), "settled");
        EXPECT_EQ(n.at("amount"), tx->as_object().at("amount"));
        EXPECT_EQ(n.at("preimage"), tx->as_object().at("preimage"));
        EXPECT_EQ(n.at("settled_at"), tx->as_object().at("settled_at"));
    }
    for (const auto& id : missed_ids) EXPECT_EQ(count[id], 1) << id;
    for (const auto& id : ids_of(old)) EXPECT_EQ(count.count(id), 0u) << "announced from before the baseline";

    // A stream resuming after the live one gets exactly what it missed.
    test::SseClient resumed(ports_[0], {.headers = {{"Last-Event-ID", live_id}}});
    ASSERT_EQ(resumed.head().status, 200);
    std::set<std::string> replayed;
    while (replayed.size() < missed_ids.size()) {
        auto block = resumed.next(10s);
        ASSERT_TRUE(block) << "replayed so far: " << replayed.size();
        const auto at = block->find("id: ");
        if (at == std::string::npos) continue;
        replayed.insert(block->substr(at + 4, block->find('\n', at) - at - 4));
    }
    EXPECT_EQ(replayed, missed_ids);

    // Restarted once more: passes run and nothing is sent again.
    stop(0);
    const auto delivered = hook.requests().size();
    const auto before_restart = hook_ids(hook);
    const auto pages = list_requests();
    ASSERT_NO_FATAL_FAILURE(start(0, url, hook));
    ASSERT_TRUE(wait_for_pages(pages, 3)) << services_[0]->out();
    EXPECT_EQ(services_[0]->out().find("catch-up: recovered"), std::string::npos) << services_[0]->out();
    // Only a delivery that was under way at the stop may come again.
    const auto after = hook.requests();
    for (std::size_t i = delivered; i < after.size(); ++i)
        EXPECT_EQ(before_restart.count(*after[i].header("webhook-id")), 1u);
}

TEST_F(CatchUpKept, TwoInstancesRecoveringTheSameOutageDeliverEachPaymentOnce) {
    if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
    test::PostgresServer pg;
    const auto url = pg.url();
    test::HttpReceiver hook(200);
    ASSERT_NO_FATAL_FAILURE(start(0, url, hook));
    ASSERT_NO_FATAL_FAILURE(start(1, url, hook));
    // One of them takes the database's baseline; then both have run a pass.
    const auto pages = list_requests();
    ASSERT_TRUE(wait_for_pages(pages, 2));
    stop(0);
    stop(1);

    const auto missed = ids_of(wallet().receive(3000, 3, false));
    ASSERT_NO_FATAL_FAILURE(start(0, url, hook));
    ASSERT_NO_FATAL_FAILURE(start(1, url, hook));
    ASSERT_TRUE(wait_for_ids(hook, missed)) << services_[0]->out() << services_[1]->out();
    // Both have made more passes since: still one delivery each.
    const auto now = list_requests();
    ASSERT_TRUE(wait_for_pages(now, 4));
    EXPECT_EQ(hook_ids(hook), missed);
    EXPECT_EQ(hook.requests().size(), missed.size());
}

TEST_F(CatchUpKept, AWalletThatSendsNoNotificationsIsFollowedAtTheInterval) {
    wallet().advertise_notifications(false);
    test::HttpReceiver hook(200);
    ASSERT_NO_FATAL_FAILURE(start(0, "sqlite:" + (folder_ / "ostrand.db").string(), hook));
    ASSERT_TRUE(services_[0]->wait_for_output("catch-up: baseline taken", 15s)) << services_[0]->out();
    test::SseClient sse(ports_[0]);
    ASSERT_EQ(sse.head().status, 200);
    const auto paid = ids_of(wallet().receive(1500, 1, false));
    std::optional<std::string> event;
    while (!event || event->find("data: ") == std::string::npos) {  // past keep-alive comments
        event = sse.next(10s);
        ASSERT_TRUE(event) << services_[0]->out();
    }
    EXPECT_NE(event->find("id: " + *paid.begin()), std::string::npos) << *event;
    ASSERT_TRUE(wait_for_ids(hook, paid));
}

}  // namespace
}  // namespace ostrand
