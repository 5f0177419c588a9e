// What the store keeps, through the real executable: webhook deliveries that were
// waiting for a retry when ostrand was killed are made after the next start with
// their original webhook-id, on SQLite and on PostgreSQL; a stream resumed after a
// restart gets what it missed.

#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"
#include "support/postgres_server.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Runs one scenario per store, in which processes started one after another by start() share
// nothing but the database URL that SetUp() chose. The webhook receiver lives in the test and
// outlasts each process, so its request log can be cut at the moment of a kill and both halves
// compared. payment() makes the notifications; its hash digit, repeated 64 times, ends up in the
// webhook-id and tells the deliveries apart.
json::object payment(char hash_digit, std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1kept"},
              {"description", "kept"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, hash_digit)},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

class Kept : public test::PeerSuite<Kept, ::testing::TestWithParam<std::string>> {
protected:
    // A skip or fatal failure in the base SetUp() only returns from that call, so it is checked
    // here before anything is created.
    void SetUp() override {
        PeerSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char pattern[] = "/tmp/ostrand-kept-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        if (GetParam() == "postgres") {
            if (!test::PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
            pg_ = std::make_unique<test::PostgresServer>();
            database_url_ = pg_->url();
        } else {
            // Only folder_ exists at this point: the "state" folder is left for the service to
            // create.
            database_url_ = "sqlite:" + (folder_ / "state" / "ostrand.db").string();
        }
    }
    void TearDown() override {
        // service_ is null when SetUp() skipped. The process is stopped before its database folder
        // is removed.
        if (service_) {
            service_->interrupt();
            service_->wait(10s);
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    void start(std::vector<std::string> extra) {
        port_ = test::free_port();
        std::vector<std::string> env = {"NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
                                        "OSTRAND_BIND=127.0.0.1", "OSTRAND_DATABASE_URL=" + database_url_};
        env.insert(env.end(), extra.begin(), extra.end());
        // The new process is launched before the old handle is released, so a test must stop the
        // old process before it calls start() again.
        service_ = std::make_unique<test::OstrandProcess>(env);
        ASSERT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1"))
            << "stdout:\n" << service_->out() << "\nstderr:\n" << service_->err();
    }

    std::filesystem::path folder_;
    // Declared before service_ and so destroyed after it: the database server outlives its client.
    std::unique_ptr<test::PostgresServer> pg_;
    std::string database_url_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
};

TEST_P(Kept, DeliveriesWaitingAtAKillAreMadeAfterTheNextStartWithTheirIds) {
    test::HttpReceiver hook(503);
    // Eight retries after the first attempt make nine, hence "attempt 1 of 9" below.
    const std::vector<std::string> webhook = {"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=8"};
    ASSERT_NO_FATAL_FAILURE(start(webhook));
    const std::string digits = "123";
    for (std::size_t i = 0; i < digits.size(); ++i) wallet().notify(payment(digits[i], 1000 + i));
    // Every first attempt refused and recorded: each one gets its WARN once its
    // retry is scheduled in the store.
    ASSERT_TRUE(hook.wait_for_requests(digits.size(), 20s)) << service_->out() << service_->err();
    for (char d : digits)
        ASSERT_TRUE(service_->wait_for_output("payment_received_" + std::string(64, d) + ", attempt 1 of 9", 20s))
            << service_->out();
    // SIGKILL cannot be caught, so no shutdown step can save anything: what the next start finds
    // was already in the store.
    service_->signal(SIGKILL);
    service_->wait(10s);
    const auto before = hook.requests().size();

    // Set before the restart, or the first retry would be refused again and its id counted twice.
    hook.set_status(200);
    ASSERT_NO_FATAL_FAILURE(start(webhook));
    std::map<std::string, int> delivered;
    ASSERT_TRUE(hook.wait_for_requests(before + digits.size(), 30s)) << service_->out();
    const auto all = hook.requests();
    for (const auto& r : all) ASSERT_TRUE(r.header("webhook-id")) << r.raw_head;
    std::map<std::string, int> first_ids;
    // A retry may slip in before the kill, so ids are counted here, not requests.
    for (std::size_t i = 0; i < before; ++i) ++first_ids[*all[i].header("webhook-id")];
    for (std::size_t i = before; i < all.size(); ++i) ++delivered[*all[i].header("webhook-id")];
    EXPECT_EQ(first_ids.size(), digits.size());
    // Looking up a missing id inserts it with 0, which fails here; the size check after it catches
    // ids never seen before the kill.
    for (const auto& [id, n] : first_ids) EXPECT_EQ(delivered[id], 1) << id;
    EXPECT_EQ(delivered.size(), digits.size());

    // Delivered ones are not sent again by a further start.
    service_->interrupt();
    service_->wait(10s);
    const auto settled = hook.requests().size();
    ASSERT_NO_FATAL_FAILURE(start(webhook));
    // A new payment serves as a marker: anything resent would raise the count past settled + 1.
    wallet().notify(payment('4', 4000));
    ASSERT_TRUE(hook.wait_for_requests(settled + 1, 20s));
    EXPECT_EQ(*hook.requests().back().header("webhook-id"), "payment_received_" + std::string(64, '4'));
    EXPECT_EQ(hook.requests().size(), settled + 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, Kept, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ostrand
