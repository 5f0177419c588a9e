// Catching up from the wallet, through the real executable and the test wallet's
// ledger: payments booked without a notification (as when the relays lose it or
// ostrand is cut off) reach the event stream from the next catch-up pass, once, with
// the ids and records of live ones; what settled before the first pass is not
// announced; paging is bounded; a failed page is tried again.

#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class CatchUpFromWallet : public test::PeerSuite<CatchUpFromWallet> {
protected:
    void SetUp() override {
        test::PeerSuite<CatchUpFromWallet>::SetUp();
        wallet().reset();
        wallet().clear_requests();
        port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_CATCHUP_INTERVAL=1"});
        ASSERT_TRUE(service_->wait_until_serving(port_)) << service_->out() << service_->err();
        // The first pass takes what is there as known.
        ASSERT_TRUE(service_->wait_for_output("catch-up: baseline taken")) << service_->out();
    }
    void TearDown() override {
        if (!service_) return;
        service_->interrupt();
        service_->wait(10s);
    }

    // The service again, with passes only at the start and after a reconnection.
    void restart_without_timer() {
        service_->interrupt();
        service_->wait(10s);
        port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(
            std::vector<std::string>{"NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
                                     "OSTRAND_CATCHUP_INTERVAL=0"});
        ASSERT_TRUE(service_->wait_until_serving(port_)) << service_->out() << service_->err();
        ASSERT_TRUE(service_->wait_for_output("catch-up: baseline taken")) << service_->out();
    }

    std::size_t list_requests() {
        std::size_t n = 0;
        for (const auto& r : wallet().requests())
            if (r.at("method").is_string() && r.at("method").get_string() == "list_transactions") ++n;
        return n;
    }
    // Waits for a pass that begins after this call (two more list requests than now:
    // one may be the pass already under way).
    void wait_for_another_pass() {
        const auto before = list_requests();
        for (int i = 0; i < 100 && list_requests() < before + 2; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_GE(list_requests(), before + 2);
    }

    // Reads `count` events; their ids (from the payment hashes) and records.
    static std::map<std::string, json::object> read_events(test::SseClient& sse, std::size_t count) {
        std::map<std::string, json::object> events;
        while (events.size() < count) {
            auto block = sse.next(10s);
            if (!block) break;
            if (block->rfind("event: ", 0) != 0) continue;  // a keep-alive comment
            const auto data = block->find("data: ");
            auto record = json::parse(block->substr(data + 6)).as_object();
            const auto id = std::string(block->substr(7, block->find('\n') - 7)) + "_" +
                            std::string(record.at("payment_hash").as_string());
            EXPECT_EQ(events.count(id), 0u) << "announced twice: " << id;
            events[id] = std::move(record);
        }
        return events;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<test::OstrandProcess> service_;
};

TEST_F(CatchUpFromWallet, PaymentsWithoutNotificationAreRecoveredOnce) {
    test::SseClient sse(port_);
    ASSERT_EQ(sse.head().status, 200);

    // One announced live, two whose notifications never came.
    auto live = wallet().receive(1000, 1, true);
    auto lost = wallet().receive(2000, 2, false);
    auto events = read_events(sse, 3);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& tx : lost) {
        const auto& t = tx.as_object();
        const auto id = "payment_received_" + std::string(t.at("payment_hash").as_string());
        ASSERT_EQ(events.count(id), 1u) << id;
        // The record a live notification of it would have had.
        const auto& e = events[id];
        EXPECT_EQ(e.at("type"), "incoming");
        EXPECT_EQ(e.at("state"), "settled");
        EXPECT_EQ(e.at("invoice"), t.at("invoice"));
        EXPECT_EQ(e.at("amount"), t.at("amount"));
        EXPECT_EQ(e.at("preimage"), t.at("preimage"));
        EXPECT_EQ(e.at("settled_at"), t.at("settled_at"));
    }
    EXPECT_TRUE(service_->wait_for_output("catch-up: recovered 2 notification(s)"));

    // Later passes send nothing again.
    wait_for_another_pass();
    wait_for_another_pass();
    EXPECT_EQ(service_->out().find("catch-up: recovered", service_->out().find("recovered 2") + 1),
              std::string::npos)
        << service_->out();
}

