// The REST API through the real executable, a real relay and a scripted wallet service:
// reply bodies byte for byte, the NIP-47 params the wallet actually received, wallet
// failures with their log line, and requests refused before they reach the wallet.
//
// One relay, wallet and ostrand serve a whole test suite; each test resets the wallet's
// scripts and its record of requests.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;
using Clock = std::chrono::steady_clock;

// Passed to the service as NWC_TIMEOUT and used again for the bounds of the silent wallet test, so
// both follow a change here. It must stay well above the longest scripted delay, 300 ms.
constexpr int wallet_timeout_seconds = 3;
// Answers that come from the wallet, its errors included, are JSON. Requests refused before the
// wallet are answered in plain text.
constexpr std::string_view json_type = "application/json";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

// One relay, one wallet service on it, and ostrand pointed at the wallet.
struct Stack {
    // The order of these members matters twice. They are destroyed in reverse, so the service ends
    // before the wallet and the wallet before the relay. The braced initialiser in start_stack()
    // also fills them by position.
    test::RelayProcess relay;
    test::WalletProcess wallet;
    std::uint16_t port = 0;
    test::OstrandProcess service;
    std::string secret;  // the connection secret, which must never show up in the output
};

// Starts the three processes in the order in which they need each other: the wallet gets the
// relay's URL, and the service gets the wallet's URI. Throws if the service does not come up, and
// the processes already started are then released with the local variables.
std::unique_ptr<Stack> start_stack(const std::string& encryption,
                                   const std::vector<std::string>& extra_env) {
    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url}, encryption);
    const auto port = test::free_port();
    std::vector<std::string> env{"NWC_URI=" + wallet.uri,
                                 "NWC_TIMEOUT=" + std::to_string(wallet_timeout_seconds),
                                 "NO_COLOR=1", "PORT=" + std::to_string(port)};
    // Extra settings are added at the end of the common ones, such as the worker count for
    // ApiOneWorker.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    test::OstrandProcess service(env);
    // The output goes into the exception because the process object is gone by the time the
    // message is shown.
    if (!service.wait_until_serving(port))
        throw std::runtime_error("ostrand did not start serving; stdout:\n" + service.out() +
                                 "\nstderr:\n" + service.err());
    // The secret is the text between "secret=" (seven characters) and the next '&', or the end of
    // the URI if there is none. It is read before the wallet is moved from below.
    auto at = wallet.uri.find("secret=");
    auto secret = wallet.uri.substr(at + 7, wallet.uri.find('&', at) - (at + 7));
    return std::unique_ptr<Stack>(
        new Stack{std::move(relay), std::move(wallet), port, std::move(service), std::move(secret)});
}

// Holds one running stack for the suite that is current. The pointer is shared by all derived
// suites, which works because GoogleTest runs suites one after another and each stops its stack
// before the next one starts.
class ApiFixture : public ::testing::Test {
protected:
    // Called once per suite. It either fills stack_ or leaves it null with the reason in
    // start_error_. Without peers both stay empty and SetUp skips the tests.
    static void start(const std::string& encryption, const std::vector<std::string>& extra_env = {}) {
        stack_.reset();
        start_error_.clear();
        if (!test::peers_available()) return;
        try {
            // An exception is turned into text, so that each test fails with the service's own
            // output as its message.
            stack_ = start_stack(encryption, extra_env);
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }

    static void stop() {
        // The stack is null when the peers are missing or the start failed, and then there is no
        // process to stop.
        if (stack_) {
            // Whatever the suite sent, the service is still up and stops in order.
            stack_->service.interrupt();
            // The wait gives the exit status and the remaining output. An exit by signal or a
            // status other than 0 counts as a failure of the suite, even if each test passed.
            auto end = stack_->service.wait(10s);
            if (!end.exited || end.status != 0)
                ADD_FAILURE() << "ostrand did not stop in order (status " << end.status << ", signal "
                              << end.signal << "); stderr:\n" << end.err;
        }
        stack_.reset();
    }

    void SetUp() override {
        // Has to come first, and the assertion second: both leave SetUp before wallet() would
        // dereference a null stack_.
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(stack_) << start_error_;
        wallet().reset();
        wallet().clear_requests();
        // The service's output keeps growing over the whole suite. Remembering its length here
        // lets a test look at its own part without finding lines of earlier tests.
        log_mark_ = stack_->service.out().size();
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so stack_ may be null
        // here.
        if (!stack_) return;
        // Searches the output from the start of the process, not just from log_mark_, after every
        // test. A leak is thus reported by the first test that could have caused it.
        EXPECT_EQ(stack_->service.out().find(stack_->secret), std::string::npos);
        EXPECT_EQ(stack_->service.err().find(stack_->secret), std::string::npos);
    }

    // Both accessors need a running stack; SetUp guarantees that for test bodies.
    static test::WalletProcess& wallet() { return stack_->wallet; }
    static const test::OstrandProcess& service() { return stack_->service; }

    // One request on a fresh connection. A non-empty `content_type` adds that header.
    static HttpResponse request(std::string_view method, std::string_view target,
                                std::string_view body = {}, std::string_view content_type = {},
                                std::chrono::milliseconds timeout = HttpClient::default_timeout) {
        // Each call has its own client and shares nothing but the port, which is why
        // run_concurrent_requests() can call this from several threads.
        HttpClient client(stack_->port);
        HttpClient::Headers headers;
        if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
        return client.request(method, target, body, headers, "HTTP/1.1", timeout);
    }

    static HttpResponse post_json(std::string_view target, std::string_view body) {
        return request("POST", target, body, json_type);
    }

    // The requests the wallet received since the test began, once at least `count` are there.
    static json::array received(std::size_t count) { return wallet().wait_requests(count, 3s); }

    // Output written since the test began.
    std::string log_since_start() const {
        auto out = service().out();
        // substr throws when the start lies beyond the end, hence the limit; at worst the result
        // is empty.
        return out.substr(std::min(log_mark_, out.size()));
    }
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 2s) const {
        // Searching from log_mark_ keeps an equal line from an earlier test from ending the wait
        // at once.
        return service().wait_for_output(text, timeout, log_mark_);
    }

