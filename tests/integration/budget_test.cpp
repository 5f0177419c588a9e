// Per-payment caps and budgets of named credentials, through the real executable and
// the test wallet: the wallet's own record of the requests it received proves which
// payments were asked; GET /budget shows the books. The budget race runs 50 payments
// at once against one instance in memory, one on SQLite, and two on one PostgreSQL.

#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/store_suite.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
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
const std::string capped_token(40, 'C');
const std::string budget_token(40, 'B');
const std::string slow_token(40, 'S');
const std::string keysend_token(40, 'K');

// From BOLT 11's examples: 2500u (250000 sats), 20m (2000000 sats), 9678785340p
// (967878.534 sats), and an invoice without an amount.
const std::string coffee =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
    "qcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut"
    "353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";
const std::string hashed =
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqc"
    "yq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r"
    "6qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44";
const std::string pico =
    "lnbc9678785340p1pwmna7lpp5gc3xfm08u9qy06djf8dfflhugl6p7lgza6dsjxq454gxhj9t7a0sd8dgfkx7cmtwd68yetpd5s9xar0wfjn5g"
    "pc8qhrsdfq24f5ggrxdaezqsnvda3kkum5wfjkzmfqf3jkgem9wgsyuctwdus9xgrcyqcjcgpzgfskx6eqf9hzqnteypzxz7fzypfhg6trddjhy"
    "grcyqezcgpzfysywmm5ypxxjemgw3hxjmn8yptk7untd9hxwg3q2d6xjcmtv4ezq7pqxgsxzmnyyqcjqmt0wfjjq6t5v4khxsp5zyg3zyg3zyg"
    "3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsxqyjw5qcqp2rzjq0gxwkzc8w6323m55m4jyxcjwmy7stt9hwkwe2qxmy8zpsgg7jcuwz8"
    "7fcqqeuqqqyqqqqlgqqqqn3qq9q9qrsgqrvgkpnmps664wgkp43l22qsgdw4ve24aca4nymnxddlnp8vh9v2sdxlu5ywdxefsfvm0fq3sesf08"
    "uf6q9a2ke0hc9j6z6wlxg5z5kqpu2v9wz";
const std::string donation =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5"
    "rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls"
    "087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";

// 25 payments of 1000 sats with their 10 sat fee allowance fit exactly.
constexpr std::uint64_t race_budget_sats = 25 * 1010;

// The credentials file every instance of these tests reads.
std::string write_credentials(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto path = (folder / "credentials.json").string();
    std::ofstream(path) << R"({"credentials": [
  {"name": "shop", "token": ")" << capped_token << R"(", "scope": "full", "max_payment_sats": 250000},
  {"name": "bot", "token": ")" << budget_token << R"(", "scope": "full", "budget_sats": )" << race_budget_sats
                        << R"(, "period": "daily"},
  {"name": "agent", "token": ")" << slow_token << R"(", "scope": "full", "max_payment_sats": 2000000,
   "budget_sats": 5000000, "period": "monthly"},
  {"name": "sender", "token": ")" << keysend_token << R"(", "scope": "full", "max_payment_sats": 5000,
   "budget_sats": 8000, "period": "total"}
]})";
    return path;
}

HttpResponse call(std::uint16_t port, std::string_view method, std::string_view path, std::string_view body,
                  const std::string& token) {
    HttpClient client(port);
    HttpClient::Headers headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, path, body, headers, "HTTP/1.1", 15s);
}

HttpResponse pay(std::uint16_t port, const std::string& token, const std::string& invoice,
                 std::optional<std::uint64_t> amount_msats = std::nullopt) {
    json::object body{{"invoice", invoice}};
    if (amount_msats) body["amount"] = *amount_msats;
    return call(port, "POST", "/pay", json::serialize(body), token);
}

