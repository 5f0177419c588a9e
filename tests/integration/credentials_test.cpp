// Named credentials through the real executable, a real relay and wallet service:
// every route against every kind of scope (beside the plain tokens), the rate limit
// and its fields, the wallet's own limits as statuses, the name (never the token) in
// the access line, the metrics and the operations port, SIGHUP reloads, and a file
// that stops the start.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;

// In CredentialsApi the first two tokens go to the service through its environment and the other
// four through the credentials file, admin's only as a digest. TearDownTestSuite searches the
// output for each of them, so they must stay strings that would not turn up there by chance.
const std::string full_token = "full-token-0123456789abcdefghijklmnopqrstuv";
const std::string receive_token = "receive-token-ZYXWVUTSRQPONMLKJIHGFEDCBA98";
const std::string admin_token = "admin-token-0123456789abcdefghijklmnopqrst";
const std::string shop_token = "shop-token-0123456789abcdefghijklmnopqrstuv";
const std::string agent_token = "agent-token-0123456789abcdefghijklmnopqrstu";
const std::string bot_token = "bot-token-0123456789abcdefghijklmnopqrstuvw";

// Lowercase hex, two digits a byte, so always 64 characters. The result is both written into the
// credentials file and searched for in the service's output.
std::string sha256_hex(std::string_view text) {
    // SHA256 writes exactly 32 bytes here and does not check the size of the buffer.
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        // The high half of the byte comes first: 0xa7 gives 10, then 7, so "a7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A private directory that lives as long as the object and goes with everything in it. A service
// that is to read or reload a file from it must therefore be stopped first.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-credentials-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the name is
        // known only after the call.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        // With an error code remove_all does not throw a filesystem error, which would end the
        // test program if it left a destructor. A directory that cannot be removed is left behind.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Written whole under a temporary name, then renamed: a reload never reads half a file.
    fs::path write(const std::string& name, const std::string& content) const {
        // The temporary file sits in the same directory because a rename replaces its target in
        // one step only within a filesystem.
        const auto part = path / (name + ".part");
        // The unnamed stream is closed at the end of this statement, so the content is flushed
        // before the rename. A named stream would still be open there, perhaps with part of the
        // text in its buffer.
        std::ofstream(part, std::ios::binary) << content;
        fs::rename(part, path / name);
        return path / name;
    }
};

// The order of the members matters: the relay is started first because the wallet is started with
// its URL, and they are destroyed the other way round.
struct Peers {
    test::RelayProcess relay = test::RelayProcess::start();
    test::WalletProcess wallet = test::WalletProcess::start({relay.url});
};

// The admin token is given as its digest: the file need not hold the secret.
std::string suite_file() {
    // The order of the entries is relied on: the operations port lists the two plain tokens first
    // and these four after them, so agent is expected at index 4 and bot at index 5. Only bot has
    // a rate, which keeps 429 out of the tests that use the other names.
    return R"({"credentials": [
  {"name": "admin", "token_sha256": ")" + sha256_hex(admin_token) + R"(", "scope": "full"},
  {"name": "shop", "token": ")" + shop_token + R"(", "scope": "receive"},
  {"name": "agent", "token": ")" + agent_token + R"(", "scope": ["/balance", "/invoice/{payment_hash}"]},
  {"name": "bot", "token": ")" + bot_token + R"(", "scope": "full", "rate_per_second": 0.5, "burst": 2}
]})";
}

