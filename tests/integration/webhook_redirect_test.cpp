// Redirects a webhook receiver answers with, through the real executable, a real
// relay and a wallet service: only the webhook's own origin is followed, so a
// receiver can neither make the service pay (by sending the notification on to its
// own /pay) nor have the signed request sent to another port.

#include "support/http_receiver.hpp"
#include "support/node_script.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

json::object payment(int i) {
    const std::string hash = std::to_string(5000 + i);
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1redirect" + std::to_string(i)},
              {"description", "tea"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64 - hash.size(), 'd') + hash},
              {"amount", 1000 + i},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// What the wallet was asked to pay since the last clear_requests().
std::size_t pay_requests(test::WalletProcess& wallet) {
    std::size_t n = 0;
    for (const auto& r : wallet.requests())
        if (r.as_object().at("method") == "pay_invoice") ++n;
    return n;
}

class WebhookRedirect : public test::PeerSuite<WebhookRedirect> {
protected:
    void SetUp() override {
        PeerSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wallet().clear_requests();
    }
    void TearDown() override {
        if (service_) {
            service_->interrupt();
            service_->wait(10s);
        }
    }

    test::OstrandProcess& start(const std::string& url, std::vector<std::string> env = {}) {
        env.insert(env.end(), {"NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
                               "OSTRAND_BIND=127.0.0.1", "WEBHOOK_URL=" + url});
        service_ = std::make_unique<test::OstrandProcess>(env);
        EXPECT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1")) << service_->out() << service_->err();
        return *service_;
    }

    const std::uint16_t port_ = test::free_port();  // the service's own, known before it starts
    std::unique_ptr<test::OstrandProcess> service_;
};

// 307 and 308 to the service's own /pay (no access token set): each is a failed
// delivery, and the wallet is never asked to pay.
TEST_F(WebhookRedirect, RedirectToTheServicesOwnPayMakesNoPayment) {
    test::HttpReceiver hook(200);
    const std::string pay = "http://127.0.0.1:" + std::to_string(port_) + "/pay";
    hook.redirect("/hook", 307, pay);
    auto& service = start(hook.url("/hook"));
    ASSERT_FALSE(HasFatalFailure());
    const std::string refused =
        " WARN ostrand: webhook delivery failed: error following redirect for url (" + hook.url("") + ")\n";

    wallet().notify(payment(1));
    EXPECT_TRUE(service.wait_for_output(refused)) << service.out();
    hook.redirect("/hook", 308, pay);
    wallet().notify(payment(2));
    EXPECT_TRUE(hook.wait_for_requests(2));
    EXPECT_TRUE(service.wait_for_output(refused, 10s, service.out().find(refused) + 1)) << service.out();

    // Both refusals are in, so a payment a followed redirect asked for would be too.
    EXPECT_EQ(pay_requests(wallet()), 0u) << json::serialize(wallet().requests());
    EXPECT_EQ(hook.requests().size(), 2u);
}

// A redirect to another port of the same host: that port gets nothing, so no
// signature leaves the webhook's origin; the refusal is final, not retried.
TEST_F(WebhookRedirect, RedirectToAnotherPortSendsNothingThere) {
    test::HttpReceiver hook(200);
    test::HttpReceiver other(200);
    hook.redirect("/hook", 307, other.url("/collect"));
    auto& service = start(hook.url("/hook"), {"WEBHOOK_SECRET=" + secret, "WEBHOOK_RETRIES=2"});
    ASSERT_FALSE(HasFatalFailure());

    wallet().notify(payment(3));
    EXPECT_TRUE(service.wait_for_output(" WARN ostrand: webhook delivery failed: error following redirect for url (" +
                                        hook.url("") + ") (payment_received_"))
        << service.out();
    EXPECT_TRUE(service.wait_for_output("attempt 1 of 3; not retried)\n")) << service.out();
    ASSERT_EQ(hook.requests().size(), 1u);
    EXPECT_TRUE(hook.requests()[0].header("webhook-signature"));
    EXPECT_EQ(other.requests().size(), 0u);
}

// A same-origin 307: the second request is the first again (body and headers), and
// its signature verifies with the standardwebhooks library.
TEST_F(WebhookRedirect, SameOriginRedirectCarriesTheSignedRequestWhole) {
    test::HttpReceiver hook(200);
    hook.redirect("/hook", 307, "/moved");
    auto& service = start(hook.url("/hook"), {"WEBHOOK_SECRET=" + secret});
    ASSERT_FALSE(HasFatalFailure());

    wallet().notify(payment(4));
    ASSERT_TRUE(hook.wait_for_requests(2)) << service.out();
    const auto requests = hook.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/moved");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].headers, requests[0].headers);

    json::array list;
    for (const auto& r : requests) {
        json::object headers;
        for (const auto& [name, value] : r.headers) headers[name] = value;
        list.emplace_back(json::object{{"headers", std::move(headers)}, {"body", r.body}});
    }
    const auto input = json::serialize(json::object{{"secrets", json::array{json::string(secret)}}, {"requests", list}});
    const auto run = test::run_node_script("verify-webhooks.mjs", {}, input, 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out).at("results"), (json::array{json::array{true, true}})) << run.out;
    EXPECT_EQ(service.out().find("webhook delivery failed"), std::string::npos) << service.out();
}

}  // namespace
}  // namespace ostrand
