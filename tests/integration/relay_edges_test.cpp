// The relay connections at their edges, through the real executable: stored
// notifications that relays send to every new subscription (after a restart of
// ostrand, after a lost connection), a relay that accepts and drops at once, and the
// close frames of the orderly stop.

#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view notifications_sub = "nwc-notifications";

json::object payment(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1edge"},
              {"description", "edge"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'b')},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

std::vector<std::uint64_t> amounts(const test::HttpReceiver& hook) {
    std::vector<std::uint64_t> out;
    for (const auto& r : hook.requests())
        out.push_back(json::parse(r.body).as_object().at("amount").to_number<std::uint64_t>());
    return out;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string relay_param(std::uint16_t port) {
    return "relay=ws%3A%2F%2F127.0.0.1%3A" + std::to_string(port);
}

// A relay that keeps ephemeral events for ten minutes, as widely used relays do, and a
// wallet service on it; each test runs its own ostrand.
class RelayEdges : public ::testing::Test {
protected:
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        relay_ = std::make_unique<test::RelayProcess>(
            test::RelayProcess::start({.control = true, .keep_ephemeral_ms = 600000}));
        wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}));
    }
    void TearDown() override {
        for (auto& s : services_) {
            s->interrupt();
            s->wait(10s);
        }
    }

    // Starts ostrand on `uri` (the wallet's by default) and waits until it serves.
    test::OstrandProcess& start(const std::string& hook_url, std::string uri = {}) {
        auto port = test::free_port();
        services_.push_back(std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + (uri.empty() ? wallet_->uri : uri), "NO_COLOR=1",
            "PORT=" + std::to_string(port), "WEBHOOK_URL=" + hook_url}));
        auto& s = *services_.back();
        EXPECT_TRUE(s.wait_until_serving(port)) << "stdout:\n" << s.out() << "\nstderr:\n" << s.err();
        return s;
    }

    std::unique_ptr<test::RelayProcess> relay_;
    std::unique_ptr<test::WalletProcess> wallet_;
    std::vector<std::unique_ptr<test::OstrandProcess>> services_;
};

// A notification relayed by one run of ostrand is not posted again by the next one,
// although the relay still holds it and sends it to the new subscription.
TEST_F(RelayEdges, RestartDoesNotPostStoredNotificationsAgain) {
    test::HttpReceiver hook(200);
    auto& first = start(hook.url("/hook"));
    ASSERT_FALSE(HasFailure());
    wallet_->notify(payment(1));
    ASSERT_TRUE(hook.wait_for_requests(1, 10s));
    first.interrupt();
    EXPECT_EQ(first.wait(10s).status, 0);

    start(hook.url("/hook"));
    ASSERT_FALSE(HasFailure());
    wallet_->notify(payment(2));
    ASSERT_TRUE(hook.wait_for_requests(2, 10s));
    // A stored copy would have come first, ahead of the live one.
    EXPECT_EQ(amounts(hook), (std::vector<std::uint64_t>{1, 2}));
}