// One relay, wallet and service serve the whole suite. SetUp puts the wallet back between tests,
// but the service keeps its counters and rate buckets from one test to the next. This is why bot's
// token is spent in a single test, which expects a full bucket at its start and a refusal count of
// exactly 1 at its end.
class CredentialsApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the peers the pointers stay null; SetUp then skips each test and
        // TearDownTestSuite passes over the service.
        if (!test::peers_available()) return;
        peers_ = std::make_unique<Peers>();
        dir_ = std::make_unique<TempDir>();
        // Written before the service is started, which gets the path in its environment.
        const auto file = dir_->write("credentials.json", suite_file());
        port_ = test::free_port();
        ops_port_ = test::free_port();
        // The trace level serves two checks: the route test waits for access lines in this output,
        // and TearDownTestSuite has the fullest possible text to search for secrets.
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + peers_->wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_OPS_PORT=" + std::to_string(ops_port_), "OSTRAND_TOKEN=" + full_token,
            "OSTRAND_RECEIVE_TOKEN=" + receive_token, "OSTRAND_CREDENTIALS_FILE=" + file.string(),
            "OSTRAND_LOG=ostrand=trace,nwc=trace,http_server=trace"});
        // A failed start is only noted here. SetUp asserts on the text, so every test that runs
        // shows the service's output as the reason for its failure.
        if (!service_->wait_until_serving(port_)) start_error_ = "not serving:\n" + service_->out() + service_->err();
    }
    static void TearDownTestSuite() {
        if (service_) {
            // The service is stopped before the search, so that the output is complete and
            // includes whatever is written on the way down.
            service_->interrupt();
            auto end = service_->wait(10s);
            EXPECT_EQ(end.status, 0) << end.err;
            // The digest is searched for as well: it is what the file holds in place of admin's
            // token, and it must not be echoed either.
            for (const auto& secret : {full_token, receive_token, admin_token, shop_token, agent_token, bot_token,
                                       sha256_hex(admin_token)}) {
                EXPECT_EQ(end.out.find(secret), std::string::npos) << secret;
                EXPECT_EQ(end.err.find(secret), std::string::npos) << secret;
            }
        }
        // The service goes first because it uses the file and the peers released after it.
        service_.reset();
        dir_.reset();
        peers_.reset();
    }
    void SetUp() override {
        // This has to come first: without the peers, service_ and peers_ are null and the lines
        // below could not work.
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(service_ && start_error_.empty()) << start_error_;
        peers_->wallet.reset();
        // The wallet is shared by the suite, so its list of requests is emptied here. A count such
        // as "exactly one request" then concerns the current test alone.
        peers_->wallet.clear_requests();
    }

    // Each call opens its own connection, so no test depends on the state an earlier request left
    // on one.
    static HttpResponse get(std::string_view target, const std::string& token) {
        HttpClient client(port_);
        return client.request("GET", target, {}, {{"Authorization", "Bearer " + token}});
    }

    // Static because the peers are started once in SetUpTestSuite, while googletest builds a new
    // fixture object for each test.
    static std::unique_ptr<Peers> peers_;
    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<test::OstrandProcess> service_;
    static std::uint16_t port_, ops_port_;
    // Empty both when the service came up and when it was never started, which is why SetUp looks
    // at service_ too.
    static std::string start_error_;
};

std::unique_ptr<Peers> CredentialsApi::peers_;
std::unique_ptr<TempDir> CredentialsApi::dir_;
std::unique_ptr<test::OstrandProcess> CredentialsApi::service_;
std::uint16_t CredentialsApi::port_ = 0;
std::uint16_t CredentialsApi::ops_port_ = 0;
std::string CredentialsApi::start_error_;

// The target is what is sent and the pattern is how a scope list writes the same route. They
// differ for "/invoice/abc", which the list knows as "/invoice/{payment_hash}".
struct Route {
    std::string_view method, target, pattern, body;
    std::string_view nip47;   // what the wallet is asked; empty for the event stream
    std::string_view result;  // the wallet's scripted result
    // True for what a receive scope must refuse; among the routes below that is only POST /pay.
    bool spends;
};

