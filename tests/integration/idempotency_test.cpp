// Retrying a payment safely, through the real executable and the scripted test
// wallet: Idempotency-Key on POST /pay and POST /invoice, the guard against paying
// one invoice twice at once, and the definite answer after a wallet time-out. The
// wallet's own record of the requests it received is the evidence of what was paid.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;

const std::string full_token(40, 'F');
const std::string receive_token(40, 'R');

class Idempotency : public test::PeerSuite<Idempotency> {
protected:
    static void SetUpTestSuite() {
        test::PeerSuite<Idempotency>::SetUpTestSuite();
        if (!test::peers_available()) return;
        port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NWC_TIMEOUT=2", "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_TOKEN=" + full_token, "OSTRAND_RECEIVE_TOKEN=" + receive_token});
        if (!service_->wait_until_serving(port_)) service_.reset();
    }
    static void TearDownTestSuite() {
        service_.reset();
        test::PeerSuite<Idempotency>::TearDownTestSuite();
    }
    void SetUp() override {
        test::PeerSuite<Idempotency>::SetUp();
        ASSERT_TRUE(service_) << "ostrand did not start";
        wallet().reset();
        wallet().clear_requests();
    }

    // POST with a JSON body, the token, and each of `keys` as an Idempotency-Key line.
    static HttpResponse post(std::string_view path, std::string_view body, std::vector<std::string> keys,
                             const std::string& token = full_token) {
        HttpClient client(port_);
        HttpClient::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
        for (auto& k : keys) headers.emplace_back("Idempotency-Key", std::move(k));
        return client.request("POST", path, body, headers, "HTTP/1.1", 10s);
    }

    // The wallet's requests of `method` so far. The wallet records a request before it
    // answers, and one relay connection keeps the order: once a GET /balance is
    // answered, every request sent before it is on the record.
    static std::size_t asked(std::string_view method) {
        HttpClient client(port_);
        EXPECT_EQ(client.request("GET", "/balance", {}, {{"Authorization", "Bearer " + full_token}}).status, 200);
        std::size_t count = 0;
        for (const auto& r : wallet().requests())
            if (r.at("method").is_string() && r.at("method").get_string() == method) ++count;
        return count;
    }

    static inline std::uint16_t port_ = 0;
    static inline std::unique_ptr<test::OstrandProcess> service_;
};

std::string pay_body(std::string_view invoice) { return R"({"invoice":")" + std::string(invoice) + R"("})"; }

TEST_F(Idempotency, HeaderForms) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        int status;
    };
    const std::vector<Case> cases = {
        {"quoted", {"\"order-1\""}, 200},
        {"bare", {"order-2"}, 200},
        {"255 characters", {std::string(255, 'k')}, 200},
        {"empty", {""}, 400},
        {"empty quoted", {"\"\""}, 400},
        {"256 characters", {std::string(256, 'k')}, 400},
        {"a blank inside", {"order 3"}, 400},
        {"a quote inside", {"ord\"er"}, 400},
        {"a control character", {"ord\x01" "er"}, 400},
        {"a tab inside", {"ord\ter"}, 400},
        {"DEL", {"order\x7f"}, 400},
        {"two fields", {"order-4", "order-4"}, 400},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet().clear_requests();
        const auto r = post("/pay", pay_body("lnbc1header" + std::to_string(n++)), c.keys);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(asked("pay_invoice"), c.status == 200 ? 1u : 0u);
    }
}