// The relay cuts ostrand off and refuses it for a moment while the wallet stays
// connected and publishes: that notification arrives once ostrand is back, once.
TEST_F(RelayEdges, NotificationPublishedDuringAnOutageArrivesOnceAfterIt) {
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"));
    ASSERT_FALSE(HasFailure());
    wallet_->notify(payment(1));
    ASSERT_TRUE(hook.wait_for_requests(1, 10s));

    const auto mark = service.out().size();
    ASSERT_EQ(relay_->drop(notifications_sub, 3s), 1u);
    ASSERT_TRUE(service.wait_for_output("Lost connection to relay", 10s, mark)) << service.out();
    wallet_->notify(payment(2));
    ASSERT_TRUE(service.wait_for_output("Reconnected to relay", 20s, mark)) << service.out().substr(mark);

    wallet_->notify(payment(3));
    ASSERT_TRUE(hook.wait_for_requests(3, 10s)) << service.out().substr(mark);
    EXPECT_EQ(amounts(hook), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A relay that completes each handshake and drops the connection at once: the attempts
// space out, and the log does not get two lines per attempt. The wallet's relay keeps
// the service working meanwhile.
TEST_F(RelayEdges, RelayThatDropsEachConnectionIsRetriedLessAndLessOften) {
    auto dropper = test::RelayProcess::start({.control = true, .drop_on_connect = true});
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"), wallet_->uri + "&" + relay_param(dropper.port));
    ASSERT_FALSE(HasFailure());

    // Back-off 0.5, 1, 2, 4 s: the fifth attempt some 7.5 s after the first.
    std::vector<std::uint64_t> accepted;
    const auto deadline = Clock::now() + 40s;
    while ((accepted = dropper.status().accepted).size() < 5 && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(accepted.size(), 5u) << service.out();

    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < 5; ++i) gaps.push_back(accepted[i] - accepted[i - 1]);
    for (std::size_t i = 1; i < gaps.size(); ++i)
        EXPECT_GT(gaps[i], gaps[i - 1] * 3 / 2) << "gaps " << gaps[0] << " " << gaps[1] << " "
                                                 << gaps[2] << " " << gaps[3];
    EXPECT_GE(gaps.back(), 3000u);

    const auto out = service.out();
    const std::string lost = "Lost connection to relay " + dropper.url;
    const std::string back = "Reconnected to relay " + dropper.url;
    // The 1st, 2nd and 4th quick loss are logged; at most one more if the fifth ended.
    EXPECT_GE(count(out, lost), 3u) << out;
    EXPECT_LE(count(out, lost), 4u) << out;
    EXPECT_LE(count(out, back), 3u) << out;

    // The service itself is unaffected.
    wallet_->notify(payment(7));
    ASSERT_TRUE(hook.wait_for_requests(1, 30s)) << service.out();
}

// SIGINT: every relay connection ends with a close frame (1000), and a relay that never
// answers does not hold up the exit.
TEST_F(RelayEdges, OrderlyStopClosesRelayConnectionsNormally) {
    auto silent = test::RelayProcess::start({.control = true});
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"), wallet_->uri + "&" + relay_param(silent.port));
    ASSERT_FALSE(HasFailure());
    // ostrand counts as subscribed once one relay confirms; the wallet's own relay may
    // not have the subscription yet, and what it stored before is history to ostrand.
    const auto subscribed = [](const test::RelayStatus& status) {
        for (const auto& ids : status.clients)
            if (std::find(ids.begin(), ids.end(), notifications_sub) != ids.end()) return true;
        return false;
    };
    for (const auto give_up = Clock::now() + 10s; !subscribed(relay_->status()) && Clock::now() < give_up;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(subscribed(relay_->status())) << service.out();
    wallet_->notify(payment(1));
    ASSERT_TRUE(hook.wait_for_requests(1, 30s)) << service.out();
    const auto on_silent = silent.status();
    ASSERT_EQ(on_silent.clients.size(), 1u);

    ASSERT_EQ(::kill(silent.pid(), SIGSTOP), 0);
    const auto t0 = Clock::now();
    service.interrupt();
    auto exit = service.wait(15s);
    const auto took = Clock::now() - t0;
    ::kill(silent.pid(), SIGCONT);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << exit.out;
    EXPECT_LT(took, 5s);

    // The relay notes the close on its own time; wait for it to show.
    auto ours = [] (const test::RelayStatus& status) {
        std::vector<unsigned> codes;
        for (const auto& close : status.closes)
            for (const auto& id : close.subscriptions)
                if (id == notifications_sub) codes.push_back(close.code);
        return codes;
    };
    std::vector<unsigned> codes;
    const auto deadline = Clock::now() + 10s;
    while ((codes = ours(relay_->status())).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(codes, (std::vector<unsigned>{1000}));
}

}  // namespace
}  // namespace ostrand