const Route routes[] = {
    {"GET", "/info", "/info", "", "get_info", R"({"methods":[]})", false},
    {"GET", "/balance", "/balance", "", "get_balance", R"({"balance":1000})", false},
    {"GET", "/invoice/abc", "/invoice/{payment_hash}", "", "lookup_invoice",
     R"({"payment_hash":"abc","amount":1,"fees_paid":0})", false},
    {"GET", "/transactions", "/transactions", "", "list_transactions", R"({"transactions":[]})", false},
    {"GET", "/events", "/events", "", "", "", false},
    {"POST", "/invoice", "/invoice", R"({"amount_sats":21})", "make_invoice", R"({"invoice":"lnbc1"})", false},
    {"POST", "/pay", "/pay", R"({"invoice":"lnbc1"})", "pay_invoice", R"({"preimage":"p"})", true},
};

// The expected reach: full passes everywhere, receive wherever nothing is spent, and listed only
// on the two patterns written in agent's scope.
enum class Kind { full, receive, listed };
struct Caller {
    std::string_view name;
    // A reference to one of the constants at the top, which outlive any Caller; a temporary string
    // would not.
    const std::string& token;
    Kind kind;
};

// Each caller's reach: the plain tokens as before, the file's by their scope. What is
// refused never reaches the wallet; the access line names the caller.
TEST_F(CredentialsApi, EveryRouteAgainstEveryScope) {
    // bot is left out on purpose: with a burst of 2 it would soon get 429 where the table expects
    // 200. The seven routes and five callers make 35 pairs.
    const Caller callers[] = {
        {"token", full_token, Kind::full},     {"receive-token", receive_token, Kind::receive},
        {"admin", admin_token, Kind::full},    {"shop", shop_token, Kind::receive},
        {"agent", agent_token, Kind::listed},
    };
    for (const auto& route : routes) {
        for (const auto& caller : callers) {
            // The expected verdict is worked out here, apart from the service. For example, shop
            // on /pay is receive on a route that spends, so 403, while agent on /invoice/abc is
            // matched by its pattern, so 200.
            const bool allowed = caller.kind == Kind::full || (caller.kind == Kind::receive && !route.spends) ||
                                 (caller.kind == Kind::listed &&
                                  (route.pattern == "/balance" || route.pattern == "/invoice/{payment_hash}"));
            SCOPED_TRACE(std::string(route.method) + " " + std::string(route.target) + " as " +
                         std::string(caller.name));
            // Cleared for each pair, since the checks below expect exactly one request at the
            // wallet.
            peers_->wallet.clear_requests();
            // The event stream has no scripted result, and parsing its empty string as JSON would
            // throw.
            if (!route.nip47.empty()) peers_->wallet.script(route.nip47, {{"result", json::parse(route.result)}});
            // The length of the output before the request. Waiting from this offset keeps the
            // lines of earlier pairs, which often have the same status and name, from satisfying
            // the checks.
            const auto from = service_->out().size();
            HttpClient client(port_);
            HttpResponse reply;
            // An allowed event stream stays open, so there is no complete reply to wait for: the
            // request is written by hand and only the head is read. A refused one is an ordinary
            // reply and takes the other branch.
            if (route.target == "/events" && allowed) {
                client.send("GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + caller.token + "\r\n\r\n");
                reply = client.read_head();
            } else {
                HttpClient::Headers headers{{"Authorization", "Bearer " + caller.token}};
                if (!route.body.empty()) headers.emplace_back("Content-Type", "application/json");
                reply = client.request(route.method, route.target, route.body, headers);
            }
            EXPECT_EQ(reply.status, allowed ? 200 : 403) << reply.body;
            if (!allowed) {
                EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
            } else if (!route.nip47.empty()) {
                auto requests = peers_->wallet.wait_requests(1, 3s);
                // Waiting ends with the first request, but the size must be exactly 1: a second
                // one already in the list would mean the wallet was asked twice for one call.
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_EQ(requests[0].at("method"), json::value(json::string(route.nip47)));
            }
            // An allowed event stream is still open at this point, as the client lives to the end
            // of the iteration, so no access line is expected for it yet.
            if (route.target != "/events" || !allowed) {
                EXPECT_TRUE(service_->wait_for_output(
                    " " + std::to_string(reply.status) + " ", 3s, from));
                EXPECT_TRUE(service_->wait_for_output("credential=" + std::string(caller.name), 3s, from));
            }
            if (!allowed) {
                // Nothing reached the wallet: a request sent now arrives alone.
                auto check = get("/balance", full_token);
                ASSERT_EQ(check.status, 200);
                auto requests = peers_->wallet.wait_requests(1, 3s);
                ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
                // No caller in the table is refused /balance, so a get_balance can only be the
                // request just sent. A refused call that had leaked through would be in the list
                // beside it and make the size 2.
                EXPECT_EQ(requests[0].at("method"), "get_balance");
            }
        }
    }
    // No token, an unknown one: 401 as before.
    EXPECT_EQ(HttpClient(port_).request("GET", "/info").status, 401);
    EXPECT_EQ(get("/info", std::string(40, 'x')).status, 401);
}

// A burst past the rate: 429 with the fields; once Retry-After has passed, requests
// pass again. The burst is of invoices the handler refuses at once (no amount), so the
// wallet's speed does not decide whether three requests fit in the refill time.
TEST_F(CredentialsApi, ABurstPastTheRateIsRefusedUntilRetryAfter) {
    auto post = [](const std::string& token) {
        HttpClient client(port_);
        return client.request("POST", "/invoice", "{}",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    };
    std::vector<HttpResponse> replies;
    // Sent back to back because the refill runs meanwhile. At 0.5 per second one request is
    // regained every 2 s, so the third is refused only if it arrives less than 2 s after the
    // bucket began to drain.
    for (int i = 0; i < 3; ++i) replies.push_back(post(bot_token));
    // Taken after the refusal has arrived, so a wait of Retry-After seconds counted from here
    // cannot end too early.
    const auto refused_at = std::chrono::steady_clock::now();
    // burst 2 at 0.5 per second: an empty bucket fills in 4 s.
    const int handled = replies[0].status;
    // The handler's own refusal may have any status but 429. The first reply sets it, and the
    // later ones that pass the limit are compared with it.
    EXPECT_NE(handled, 429);
    EXPECT_EQ(replies[0].header("RateLimit-Policy").value_or(""), R"("burst";q=2;w=4)");
    // The first 12 characters end just after "r=1;": one of the two requests is left. The t value
    // that follows depends on timing and is not compared.
    EXPECT_EQ(replies[0].header("RateLimit").value_or("").substr(0, 12), R"("burst";r=1;)");
    EXPECT_FALSE(replies[0].header("Retry-After"));
    EXPECT_EQ(replies[1].status, handled);
    const auto& refused = replies[2];
    ASSERT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded"})");
    EXPECT_EQ(refused.header("Content-Type").value_or(""), "application/json");
    const auto retry_after = std::stoi(refused.header("Retry-After").value_or("0"));
    // One request is regained in 1 / 0.5 = 2 s, so the wait in whole seconds is 1 or 2. A missing
    // header reads as 0 and fails here.
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 2);
    EXPECT_EQ(refused.header("RateLimit-Policy").value_or(""), R"("burst";q=2;w=4)");
    // The reset time in this field must be the same number as Retry-After.
    EXPECT_EQ(refused.header("RateLimit").value_or(""), "\"burst\";r=0;t=" + std::to_string(retry_after));
    // The other credentials are not held back.
    EXPECT_EQ(post(admin_token).status, handled);

    // Wait for the time to pass (polling the clock), then the bot is served again.
    while (std::chrono::steady_clock::now() < refused_at + std::chrono::seconds(retry_after))
        std::this_thread::sleep_for(50ms);
    auto again = post(bot_token);
    EXPECT_EQ(again.status, handled) << again.body;
    // Cut after "r=", as the number left depends on how long the wait above really took.
    EXPECT_EQ(again.header("RateLimit").value_or("").substr(0, 10), R"("burst";r=)");

    HttpClient ops(ops_port_);
    const auto metrics = ops.request("GET", "/metrics").body;
    // The closing 1 pins the count to the single refusal above. The counter lives as long as the
    // shared service, so another test that ran bot into its limit would break this line.
    EXPECT_NE(metrics.find(R"(ostrand_credential_refusals_total{credential="bot",reason="rate_limited"} 1)"),
              std::string::npos)
        << metrics;
}

