// Webhook delivery through the real executable: a real relay, a wallet service that
// publishes notifications, and a loopback HTTP server that records what arrives.
// The request on the wire, its body against the event stream's data for the same
// notification, answers of any status, and the WARN lines of failed deliveries.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::SseClient;

json::object payment(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1hook"},
              {"description", "t\u00e9a \"hot\""},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'a')},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000},
              {"metadata", {{"b", 2}, {"a", 1}}}}}};
}

// The data of the next event (keep-alive comments skipped).
std::string next_data(SseClient& client) {
    for (;;) {
        auto block = client.next(10s);
        if (!block) throw std::runtime_error("the event stream ended");
        if (*block == ":\n\n") continue;
        const std::string_view prefix = "event: payment_received\ndata: ";
        if (block->rfind(prefix, 0) != 0 || block->size() < prefix.size() + 2)
            throw std::runtime_error("unexpected block: " + *block);
        return block->substr(prefix.size(), block->size() - prefix.size() - 2);
    }
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One relay and a wallet service serve the suite; each test runs its own ostrand.
class WebhookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::peers_available()) return;
        try {
            relay_ = std::make_unique<test::RelayProcess>(test::RelayProcess::start());
            wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}));
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        wallet_.reset();
        relay_.reset();
    }
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(wallet_) << start_error_;
    }
    void TearDown() override {
        if (service_) {
            service_->interrupt();
            service_->wait(10s);
        }
    }

    // Starts ostrand with WEBHOOK_URL set to `url` and waits until it serves. On
    // loopback: these tests count WARN lines, and the startup warning about open
    // access is only written for other addresses.
    void start(const std::string& url) {
        port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet_->uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_BIND=127.0.0.1", "WEBHOOK_URL=" + url});
        ASSERT_TRUE(service_->wait_until_serving(port_, std::chrono::milliseconds(15000), "127.0.0.1"))
            << "stdout:\n" << service_->out() << "\nstderr:\n" << service_->err();
    }

    static std::unique_ptr<test::RelayProcess> relay_;
    static std::unique_ptr<test::WalletProcess> wallet_;
    static std::string start_error_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
};

std::unique_ptr<test::RelayProcess> WebhookTest::relay_;
std::unique_ptr<test::WalletProcess> WebhookTest::wallet_;
std::string WebhookTest::start_error_;

TEST_F(WebhookTest, PostsEachNotificationOnceWithTheEventStreamData) {
    test::HttpReceiver hook(200);
    const std::string url = hook.url("/hooks/ostrand?token=abc");
    ASSERT_NO_FATAL_FAILURE(start(url));
    // The address is shown without its path and query, which may hold a secret.
    EXPECT_NE(service_->out().find(" INFO ostrand: webhook enabled: " + hook.url("") + "\n"), std::string::npos)
        << service_->out();

    SseClient stream(port_);
    std::vector<std::string> data;

    // 200, then 500 twice, then 200 again: every answer counts as delivered, nothing
    // is sent twice, and the deliveries keep their order.
    const std::vector<unsigned> statuses = {200, 500, 500, 200};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        hook.set_status(statuses[i]);
        wallet_->notify(payment(1000 + i));
        data.push_back(next_data(stream));
        ASSERT_TRUE(hook.wait_for_requests(i + 1)) << "request " << i << " did not arrive";
    }
    auto requests = hook.requests();
    ASSERT_EQ(requests.size(), statuses.size());

    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/hooks/ostrand?token=abc");
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.body, data[i]);
        EXPECT_EQ(json::parse(r.body).as_object().at("amount").to_number<std::uint64_t>(), 1000 + i);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(hook.port()));
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_FALSE(r.header("User-Agent")) << r.raw_head;
        std::set<std::string> names;
        for (const auto& [name, value] : r.headers) names.insert(lower(name));
        EXPECT_EQ(names, (std::set<std::string>{"host", "accept", "content-type", "content-length"}))
            << r.raw_head;
    }
    EXPECT_EQ(data[0], R"({"notification_type":"payment_received","type":"incoming","state":"settled",)"
                       R"("invoice":"lnbc1hook","description":"téa \"hot\"","preimage":")" +
                           std::string(64, '1') + R"(","payment_hash":")" + std::string(64, 'a') +
                           R"(","amount":1000,"fees_paid":0,"settled_at":1700000000,"metadata":{"a":1,"b":2}})");

    // A 500 is no failure: no WARN line at all.
    service_->interrupt();
    auto exit = service_->wait(10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out.find(" WARN "), std::string::npos) << exit.out;
}

// Deliveries go one at a time: while the receiver sits on the first request, the
// second notification waits (the event stream has it at once); it is posted only
// after the first answer.
TEST_F(WebhookTest, NextDeliveryWaitsForTheAnswerToThePreviousOne) {
    test::HttpReceiver hook(200);
    ASSERT_NO_FATAL_FAILURE(start(hook.url("/hook")));
    SseClient stream(port_);

    hook.hold(true);
    wallet_->notify(payment(3000));
    const auto first = next_data(stream);
    ASSERT_TRUE(hook.wait_for_requests(1));
    wallet_->notify(payment(3001));
    const auto second = next_data(stream);
    EXPECT_FALSE(hook.wait_for_requests(2, 300ms)) << "posted before the first was answered";

    hook.hold(false);
    ASSERT_TRUE(hook.wait_for_requests(2));
    auto requests = hook.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, first);
    EXPECT_EQ(requests[1].body, second);
}

struct FailingCase {
    const char* name;
    std::string url;
    std::string reason;  // what follows "webhook delivery failed: "
    std::string shown;   // the address as the startup line shows it
};

// Unusable and unreachable addresses: one WARN line per notification, and the event
// stream goes on regardless.
TEST_F(WebhookTest, FailedDeliveriesWarnOncePerNotification) {
    const std::string refused_origin = "http://127.0.0.1:" + std::to_string(test::free_port());
    const std::string refused = refused_origin + "/hook";
    // Addresses are shown without their paths, which may hold a secret.
    const std::vector<FailingCase> cases = {
        {"empty address", "", "builder error", ""},
        {"refused connection", refused, "error sending request for url (" + refused_origin + ")", refused_origin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.url));
        EXPECT_NE(service_->out().find(" INFO ostrand: webhook enabled: " + c.shown + "\n"),
                  std::string::npos)
            << service_->out();

        SseClient stream(port_);
        const std::string line = " WARN ostrand: webhook delivery failed: " + c.reason + "\n";
        std::size_t from = service_->out().size();
        for (std::uint64_t i = 0; i < 2; ++i) {
            wallet_->notify(payment(2000 + i));
            EXPECT_EQ(json::parse(next_data(stream)).as_object().at("amount").to_number<std::uint64_t>(),
                      2000 + i);
            ASSERT_TRUE(service_->wait_for_output(line, 10s, from)) << service_->out();
            from = service_->out().rfind(line) + line.size();
        }

        service_->interrupt();
        auto exit = service_->wait(10s);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(count(exit.out, " WARN "), 2u) << exit.out;
        EXPECT_EQ(count(exit.out, line), 2u) << exit.out;
        service_.reset();
    }
}

}  // namespace
}  // namespace ostrand