TEST_F(Idempotency, RepeatsAreAnsweredFromTheFirst) {
    const auto first = post("/pay", pay_body("lnbc1repeat"), {"k-repeat"});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(first.has_header("Idempotent-Replayed"));

    const auto again = post("/pay", pay_body("lnbc1repeat"), {"\"k-repeat\""});  // the same key, quoted
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("Content-Type"), first.header("Content-Type"));
    EXPECT_EQ(again.header("Idempotent-Replayed"), "true");

    const auto other_body = post("/pay", pay_body("lnbc1other"), {"k-repeat"});
    EXPECT_EQ(other_body.status, 422);
    EXPECT_EQ(other_body.body, R"({"error":"this Idempotency-Key was used for a different request"})");
    const auto other_path = post("/invoice", pay_body("lnbc1repeat"), {"k-repeat"});
    EXPECT_EQ(other_path.status, 422);
    EXPECT_EQ(asked("pay_invoice"), 1u);

    // Another credential's keys are its own: the receive token's invoice runs.
    const auto invoice_body = R"({"amount_sats":21})";
    const auto made = post("/invoice", invoice_body, {"k-repeat"}, receive_token);
    EXPECT_EQ(made.status, 200) << made.body;
    const auto made_again = post("/invoice", invoice_body, {"k-repeat"}, receive_token);
    EXPECT_EQ(made_again.body, made.body);
    EXPECT_EQ(made_again.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(asked("make_invoice"), 1u);
}

TEST_F(Idempotency, WalletErrorsAreKeptValidationFailuresAreNot) {
    wallet().script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}, {"once", true}});
    const auto failed = post("/pay", pay_body("lnbc1fails"), {"k-error"});
    EXPECT_EQ(failed.status, 500);
    const auto replay = post("/pay", pay_body("lnbc1fails"), {"k-error"});
    EXPECT_EQ(replay.status, 500);
    EXPECT_EQ(replay.body, failed.body);
    EXPECT_EQ(replay.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(asked("pay_invoice"), 1u);

    // A body refused before the wallet is asked leaves the key unused.
    EXPECT_EQ(post("/pay", R"({"invoice":1})", {"k-valid"}).status, 422);
    EXPECT_EQ(post("/pay", "{", {"k-valid"}).status, 400);
    const auto good = post("/pay", pay_body("lnbc1valid"), {"k-valid"});
    EXPECT_EQ(good.status, 200) << good.body;
    EXPECT_FALSE(good.has_header("Idempotent-Replayed"));
    EXPECT_EQ(asked("pay_invoice"), 2u);
}

// Twenty at once, while the wallet takes its time: one payment leaves.
std::vector<HttpResponse> at_once(std::size_t n, const std::function<HttpResponse()>& send) {
    std::vector<std::future<HttpResponse>> replies;
    for (std::size_t i = 0; i < n; ++i) replies.push_back(std::async(std::launch::async, send));
    std::vector<HttpResponse> out;
    for (auto& r : replies) out.push_back(r.get());
    return out;
}

TEST_F(Idempotency, ConcurrentRepeatsPayOnce) {
    wallet().script("pay_invoice", {{"delay_ms", 1500}});
    for (const bool with_key : {true, false}) {
        SCOPED_TRACE(with_key ? "one key" : "no key");
        wallet().clear_requests();
        const std::string invoice = with_key ? "lnbc1together" : "lnbc1together-nokey";
        auto replies = at_once(20, [&] {
            return post("/pay", pay_body(invoice), with_key ? std::vector<std::string>{"k-together"}
                                                            : std::vector<std::string>{});
        });
        int ok = 0;
        int busy = 0;
        for (const auto& r : replies) {
            if (r.status == 200) ++ok;
            if (r.status == 409) {
                ++busy;
                EXPECT_EQ(r.body, with_key ? R"({"error":"a request with this Idempotency-Key is in progress"})"
                                           : R"({"error":"a payment of this invoice is already in progress"})");
                if (with_key) EXPECT_EQ(r.header("Retry-After"), "1");
            }
        }
        // A request that came after the first had finished is a repeat (with the
        // key) or a new sequential payment (without): the delay keeps them together.
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(busy, 19);
        EXPECT_EQ(asked("pay_invoice"), 1u);
    }
}

