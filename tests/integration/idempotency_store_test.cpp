// Idempotency keys in the store, through the real executable: a completed key is
// replayed after a restart (SQLite); on one PostgreSQL, two instances share keys, a
// payment whose instance was killed before the wallet's answer is resolved by the
// other without a second payment, concurrent repeats over both pay once, and a
// keyed payment is refused (and not paid) while the store is away. The test
// wallet's record of the requests it received is the evidence of what was paid.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/postgres_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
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

const std::string token(40, 'T');

std::string pay_body(std::string_view invoice) { return R"({"invoice":")" + std::string(invoice) + R"("})"; }

// One ostrand on the given database, NWC_TIMEOUT=2 (a lease of 7 s).
struct Instance {
    std::uint16_t port = 0;
    std::unique_ptr<test::OstrandProcess> process;

    static std::optional<Instance> start(const std::string& nwc_uri, const std::string& database_url) {
        Instance i;
        i.port = test::free_port();
        i.process = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + nwc_uri, "NWC_TIMEOUT=2", "NO_COLOR=1", "PORT=" + std::to_string(i.port),
            "OSTRAND_BIND=127.0.0.1", "OSTRAND_TOKEN=" + token, "OSTRAND_DATABASE_URL=" + database_url});
        if (!i.process->wait_until_serving(i.port, 15s, "127.0.0.1")) {
            ADD_FAILURE() << "ostrand did not start:\n" << i.process->out() << i.process->err();
            return std::nullopt;
        }
        return i;
    }

    HttpResponse post(std::string_view path, std::string_view body, std::optional<std::string> key) const {
        HttpClient client(port);
        HttpClient::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
        if (key) headers.emplace_back("Idempotency-Key", *key);
        return client.request("POST", path, body, headers, "HTTP/1.1", 10s);
    }
    // Once this is answered, every request this instance sent the wallet before it
    // is on the wallet's record (one relay connection keeps the order).
    void flush() const {
        HttpClient client(port);
        EXPECT_EQ(client.request("GET", "/balance", {}, {{"Authorization", "Bearer " + token}}).status, 200);
    }
    void stop() {
        if (!process) return;
        process->interrupt();
        process->wait(10s);
        process.reset();
    }
};

class StoredKeys : public test::PeerSuite<StoredKeys> {
protected:
    void SetUp() override {
        PeerSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wallet().reset();
        wallet().clear_requests();
    }
    static std::size_t asked(std::string_view method) {
        std::size_t count = 0;
        for (const auto& r : wallet().requests())
            if (r.at("method").is_string() && r.at("method").get_string() == method) ++count;
        return count;
    }
    // The wallet's record also holds what the instances asked at their start
    // (get_info, the catch-up's list_transactions): wait for this method itself.
    static bool wait_asked(std::string_view method, std::size_t count, std::chrono::seconds within) {
        const auto give_up = std::chrono::steady_clock::now() + within;
        while (asked(method) < count) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::unique_ptr<test::PostgresServer> postgres() {
        if (!test::PostgresServer::available()) return nullptr;
        return std::make_unique<test::PostgresServer>();
    }
};

// Twenty at once, from as many threads.
std::vector<HttpResponse> at_once(std::size_t n, const std::function<HttpResponse(std::size_t)>& send) {
    std::vector<std::future<HttpResponse>> replies;
    for (std::size_t i = 0; i < n; ++i) replies.push_back(std::async(std::launch::async, send, i));
    std::vector<HttpResponse> out;
    for (auto& r : replies) out.push_back(r.get());
    return out;
}

TEST_F(StoredKeys, ACompletedKeyIsReplayedAfterARestart) {
    char pattern[] = "/tmp/ostrand-keys-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    const std::string url = "sqlite:" + (folder / "ostrand.db").string();
    auto first = Instance::start(wallet().uri, url);
    ASSERT_TRUE(first);
    const auto paid = first->post("/pay", pay_body("lnbc1restart"), "k-restart");
    ASSERT_EQ(paid.status, 200) << paid.body;
    wallet().script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}, {"once", true}});
    const auto failed = first->post("/pay", pay_body("lnbc1restart-fails"), "k-restart-fails");
    ASSERT_EQ(failed.status, 500) << failed.body;
    first->flush();
    first->stop();
    ASSERT_EQ(asked("pay_invoice"), 2u);

    auto second = Instance::start(wallet().uri, url);
    ASSERT_TRUE(second);
    const auto again = second->post("/pay", pay_body("lnbc1restart"), "\"k-restart\"");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, paid.body);
    EXPECT_EQ(again.header("Content-Type"), paid.header("Content-Type"));
    EXPECT_EQ(again.header("Idempotent-Replayed"), "true");
    const auto failed_again = second->post("/pay", pay_body("lnbc1restart-fails"), "k-restart-fails");
    EXPECT_EQ(failed_again.status, 500);
    EXPECT_EQ(failed_again.body, failed.body);
    EXPECT_EQ(failed_again.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(second->post("/pay", pay_body("lnbc1other"), "k-restart").status, 422);
    second->flush();
    EXPECT_EQ(asked("pay_invoice"), 2u);
    second->stop();
    std::filesystem::remove_all(folder);
}