    // Proves that nothing so far reached the wallet: a request sent after it arrives alone.
    // The service answered everything before, and the relay keeps the order of one
    // connection, so a wallet request caused earlier would have been recorded first.
    void expect_wallet_untouched() {
        // Waiting for this reply makes sure that the probe is in the wallet's record before it is
        // read. The record must have been empty before the requests under test, which SetUp takes
        // care of.
        auto reply = request("GET", "/balance");
        EXPECT_EQ(reply.status, 200);
        auto requests = received(1);
        ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
        EXPECT_EQ(requests[0].at("method"), "get_balance") << json::serialize(requests);
        // A refused request must not leave an error line either: "request failed" is kept for
        // failures at the wallet.
        EXPECT_EQ(log_since_start().find("request failed"), std::string::npos) << log_since_start();
    }

    // Every endpoint once per row of the success table below.
    void run_round_trips();
    // Requests on four endpoints held at the wallet together; each gets its own answer.
    void run_concurrent_requests();

    static std::unique_ptr<Stack> stack_;
    static std::string start_error_;
    // Set anew for every test, as GoogleTest builds a new fixture object each time, while the
    // stack stays.
    std::size_t log_mark_ = 0;
};

std::unique_ptr<Stack> ApiFixture::stack_;
std::string ApiFixture::start_error_;

class Api : public ApiFixture {
protected:
    // The ordinary case: most tests below run against this one stack.
    static void SetUpTestSuite() { start("nip44"); }
    static void TearDownTestSuite() { stop(); }
};

// A wallet that speaks only NIP-04, as older wallet services do.
class ApiNip04 : public ApiFixture {
protected:
    // The service is started with the same settings as for Api; it has to find out from the wallet
    // which encryption to use.
    static void SetUpTestSuite() { start("nip04"); }
    static void TearDownTestSuite() { stop(); }
};

// The service run by one worker thread instead of one per CPU.
class ApiOneWorker : public ApiFixture {
protected:
    // One thread has to serve all connections and take in the wallet's answers as well.
    static void SetUpTestSuite() { start("nip44", {"OSTRAND_WORKER_THREADS=1"}); }
    static void TearDownTestSuite() { stop(); }
};

// Compares a complete reply. Content-Length has to equal the expected body's size in bytes, so a
// text with characters outside ASCII counts each of its UTF-8 bytes.
void expect_reply(const HttpResponse& r, int status, std::string_view content_type, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("Content-Type").value_or("(none)"), content_type);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Length").value_or("(none)"), std::to_string(body.size()));
}

// ---------------------------------------------------------------- success paths

struct RoundTrip {
    // Shown by SCOPED_TRACE when a row fails, so it says what is special about the row.
    std::string_view name;
    std::string_view method;  // HTTP method
    std::string_view target;
    std::string_view body;          // sent as application/json when not empty
    // The script is set for this method, and the recorded request must name it too.
    std::string_view nip47_method;  // what the wallet must be asked
    std::string_view result;        // the wallet's scripted result
    // Compared as a JSON value, so the order of keys does not matter, but an extra key or an
    // explicit null would fail. This is how the rows show that an absent option is not sent at
    // all.
    std::string_view params;        // the params the wallet must receive, exactly
    // Compared as text, so the order of keys and the escapes are part of what is tested.
    std::string_view reply;         // the reply body, byte for byte
};