json::object budget_of(std::uint16_t port, const std::string& token) {
    auto r = call(port, "GET", "/budget", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
}

// Fresh invoices of `sats` each, made by the test wallet (signed, decodable).
std::vector<std::string> invoices(std::uint16_t port, std::size_t n, std::uint64_t sats) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto r = call(port, "POST", "/invoice", R"({"amount_sats":)" + std::to_string(sats) + "}", full_token);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status == 200) out.emplace_back(json::parse(r.body).at("invoice").as_string());
    }
    return out;
}

// The invoices of the wallet's pay_invoice requests so far.
std::multiset<std::string> paid_invoices(test::WalletProcess& wallet) {
    std::multiset<std::string> out;
    for (const auto& r : wallet.requests()) {
        const auto& o = r.as_object();
        if (o.at("method") == "pay_invoice") out.insert(std::string(o.at("params").at("invoice").as_string()));
    }
    return out;
}

// 50 payments at once, spread over `ports`; returns how many got each status.
std::map<unsigned, int> race(const std::vector<std::uint16_t>& ports, const std::vector<std::string>& bills) {
    std::mutex m;
    std::map<unsigned, int> statuses;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bills.size(); ++i)
        threads.emplace_back([&, i] {
            unsigned status = 0;
            try {
                auto r = pay(ports[i % ports.size()], budget_token, bills[i]);
                status = r.status;
                if (status == 403) EXPECT_EQ(r.body.rfind(R"({"error":"budget exceeded: )", 0), 0u) << r.body;
            } catch (const std::exception&) {
            }
            std::lock_guard lock(m);
            ++statuses[status];
        });
    for (auto& t : threads) t.join();
    return statuses;
}

// ---------------------------------------------------------------- one instance, memory

class Budget : public test::PeerSuite<Budget> {
protected:
    static void SetUpTestSuite() {
        test::PeerSuite<Budget>::SetUpTestSuite();
        if (!test::peers_available()) return;
        char pattern[] = "/tmp/ostrand-budget-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        port_ = test::free_port();
        ops_port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NWC_TIMEOUT=2", "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_BIND=127.0.0.1", "OSTRAND_TOKEN=" + full_token, "OSTRAND_OPS_PORT=" + std::to_string(ops_port_),
            "OSTRAND_CREDENTIALS_FILE=" + write_credentials(folder_)});
        if (!service_->wait_until_serving(port_, 20s, "127.0.0.1") ||
            !service_->wait_for_output("operations listener on", 10s))
            service_.reset();
    }
    static void TearDownTestSuite() {
        service_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        test::PeerSuite<Budget>::TearDownTestSuite();
    }
    void SetUp() override {
        test::PeerSuite<Budget>::SetUp();
        ASSERT_TRUE(service_) << "ostrand did not start";
        wallet().reset();
        wallet().clear_requests();
    }
    static inline std::filesystem::path folder_;
    static inline std::uint16_t port_ = 0;
    static inline std::uint16_t ops_port_ = 0;
    static inline std::unique_ptr<test::OstrandProcess> service_;

    // A sample's value on the operations port, e.g.
    // counter(R"(ostrand_credential_spent_msats_total{credential="shop"})"); 0 while absent.
    static std::uint64_t counter(std::string_view series) {
        HttpClient ops(ops_port_);
        return static_cast<std::uint64_t>(test::sample(ops.request("GET", "/metrics").body, series).value_or(0));
    }
    static std::uint64_t spent_msats(std::string_view credential) {
        return counter(R"(ostrand_credential_spent_msats_total{credential=")" + std::string(credential) + R"("})");
    }
    static std::uint64_t refusals(std::string_view credential, std::string_view reason) {
        return counter(R"(ostrand_credential_refusals_total{credential=")" + std::string(credential) +
                       R"(",reason=")" + std::string(reason) + R"("})");
    }
};

TEST_F(Budget, WithoutAStoreOneWarningSaysBudgetsRestartWithTheProcess) {
    EXPECT_TRUE(service_->wait_for_output("budgets are kept in memory without a store", 5s)) << service_->out();
}

