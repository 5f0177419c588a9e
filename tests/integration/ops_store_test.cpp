// The operations port with a store, through the real executable, real peers, a real
// SQLite file and a real PostgreSQL: GET /deliveries shows each state with its
// attempts, a redelivery reaches the receiver at once with the same webhook-id, the
// store's metrics appear (and promtool accepts them) only with a store, and /readyz
// follows PostgreSQL going away and coming back, also when it is away at the start.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"
#include "support/postgres_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json::object payment(char hash_digit, std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1opsstore"},
              {"description", "ops store"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, hash_digit)},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

std::string id_of(char hash_digit) { return "payment_received_" + std::string(64, hash_digit); }

// Polls `check` until it holds; false after `limit`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// promtool's verdict on an exposition: its exit status and output.
std::pair<int, std::string> promtool_check(const std::string& exposition) {
    const auto path = std::filesystem::temp_directory_path() / ("ostrand-ops-store-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << exposition;
    std::string output;
    FILE* pipe = ::popen(("/usr/bin/promtool check metrics < " + path.string() + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// One service with an operations port and, unless `database_url_` is empty, a store.
template <class Suite, class Base = ::testing::Test>
class OpsStoreBase : public test::PeerSuite<Suite, Base> {
protected:
    using Peers = test::PeerSuite<Suite, Base>;

    void TearDown() override {
        if (service_) {
            service_->interrupt();
            const auto end = service_->wait(15s);
            EXPECT_TRUE(end.exited) << end.out << end.err;
            EXPECT_EQ(end.status, 0) << end.err;
        }
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    void use_sqlite() {
        char pattern[] = "/tmp/ostrand-ops-store-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        database_url_ = "sqlite:" + (folder_ / "state" / "ostrand.db").string();
    }
    // False (and the test skipped) without PostgreSQL on this machine.
    bool use_postgres() {
        if (!test::PostgresServer::available()) return false;
        pg_ = std::make_unique<test::PostgresServer>();
        database_url_ = pg_->url();
        return true;
    }

    void start(std::vector<std::string> extra = {}) {
        port_ = test::free_port();
        ops_port_ = test::free_port();
        std::vector<std::string> env = {"NWC_URI=" + Peers::wallet().uri, "NO_COLOR=1",
                                        "PORT=" + std::to_string(port_), "OSTRAND_BIND=127.0.0.1",
                                        "OSTRAND_OPS_PORT=" + std::to_string(ops_port_)};
        if (!database_url_.empty()) env.push_back("OSTRAND_DATABASE_URL=" + database_url_);
        env.insert(env.end(), extra.begin(), extra.end());
        service_ = std::make_unique<test::OstrandProcess>(env);
        ASSERT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1"))
            << "stdout:\n" << service_->out() << "\nstderr:\n" << service_->err();
    }

    test::HttpResponse ops(std::string_view method, std::string_view target) {
        test::HttpClient c(ops_port_);
        return c.request(method, target);
    }
    json::array deliveries(std::string_view query = "") {
        auto r = ops("GET", "/deliveries" + std::string(query));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).as_array();
    }
    // The first delivery with `id` in a listing.
    static std::optional<json::object> find(const json::array& rows, const std::string& id) {
        for (const auto& row : rows)
            if (row.at("id").as_string() == id) return row.as_object();
        return std::nullopt;
    }
    // Polls /readyz until it answers `status`; its last body.
    std::optional<json::object> wait_ready(unsigned status, std::chrono::milliseconds limit = 20s) {
        std::optional<json::object> body;
        const bool got = eventually(
            [&] {
                auto r = ops("GET", "/readyz");
                body = json::parse(r.body).as_object();
                return r.status == status;
            },
            limit);
        if (!got) return std::nullopt;
        return body;
    }

    std::filesystem::path folder_;
    std::unique_ptr<test::PostgresServer> pg_;
    std::string database_url_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
    std::uint16_t ops_port_ = 0;
};

// ---------------------------------------------------------------- on both databases

class OpsStore : public OpsStoreBase<OpsStore, ::testing::TestWithParam<std::string>> {
protected:
    void SetUp() override {
        OpsStoreBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam() == "postgres") {
            if (!use_postgres()) GTEST_SKIP() << "PostgreSQL is not installed";
        } else {
            use_sqlite();
        }
    }
};

TEST_P(OpsStore, DeliveriesShowEachStateAndARedeliveryIsSentAtOnceWithItsId) {
    test::HttpReceiver hook(410);
    ASSERT_NO_FATAL_FAILURE(start({"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=8"}));
    const auto started = static_cast<std::uint64_t>(std::time(nullptr));

    // '1': refused for good (410); '2': delivered.
    Peers::wallet().notify(payment('1', 1000));
    ASSERT_TRUE(hook.wait_for_requests(1, 20s)) << service_->out();
    ASSERT_TRUE(eventually([&] {
        const auto d = find(deliveries(), id_of('1'));
        return d && d->at("state") == "failed";
    })) << service_->out();
    hook.set_status(200);
    Peers::wallet().notify(payment('2', 2000));
    ASSERT_TRUE(hook.wait_for_requests(2, 20s)) << service_->out();
    ASSERT_TRUE(eventually([&] {
        const auto d = find(deliveries("?state=delivered"), id_of('2'));
        return d.has_value();
    })) << service_->out();

    // Nothing else waits, so the delivery loop sleeps until its next look (a lease
    // away): the redelivery must wake it.
    auto again = ops("POST", "/deliveries/" + id_of('2') + "/redeliver");
    ASSERT_EQ(again.status, 202) << again.body;
    EXPECT_EQ(json::parse(again.body), json::parse(R"({"id":")" + id_of('2') + R"(","state":"waiting"})"));
    ASSERT_TRUE(hook.wait_for_requests(3, 5s)) << service_->out();
    const auto requests = hook.requests();
    EXPECT_EQ(requests[2].header("webhook-id"), id_of('2'));
    EXPECT_EQ(requests[2].body, requests[1].body);
    ASSERT_TRUE(eventually([&] {
        const auto d = find(deliveries(), id_of('2'));
        return d && d->at("state") == "delivered" && d->at("attempts").as_array().size() == 2;
    })) << service_->out();

    // '3': refused with a status worth another attempt: it waits for its retry.
    hook.set_status(503);
    Peers::wallet().notify(payment('3', 3000));
    ASSERT_TRUE(hook.wait_for_requests(4, 20s)) << service_->out();
    ASSERT_TRUE(eventually([&] {
        const auto d = find(deliveries(), id_of('3'));
        return d && d->at("state") == "waiting" && !d->at("attempts").as_array().empty();
    })) << service_->out();

    // Newest first, each with its record as an object and its attempts.
    const auto rows = deliveries();
    ASSERT_EQ(rows.size(), 3u) << json::serialize(rows);
    EXPECT_EQ(rows[0].at("id").as_string(), id_of('3'));
    EXPECT_EQ(rows[1].at("id").as_string(), id_of('2'));
    EXPECT_EQ(rows[2].at("id").as_string(), id_of('1'));
    EXPECT_EQ(rows[2].at("state"), "failed");
    EXPECT_EQ(rows[2].at("notification").at("amount"), 1000);
    EXPECT_EQ(rows[2].at("notification").at("payment_hash").as_string(), std::string(64, '1'));
    const auto& refused = rows[2].at("attempts").as_array();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("status"), 410);
    EXPECT_FALSE(refused[0].as_object().contains("error"));
    const auto at = refused[0].at("at").to_number<std::uint64_t>();
    EXPECT_GE(at + 1, started);
    EXPECT_LE(at, static_cast<std::uint64_t>(std::time(nullptr)));
    EXPECT_GE(refused[0].at("duration_ms").to_number<std::int64_t>(), 0);
    const auto& delivered = rows[1].at("attempts").as_array();
    EXPECT_EQ(delivered[0].at("status"), 200);
    EXPECT_EQ(delivered[1].at("status"), 200);
    EXPECT_EQ(rows[0].at("attempts").at(0).at("status"), 503);

    // The filters and the limit.
    const auto failed = deliveries("?state=failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("id").as_string(), id_of('1'));
    EXPECT_EQ(deliveries("?limit=2").size(), 2u);
    EXPECT_EQ(ops("GET", "/deliveries?limit=0").status, 400);
    EXPECT_EQ(ops("GET", "/deliveries?state=gone").status, 400);

    // Unknown and malformed ids.
    auto unknown = ops("POST", "/deliveries/" + id_of('9') + "/redeliver");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.header("content-type"), "application/json");
    EXPECT_EQ(ops("POST", "/deliveries/..%2Fx/redeliver").status, 400);

    // The store's metrics: the waiting one counted, calls timed, promtool content.
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = ops("GET", "/metrics").body;
        return text.find("\nostrand_store_deliveries_waiting 1\n") != std::string::npos;
    })) << text;
    EXPECT_NE(text.find("\nostrand_store_errors_total 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nostrand_store_query_duration_seconds_count 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nostrand_store_query_duration_seconds_count "), std::string::npos) << text;
    if (::access("/usr/bin/promtool", X_OK) == 0) {
        const auto [status, output] = promtool_check(text);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output, "") << output;
    }
}