// Amounts change unit on the way: a balance of 1999 msats is shown as 1 sat, rounded down, and an
// invoice for 21 sats is asked for as 21000 msats. A plus sign stays a plus in a path but is a
// space in a query, so "out+going" is not "outgoing" and lists incoming payments, while "%2B3"
// becomes "+3" and is read as 3. In the array form of a body the fields go by position, and null
// means that the option was not given.
const RoundTrip round_trips[] = {
    {"info without node details; unknown method name kept; query ignored", "GET", "/info?x=1", "",
     "get_info", R"({"methods":["pay_invoice","frobnicate","get_balance"]})", "{}",
     R"({"alias":null,"color":null,"pubkey":null,"network":null,"block_height":null,"block_hash":null,)"
     R"("methods":["pay_invoice","frobnicate","get_balance"],"notifications":[]})"},
    {"info with every field; text escaped; extra fields dropped", "GET", "/info", "", "get_info",
     R"({"alias":"\u03a9 \"node\"/\t\u001f","color":"#3399ff","pubkey":"02abc","network":"regtest",)"
     R"("block_height":4294967295,"block_hash":"00ff","methods":[],)"
     R"("notifications":["payment_received","payment_sent"],"bip321_methods":["lightning"]})",
     "{}",
     "{\"alias\":\"\xce\xa9 \\\"node\\\"/\\t\\u001f\",\"color\":\"#3399ff\",\"pubkey\":\"02abc\","
     R"("network":"regtest","block_height":4294967295,"block_hash":"00ff","methods":[],)"
     R"("notifications":["payment_received","payment_sent"]})"},
    {"balance", "GET", "/balance", "", "get_balance", R"({"balance":1234567})", "{}",
     R"({"balance_msats":1234567,"balance_sats":1234})"},
    {"balance rounds down; extra fields dropped", "GET", "/balance?x=1", "", "get_balance",
     R"({"balance":1999,"lightning_balance":5,"onchain_balance_sats":7})", "{}",
     R"({"balance_msats":1999,"balance_sats":1})"},
    {"pay without amount; no fee reported", "POST", "/pay", R"({"invoice":"X"})", "pay_invoice",
     R"({"preimage":"0a1b"})", R"({"invoice":"X"})", R"({"preimage":"0a1b","fees_paid":null})"},
    {"pay with amount in msats; unknown key ignored", "POST", "/pay",
     R"({"invoice":"lnbc1x","amount":21000,"memo":"ignored"})", "pay_invoice",
     R"({"preimage":"p","fees_paid":12})", R"({"invoice":"lnbc1x","amount":21000})",
     R"({"preimage":"p","fees_paid":12})"},
    {"pay with null amount, array form", "POST", "/pay", R"(["X",null])", "pay_invoice",
     R"({"preimage":"p","fees_paid":0})", R"({"invoice":"X"})", R"({"preimage":"p","fees_paid":0})"},
    {"pay the empty invoice", "POST", "/pay", R"({"invoice":""})", "pay_invoice",
     R"({"preimage":"p"})", R"({"invoice":""})", R"({"preimage":"p","fees_paid":null})"},
    {"invoice: sats become msats; other result fields dropped", "POST", "/invoice",
     R"({"amount_sats":21})", "make_invoice",
     R"({"type":"incoming","invoice":"lnbc210n1x","description":"d","payment_hash":"ph",)"
     R"("amount":21000,"created_at":1700000000,"expires_at":1700000600})",
     R"({"amount":21000})", R"({"invoice":"lnbc210n1x","payment_hash":"ph","expires_at":1700000600})"},
    {"invoice with every option; empty description is a value", "POST", "/invoice",
     R"({"expiry":600,"description":"","description_hash":"dh","amount_sats":0,"memo":"x"})",
     "make_invoice", R"({"invoice":"lnbc0"})",
     R"({"amount":0,"description":"","description_hash":"dh","expiry":600})",
     R"({"invoice":"lnbc0","payment_hash":null,"expires_at":null})"},
    {"invoice, array form; null description sends none", "POST", "/invoice", R"([21,null,null,600])",
     "make_invoice", R"({"invoice":"i","payment_hash":"h","expires_at":5})",
     R"({"amount":21000,"expiry":600})", R"({"invoice":"i","payment_hash":"h","expires_at":5})"},
    {"lookup: percent-decoded hash; sparse transaction; metadata sorted", "GET", "/invoice/%41B", "",
     "lookup_invoice",
     R"({"payment_hash":"AB","amount":1000,"fees_paid":0,"metadata":{"b":1,"a":{"d":[1,2],"c":null}}})",
     R"({"payment_hash":"AB"})",
     R"({"type":null,"state":null,"invoice":null,"description":null,"preimage":null,)"
     R"("payment_hash":"AB","amount":1000,"fees_paid":0,"created_at":null,"expires_at":null,)"
     R"("settled_at":null,"metadata":{"a":{"c":null,"d":[1,2]},"b":1}})"},
    {"lookup: plus sign kept; full transaction; null metadata left out", "GET", "/invoice/abc+def", "",
     "lookup_invoice",
     R"({"type":"outgoing","state":"settled","invoice":"lnbc1","description":"d",)"
     R"("description_hash":"h","preimage":"pre","payment_hash":"abc+def","amount":5000,)"
     R"("fees_paid":3,"created_at":1,"expires_at":2,"settled_at":3,"metadata":null})",
     R"({"payment_hash":"abc+def"})",
     R"({"type":"outgoing","state":"settled","invoice":"lnbc1","description":"d","preimage":"pre",)"
     R"("payment_hash":"abc+def","amount":5000,"fees_paid":3,"created_at":1,"expires_at":2,)"
     R"("settled_at":3})"},
    {"empty listing, no filters", "GET", "/transactions", "", "list_transactions",
     R"({"transactions":[]})", "{}", R"({"transactions":[]})"},
    {"listing keeps the wallet's order; paging passed on", "GET", "/transactions?limit=10&offset=20", "",
     "list_transactions",
     R"({"transactions":[)"
     R"({"type":"incoming","state":"pending","payment_hash":"p9","amount":9,"fees_paid":0,"created_at":9},)"
     R"({"type":"outgoing","state":"failed","payment_hash":"p5","amount":5,"fees_paid":1,"created_at":5,)"
     R"("metadata":{"z":"","y":[]}}]})",
     R"({"limit":10,"offset":20})",
     R"({"transactions":[)"
     R"({"type":"incoming","state":"pending","invoice":null,"description":null,"preimage":null,)"
     R"("payment_hash":"p9","amount":9,"fees_paid":0,"created_at":9,"expires_at":null,"settled_at":null},)"
     R"({"type":"outgoing","state":"failed","invoice":null,"description":null,"preimage":null,)"
     R"("payment_hash":"p5","amount":5,"fees_paid":1,"created_at":5,"expires_at":null,"settled_at":null,)"
     R"("metadata":{"y":[],"z":""}}]})"},
    {"type other than exactly outgoing lists incoming", "GET", "/transactions?type=Outgoing", "",
     "list_transactions", R"({"transactions":[]})", R"({"type":"incoming"})", R"({"transactions":[]})"},
    {"type outgoing; unknown key skipped", "GET", "/transactions?foo=bar&type=outgoing", "",
     "list_transactions", R"({"transactions":[]})", R"({"type":"outgoing"})", R"({"transactions":[]})"},
    {"encoded key and plus sign; unpaid; limit zero", "GET",
     "/transactions?unpaid=true&li%6Dit=0&type=out+going&offset=%2B3", "", "list_transactions",
     R"({"transactions":[]})", R"({"unpaid":true,"limit":0,"type":"incoming","offset":3})",
     R"({"transactions":[]})"},
};