TEST_F(Budget, CapsRefuseOverTheLimitBeforeTheWalletIsAsked) {
    wallet().script("pay_invoice", {{"result", {{"preimage", std::string(64, 'a')}, {"fees_paid", 0}}}});
    const auto shop_spent = spent_msats("shop");
    const auto plain_spent = spent_msats("token");
    const auto shop_refused = refusals("shop", "cap");
    struct Case {
        const char* what;
        const std::string& token;
        std::string invoice;
        std::optional<std::uint64_t> amount_msats;
        unsigned status;
        std::string error;  // for 403
    };
    const Case cases[] = {
        {"at the cap", capped_token, coffee, std::nullopt, 200, ""},
        {"under it, amountless with amount", capped_token, donation, 249'999'000, 200, ""},
        {"over it", capped_token, hashed, std::nullopt, 403,
         "payment of 2000000 sats is over this credential's limit of 250000 sats"},
        {"over it by a fraction of a sat", capped_token, pico, std::nullopt, 403,
         "payment of 967879 sats is over this credential's limit of 250000 sats"},
        {"amountless, over by its amount", capped_token, donation, 250'000'001, 403,
         "payment of 250001 sats is over this credential's limit of 250000 sats"},
        {"amountless without an amount", capped_token, donation, std::nullopt, 403,
         "the invoice has no amount and the request gives none"},
        {"unreadable, capped", capped_token, "lnbc1notaninvoice", std::nullopt, 403,
         "the invoice cannot be read: "},
        {"unreadable, the plain token passes it on", full_token, "lnbc1unreadable", std::nullopt, 200, ""},
        {"over the cap, the plain token has none", full_token, hashed, std::nullopt, 200, ""},
    };
    std::multiset<std::string> asked;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = pay(port_, c.token, c.invoice, c.amount_msats);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            const auto error = std::string(json::parse(r.body).at("error").as_string());
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            asked.insert(c.invoice);
        }
    }
    EXPECT_EQ(paid_invoices(wallet()), asked);
    // By name: what was paid (an unreadable invoice's amount is not known; the plain
    // token's payments are read only to be counted), and each refusal at the cap.
    EXPECT_EQ(spent_msats("shop") - shop_spent, 250'000'000u + 249'999'000u);
    EXPECT_EQ(spent_msats("token") - plain_spent, 2'000'000'000u);
    EXPECT_EQ(refusals("shop", "cap") - shop_refused, 5u);

    auto shown = budget_of(port_, capped_token);
    EXPECT_EQ(json::serialize(shown), R"({"budget_sats":null,"used_sats":null,"reserved_sats":null,)"
                                      R"("renews_at":null,"period":null,"max_payment_sats":250000})");
}

// A keysend names its amount outright: the cap and the budget judge it as they judge
// an invoice's, and only the payments that fit reach the wallet.
TEST_F(Budget, KeysendIsCappedAndCountedByItsAmount) {
    wallet().script("pay_keysend", {{"result", {{"preimage", std::string(64, 'b')}, {"fees_paid", 0}}}});
    const std::string pubkey = "02" + std::string(64, '1');
    const auto spent_before = spent_msats("sender");
    const auto keysend = [&](std::uint64_t sats) {
        return call(port_, "POST", "/keysend",
                    R"({"pubkey":")" + pubkey + R"(","amount":)" + std::to_string(sats * 1000) + "}", keysend_token);
    };
    struct Case {
        std::uint64_t sats;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {5000, 200, ""},  // at the cap; 3000 of the budget left
        {5001, 403, R"({"error":"payment of 5001 sats is over this credential's limit of 5000 sats"})"},
        // 3000 and its fee allowance of 30 do not fit in what is left.
        {3000, 403, R"({"error":"budget exceeded: 3000 sats left until never"})"},
        {2000, 200, ""},
    };
    std::vector<std::int64_t> asked;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sats);
        auto r = keysend(c.sats);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) EXPECT_EQ(r.body, c.error);
        else asked.push_back(static_cast<std::int64_t>(c.sats * 1000));
    }
    std::vector<std::int64_t> amounts;
    for (const auto& r : wallet().requests())
        if (r.at("method") == "pay_keysend") amounts.push_back(r.at("params").at("amount").as_int64());
    EXPECT_EQ(amounts, asked);
    const auto shown = budget_of(port_, keysend_token);
    EXPECT_EQ(shown.at("used_sats").as_int64(), 7000);
    EXPECT_EQ(shown.at("reserved_sats").as_int64(), 0);
    EXPECT_EQ(shown.at("period"), "total");
    EXPECT_EQ(spent_msats("sender") - spent_before, 7'000'000u);
    EXPECT_EQ(refusals("sender", "cap"), 1u);
    EXPECT_EQ(refusals("sender", "budget"), 1u);
}

