// Signed, identified and retried webhook deliveries through the real executable,
// a real relay and a wallet service that publishes the notifications. The
// receiver side is the npm standardwebhooks library, as a receiver would use it.

#include "support/http_receiver.hpp"
#include "support/node_script.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::SseClient;

// Two secrets, as during a rotation, and one the service does not know.
const std::string secret_a = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
const std::string secret_b = "whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string secret_other = "whsec_ERERERERERERERERERERERERERERERERERERERERERE=";

std::string hash_of(int i) {
    std::string h = std::to_string(1000 + i);
    return std::string(64 - h.size(), 'e') + h;
}

json::object payment(int i) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1trust"},
              {"description", "t\u00e9a"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", hash_of(i)},
              {"amount", 1000 + i},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

std::string id_of(int i) { return "payment_received_" + hash_of(i); }

std::string event_data(SseClient& client) {
    for (;;) {
        auto block = client.next(10s);
        if (!block) throw std::runtime_error("the event stream ended");
        if (*block == ":\n\n") continue;
        const auto at = block->find("data: ");
        if (at == std::string::npos) throw std::runtime_error("unexpected block: " + *block);
        return block->substr(at + 6, block->size() - at - 6 - 2);
    }
}

// {"secrets":[...],"requests":[{"headers":{...},"body":...}]} for verify-webhooks.mjs;
// its answer: per secret, per request, true or the library's error.
json::array verify(const std::vector<std::string>& secrets, const std::vector<test::ReceivedRequest>& requests,
                   const std::string& tampered_body = {}) {
    json::array secret_list, request_list;
    for (const auto& s : secrets) secret_list.emplace_back(s);
    auto add = [&](const test::ReceivedRequest& r, const std::string& body) {
        json::object headers;
        for (const auto& [name, value] : r.headers) headers[name] = value;
        request_list.emplace_back(json::object{{"headers", std::move(headers)}, {"body", body}});
    };
    for (const auto& r : requests) add(r, r.body);
    if (!tampered_body.empty()) add(requests.at(0), tampered_body);
    const auto input = json::serialize(json::object{{"secrets", secret_list}, {"requests", request_list}});
    auto run = test::run_node_script("verify-webhooks.mjs", {}, input, 60s);
    if (run.status != 0) throw std::runtime_error("verify-webhooks.mjs failed: " + run.err);
    return json::parse(run.out).as_object().at("results").as_array();
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WebhookTrust : public test::PeerSuite<WebhookTrust> {
protected:
    void TearDown() override {
        for (auto& s : services_) {
            s->interrupt();
            s->wait(10s);
        }
        if (!secret_file_.empty()) std::filesystem::remove(secret_file_);
    }

    // Starts one more ostrand on the suite's wallet with WEBHOOK_URL and `env`; its
    // port in ports_.
    test::OstrandProcess& start(const std::string& url, std::vector<std::string> env) {
        const auto port = test::free_port();
        env.insert(env.end(), {"NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port),
                               "OSTRAND_BIND=127.0.0.1", "WEBHOOK_URL=" + url});
        services_.push_back(std::make_unique<test::OstrandProcess>(env));
        ports_.push_back(port);
        auto& s = *services_.back();
        EXPECT_TRUE(s.wait_until_serving(port, 15s, "127.0.0.1")) << "stdout:\n" << s.out() << "\nstderr:\n" << s.err();
        return s;
    }

    std::string write_secret_file(const std::string& content) {
        secret_file_ = std::filesystem::temp_directory_path() /
                       ("ostrand-webhook-secret-" + std::to_string(::getpid()) + ".txt");
        std::ofstream(secret_file_) << content << "\n";
        return secret_file_;
    }

    std::vector<std::unique_ptr<test::OstrandProcess>> services_;
    std::vector<std::uint16_t> ports_;
    std::string secret_file_;
};

// Every request the service sends verifies with either secret of a rotation; a
// changed body and an unknown secret do not.
TEST_F(WebhookTrust, SignedRequestsVerifyWithTheStandardWebhooksLibrary) {
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"), {"WEBHOOK_SECRET=" + secret_a + " " + secret_b});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(service.out().find(" INFO ostrand: webhook signing: 2 secret(s) from WEBHOOK_SECRET\n"),
              std::string::npos) << service.out();
    SseClient stream(ports_[0]);

    std::vector<std::string> data;
    for (int i = 0; i < 3; ++i) {
        wallet().notify(payment(i));
        data.push_back(event_data(stream));
        ASSERT_TRUE(hook.wait_for_requests(static_cast<std::size_t>(i) + 1)) << service.out();
    }
    const auto requests = hook.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = requests[i];
        EXPECT_EQ(r.body, data[i]);  // the body is still the record's JSON text
        EXPECT_EQ(r.header("webhook-id"), id_of(static_cast<int>(i)));
        const auto ts = std::stoll(r.header("webhook-timestamp").value_or("0"));
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_LE(std::abs(now - ts), 60);
        const auto signature = r.header("webhook-signature").value_or("");
        EXPECT_EQ(count(signature, "v1,"), 2u) << signature;
        EXPECT_EQ(count(signature, " "), 1u) << signature;
    }

    std::string tampered = requests[0].body;
    tampered.replace(tampered.find("\"amount\":1000"), 13, "\"amount\":9000");
    const auto results = verify({secret_a, secret_b, secret_other}, requests, tampered);
    const json::array accepted = {true, true, true, "No matching signature found"};
    EXPECT_EQ(results.at(0), accepted) << json::serialize(results);
    EXPECT_EQ(results.at(1), accepted) << json::serialize(results);
    for (const auto& r : results.at(2).as_array()) EXPECT_EQ(r, "No matching signature found");
}