// Takes each row through script, request, reply and the wallet's record. Its assertions leave this
// function but not the test that called it.
void ApiFixture::run_round_trips() {
    for (const auto& c : round_trips) {
        SCOPED_TRACE(std::string(c.name));
        // The record is cleared for each row, so the single request found below belongs to this
        // row.
        wallet().clear_requests();
        // Scripts are set per method, so a request for another method would not get this result
        // and the reply would differ.
        wallet().script(c.nip47_method, {{"result", json::parse(c.result)}});
        auto reply = request(c.method, c.target, c.body, c.body.empty() ? "" : json_type);
        expect_reply(reply, 200, json_type, c.reply);

        // Reading the record after the reply shows what was really sent: a right reply alone could
        // hide a wrong or doubled request.
        auto requests = received(1);
        ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
        const auto& got = requests[0].as_object();
        EXPECT_EQ(got.at("method"), json::value(json::string(c.nip47_method)));
        EXPECT_EQ(got.at("params"), json::parse(c.params)) << json::serialize(got.at("params"));
        EXPECT_FALSE(got.contains("ignored")) << json::serialize(got);
    }
}

TEST_F(Api, EveryEndpointAnswersWithTheWalletsResultAndSendsExactlyTheGivenParams) {
    run_round_trips();
    // The record was cleared at the start of every row, so it now holds the request of the last
    // row, whose encryption is checked here.
    auto requests = wallet().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().at("encryption"), "nip44_v2");
}

TEST_F(ApiNip04, EveryEndpointWorksWithANip04Wallet) {
    run_round_trips();
    auto requests = wallet().requests();
    ASSERT_FALSE(requests.empty());
    // Without this check the test could pass with the other encryption, as the replies are the
    // same for both.
    EXPECT_EQ(requests.back().at("encryption"), "nip04");
}