// The wallet answers after the time limit, and the payment went through: the first
// caller hears "pending", a repeat hears the preimage, and one payment was made.
TEST_F(Idempotency, LateAnswerIsResolvedByLookingItUp) {
    wallet().script("pay_invoice", {{"delay_ms", 3000}, {"once", true}});
    const auto first = post("/pay", pay_body("lnbc1late"), {"k-late"});
    EXPECT_EQ(first.status, 202) << first.body;
    EXPECT_EQ(first.body, R"({"state":"pending"})");
    EXPECT_TRUE(first.has_header("Retry-After"));

    std::optional<HttpResponse> settled;
    for (int i = 0; i < 20 && !settled; ++i) {
        auto r = post("/pay", pay_body("lnbc1late"), {"k-late"});
        if (r.status == 200) settled = r;
        else ASSERT_TRUE(r.status == 202 || r.status == 409) << r.status << " " << r.body;
        if (!settled) std::this_thread::sleep_for(200ms);  // the wallet books the payment at 3 s
    }
    ASSERT_TRUE(settled);
    const auto body = json::parse(settled->body).as_object();
    EXPECT_TRUE(body.contains("preimage"));
    EXPECT_TRUE(body.contains("fees_paid"));
    EXPECT_EQ(asked("pay_invoice"), 1u);
    // Settled is final: the next repeat is a replay.
    const auto replay = post("/pay", pay_body("lnbc1late"), {"k-late"});
    EXPECT_EQ(replay.body, settled->body);
    EXPECT_EQ(replay.header("Idempotent-Replayed"), "true");
}

// The wallet never answered, then says the payment failed: a repeat pays again.
TEST_F(Idempotency, FailedPaymentIsPaidAgain) {
    wallet().script("pay_invoice", {{"silent", true}, {"once", true}});
    const auto first = post("/pay", pay_body("lnbc1lost"), {"k-lost"});
    EXPECT_EQ(first.status, 202) << first.body;
    // Still unknown to the wallet and within the request's expiration: pending, no payment.
    const auto unknown = post("/pay", pay_body("lnbc1lost"), {"k-lost"});
    EXPECT_EQ(unknown.status, 202);
    EXPECT_EQ(asked("pay_invoice"), 1u);

    wallet().script("lookup_invoice",
                    {{"result", {{"type", "outgoing"}, {"state", "failed"}, {"invoice", "lnbc1lost"},
                                 {"payment_hash", "00"}, {"amount", 1000}, {"fees_paid", 0}}},
                     {"once", true}});
    const auto paid = post("/pay", pay_body("lnbc1lost"), {"k-lost"});
    EXPECT_EQ(paid.status, 200) << paid.body;
    EXPECT_EQ(asked("pay_invoice"), 2u);
}

// The wallet never heard the request (lost on the way): while the request could still
// be carried out (its expiration, NWC_TIMEOUT after it went, plus the margin for the
// wallet's clock) a repeat only looks; past that, a repeat pays, and the wallet has
// carried out one payment.
TEST_F(Idempotency, NeverHeardIsPaidAgainOnlyOnceTheFirstHasExpired) {
    wallet().script("pay_invoice", {{"silent", true}, {"once", true}});
    const auto sent = std::chrono::steady_clock::now();
    const auto first = post("/pay", pay_body("lnbc1unheard"), {"k-unheard"});
    EXPECT_EQ(first.status, 202) << first.body;

    std::optional<HttpResponse> paid;
    while (!paid && std::chrono::steady_clock::now() < sent + 120s) {
        auto r = post("/pay", pay_body("lnbc1unheard"), {"k-unheard"});
        if (r.status == 200) paid = r;
        else ASSERT_TRUE(r.status == 202 || r.status == 409) << r.status << " " << r.body;
        if (!paid) std::this_thread::sleep_for(1s);  // the wallet's clock margin is a minute
    }
    ASSERT_TRUE(paid);
    // Not before the first request's expiration (2 s) and its margin (60 s).
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 61s);
    EXPECT_TRUE(json::parse(paid->body).as_object().contains("preimage"));
    EXPECT_EQ(asked("pay_invoice"), 2u);  // the lost one and the one carried out

    HttpClient client(port_);
    const auto listed = client.request("GET", "/transactions?type=outgoing", {},
                                       {{"Authorization", "Bearer " + full_token}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::size_t carried_out = 0;
    const auto list = json::parse(listed.body);
    for (const auto& tx : list.at("transactions").as_array())
        if (tx.as_object().at("invoice") == "lnbc1unheard") ++carried_out;
    EXPECT_EQ(carried_out, 1u);
}

}  // namespace
}  // namespace ostrand
