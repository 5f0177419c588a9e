// Relays that lie, through the real executable: one that says it closed the notification
// subscription and goes on forwarding, one silent about the wallet's info event at the
// start, and one that replays a notification older than the process after EOSE. Each
// test runs its own relays (with the control API), wallet service and ostrand, and
// counts what reaches the webhook or the HTTP caller.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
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
constexpr std::uint32_t kind_info = 13194;
constexpr std::uint32_t kind_notification = 23197;

json::object payment(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1lies"},
              {"description", "lies"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'c')},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

std::multiset<std::uint64_t> amounts(const test::HttpReceiver& hook) {
    std::multiset<std::uint64_t> out;
    for (const auto& r : hook.requests())
        out.insert(json::parse(r.body).as_object().at("amount").to_number<std::uint64_t>());
    return out;
}

// POST `body` to a peer's control API; the JSON answer.
json::value control(std::uint16_t port, std::string_view path, const json::object& body) {
    test::HttpClient c(port);
    auto r = c.request("POST", path, json::serialize(body), {{"Content-Type", "application/json"}});
    if (r.status != 200) throw std::runtime_error("control " + std::string(path) + ": " + r.body);
    return json::parse(r.body);
}

class RelayLies : public ::testing::Test {
protected:
    void SetUp() override { OSTRAND_SKIP_WITHOUT_PEERS(); }
    void TearDown() override {
        if (service_) {
            service_->interrupt();
            service_->wait(10s);
        }
    }

    test::RelayProcess& relay() {
        relays_.push_back(std::make_unique<test::RelayProcess>(test::RelayProcess::start({.control = true})));
        return *relays_.back();
    }

    // ostrand on the wallet's URI (its relays), posting to `hook`, with the ops port.
    test::OstrandProcess& start(const test::WalletProcess& wallet, const test::HttpReceiver& hook,
                                std::vector<std::string> extra = {}) {
        port_ = test::free_port();
        ops_port_ = test::free_port();
        std::vector<std::string> env{"NWC_URI=" + wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
                                     "OSTRAND_OPS_PORT=" + std::to_string(ops_port_),
                                     "WEBHOOK_URL=" + hook.url("/hook")};
        env.insert(env.end(), extra.begin(), extra.end());
        service_ = std::make_unique<test::OstrandProcess>(env);
        serving_ = service_->wait_until_serving(port_);
        EXPECT_TRUE(serving_) << service_->out() << service_->err();
        return *service_;
    }

    json::object readyz() {
        test::HttpClient c(ops_port_);
        return json::parse(c.request("GET", "/readyz").body).as_object();
    }
    // Polls /readyz until `want` holds of it; the last body.
    json::object wait_readyz(const std::function<bool(const json::object&)>& want, std::chrono::milliseconds limit) {
        const auto give_up = Clock::now() + limit;
        auto body = readyz();
        while (!want(body) && Clock::now() < give_up) {
            std::this_thread::sleep_for(50ms);
            body = readyz();
        }
        return body;
    }
    // /readyz's "notification_closes" of the relay on `port`; -1 when not shown.
    static int closes_of(const json::object& body, std::uint16_t port) {
        for (const auto& r : body.at("relays").as_array()) {
            if (r.at("url").as_string().find(":" + std::to_string(port)) == json::string::npos) continue;
            const auto* closes = r.as_object().if_contains("notification_closes");
            return closes ? closes->to_number<int>() : -1;
        }
        return -1;
    }
    // /readyz's "encryption_assumed"; nullopt when not shown.
    static std::optional<bool> assumed(const json::object& body) {
        const auto* v = body.if_contains("encryption_assumed");
        if (!v || !v->is_bool()) return std::nullopt;
        return v->as_bool();
    }
    std::string metrics() {
        test::HttpClient c(ops_port_);
        return c.request("GET", "/metrics").body;
    }