TEST_F(Budget, FiftyConcurrentPaymentsSpendExactlyTheBudget) {
    wallet().receive(40'000'000);  // funds for the payments that fit
    const auto bills = invoices(port_, 50, 1000);
    ASSERT_EQ(bills.size(), 50u);
    wallet().clear_requests();
    const auto refused_before = refusals("bot", "budget");
    const auto spent_before = spent_msats("bot");
    auto statuses = race({port_}, bills);
    EXPECT_EQ(statuses[200], 25);
    EXPECT_EQ(statuses[403], 25);
    EXPECT_EQ(paid_invoices(wallet()).size(), 25u);
    EXPECT_EQ(refusals("bot", "budget") - refused_before, 25u);
    EXPECT_EQ(spent_msats("bot") - spent_before, 25u * 1'001'000u);
    const auto shown = budget_of(port_, budget_token);
    // The test wallet charges 1 msat of fees per sat: 1001 sats each.
    EXPECT_EQ(shown.at("used_sats").as_int64(), 25 * 1001);
    EXPECT_EQ(shown.at("reserved_sats").as_int64(), 0);
    EXPECT_EQ(shown.at("budget_sats").as_int64(), static_cast<std::int64_t>(race_budget_sats));
    EXPECT_EQ(shown.at("period"), "daily");
    EXPECT_EQ(std::string(shown.at("renews_at").as_string()).substr(10), "T00:00:00Z");
    auto again = pay(port_, budget_token, invoices(port_, 1, 300)[0]);  // 303 sats with its allowance
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(json::parse(again.body).at("error").as_string().subview().find("budget exceeded: 225 sats left until"),
              0u)
        << again.body;
}