TEST_P(OpsStore, WithoutAWebhookARedeliveryIsRefusedAndTheStoreReportsReady) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto ready = wait_ready(200);
    ASSERT_TRUE(ready) << service_->out();
    EXPECT_EQ(ready->at("store"), json::parse(R"({"reachable":true,"held":0})"));
    Peers::wallet().notify(payment('5', 5000));
    // Kept without a delivery: nothing to list, nothing that would deliver it.
    EXPECT_EQ(deliveries().size(), 0u);
    auto r = ops("POST", "/deliveries/" + id_of('5') + "/redeliver");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_TRUE(json::parse(r.body).at("error").is_string());
}

INSTANTIATE_TEST_SUITE_P(Stores, OpsStore, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------- without a store

class OpsNoStore : public OpsStoreBase<OpsNoStore> {};

TEST_F(OpsNoStore, NeitherStoreMetricsNorDeliveryRoutesNorStoreMember) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto ready = wait_ready(200);
    ASSERT_TRUE(ready) << service_->out();
    EXPECT_FALSE(ready->contains("store"));
    EXPECT_EQ(ops("GET", "/metrics").body.find("ostrand_store_"), std::string::npos);
    auto r = ops("GET", "/deliveries");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
    EXPECT_EQ(ops("POST", "/deliveries/" + id_of('1') + "/redeliver").status, 404);
}