// With a credentials file, the wallet's own limits are the caller's: 429 and 403.
// Any other wallet error stays 500.
TEST_F(CredentialsApi, WalletLimitsBecomeStatuses) {
    struct Case {
        std::string_view code;
        int status;
    };
    for (const Case c : {Case{"RATE_LIMITED", 429}, Case{"QUOTA_EXCEEDED", 403}, Case{"INTERNAL", 500}}) {
        SCOPED_TRACE(c.code);
        // The caller below is admin, which has no rate of its own, so a 429 can only stem from the
        // wallet's error.
        peers_->wallet.script("get_balance", {{"error", {{"code", c.code}, {"message", "wallet says no"}}}});
        auto reply = get("/balance", admin_token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
        // The wallet's own message has to reach the caller in all three cases, whatever the
        // status.
        EXPECT_NE(reply.body.find("wallet says no"), std::string::npos) << reply.body;
    }
}

TEST_F(CredentialsApi, OpsPortListsTheCredentialsAndTheirCounts) {
    ASSERT_EQ(get("/pay", shop_token).status, 405);  // a path, not a route: no count
    HttpClient client(port_);
    // This refusal is what guarantees that shop appears in the metrics read below, even when the
    // test runs alone.
    ASSERT_EQ(client.request("POST", "/pay", R"({"invoice":"lnbc1"})",
                             {{"Authorization", "Bearer " + shop_token}, {"Content-Type", "application/json"}})
                  .status,
              403);

    HttpClient ops(ops_port_);
    const auto listed = ops.request("GET", "/credentials");
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("Content-Type").value_or(""), "application/json");
    const auto doc = json::parse(listed.body);
    const auto& items = doc.at("credentials").as_array();
    // The two plain tokens and the four of the file, in the order token, receive-token, admin,
    // shop, agent, bot; the indexes below rest on it.
    ASSERT_EQ(items.size(), 6u) << listed.body;
    // Whole objects are compared, so an extra field would fail too, and limits that are not set
    // must be present as null.
    EXPECT_EQ(items[0], json::parse(R"({"name":"token","scope":"full","max_payment_sats":null,"budget":null,
                                        "rate":null})"));
    EXPECT_EQ(items[1].at("scope"), "receive");
    EXPECT_EQ(items[4], json::parse(R"({"name":"agent","scope":["/balance","/invoice/{payment_hash}"],
                                        "max_payment_sats":null,"budget":null,"rate":null})"));
    // to_number converts from whichever kind of number the parser chose, so a burst written as 2
    // or as 2.0 passes.
    EXPECT_EQ(items[5].at("rate").at("per_second").to_number<double>(), 0.5);
    EXPECT_EQ(items[5].at("rate").at("burst").to_number<int>(), 2);
    for (const auto& secret : {admin_token, shop_token, sha256_hex(admin_token)})
        EXPECT_EQ(listed.body.find(secret), std::string::npos);

    const auto metrics = ops.request("GET", "/metrics").body;
    // Only the presence of the series is checked: EveryRouteAgainstEveryScope also sends requests
    // as shop, so the count depends on which tests ran before.
    EXPECT_NE(metrics.find(R"(ostrand_credential_refusals_total{credential="shop",reason="scope"})"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(R"(ostrand_credential_requests_total{credential="shop"})"), std::string::npos);
}

// A separate instance for what changes the set, and for the start-up faults.
class CredentialsFile : public ::testing::Test {
protected:
    void SetUp() override { OSTRAND_SKIP_WITHOUT_PEERS(); }
};

std::string one_credential(std::string_view name, const std::string& token) {
    return "{\"credentials\": [\n  {\"name\": \"" + std::string(name) + "\", \"token\": \"" + token +
           "\", \"scope\": \"receive\"}\n]}";
}

TEST_F(CredentialsFile, SighupReloadsAGoodFileAndKeepsTheSetOnABadOne) {
    // Declared before the service so that they are destroyed after it: it needs the wallet and the
    // file while it runs.
    Peers peers;
    TempDir dir;
    const auto file = dir.write("c.json", one_credential("one", shop_token));
    const auto port = test::free_port();
    test::OstrandProcess service({"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port),
                                  "OSTRAND_CREDENTIALS_FILE=" + file.string(), "OSTRAND_LOG=ostrand=debug"});
    ASSERT_TRUE(service.wait_until_serving(port)) << service.out() << service.err();
    EXPECT_TRUE(service.wait_for_output("credentials: 1 from OSTRAND_CREDENTIALS_FILE"));
    peers.wallet.script("get_info", {{"result", {{"methods", json::array{}}}}});
    // Asks over a new connection each time and returns only the status: 200 for a token in the set
    // in force, 401 for one that is not.
    auto get = [&](const std::string& token) {
        return HttpClient(port).request("GET", "/info", {}, {{"Authorization", "Bearer " + token}}).status;
    };
    EXPECT_EQ(get(shop_token), 200);
    // The baseline for the reload: this token is unknown now, so its 200 further down can only
    // come from the new file.
    EXPECT_EQ(get(agent_token), 401);

    // A good file: the new token works, the old one no longer does.
    auto from = service.out().size();
    dir.write("c.json", one_credential("two", agent_token));
    // Sending the signal does not wait for the reload. The log line awaited next is what shows
    // that the new set is in force, and requests sent before it could still meet the old one.
    service.signal(SIGHUP);
    ASSERT_TRUE(service.wait_for_output("credentials reloaded from OSTRAND_CREDENTIALS_FILE: 1 credentials", 10s,
                                        from))
        << service.out();
    EXPECT_EQ(get(agent_token), 200);
    EXPECT_EQ(get(shop_token), 401);

    // A bad file (a short token on line 2): ERROR naming the line, the set in force stays.
    from = service.out().size();
    const std::string short_token = "short-token-abc";
    dir.write("c.json", one_credential("three", short_token));
    service.signal(SIGHUP);
    ASSERT_TRUE(service.wait_for_output("credentials not reloaded: OSTRAND_CREDENTIALS_FILE: line 2: "
                                        "credentials[0].token",
                                        10s, from))
        << service.out();
    // Searched from the offset, so only an ERROR written since this second write counts.
    EXPECT_NE(service.out().find("ERROR", from), std::string::npos);
    EXPECT_EQ(get(agent_token), 200);
    EXPECT_EQ(get(short_token), 401);

    // A file that is gone: the same.
    from = service.out().size();
    fs::remove(file);
    service.signal(SIGHUP);
    ASSERT_TRUE(service.wait_for_output("credentials not reloaded: OSTRAND_CREDENTIALS_FILE: line 0", 10s, from));
    EXPECT_EQ(get(agent_token), 200);

    service.interrupt();
    auto end = service.wait(10s);
    EXPECT_EQ(end.status, 0) << end.err;
    // The rejected token is included, as an error about it must not quote it.
    for (const auto& secret : {shop_token, agent_token, short_token}) {
        EXPECT_EQ(end.out.find(secret), std::string::npos);
        EXPECT_EQ(end.err.find(secret), std::string::npos);
    }
}

// An unusable file stops the start with 101, naming the variable and the line, never a
// token.
TEST_F(CredentialsFile, AnUnusableFileStopsTheStart) {
    Peers peers;
    TempDir dir;
    // The content is written to the file, and the message must then appear somewhere in the error
    // output.
    struct Case {
        std::string name, content, message;
    };
    const std::string good_line = "  {\"name\": \"a\", \"token\": \"" + admin_token + "\", \"scope\": \"full\"},\n";
    const Case cases[] = {
        {"short token", one_credential("a", "abc-0123456789"),
         "OSTRAND_CREDENTIALS_FILE: line 2: credentials[0].token: "},
        {"typo on line 3", "{\"credentials\": [\n" + good_line + "  {\"name\": \"b\", \"token\": \"" + shop_token +
                               "\", \"scope\": \"full\", \"max_payment_sat\": 5}\n]}",
         "OSTRAND_CREDENTIALS_FILE: line 3: credentials[1].max_payment_sat: unknown field"},
        {"the plain token again", one_credential("a", full_token),
         "OSTRAND_CREDENTIALS_FILE: credentials[0] has the same token as OSTRAND_TOKEN"},
        {"not JSON", "{\"credentials\": [\n" + good_line + "\n  oops\n]}", "OSTRAND_CREDENTIALS_FILE: line 4: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.write("c.json", c.content);
        test::OstrandProcess service({"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1",
                                      "PORT=" + std::to_string(test::free_port()), "OSTRAND_TOKEN=" + full_token,
                                      "OSTRAND_CREDENTIALS_FILE=" + file.string()});
        // No signal is sent: the process has to end by itself within the 10 s.
        auto end = service.wait(10s);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 101);
        // A fault at the start is looked for on the error stream, unlike the reload errors above,
        // which are found in the normal output.
        EXPECT_NE(end.err.find(c.message), std::string::npos) << end.err;
        for (const auto& secret : {admin_token, shop_token, full_token, std::string("abc-0123456789")})
            EXPECT_EQ(end.err.find(secret), std::string::npos) << end.err;
    }
    // Kept out of the table because there every case writes its file first; this one names a path
    // that was never created.
    test::OstrandProcess missing({"NWC_URI=" + peers.wallet.uri, "PORT=" + std::to_string(test::free_port()),
                                  "OSTRAND_CREDENTIALS_FILE=" + (dir.path / "none.json").string()});
    auto end = missing.wait(10s);
    EXPECT_EQ(end.status, 101);
    EXPECT_NE(end.err.find("OSTRAND_CREDENTIALS_FILE: line 0: cannot read the file"), std::string::npos) << end.err;
}

// Without a credentials file nothing changes: the wallet's RATE_LIMITED is a 500, the
// access line names nobody, no credential metric shows.
TEST_F(CredentialsFile, WithoutAFileRepliesAndLinesStayAsTheyWere) {
    Peers peers;
    const auto port = test::free_port(), ops_port = test::free_port();
    test::OstrandProcess service({"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port),
                                  "OSTRAND_OPS_PORT=" + std::to_string(ops_port), "OSTRAND_TOKEN=" + full_token,
                                  "OSTRAND_LOG=ostrand=info,http_server=debug"});
    ASSERT_TRUE(service.wait_until_serving(port)) << service.out() << service.err();
    peers.wallet.script("get_balance", {{"error", {{"code", "RATE_LIMITED"}, {"message", "slow down"}}}});
    const auto from = service.out().size();
    auto reply = HttpClient(port).request("GET", "/balance", {}, {{"Authorization", "Bearer " + full_token}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_FALSE(reply.header("RateLimit"));
    // Waiting for the access line comes before the search for "credential=": the absence of a name
    // proves nothing until the line has been written.
    ASSERT_TRUE(service.wait_for_output("GET /balance 500 ", 5s, from));
    EXPECT_EQ(service.out().find("credential=", from), std::string::npos) << service.out();
    HttpClient ops(ops_port);
    // The listing is not there at all without a file, even though a plain token is set.
    EXPECT_EQ(ops.request("GET", "/credentials").status, 404);
    // The common prefix covers both the request and the refusal counters.
    EXPECT_EQ(ops.request("GET", "/metrics").body.find("ostrand_credential_"), std::string::npos);
    service.interrupt();
    EXPECT_EQ(service.wait(10s).status, 0);
}

}  // namespace
}  // namespace ostrand