// 500, 500, 200: three attempts with the same id and growing gaps; then a 400 is
// final at once.
TEST_F(WebhookTrust, RetriesKeepTheIdAndBackOff) {
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"), {"WEBHOOK_SECRET=" + secret_a, "WEBHOOK_RETRIES=3"});
    ASSERT_FALSE(HasFatalFailure());
    hook.script({500, 500, 200});
    wallet().notify(payment(10));
    ASSERT_TRUE(hook.wait_for_requests(3, 20s)) << service.out();
    auto requests = hook.requests();
    for (const auto& r : requests) EXPECT_EQ(r.header("webhook-id"), id_of(10));
    const auto gap1 = requests[1].received_at - requests[0].received_at;
    const auto gap2 = requests[2].received_at - requests[1].received_at;
    EXPECT_GE(gap1, 750ms);
    EXPECT_GE(gap2, 1500ms);
    EXPECT_GT(gap2, gap1);
    const auto results = verify({secret_a}, requests);
    EXPECT_EQ(results.at(0), (json::array{true, true, true})) << json::serialize(results);
    EXPECT_EQ(count(service.out(), " WARN ostrand: webhook delivery failed: answered 500 (" + id_of(10) +
                                       ", attempt "),
              2u) << service.out();

    hook.script({400});
    wallet().notify(payment(11));
    ASSERT_TRUE(service.wait_for_output(" WARN ostrand: webhook delivery failed: answered 400 (" + id_of(11) +
                                        ", attempt 1 of 4; not retried)\n"))
        << service.out();
    // A later notification goes out next: nothing of the 400 one was retried before it.
    wallet().notify(payment(12));
    ASSERT_TRUE(hook.wait_for_requests(5, 10s));
    requests = hook.requests();
    EXPECT_EQ(requests[3].header("webhook-id"), id_of(11));
    EXPECT_EQ(requests[4].header("webhook-id"), id_of(12));
}

