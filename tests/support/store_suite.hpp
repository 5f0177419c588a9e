#pragma once
// A suite of tests of the real executable on a store, parameterised by the database
// ("sqlite...": a file in the test's temporary folder; "postgres...": a server of the
// test's own, skipped where PostgreSQL is not installed), with the shared relay and
// wallet of PeerSuite. Instances are started on the same database and ended in
// TearDown (SIGINT, then SIGKILL).
//
//   class MySuite : public test::StoreSuite<MySuite> {};
//   TEST_P(MySuite, Something) { auto& a = start({"WEBHOOK_URL=..."}); ... query("SELECT ...") ... }
//   INSTANTIATE_TEST_SUITE_P(Stores, MySuite, ::testing::Values("sqlite", "postgres"), test::store_name);
//
// Events read from a stream are named by their notification id
// ("<notification_type>_<payment_hash>"), whether or not they carry an id line.

#include "support/database.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/postgres_server.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::test {

inline std::string store_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// The notification id of one event-stream block ("" for a comment or anything else).
inline std::string event_id(const std::string& block) {
    std::string type, data;
    std::size_t at = 0;
    while (at < block.size()) {
        const auto end = block.find('\n', at);
        const auto line = block.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("event: ", 0) == 0) type = line.substr(7);
        if (line.rfind("data: ", 0) == 0) data = line.substr(6);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (type.empty() || data.empty()) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(data, ec);
    if (ec || !v.is_object() || !v.as_object().contains("payment_hash")) return "(unreadable) " + block;
    return type + "_" + std::string(v.as_object().at("payment_hash").as_string());
}

// The ids of the next `n` events (comments skipped); fewer when `within` ran out or
// the stream ended first.
inline std::vector<std::string> read_events(SseClient& client, std::size_t n, std::chrono::milliseconds within) {
    std::vector<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ids.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        try {
            auto block = client.next(left);
            if (!block) break;
            if (auto id = event_id(*block); !id.empty()) ids.push_back(std::move(id));
        } catch (const HttpClientError&) {
            break;  // the time ran out
        }
    }
    return ids;
}

// A notification of a payment with a hash of the test's choosing.
inline boost::json::object payment(const std::string& hash, std::uint64_t amount = 1000) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1stored"},
              {"description", "stored"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", hash},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}
// 64 hex digits: `prefix` digits, then `n` in decimal.
inline std::string hash_of(char prefix, int n) {
    const auto digits = std::to_string(n);
    return std::string(64 - digits.size(), prefix) + digits;
}
inline std::string id_of(const std::string& hash) { return "payment_received_" + hash; }

template <class Suite>
class StoreSuite : public PeerSuite<Suite, ::testing::TestWithParam<std::string>> {
protected:
    using Base = PeerSuite<Suite, ::testing::TestWithParam<std::string>>;

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        char pattern[] = "/tmp/ostrand-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        if (postgres()) {
            if (!PostgresServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
            pg_ = std::make_unique<PostgresServer>();
            database_url_ = pg_->url();
        } else {
            database_url_ = "sqlite:" + sqlite_path();
        }
    }
    void TearDown() override {
        for (auto& s : instances_) s->interrupt();
        for (auto& s : instances_) s->wait(std::chrono::seconds(10));
        instances_.clear();
        pg_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // The parameter names the database first ("postgres", "postgres_stopped", ...).
    bool postgres() const { return this->GetParam().rfind("postgres", 0) == 0; }
    std::string sqlite_path() const { return (folder_ / "state" / "ostrand.db").string(); }

    // The environment of an instance on the suite's database, serving on `port`.
    std::vector<std::string> environment(std::uint16_t port, const std::vector<std::string>& extra) const {
        std::vector<std::string> env = {"NWC_URI=" + this->wallet().uri, "NO_COLOR=1",
                                        "PORT=" + std::to_string(port), "OSTRAND_BIND=127.0.0.1",
                                        "OSTRAND_DATABASE_URL=" + database_url_};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Starts one more instance and waits until it serves (port() gives its port).
    OstrandProcess& start(const std::vector<std::string>& extra = {}) {
        const auto port = free_port();
        instances_.push_back(std::make_unique<OstrandProcess>(environment(port, extra)));
        ports_.push_back(port);
        auto& s = *instances_.back();
        EXPECT_TRUE(s.wait_until_serving(port, std::chrono::seconds(20), "127.0.0.1"))
            << "stdout:\n" << s.out() << "\nstderr:\n" << s.err();
        return s;
    }
    std::uint16_t port(const OstrandProcess& s) const {
        for (std::size_t i = 0; i < instances_.size(); ++i)
            if (instances_[i].get() == &s) return ports_[i];
        return 0;
    }

    Rows query(const std::string& sql) const {
        return postgres() ? pg_query(database_url_, sql) : sqlite_query(sqlite_path(), sql);
    }
    std::size_t count(const std::string& sql) const { return std::stoul(query(sql).at(0).at(0)); }
    // Polls `sql` (a count) until it is `n`; false when `within` runs out first.
    bool wait_count(const std::string& sql, std::size_t n, std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (count(sql) == n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::filesystem::path folder_;
    std::unique_ptr<PostgresServer> pg_;
    std::string database_url_;
    std::vector<std::unique_ptr<OstrandProcess>> instances_;
    std::vector<std::uint16_t> ports_;
};

}  // namespace ostrand::test