TEST_F(Api, UnscriptedWalletLedgerFlowsThrough) {
    // The wallet's own seeded ledger, no script: the default path end to end.
    auto reply = request("GET", "/balance");
    expect_reply(reply, 200, json_type, R"({"balance_msats":1234000,"balance_sats":1234})");
}

TEST_F(Api, JsonMediaTypeWithCharsetIsAccepted) {
    // One script serves both calls below: it stays in force until it is replaced or the wallet is
    // reset.
    wallet().script("pay_invoice", {{"result", {{"preimage", "p"}}}});
    auto reply = request("POST", "/pay", R"({"invoice":"X"})", "application/json; charset=utf-8");
    expect_reply(reply, 200, json_type, R"({"preimage":"p","fees_paid":null})");
    // A media type with the "+json" ending counts as JSON too. Both requests must get through to
    // the wallet, which the count at the end confirms.
    auto vendor = request("POST", "/pay", R"({"invoice":"Y"})", "application/vnd.api+json");
    expect_reply(vendor, 200, json_type, R"({"preimage":"p","fees_paid":null})");
    EXPECT_EQ(received(2).size(), 2u);
}

// HEAD is expected to do the full work of a GET, including the question to the wallet, because the
// Content-Length has to be that of the real answer.
TEST_F(Api, HeadCallsTheWalletAndAnswersWithoutBody) {
    struct Case {
        std::string_view target;
        std::string_view nip47_method;
        std::string_view result;
        std::string_view get_body;  // what GET answers, for the length
    };
    const Case cases[] = {
        {"/balance", "get_balance", R"({"balance":1234567})",
         R"({"balance_msats":1234567,"balance_sats":1234})"},
        {"/invoice/abc", "lookup_invoice", R"({"payment_hash":"abc","amount":1,"fees_paid":0})",
         R"({"type":null,"state":null,"invoice":null,"description":null,"preimage":null,)"
         R"("payment_hash":"abc","amount":1,"fees_paid":0,"created_at":null,"expires_at":null,)"
         R"("settled_at":null})"},
        {"/transactions", "list_transactions", R"({"transactions":[]})", R"({"transactions":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        wallet().clear_requests();
        wallet().script(c.nip47_method, {{"result", json::parse(c.result)}});
        // One client is used for both requests of a case, since the point of the second is the
        // state of the connection after the first.
        HttpClient client(stack_->port);
        auto reply = client.request("HEAD", c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type").value_or("(none)"), json_type);
        // The length is the one a GET would give, although no body follows.
        EXPECT_EQ(reply.header("Content-Length").value_or("(none)"), std::to_string(c.get_body.size()));
        EXPECT_EQ(reply.body, "");
        // Nothing follows the head: the next reply on the connection starts cleanly.
        auto next = client.request("GET", c.target);
        EXPECT_EQ(next.body, c.get_body);
        // Two requests, one for the HEAD and one for the GET, so the second is not answered from a
        // stored result.
        auto requests = received(2);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].at("method"), json::value(json::string(c.nip47_method)));
    }
}

void ApiFixture::run_concurrent_requests() {
    // ApiOneWorker calls this after run_round_trips(), which leaves its scripts and its last
    // request at the wallet. SetUp's cleaning is too early to help here.
    wallet().reset();
    wallet().clear_requests();
    // Every answer is held back, so all requests are outstanding at the wallet at once.
    struct Case {
        std::string_view target;
        std::string_view nip47_method;
        std::string_view behavior;
        int status;
        std::string_view reply;
    };
    // The delays fall from 300 ms to 150 ms down the table, so answers tend to come back in the
    // opposite order to the requests. A service that matched answers by order of arrival would mix
    // them up. One answer is an error, which must reach its own caller and leave the others alone.
    const Case cases[] = {
        {"/balance", "get_balance", R"({"delay_ms":300,"result":{"balance":5000}})", 200,
         R"({"balance_msats":5000,"balance_sats":5})"},
        {"/info", "get_info", R"({"delay_ms":250,"result":{"alias":"a","methods":["get_info"]}})", 200,
         R"({"alias":"a","color":null,"pubkey":null,"network":null,"block_height":null,)"
         R"("block_hash":null,"methods":["get_info"],"notifications":[]})"},
        {"/invoice/nope", "lookup_invoice",
         R"({"delay_ms":200,"error":{"code":"NOT_FOUND","message":"no such invoice"}})", 500,
         R"({"error":"no such invoice [NotFound]"})"},
        {"/transactions?limit=1", "list_transactions", R"({"delay_ms":150,"result":{"transactions":[]}})",
         200, R"({"transactions":[]})"},
    };
    // All scripts are in place before the first request is sent.
    for (const auto& c : cases) wallet().script(c.nip47_method, json::parse(c.behavior).as_object());

    std::vector<std::future<HttpResponse>> replies;
    for (const auto& c : cases)
        replies.push_back(std::async(std::launch::async, [&c] { return request("GET", c.target); }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].target));
        // Replies are collected in table order, whatever the order in which they arrived. A slower
        // one just makes get() wait.
        expect_reply(replies[i].get(), cases[i].status, json_type, cases[i].reply);
    }
    // Each case must have caused exactly one request at the wallet.
    EXPECT_EQ(received(std::size(cases)).size(), std::size(cases));
}