// A receiver that never answers: notifications keep coming, the event stream
// gets each at once, and once the receiver answers every one is delivered, in
// order. Then the orderly stop with retries pending is prompt and says what it
// abandons.
TEST_F(WebhookTrust, UnansweredReceiverLosesNothingAndStreamsKeepUp) {
    test::HttpReceiver hook(200);
    auto& service = start(hook.url("/hook"), {"WEBHOOK_RETRIES=2"});
    ASSERT_FALSE(HasFatalFailure());
    SseClient stream(ports_[0]);
    hook.hold(true);
    constexpr int n = 30;
    for (int i = 0; i < n; ++i) {
        wallet().notify(payment(100 + i));
        EXPECT_NE(event_data(stream).find(hash_of(100 + i)), std::string::npos);
    }
    ASSERT_TRUE(hook.wait_for_requests(1));
    EXPECT_EQ(hook.requests().size(), 1u);  // one request in flight, the rest queued
    hook.hold(false);
    ASSERT_TRUE(hook.wait_for_requests(n, 20s)) << service.out();
    const auto requests = hook.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(requests[static_cast<std::size_t>(i)].header("webhook-id"), id_of(100 + i));
        EXPECT_FALSE(requests[static_cast<std::size_t>(i)].header("webhook-signature"));  // no secret set
    }

    // Pending retries at the stop: abandoned at once, with a line saying so.
    hook.set_status(503);
    wallet().notify(payment(200));
    ASSERT_TRUE(service.wait_for_output("answered 503 (" + id_of(200) + ", attempt 1 of 3; next in"));
    const auto before = std::chrono::steady_clock::now();
    service.interrupt();
    const auto exit = service.wait(10s);
    EXPECT_EQ(exit.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_NE(exit.out.find(" WARN ostrand: stopping: 1 webhook deliveries abandoned (1 waiting, 0 in flight)\n"),
              std::string::npos) << exit.out;
    services_.clear();
}

// Two instances on the same wallet connection give the same notification the same
// webhook-id; the secret comes from a file, as with systemd credentials.
TEST_F(WebhookTrust, TwoInstancesGiveTheSameId) {
    test::HttpReceiver hook(200);
    const auto file = write_secret_file(secret_b);
    start(hook.url("/one"), {"WEBHOOK_SECRET_FILE=" + file});
    start(hook.url("/two"), {"WEBHOOK_SECRET_FILE=" + file});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(services_[0]->out().find("webhook signing: 1 secret(s) from WEBHOOK_SECRET_FILE"), std::string::npos);
    wallet().notify(payment(300));
    ASSERT_TRUE(hook.wait_for_requests(2, 10s));
    const auto requests = hook.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].target, requests[1].target);
    EXPECT_EQ(requests[0].header("webhook-id"), id_of(300));
    EXPECT_EQ(requests[1].header("webhook-id"), id_of(300));
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(verify({secret_b}, requests).at(0), (json::array{true, true}));
}

// The variables' unusable values stop the start with status 101, naming the
// variable and never showing the value.
TEST_F(WebhookTrust, UnusableValuesStopTheStart) {
    struct Case {
        std::vector<std::string> env;
        std::string message;
        std::string hidden;
    };
    const std::vector<Case> cases = {
        {{"WEBHOOK_SECRET=whsec_c2hvcnQ="}, "WEBHOOK_SECRET must be whsec_", "c2hvcnQ"},
        {{"WEBHOOK_SECRET=s3cr3t-value-that-is-long-enough"}, "WEBHOOK_SECRET must be whsec_", "s3cr3t"},
        {{"WEBHOOK_SECRET=" + secret_a, "WEBHOOK_SECRET_FILE=/nonexistent"},
         "WEBHOOK_SECRET and WEBHOOK_SECRET_FILE are both set", "MfKQ9r8"},
        {{"WEBHOOK_RETRIES=101"}, "WEBHOOK_RETRIES must be a whole number from 0 to 100", ""},
        {{"WEBHOOK_RETRIES=-1"}, "WEBHOOK_RETRIES must be a whole number from 0 to 100", ""},
        {{"OSTRAND_SSE_REPLAY=100001"}, "OSTRAND_SSE_REPLAY must be a whole number from 0 to 100000", ""},
        {{"OSTRAND_SSE_REPLAY=lots"}, "OSTRAND_SSE_REPLAY must be a whole number from 0 to 100000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto env = c.env;
        env.insert(env.end(), {"NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=0", "OSTRAND_BIND=127.0.0.1"});
        test::OstrandProcess s(env);
        const auto exit = s.wait(15s);
        EXPECT_EQ(exit.status, 101);
        EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
        if (!c.hidden.empty()) {
            EXPECT_EQ(exit.err.find(c.hidden), std::string::npos) << exit.err;
            EXPECT_EQ(exit.out.find(c.hidden), std::string::npos) << exit.out;
        }
    }
}

}  // namespace
}  // namespace ostrand