    std::vector<std::unique_ptr<test::RelayProcess>> relays_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
    std::uint16_t ops_port_ = 0;
    bool serving_ = false;
};

// A relay that sends CLOSED for the notification subscription and goes on forwarding,
// beside an honest one: every notification reaches the webhook once, the CLOSEDs are
// counted, /readyz names the relay, and a WARN line says it keeps closing.
TEST_F(RelayLies, ARelayThatClosesTheNotificationSubscriptionSilencesNothing) {
    auto& liar = relay();
    auto& honest = relay();
    auto wallet = test::WalletProcess::start({liar.url, honest.url});
    test::HttpReceiver hook(200);
    auto& service = start(wallet, hook);
    ASSERT_FALSE(HasFailure());

    const auto mark = service.out().size();
    ASSERT_EQ(control(liar.control_port, "/lie", {{"subscription", notifications_sub}}).at("clients"), 1);
    ASSERT_TRUE(service.wait_for_output("closed subscription nwc-notifications", 10s, mark)) << service.out();

    for (std::uint64_t n = 1; n <= 10; ++n) wallet.notify(payment(n));
    const bool all = hook.wait_for_requests(10, 15s);
    const auto got = amounts(hook);
    std::cout << "[ figures ] notifications delivered beside a lying relay: " << got.size() << " of 10\n";
    EXPECT_TRUE(all) << service.out().substr(mark);
    EXPECT_EQ(got, (std::multiset<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    const auto body = readyz();
    EXPECT_GE(closes_of(body, liar.port), 1) << body;
    EXPECT_EQ(closes_of(body, honest.port), 0) << body;
    EXPECT_NE(metrics().find("ostrand_relay_notification_subscription_closed_total{relay=\"" + liar.url + "\"} "),
              std::string::npos);
    // Placed again ten seconds after the CLOSED, and closed again.
    EXPECT_TRUE(service.wait_for_output("Relay " + liar.url + " keeps closing the notification subscription", 20s,
                                        mark))
        << service.out().substr(mark);
    EXPECT_GE(closes_of(readyz(), liar.port), 2);
    EXPECT_EQ(hook.requests().size(), 10u);
}

// The same relay alone: a notification published after its CLOSED still arrives.
TEST_F(RelayLies, ALoneRelayThatClosesTheSubscriptionStillDelivers) {
    auto& liar = relay();
    auto wallet = test::WalletProcess::start({liar.url});
    test::HttpReceiver hook(200);
    auto& service = start(wallet, hook);
    ASSERT_FALSE(HasFailure());
    const auto mark = service.out().size();
    control(liar.control_port, "/lie", {{"subscription", notifications_sub}});
    ASSERT_TRUE(service.wait_for_output("closed subscription nwc-notifications", 10s, mark)) << service.out();
    wallet.notify(payment(3));
    const bool arrived = hook.wait_for_requests(1, 10s);
    std::cout << "[ figures ] notification after a lone relay's CLOSED delivered: " << hook.requests().size()
              << " of 1\n";
    EXPECT_TRUE(arrived) << service.out().substr(mark);
}

// The relay holds back the wallet's info event while ostrand starts: the encryption is
// assumed (NIP-04, which this wallet refuses) and /readyz says so. Once the relay speaks,
// ostrand switches to NIP-44 and the calls are answered.
TEST_F(RelayLies, ARelaySilentAtTheStartDoesNotPinNip04) {
    struct Recovery {
        const char* what;
        // After the first refused call: the relay recovers.
        std::function<void(test::RelayProcess&, test::OstrandProcess&)> recover;
    };
    const Recovery recoveries[] = {
        {"the relay answers the request it held",
         [](test::RelayProcess& r, test::OstrandProcess&) {
             EXPECT_GE(control(r.control_port, "/withhold", {{"kinds", json::array{}}}).at("released").to_number<int>(), 1);
         }},
        {"the connection is lost and comes back",
         [](test::RelayProcess& r, test::OstrandProcess& s) {
             const auto mark = s.out().size();
             ASSERT_EQ(r.drop("nwc-responses", 1s), 1u);
             control(r.control_port, "/withhold", {{"kinds", json::array{}}});
             ASSERT_TRUE(s.wait_for_output("Reconnected to relay", 10s, mark)) << s.out().substr(mark);
         }},
    };
    for (const auto& recovery : recoveries) {
        SCOPED_TRACE(recovery.what);
        relays_.clear();
        auto& silent = relay();
        auto wallet = test::WalletProcess::start({silent.url}, "nip44");
        control(silent.control_port, "/withhold", {{"kinds", json::array{kind_info}}});
        test::HttpReceiver hook(200);
        auto& service = start(wallet, hook, {"NWC_TIMEOUT=2"});
        ASSERT_TRUE(serving_);

        auto before = readyz();
        EXPECT_EQ(before.at("encryption"), "nip04") << before;
        EXPECT_EQ(assumed(before), true) << before;
        test::HttpClient api(port_);
        auto refused = api.request("GET", "/balance");
        EXPECT_NE(refused.status, 200) << refused.body;
        EXPECT_NE(refused.body.find("UnsupportedEncryption"), std::string::npos) << refused.body;

        recovery.recover(silent, service);
        const auto after = wait_readyz([](const json::object& b) { return b.at("encryption") == "nip44_v2"; }, 10s);
        EXPECT_EQ(after.at("encryption"), "nip44_v2") << after << service.out();
        EXPECT_EQ(assumed(after), false) << after;
        int answered = 0;
        for (int i = 0; i < 3; ++i) answered += api.request("GET", "/balance").status == 200;
        std::cout << "[ figures ] " << recovery.what << ": calls answered after recovery: " << answered
                  << " of 3\n";
        EXPECT_EQ(answered, 3) << service.out();

        // Notifications now come in the negotiated kind.
        wallet.notify(payment(5));
        EXPECT_TRUE(hook.wait_for_requests(1, 10s)) << service.out();
        EXPECT_EQ(amounts(hook).count(5), 1u);
        service_->interrupt();
        service_->wait(10s);
        service_.reset();
    }
}

// After EOSE, a validly signed and encrypted notification created an hour ago is never
// relayed live (a restarted ostrand would deliver it twice); a fresh one is.
TEST_F(RelayLies, ANotificationOlderThanTheProcessIsNotRelayedAfterEose) {
    auto& r = relay();
    auto wallet = test::WalletProcess::start({r.url});
    test::HttpReceiver hook(200);
    auto& service = start(wallet, hook);
    ASSERT_FALSE(HasFailure());
    wallet.notify(payment(1));
    ASSERT_TRUE(hook.wait_for_requests(1, 10s)) << service.out();

    auto push = [&](std::uint64_t amount, std::int64_t age_secs) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        auto signed_event = wallet.publish({{"kind", kind_notification},
                                            {"tags", json::array{json::array{"p", wallet.client_pubkey}}},
                                            {"content", json::serialize(payment(amount))},
                                            {"created_at", now - age_secs}},
                                           false, "nip44");
        const json::array frame{"EVENT", notifications_sub, signed_event.at("event")};
        EXPECT_EQ(r.push_text(json::serialize(frame)).clients, 2u);  // ostrand and the wallet
    };
    push(2, 3600);
    push(3, 0);
    const bool fresh = hook.wait_for_requests(2, 10s);
    const auto got = amounts(hook);
    std::cout << "[ figures ] an hour-old notification pushed after EOSE delivered: " << got.count(2)
              << " times; the fresh one: " << got.count(3) << " times\n";
    EXPECT_TRUE(fresh) << service.out();
    // Frames of one connection are read in order: the old one came before the fresh one.
    EXPECT_EQ(got, (std::multiset<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace ostrand