// The decisive case: the instance that published the payment is killed before the
// wallet's answer; the wallet then settles it. A retry on the other instance waits
// out the dead one's lease (409), looks the payment up and answers with its
// preimage: one pay_invoice in all.
TEST_F(StoredKeys, AKilledInstancesPaymentIsAnsweredByAnotherWithoutPayingAgain) {
    auto pg = postgres();
    if (!pg) GTEST_SKIP() << "PostgreSQL is not installed";
    const auto url = pg->url();
    auto a = Instance::start(wallet().uri, url);
    auto b = Instance::start(wallet().uri, url);
    ASSERT_TRUE(a && b);

    wallet().script("pay_invoice", {{"delay_ms", 2500}, {"once", true}});
    auto first = std::async(std::launch::async, [&] {
        try {
            return a->post("/pay", pay_body("lnbc1killed"), "k-killed");
        } catch (const std::exception&) {
            return HttpResponse{};  // the connection died with the instance
        }
    });
    ASSERT_TRUE(wait_asked("pay_invoice", 1, 10s));
    a->process->signal(SIGKILL);
    a->process->wait(10s);
    EXPECT_EQ(first.get().status, 0);

    std::optional<HttpResponse> answered;
    std::vector<int> statuses;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!answered && std::chrono::steady_clock::now() < give_up) {
        auto r = b->post("/pay", pay_body("lnbc1killed"), "k-killed");
        statuses.push_back(r.status);
        if (r.status == 200) answered = r;
        else ASSERT_TRUE(r.status == 409 || r.status == 202) << r.status << " " << r.body;
        if (!answered) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(answered) << "statuses: " << ::testing::PrintToString(statuses);
    // While the dead instance's lease runs, 409; on a slow machine it may have
    // reached its own time-out first and left the key pending: a repeat then looks
    // the payment up (202 until the wallet has it). Never a second payment.
    EXPECT_TRUE(statuses.front() == 409 || statuses.front() == 202) << statuses.front();
    const auto body = json::parse(answered->body).as_object();
    ASSERT_TRUE(body.contains("preimage"));
    EXPECT_EQ(body.at("preimage").as_string().size(), 64u);
    b->flush();
    EXPECT_EQ(asked("pay_invoice"), 1u);

    const auto replay = b->post("/pay", pay_body("lnbc1killed"), "k-killed");
    EXPECT_EQ(replay.body, answered->body);
    EXPECT_EQ(replay.header("Idempotent-Replayed"), "true");
    EXPECT_TRUE(b->process->wait_for_output("Idempotency-Key k-killed: pending payment looked up, the wallet says "
                                            "settled; answered as paid"))
        << b->process->out();
    b->stop();
}

TEST_F(StoredKeys, ConcurrentRepeatsOverTwoInstancesPayOnce) {
    auto pg = postgres();
    if (!pg) GTEST_SKIP() << "PostgreSQL is not installed";
    const auto url = pg->url();
    auto a = Instance::start(wallet().uri, url);
    auto b = Instance::start(wallet().uri, url);
    ASSERT_TRUE(a && b);
    wallet().script("pay_invoice", {{"delay_ms", 1500}});
    auto replies = at_once(20, [&](std::size_t i) {
        return (i % 2 ? *a : *b).post("/pay", pay_body("lnbc1shared"), "k-shared");
    });
    // One pays; the others find it in progress, or (on a slow machine, arriving
    // after it finished) get its reply again.
    int paid = 0;
    int busy = 0;
    int replays = 0;
    std::string paid_body;
    for (const auto& r : replies) {
        if (r.status == 200 && r.header("Idempotent-Replayed") != "true") {
            ++paid;
            paid_body = r.body;
        } else if (r.status == 200) {
            ++replays;
        } else {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(r.body, R"({"error":"a request with this Idempotency-Key is in progress"})");
            ++busy;
        }
    }
    EXPECT_EQ(paid, 1);
    EXPECT_EQ(busy + replays, 19);
    EXPECT_GE(busy, 1);
    for (const auto& r : replies)
        if (r.header("Idempotent-Replayed") == "true") EXPECT_EQ(r.body, paid_body);
    a->flush();
    b->flush();
    EXPECT_EQ(asked("pay_invoice"), 1u);
    a->stop();
    b->stop();
}

// While the database is away a keyed payment cannot be held: 503, nothing paid.
// Payments without a key do not need the store.
TEST_F(StoredKeys, AKeyedPaymentIsRefusedUnpaidWhileTheStoreIsAway) {
    auto pg = postgres();
    if (!pg) GTEST_SKIP() << "PostgreSQL is not installed";
    auto a = Instance::start(wallet().uri, pg->url());
    ASSERT_TRUE(a);
    pg->stop();
    const auto refused = a->post("/pay", pay_body("lnbc1away"), "k-away");
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"idempotency keys cannot be reached now; nothing was paid, retry later"})");
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(a->post("/pay", pay_body("lnbc1away-nokey"), std::nullopt).status, 200);
    a->flush();
    EXPECT_EQ(asked("pay_invoice"), 1u);

    pg->start();
    const auto paid = a->post("/pay", pay_body("lnbc1away"), "k-away");
    EXPECT_EQ(paid.status, 200) << paid.body;
    a->flush();
    EXPECT_EQ(asked("pay_invoice"), 2u);
    a->stop();
}

}  // namespace
}  // namespace ostrand