TEST_F(CatchUpFromWallet, ManyPaymentsAreRecoveredInBoundedPages) {
    test::SseClient sse(port_);
    ASSERT_EQ(sse.head().status, 200);
    wallet().clear_requests();
    wallet().receive(1000, 250, false);
    auto events = read_events(sse, 250);
    EXPECT_EQ(events.size(), 250u);
    // Pages of 50: five full ones, and one that holds nothing new, per pass at most;
    // the recovering pass may have begun while the payments were being booked.
    ASSERT_TRUE(service_->wait_for_output("catch-up: recovered"));
    EXPECT_LE(list_requests(), 14u);
}

// A pass that fails on its second page has announced the first; the next pass reads
// on past that page of nothing new to the second.
TEST_F(CatchUpFromWallet, AFailedSecondPageIsReadByTheNextPass) {
    ASSERT_NO_FATAL_FAILURE(restart_without_timer());
    test::SseClient sse(port_);
    ASSERT_EQ(sse.head().status, 200);

    const auto booked = wallet().receive(1000, 60, false);
    wallet().script("list_transactions",
                    {{"error", {{"code", "INTERNAL"}, {"message", "ledger busy"}}}, {"once", true}, {"after", 1}});
    const auto mark = service_->out().size();
    relay().restart();  // a reconnection: the next pass
    ASSERT_TRUE(wallet().wait_ready(20s));
    ASSERT_TRUE(service_->wait_for_output("catch-up: listing transactions (page 2) failed: ledger busy", 20s, mark))
        << service_->out();
    auto events = read_events(sse, 50);
    ASSERT_EQ(events.size(), 50u);

    relay().restart();
    ASSERT_TRUE(wallet().wait_ready(20s));
    for (auto& [id, record] : read_events(sse, 10)) events[id] = std::move(record);
    ASSERT_EQ(events.size(), 60u) << service_->out();
    for (const auto& tx : booked)
        EXPECT_EQ(events.count("payment_received_" + std::string(tx.as_object().at("payment_hash").as_string())), 1u);
}

TEST_F(CatchUpFromWallet, FailedPageIsTriedAgainByTheNextPass) {
    test::SseClient sse(port_);
    ASSERT_EQ(sse.head().status, 200);
    const auto mark = service_->out().size();
    wallet().script("list_transactions",
                    {{"error", {{"code", "INTERNAL"}, {"message", "ledger busy"}}}, {"once", true}});
    wallet().receive(3000, 1, false);
    ASSERT_TRUE(service_->wait_for_output("catch-up: listing transactions (page 1) failed: ledger busy", 10s, mark))
        << service_->out();
    auto events = read_events(sse, 1);
    EXPECT_EQ(events.size(), 1u);
}

// Without a store and with no timer: cut off from the relay while two payments settle
// (their notifications are lost with it), the pass after the reconnection recovers both,
// once each; the payment announced live before the cut is not repeated.
TEST_F(CatchUpFromWallet, PaymentsSettledWhileCutOffArriveOnceAfterTheReconnection) {
    ASSERT_NO_FATAL_FAILURE(restart_without_timer());

    test::SseClient sse(port_);
    ASSERT_EQ(sse.head().status, 200);
    wallet().receive(1000, 1, true);
    ASSERT_EQ(read_events(sse, 1).size(), 1u);

    relay().stop();
    const auto lost = wallet().receive(2000, 2, false);
    relay().restart();
    ASSERT_TRUE(wallet().wait_ready(20s));

    auto events = read_events(sse, 2);
    ASSERT_EQ(events.size(), 2u) << service_->out();
    for (const auto& tx : lost)
        EXPECT_EQ(events.count("payment_received_" + std::string(tx.as_object().at("payment_hash").as_string())), 1u);
    // A repeat of the live one would have come first, oldest first, in the same pass.
    EXPECT_TRUE(service_->wait_for_output("catch-up: recovered 2 notification(s)")) << service_->out();
}

}  // namespace
}  // namespace ostrand