// ---------------------------------------------------------------- PostgreSQL away

class OpsPostgresAway : public OpsStoreBase<OpsPostgresAway> {
protected:
    void SetUp() override {
        OpsStoreBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!use_postgres()) GTEST_SKIP() << "PostgreSQL is not installed";
    }
};

TEST_F(OpsPostgresAway, ReadyzIsUnreadyWhilePostgresIsStoppedAndReadyOnceItIsBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_ready(200)) << service_->out();

    pg_->stop();
    const auto down = wait_ready(503);
    ASSERT_TRUE(down) << service_->out();
    EXPECT_EQ(down->at("ready"), false);
    EXPECT_EQ(down->at("store").at("reachable"), false);
    // The errors are counted; the scrape does not wait on the lost database.
    std::string text;
    EXPECT_TRUE(eventually([&] {
        text = ops("GET", "/metrics").body;
        return text.find("\nostrand_store_errors_total 0\n") == std::string::npos;
    })) << text;
    EXPECT_EQ(ops("GET", "/deliveries").status, 503);

    pg_->start();
    const auto up = wait_ready(200);
    ASSERT_TRUE(up) << ops("GET", "/readyz").body << "\n" << service_->out();
    EXPECT_EQ(up->at("store").at("reachable"), true);
}

TEST_F(OpsPostgresAway, StartsWithPostgresDownServesAndKeepsOnceItIsUp) {
    test::HttpReceiver hook(200);
    pg_->stop();
    ASSERT_NO_FATAL_FAILURE(start({"WEBHOOK_URL=" + hook.url("/hook"), "WEBHOOK_RETRIES=2"}));
    EXPECT_TRUE(service_->wait_for_output("cannot be reached", 5s)) << service_->out();

    // What needs no store is served.
    test::HttpClient api(port_);
    EXPECT_EQ(api.request("GET", "/info").status, 200);
    EXPECT_EQ(api.request("GET", "/balance").status, 200);
    const auto away = ops("GET", "/readyz");
    EXPECT_EQ(away.status, 503) << away.body;
    EXPECT_EQ(json::parse(away.body).at("store").at("reachable"), false);

    // A notification waits in memory meanwhile.
    Peers::wallet().notify(payment('7', 7000));
    ASSERT_TRUE(eventually([&] {
        return json::parse(ops("GET", "/readyz").body).at("store").at("held") == 1;
    })) << service_->out();
    EXPECT_EQ(hook.requests().size(), 0u);

    pg_->start();
    const auto up = wait_ready(200);
    ASSERT_TRUE(up) << service_->out();
    EXPECT_EQ(up->at("store").at("reachable"), true);
    // Ready may come a moment before the held notification is written: it is, soon.
    EXPECT_TRUE(eventually([&] {
        return json::parse(ops("GET", "/readyz").body).at("store") == json::parse(R"({"reachable":true,"held":0})");
    })) << ops("GET", "/readyz").body;
    ASSERT_TRUE(hook.wait_for_requests(1, 20s)) << service_->out();
    EXPECT_EQ(hook.requests()[0].header("webhook-id"), id_of('7'));
    ASSERT_TRUE(eventually([&] {
        const auto d = find(deliveries(), id_of('7'));
        return d && d->at("state") == "delivered";
    })) << service_->out();
}

}  // namespace
}  // namespace ostrand