TEST_F(Api, ConcurrentRequestsEachGetTheirOwnAnswer) { run_concurrent_requests(); }

TEST_F(ApiOneWorker, EveryEndpointAndConcurrentRequestsWorkOnOneThread) {
    // The round trips come first, one request at a time, and then the requests that overlap on the
    // same single thread.
    run_round_trips();
    run_concurrent_requests();
}

// ---------------------------------------------------------------- wallet failures

TEST_F(Api, WalletErrorsBecome500WithTheErrorTextAndOneLogLine) {
    // Each case has the wallet fail in one way and gives both texts that follow from it: the JSON
    // body for the caller and the line for the log.
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view body;
        std::string_view nip47_method;
        std::string_view behavior;
        std::string_view reply;
        std::string_view logged;  // the message of the ERROR line, unescaped
    };
    // The error text is the wallet's message followed by the code in brackets, so PAYMENT_FAILED
    // with "no route" becomes "no route [PaymentFailed]". The message with quotes and a line feed
    // is escaped in the JSON reply but goes to the log as it is. An answer of the wrong result
    // type has no code, so the text stands without brackets.
    const Case cases[] = {
        {"POST", "/pay", R"({"invoice":"X"})", "pay_invoice",
         R"({"error":{"code":"PAYMENT_FAILED","message":"no route"}})",
         R"({"error":"no route [PaymentFailed]"})", "request failed: no route [PaymentFailed]"},
        {"GET", "/balance", "", "get_balance",
         R"({"error":{"code":"RESTRICTED","message":"get_balance is not permitted"}})",
         R"({"error":"get_balance is not permitted [Restricted]"})",
         "request failed: get_balance is not permitted [Restricted]"},
        {"GET", "/info", "", "get_info", R"({"error":{"code":"INTERNAL","message":"down"}})",
         R"({"error":"down [Internal]"})", "request failed: down [Internal]"},
        {"GET", "/invoice/abc", "", "lookup_invoice",
         R"({"error":{"code":"NOT_FOUND","message":"invoice not found"}})",
         R"({"error":"invoice not found [NotFound]"})", "request failed: invoice not found [NotFound]"},
        {"POST", "/invoice", R"({"amount_sats":21})", "make_invoice",
         R"({"error":{"code":"OTHER","message":"bad \"x\"\nsecond"}})",
         R"({"error":"bad \"x\"\nsecond [Other]"})", "request failed: bad \"x\"\nsecond [Other]"},
        {"GET", "/transactions?limit=1", "", "list_transactions",
         R"({"error":{"code":"INSUFFICIENT_BALANCE","message":"m"}})",
         R"({"error":"m [InsufficientBalance]"})", "request failed: m [InsufficientBalance]"},
        {"GET", "/balance", "", "get_balance", R"({"wrong_result_type":"get_info"})",
         R"({"error":"Unexpected result"})", "request failed: Unexpected result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        wallet().clear_requests();
        wallet().script(c.nip47_method, json::parse(c.behavior).as_object());
        // Taken before the request, so that a search from here cannot miss the line, nor find one
        // from an earlier case.
        const auto mark = service().out().size();
        auto reply = request(c.method, c.target, c.body, c.body.empty() ? "" : json_type);
        expect_reply(reply, 500, json_type, c.reply);
        EXPECT_EQ(received(1).size(), 1u);

        const std::string line = " ERROR ostrand::routes: " + std::string(c.logged) + "\n";
        // The reply can arrive before the log line has been read from the process, so this waits
        // for it.
        EXPECT_TRUE(service().wait_for_output(line, 2s, mark))
            << "missing: " << line << "in:\n" << service().out().substr(mark);
        auto out = service().out().substr(mark);
        // The first and the last occurrence are at the same place only if there is exactly one.
        EXPECT_EQ(out.find("request failed"), out.rfind("request failed")) << "logged twice:\n" << out;
    }
}