// The payment's answer does not come in time: its reservation is held (counted as
// reserved), then ended by the lookup: settled when the wallet paid it after all,
// released when the wallet says it failed.
TEST_F(Budget, AHeldReservationEndsWhenTheLookupDecides) {
    wallet().receive(300'000'000);
    auto reserved_sats = [] { return budget_of(port_, slow_token).at("reserved_sats").as_int64(); };
    auto used_sats = [] { return budget_of(port_, slow_token).at("used_sats").as_int64(); };
    auto wait_until = [](auto f) {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms))
            if (f()) return true;
        return false;
    };
    const auto used_before = used_sats();
    const auto counted_before = spent_msats("agent");

    // Paid late: the wallet answers after the time limit, then the lookup finds it.
    // (An invoice of another node's: the test wallet's lookup by hash finds its
    // payment, not an invoice of its own.)
    wallet().script("pay_invoice", {{"delay_ms", 3000}, {"once", true}});
    auto r = pay(port_, slow_token, coffee);
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_EQ(reserved_sats(), 252'500);  // 250000 sats and the 1% allowance
    EXPECT_TRUE(wait_until([&] { return reserved_sats() == 0; }));
    EXPECT_EQ(used_sats(), used_before + 250'250);  // settled at the amount and the wallet's fees
    EXPECT_EQ(spent_msats("agent") - counted_before, 250'250'000u);  // counted by the lookup that settled it

    // Never paid: the wallet stays silent, then says the payment failed.
    wallet().script("pay_invoice", {{"silent", true}, {"once", true}});
    wallet().script("lookup_invoice", {{"result", {{"type", "outgoing"}, {"state", "failed"}, {"invoice", hashed},
                                                  {"payment_hash", std::string(64, '0')}, {"amount", 2'000'000'000},
                                                  {"fees_paid", 0}, {"created_at", 1}}}});
    r = pay(port_, slow_token, hashed);
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_EQ(reserved_sats(), 2'020'000);
    EXPECT_TRUE(wait_until([&] { return reserved_sats() == 0; }));
    EXPECT_EQ(used_sats(), used_before + 250'250);
    EXPECT_EQ(spent_msats("agent") - counted_before, 250'250'000u);  // a failed payment spends nothing
    EXPECT_EQ(paid_invoices(wallet()).count(hashed), 1u);  // asked once, never again
}

TEST_F(Budget, TheBudgetRouteShowsTheWalletsOwnBudgetWhenItOffersOne) {
    auto info = call(port_, "GET", "/info", {}, full_token);
    ASSERT_EQ(info.status, 200);
    auto methods = json::parse(info.body).at("methods").as_array();
    methods.emplace_back("get_budget");
    wallet().script("get_info", {{"result", {{"methods", methods}, {"notifications", json::array{}}}}});
    wallet().script("get_budget", {{"result", {{"used_budget", 1'500'999}, {"total_budget", 10'000'000},
                                                {"renews_at", 1'709'683'200}, {"renewal_period", "daily"}}}});
    const auto shown = budget_of(port_, capped_token);
    EXPECT_EQ(json::serialize(shown.at("wallet")),
              R"({"budget_sats":10000,"used_sats":1500,"renews_at":"2024-03-06T00:00:00Z","period":"daily"})");
    EXPECT_EQ(call(port_, "GET", "/budget", {}, full_token).status, 200);
}

// ---------------------------------------------------------------- in the store

class StoredBudget : public test::StoreSuite<StoredBudget> {};

// On SQLite one instance, on PostgreSQL two sharing the books: together they never
// pass the budget.
TEST_P(StoredBudget, FiftyConcurrentPaymentsSpendExactlyTheBudget) {
    const auto file = write_credentials(folder_);
    const std::vector<std::string> env{"NWC_TIMEOUT=5", "OSTRAND_TOKEN=" + full_token,
                                       "OSTRAND_CREDENTIALS_FILE=" + file};
    std::vector<std::uint16_t> ports{port(start(env))};
    if (postgres()) ports.push_back(port(start(env)));
    ASSERT_FALSE(HasFailure());
    wallet().reset();
    wallet().receive(40'000'000);
    const auto bills = invoices(ports[0], 50, 1000);
    ASSERT_EQ(bills.size(), 50u);
    wallet().clear_requests();
    auto statuses = race(ports, bills);
    EXPECT_EQ(statuses[200], 25);
    EXPECT_EQ(statuses[403], 25);
    EXPECT_EQ(paid_invoices(wallet()).size(), 25u);
    for (auto p : ports) {
        const auto shown = budget_of(p, budget_token);
        EXPECT_EQ(shown.at("used_sats").as_int64(), 25 * 1001);
        EXPECT_EQ(shown.at("reserved_sats").as_int64(), 0);
    }
    EXPECT_EQ(count("SELECT count(*) FROM credential_reservations"), 0u);
    EXPECT_EQ(instances_[0]->out().find("budgets are kept in memory"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoredBudget, ::testing::Values("sqlite", "postgres"), test::store_name);

}  // namespace
}  // namespace ostrand