TEST_F(Api, SilentWalletTimesOutAfterTheConfiguredTime) {
    // The wallet receives the request and records it but does not answer, so the service's own
    // limit has to end the wait.
    wallet().script("get_balance", {{"silent", true}});
    const auto began = Clock::now();
    // The client waits 15 s, longer than the upper bound of 9 s below, so it does not give up
    // before the service does.
    auto reply = request("GET", "/balance", {}, {}, 15s);
    const auto waited = Clock::now() - began;
    expect_reply(reply, 500, json_type, R"({"error":"timeout"})");
    // Generous bounds: the point is that the configured limit applies, not the default 30 s.
    EXPECT_GE(waited, std::chrono::milliseconds(wallet_timeout_seconds * 1000 - 500));
    EXPECT_LT(waited, std::chrono::seconds(wallet_timeout_seconds + 6));
    EXPECT_TRUE(wait_for_log(" ERROR ostrand::routes: request failed: timeout\n")) << log_since_start();
    // One request in the record means that the service did not ask again after the timeout.
    EXPECT_EQ(received(1).size(), 1u);

    // The service goes on as before.
    wallet().reset();
    expect_reply(request("GET", "/balance"), 200, json_type,
                 R"({"balance_msats":1234000,"balance_sats":1234})");
}

// ---------------------------------------------------------------- refused before the wallet

struct Refusal {
    // One request that must be refused. The last two members have defaults, so rows that compare
    // the whole body leave them out.
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string_view content_type;  // empty: no Content-Type header
    int status;
    std::string_view reply;  // exact body, or its start when `prefix` is set
    // Set where the body goes on with details after a fixed beginning.
    bool prefix = false;
    std::string_view contains = {};  // further text the body must hold
};

constexpr std::string_view expected_json = "Expected request with `Content-Type: application/json`";
// Goes with 422: the body is JSON but lacks a field, repeats one or has a value of the wrong type
// or range.
constexpr std::string_view fit = "Failed to deserialize the JSON body into the target type: ";
// Goes with 400: the body is not one complete JSON text, which includes an empty body and anything
// left over after the first value.
constexpr std::string_view syntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view query = "Failed to deserialize query string: ";

// The numbers sit right at the limits: 18446744073709551616 is 2^64, one more than 64 bits hold.
// 18446744073709552 sats would fit as such, but times 1000 gives 18446744073709552000, above the
// largest value 18446744073709551615. The array form must list every field, so a pay request
// without an amount has to say null: one element is too few where two are expected.
const Refusal refusals[] = {
    {"POST", "/pay", R"({"invoice":"X"})", "", 415, expected_json},
    {"POST", "/pay", R"({"invoice":"X"})", "text/plain", 415, expected_json},
    {"POST", "/invoice", R"({"amount_sats":21})", "", 415, expected_json},
    {"POST", "/pay", "{}", json_type, 422, fit, true, "missing field `invoice`"},
    {"POST", "/pay", R"({"invoice":123})", json_type, 422, fit, true},
    {"POST", "/pay", R"({"invoice":"X","invoice":"Y"})", json_type, 422, fit, true,
     "duplicate field `invoice`"},
    {"POST", "/pay", R"({"invoice":"X","amount":-1})", json_type, 422, fit, true, "amount"},
    {"POST", "/pay", R"({"invoice":"X","amount":18446744073709551616})", json_type, 422, fit, true},
    {"POST", "/pay", R"(["X"])", json_type, 422, fit, true,
     "invalid length 1, expected struct PayRequest with 2 elements"},
    {"POST", "/pay", R"({"invoice":"X")", json_type, 400, syntax, true},
    {"POST", "/pay", "", json_type, 400, syntax, true},
    {"POST", "/pay", R"({"invoice":"X"} {})", json_type, 400, syntax, true, "trailing characters"},
    {"POST", "/invoice", "{}", json_type, 422, fit, true, "missing field `amount_sats`"},
    {"POST", "/invoice", R"({"amount_sats":"21"})", json_type, 422, fit, true, "amount_sats"},
    {"POST", "/invoice", R"({"amount_sats":2.5})", json_type, 422, fit, true, "amount_sats"},
    // One more than the largest amount whose millisatoshis fit in 64 bits.
    {"POST", "/invoice", R"({"amount_sats":18446744073709552})", json_type, 422, fit, true, "amount_sats"},
    {"POST", "/invoice", "[21]", json_type, 422, fit, true,
     "invalid length 1, expected struct CreateInvoiceRequest with 4 elements"},
    {"GET", "/transactions?limit=abc", "", "", 400,
     "Failed to deserialize query string: limit: invalid digit found in string"},
    {"GET", "/transactions?limit=", "", "", 400,
     "Failed to deserialize query string: limit: cannot parse integer from empty string"},
    {"GET", "/transactions?offset=18446744073709551616", "", "", 400,
     "Failed to deserialize query string: offset: number too large to fit in target type"},
    {"GET", "/transactions?unpaid=TRUE", "", "", 400,
     "Failed to deserialize query string: unpaid: provided string was not `true` or `false`"},
    {"GET", "/transactions?limit=1&limit=2", "", "", 400,
     "Failed to deserialize query string: duplicate field `limit`"},
    {"GET", "/invoice/%FF", "", "", 400, "Invalid URL: Invalid UTF-8 in `payment_hash`"},
};

TEST_F(Api, MalformedRequestsAreRefusedWithoutReachingTheWallet) {
    for (const auto& c : refusals) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " " + std::string(c.body) +
                     " [" + std::string(c.content_type) + "]");
        // An empty content type means that the header is not sent at all, which is how the first
        // rows get their 415.
        auto reply = request(c.method, c.target, c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type").value_or("(none)"), text_type);
        if (c.prefix)
            EXPECT_EQ(reply.body.substr(0, c.reply.size()), c.reply) << reply.body;
        else
            EXPECT_EQ(reply.body, c.reply);
        if (!c.contains.empty()) EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
    }
    // Once after the loop is enough: a request to the wallet from any row would be in the record
    // next to the probe.
    expect_wallet_untouched();
}

TEST_F(Api, InvoicePathWithoutHashIsNotFound) {
    auto reply = request("GET", "/invoice/");
    EXPECT_EQ(reply.status, 404);
    // An empty body shows that this is the answer for an unknown path and not the lookup's own
    // refusal, which has a text.
    EXPECT_EQ(reply.body, "");
    expect_wallet_untouched();
}

TEST_F(Api, OversizedBodyIsRefused) {
    // Valid JSON one byte over 2 MiB: {"invoice":"xxx...x"}.
    const std::size_t limit = 2 * 1024 * 1024;
    std::string body = R"({"invoice":")";
    // The opening has 12 characters and the closing two, so 2097153 - 14 = 2097139 letters are
    // added. The body then has 2097153 bytes, one over the limit of 2097152.
    body.append(limit + 1 - body.size() - 2, 'x');
    body += "\"}";
    // Guards the arithmetic above: a body of another length would no longer test the limit itself.
    ASSERT_EQ(body.size(), limit + 1);
    auto reply = post_json("/pay", body);
    // The body is valid JSON with the right field, so its size is the one reason left to refuse
    // it.
    expect_reply(reply, 413, text_type, "Failed to buffer the request body: length limit exceeded");
    expect_wallet_untouched();
}

// Well within the body limit, but the NIP-47 request would be longer than NIP-44
// encryption carries: the caller's input is too large, and the wallet hears nothing.
TEST_F(Api, RequestTooLargeForTheWalletsEncryptionIs413) {
    const std::string suffix = " bytes, more than the 65535 that NIP-44 encryption carries";
    // Both texts are longer than 65535 bytes but far below the 2 MiB body limit, so they pass the
    // first size check and fail at the second. The two cases cover both endpoints that take a
    // body.
    const std::string description(70'000, 'd');
    const std::string invoice(100'000, 'l');
    const std::pair<std::string_view, std::string> cases[] = {
        {"/invoice", R"({"amount_sats":21,"description":")" + description + "\"}"},
        {"/pay", R"({"invoice":")" + invoice + "\"}"},
    };
    for (const auto& [target, body] : cases) {
        SCOPED_TRACE(target);
        auto reply = post_json(target, body);
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(reply.header("Content-Type").value_or("(none)"), text_type);
        // Only the beginning and the end are compared. The number between them is the length of
        // the whole NIP-47 request, which is more than the length of the text put in here.
        EXPECT_TRUE(reply.body.starts_with("Request too large for the wallet: the NIP-47 request is "))
            << reply.body.substr(0, 200);
        EXPECT_TRUE(reply.body.ends_with(suffix)) << reply.body.substr(0, 200);
    }
    expect_wallet_untouched();
}

TEST_F(Api, LargestInvoiceAmountIsSentInMillisatoshis) {
    wallet().script("make_invoice", {{"result", {{"invoice", "lnbc"}}}});
    // Times 1000 this is 18446744073709551000, which is 615 below the largest 64-bit value; one
    // sat more would not fit, and that case is among the refusals above.
    auto reply = post_json("/invoice", R"({"amount_sats":18446744073709551})");
    expect_reply(reply, 200, json_type, R"({"invoice":"lnbc","payment_hash":null,"expires_at":null})");
    auto requests = received(1);
    ASSERT_EQ(requests.size(), 1u);
    // The wallet peer reads numbers as doubles, so only the magnitude survives its record:
    // 18446744073709551000 and 2^64 - 1 both read as 2^64 there. A wrapped product would be
    // far smaller; the exact value is checked where the request is built.
    const auto& amount = requests[0].at("params").at("amount");
    // Checked first because to_number throws for a value that is not a number, which would hide
    // what was received.
    ASSERT_TRUE(amount.is_number()) << json::serialize(requests[0]);
    EXPECT_EQ(amount.to_number<double>(), 18446744073709551000.0) << json::serialize(amount);
    // The amount is the only param: options the caller left out must not be sent, not even as
    // null.
    EXPECT_EQ(requests[0].at("params").as_object().size(), 1u);
}

}  // namespace
}  // namespace ostrand
