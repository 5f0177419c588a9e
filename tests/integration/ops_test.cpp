// The operations listener through the real executable and real peers: /metrics after a
// service has served every route, lost and regained its relay and relayed notifications
// (promtool accepts it; the counters moved by exactly what was done), /readyz following
// the relay, the JSON log, and the start-up refusals of the new variables.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpClient;

// Runs the service as a child process beside a real relay, a scripted wallet and a webhook
// receiver, and judges it from outside by HTTP answers, log output and exit status. The fixture
// starts the peers, start() launches the service against them, and the polling helpers bridge the
// delay between an action and its visible effect. The metrics test scrapes once before acting and
// once after, then compares the difference with the exact traffic it made. TearDown stops the
// service and searches its output for secrets. The start-up tests at the end bypass the fixture
// and launch the process directly with settings it must refuse.
constexpr std::string_view notifications_sub = "nwc-notifications";
// Serves as the configured token in the JSON run and otherwise as a marker placed in request URLs.
// TearDown searches the logs for it after each fixture run that started the service.
const std::string full_token = "ops-test-token-0123456789abcdefghijklmnop";

// The amount is the one variable part, so two notifications made with 1 and 2 differ in content.
json::object payment(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1ops"},
              {"description", "ops"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'c')},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// Returns the value as written, still percent-encoded, or an empty string when the name is absent.
std::string uri_param(const std::string& uri, std::string_view name) {
    const auto at = uri.find(std::string(name) + "=");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 1;
    // Without a following '&', find gives npos, and npos - start is still a huge count that substr
    // cuts at the end of the string. The last parameter therefore needs no special case.
    return uri.substr(start, uri.find('&', start) - start);
}

// "%"-encodes everything but unreserved characters.
std::string encode(std::string_view text) {
    std::string out;
    // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
    // may hold for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The series of one exposition: "name{labels}" exactly as written -> value.
std::map<std::string, double> parse_metrics(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Label values may contain spaces, so the split is at the last one: `a{b="c d"} 2` gives
        // the key `a{b="c d"}` and the value 2. This relies on samples carrying no timestamp,
        // which would be taken for the value.
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// What changed between two scrapes, series by series (absent counts as 0).
std::map<std::string, double> delta(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after) {
    // Unchanged series are left out, so comparing the result with an exact map also proves that
    // nothing else moved. From {a:1, b:2} to {a:3, c:0} the result is {a:2, b:-2}; c is new but
    // zero and does not appear.
    std::map<std::string, double> out;
    for (const auto& [k, v] : after) {
        const auto it = before.find(k);
        const double d = v - (it == before.end() ? 0 : it->second);
        if (d != 0) out[k] = d;
    }
    // A series that vanished counts as having fallen to 0, which the first loop cannot see because
    // it walks the later scrape.
    for (const auto& [k, v] : before)
        if (!after.contains(k) && v != 0) out[k] = -v;
    return out;
}

struct ExitStatus {
    // Stays -1 when the command could not be started or did not end by a normal exit, so it cannot
    // be mistaken for a real exit code.
    int code = -1;
    std::string output;
};
// Runs `command` through the shell with `input` on its standard input.
ExitStatus run_with_input(const std::string& command, const std::string& input) {
    // popen gives a pipe in one direction, used here for the output, so the input travels through
    // a file. The process id and clock ticks keep names from separate runs and calls apart.
    const auto path = std::filesystem::temp_directory_path() /
                      ("ostrand-ops-" + std::to_string(::getpid()) + "-" +
                       std::to_string(Clock::now().time_since_epoch().count()));
    // The stream is a temporary destroyed at the end of this statement, so the data is flushed and
    // the file closed before the shell opens it.
    std::ofstream(path, std::ios::binary) << input;
    ExitStatus r;
    FILE* pipe = ::popen((command + " < " + path.string() + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // pclose waits for the command and yields its wait status. The loop above has read to end of
    // file first, so the command is not cut off while still writing.
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Tests the same absolute path that the metrics test runs, so the PATH setting plays no part.
bool promtool_available() { return ::access("/usr/bin/promtool", X_OK) == 0; }

// Owns the peers and the service for one test. Members are destroyed in reverse order of
// declaration, so the service goes before the webhook receiver, wallet and relay it talks to.
class OpsListener : public ::testing::Test {
protected:
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        relay_ = std::make_unique<test::RelayProcess>(test::RelayProcess::start({.control = true}));
        // The wallet needs the relay's URL, so the relay has to be started first.
        wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then no service exists.
        // The JSON test also calls this by hand and resets service_, which turns the framework's
        // own call into a no-op.
        if (service_) {
            service_->interrupt();
            auto end = service_->wait(15s);
            EXPECT_TRUE(end.exited);
            EXPECT_EQ(end.status, 0) << end.err;
            // Neither the connection secret nor a token shows in the log. (The relay URL is
            // logged as given, in the messages of both formats; its credentials stay out of
            // /readyz, /metrics and the `relay` field.)
            for (const auto& secret : {secret(), full_token}) {
                EXPECT_EQ(end.out.find(secret), std::string::npos) << secret;
                EXPECT_EQ(end.err.find(secret), std::string::npos) << secret;
            }
            // Moved last, because the checks above still read the text. Tests that call TearDown
            // themselves read the output from here.
            exit_ = std::move(end);
        }
    }

    // Needs wallet_ to be set. The value is hexadecimal, so it can go back into a URI without
    // encoding.
    std::string secret() const { return uri_param(wallet_->uri, "secret"); }

    // The wallet's URI with its relay given with user info, a path and a query that must
    // not show in /readyz, /metrics or the log.
    std::string uri_with_relay_secrets() const {
        const std::string relay =
            "ws://relay-user:relay-pass@127.0.0.1:" + std::to_string(relay_->port) + "/?auth=relaysecret";
        // The relay URL has its own '?' and '=', so it is encoded to remain one parameter value of
        // the outer URI.
        return "nostr+walletconnect://" + wallet_->wallet_pubkey + "?relay=" + encode(relay) +
               "&secret=" + secret();
    }
    // The form in which the service may show the relay: user info and query gone, scheme, host,
    // port and the "/" path kept. Metric labels are compared as text, so the trailing slash
    // counts.
    std::string public_relay() const { return "ws://127.0.0.1:" + std::to_string(relay_->port) + "/"; }

    // A failed ASSERT leaves this function but not the test that called it, which is why callers
    // check HasFailure() right afterwards. Success means that the main port is serving; readiness
    // of the relay is awaited separately with wait_ready.
    void start(std::vector<std::string> extra = {}) {
        port_ = test::free_port();
        ops_port_ = test::free_port();
        std::vector<std::string> env{"NWC_URI=" + uri_with_relay_secrets(), "NO_COLOR=1",
                                     "PORT=" + std::to_string(port_),
                                     "OSTRAND_OPS_PORT=" + std::to_string(ops_port_),
                                     "WEBHOOK_URL=" + hook_.url("/hook")};
        env.insert(env.end(), extra.begin(), extra.end());
        service_ = std::make_unique<test::OstrandProcess>(env);
        ASSERT_TRUE(service_->wait_until_serving(port_)) << service_->out() << service_->err();
    }

    // Each call uses a new client, so a request does not depend on the state of an earlier
    // connection.
    test::HttpResponse ops(std::string_view method, std::string_view target) {
        HttpClient c(ops_port_);
        return c.request(method, target);
    }
    // The checks are non-fatal because the function has to return a body, and they are repeated on
    // each scrape, including those made while polling.
    std::string scrape() {
        auto r = ops("GET", "/metrics");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return r.body;
    }
    // Polls /readyz until it answers `status`; the last body.
    std::optional<json::object> wait_ready(int status, std::chrono::milliseconds limit) {
        const auto give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            auto r = ops("GET", "/readyz");
            // The body is parsed once the status matches, so other answers are ignored until the
            // limit passes and nullopt is returned.
            if (r.status == status) return json::parse(r.body).as_object();
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    bool wait_metric(const std::string& series, double value, std::chrono::milliseconds limit = 10s) {
        const auto give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            auto m = parse_metrics(scrape());
            // Exact equality is fine for small counts held in a double. A missing series reads as
            // 0, so waiting for 0 also succeeds when it is absent, while a counter that has
            // already gone past `value` ends in false.
            if (m[series] == value) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<test::RelayProcess> relay_;
    std::unique_ptr<test::WalletProcess> wallet_;
    test::HttpReceiver hook_{200};
    std::unique_ptr<test::OstrandProcess> service_;
    // Empty until TearDown has stopped a service.
    std::optional<test::OstrandExit> exit_;
    std::uint16_t port_ = 0;
    std::uint16_t ops_port_ = 0;
};

TEST_F(OpsListener, MetricsCountWhatTheServiceDidAndPromtoolAcceptsThem) {
    start();
    ASSERT_FALSE(HasFailure());
    // The baseline must come after the relay is connected; otherwise the first connection would
    // show up in the differences below.
    ASSERT_TRUE(wait_ready(200, 15s)) << service_->out();
    const auto before_text = scrape();
    const auto before = parse_metrics(before_text);
    EXPECT_EQ(before.at("ostrand_relay_connects_total{relay=\"" + public_relay() + "\"}"), 1);
    EXPECT_EQ(before.at("ostrand_wallet_encryption_info{encryption=\"nip44_v2\"}"), 1);

    // Every route once (two balances, two streams), a wallet error, a 404 and a 405.
    HttpClient c(port_);
    EXPECT_EQ(c.request("GET", "/info").status, 200);
    EXPECT_EQ(c.request("GET", "/balance").status, 200);
    EXPECT_EQ(c.request("GET", "/balance").status, 200);
    auto made = c.request("POST", "/invoice", R"({"amount_sats":5,"description":"ops"})",
                          {{"Content-Type", "application/json"}});
    ASSERT_EQ(made.status, 200) << made.body;
    const auto hash = json::parse(made.body).at("payment_hash").as_string();
    EXPECT_EQ(c.request("GET", "/invoice/" + std::string(hash)).status, 200);
    EXPECT_EQ(c.request("GET", "/transactions?limit=2").status, 200);
    // This one failure is counted twice later: as status 500 on /pay and as outcome PAYMENT_FAILED
    // for pay_invoice.
    wallet_->script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}});
    EXPECT_EQ(c.request("POST", "/pay", R"({"invoice":"lnbc1x"})", {{"Content-Type", "application/json"}}).status,
              500);
    EXPECT_EQ(c.request("GET", "/no/such/path?access_token=" + full_token).status, 404);
    EXPECT_EQ(c.request("POST", "/info", "x").status, 405);
    test::SseClient stream_a(port_);
    test::SseClient stream_b(port_);
    // Both response heads are awaited before notifying, so that both streams are open when the
    // notifications are sent.
    ASSERT_EQ(stream_a.head().status, 200);
    ASSERT_EQ(stream_b.head().status, 200);

    // Two notifications to both streams and the webhook.
    wallet_->notify(payment(1));
    wallet_->notify(payment(2));
    for (auto* s : {&stream_a, &stream_b})
        for (int i = 0; i < 2; ++i) {
            // Blocks starting with ':' are comments in the event stream format and carry no event,
            // so they are skipped. An ended or silent stream gives an empty optional, reported as
            // "(end)".
            auto block = s->next(10s);
            while (block && block->starts_with(":")) block = s->next(10s);
            ASSERT_TRUE(block && block->starts_with("event: payment_received")) << block.value_or("(end)");
        }
    ASSERT_TRUE(hook_.wait_for_requests(2, 10s));
    // The receiver can see a request before the service has handled the reply and counted it.
    // Waiting for the counter keeps the later scrape from racing with that.
    ASSERT_TRUE(wait_metric("ostrand_webhook_attempts_total{outcome=\"delivered\"}",
                            before.at("ostrand_webhook_attempts_total{outcome=\"delivered\"}") + 2));

    // The only relay goes away for a while: not ready, then ready again.
    const auto dropped_at = static_cast<std::uint64_t>(std::time(nullptr));
    // Limits failure messages to the log written from the drop onwards.
    const auto mark = service_->out().size();
    ASSERT_EQ(relay_->drop(notifications_sub, 3s), 1u);
    auto down = wait_ready(503, 10s);
    ASSERT_TRUE(down) << service_->out().substr(mark);
    EXPECT_EQ(down->at("ready"), false);
    EXPECT_EQ(down->at("relays").as_array().at(0).at("connected"), false);
    EXPECT_GE(down->at("relays").as_array().at(0).at("since").to_number<std::uint64_t>(), dropped_at);
    // Has to be scraped while the relay is still away, hence directly after the 503.
    EXPECT_EQ(parse_metrics(scrape())["ostrand_relay_connected{relay=\"" + public_relay() + "\"}"], 0);
    auto back = wait_ready(200, 30s);
    ASSERT_TRUE(back) << service_->out().substr(mark);
    EXPECT_EQ(json::serialize(*back).find("relay-pass"), std::string::npos);
    EXPECT_EQ(json::serialize(*back).find("relaysecret"), std::string::npos);
    const auto& relay = back->at("relays").as_array().at(0).as_object();
    EXPECT_EQ(relay.at("url").as_string(), public_relay());
    EXPECT_EQ(relay.at("connected"), true);
    // The first connection is not a reconnect: this reads 1 while ostrand_relay_connects_total has
    // gone from 1 to 2.
    EXPECT_EQ(relay.at("reconnects"), 1);
    EXPECT_EQ(back->at("encryption"), "nip44_v2");

    const auto after_text = scrape();
    const auto changes = delta(before, parse_metrics(after_text));
    // delta() omits unchanged series, so a missing entry means a change of 0.
    auto moved = [&](const std::string& series) {
        const auto it = changes.find(series);
        return it == changes.end() ? 0.0 : it->second;
    };
    // Labels must appear in the order the service writes them, because series are matched as whole
    // strings.
    auto requests = [](std::string_view route, std::string_view method, std::string_view status) {
        return "ostrand_http_requests_total{route=\"" + std::string(route) + "\",method=\"" + std::string(method) +
               "\",status=\"" + std::string(status) + "\"}";
    };
    const std::map<std::string, double> want_requests = {
        {requests("/info", "GET", "200"), 1},
        {requests("/balance", "GET", "200"), 2},
        {requests("/invoice", "POST", "200"), 1},
        {requests("/invoice/{payment_hash}", "GET", "200"), 1},
        {requests("/transactions", "GET", "200"), 1},
        {requests("/pay", "POST", "500"), 1},
        {requests("unmatched", "GET", "404"), 1},
        {requests("/info", "POST", "405"), 1},
        {requests("/events", "GET", "200"), 2},
    };
    std::map<std::string, double> got_requests;
    for (const auto& [k, v] : changes)
        if (k.starts_with("ostrand_http_requests_total")) got_requests[k] = v;
    // Comparing whole maps also catches an unexpected route, method or status. The invoice lookup
    // is counted under its template, so a payment hash does not become a label, and both /events
    // requests count although their streams are still open.
    EXPECT_EQ(got_requests, want_requests) << after_text;
    // /info reaches 2 through its GET and the refused POST. /events stays at 0 because both
    // streams are still open, so no duration has been recorded for them.
    for (const auto& [route, n] : std::map<std::string, double>{{"/info", 2}, {"/balance", 2}, {"/pay", 1},
                                                                {"unmatched", 1}, {"/events", 0}})
        EXPECT_EQ(moved("ostrand_http_request_duration_seconds_count{route=\"" + route + "\"}"), n) << route;

    auto wallet = [](std::string_view method, std::string_view outcome) {
        return "ostrand_wallet_requests_total{method=\"" + std::string(method) + "\",outcome=\"" +
               std::string(outcome) + "\"}";
    };
    const std::map<std::string, double> want_wallet = {
        {wallet("get_info", "ok"), 1},          {wallet("get_balance", "ok"), 2},
        {wallet("make_invoice", "ok"), 1},      {wallet("lookup_invoice", "ok"), 1},
        {wallet("list_transactions", "ok"), 1}, {wallet("pay_invoice", "PAYMENT_FAILED"), 1},
    };
    std::map<std::string, double> got_wallet;
    for (const auto& [k, v] : changes)
        if (k.starts_with("ostrand_wallet_requests_total")) got_wallet[k] = v;
    // The refused POST and the unmatched path must not reach the wallet; if they did, an extra
    // entry or a higher count would appear here.
    EXPECT_EQ(got_wallet, want_wallet) << after_text;
    EXPECT_EQ(moved("ostrand_wallet_request_duration_seconds_count{method=\"get_balance\"}"), 2);

    const std::string r = "{relay=\"" + public_relay() + "\"}";
    EXPECT_EQ(moved("ostrand_relay_connects_total" + r), 1);
    EXPECT_EQ(moved("ostrand_relay_disconnects_total" + r), 1);
    EXPECT_EQ(parse_metrics(after_text)["ostrand_relay_connected" + r], 1);
    EXPECT_EQ(moved("ostrand_notifications_received_total{type=\"payment_received\"}"), 2);
    EXPECT_EQ(moved("ostrand_notifications_relayed_total"), 2);
    // Counts deliveries, not notifications: 2 notifications to 2 streams make 4.
    EXPECT_EQ(moved("ostrand_notifications_streamed_total"), 4);
    EXPECT_EQ(moved("ostrand_webhook_attempts_total{outcome=\"delivered\"}"), 2);
    EXPECT_EQ(moved("ostrand_webhook_attempts_total{outcome=\"failed\"}"), 0);
    // A gauge, so its current value is checked and not its change.
    EXPECT_EQ(parse_metrics(after_text)["ostrand_http_open_event_streams"], 2);
    EXPECT_EQ(moved("ostrand_relay_events_dropped_total{relay=\"" + public_relay() + "\",reason=\"bad_signature\"}"),
              0);

    // The exposition itself: what promtool accepts, the process figures, no secrets.
    for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                             "process_max_fds ", "process_start_time_seconds ", "ostrand_build_info{version=\""})
        EXPECT_NE(after_text.find(name), std::string::npos) << name;
    for (const auto& secret : {secret(), std::string("relay-pass"), std::string("relaysecret"), full_token,
                               std::string(hash)})
        EXPECT_EQ(after_text.find(secret), std::string::npos) << secret;
    // Comes after the counting checks so that they also run on machines without promtool.
    if (!promtool_available()) GTEST_SKIP() << "promtool is not installed";
    const auto checked = run_with_input("/usr/bin/promtool check metrics", after_text);
    EXPECT_EQ(checked.code, 0) << checked.output << "\n" << after_text;

    stream_a.close();
    stream_b.close();
    // The service notices the closed connections with some delay, so the gauge is polled.
    EXPECT_TRUE(wait_metric("ostrand_http_open_event_streams", 0));
}

// /info exists on the main port and must be unknown here, while a known path with the wrong method
// gives 405 instead of 404. The reverse check then asks the main port for the three operations
// paths.
TEST_F(OpsListener, AnswersOnlyItsOwnPathsAndLeavesTheMainPortAlone) {
    start();
    ASSERT_FALSE(HasFailure());
    auto health = ops("GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
    auto missing = ops("GET", "/info");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ops("POST", "/healthz").status, 405);
    EXPECT_EQ(ops("PUT", "/metrics").status, 405);
    // The main port has no such paths.
    HttpClient main(port_);
    for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
        auto r = main.request("GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "") << path;
    }
    EXPECT_TRUE(service_->wait_for_output("operations listener on 127.0.0.1:" + std::to_string(ops_port_)))
        << service_->out();
    // Loopback: no warning about the missing access control.
    EXPECT_EQ(service_->out().find("has no access control"), std::string::npos);
}

// Every line of a JSON run is one object with the four members; relay lines carry the
// relay, request lines the route and status; no secret or token anywhere.
TEST_F(OpsListener, JsonLogLinesParseAndCarryTheirFields) {
    // The trace levels produce the most output, which makes the search for leaked secrets in
    // TearDown stricter. The token makes the request without credentials fail with 401.
    start({"OSTRAND_LOG_FORMAT=json", "OSTRAND_LOG=ostrand=trace,nwc=trace,http_server=debug",
           "OSTRAND_TOKEN=" + full_token});
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(wait_ready(200, 15s));
    HttpClient c(port_);
    EXPECT_EQ(c.request("GET", "/balance", {}, {{"Authorization", "Bearer " + full_token}}).status, 200);
    EXPECT_EQ(c.request("GET", "/balance").status, 401);
    // The answer does not matter; the request exists for its log line, which must show the route
    // template and neither "zz" nor the token.
    c.request("GET", "/invoice/zz?access_token=" + full_token, {}, {{"Authorization", "Bearer " + full_token}});
    {
        // The token in the query is accepted in place of the header. The inner scope closes this
        // stream before the relay is dropped.
        test::SseClient events(port_, {.target = "/events?access_token=" + full_token});
        EXPECT_EQ(events.head().status, 200);
    }
    ASSERT_EQ(relay_->drop(notifications_sub, 1s), 1u);
    ASSERT_TRUE(wait_ready(503, 10s));
    ASSERT_TRUE(wait_ready(200, 30s));
    service_->interrupt();
    // Called by hand because the log can be judged as a whole only after the process has ended; it
    // fills exit_.
    TearDown();
    service_.reset();
    ASSERT_TRUE(exit_);

    std::istringstream lines(exit_->out);
    std::string line;
    int count = 0;
    // These two members are optional on a line, so the flags prove that each was seen at least
    // once. Without them the checks inside the loop could pass without ever running.
    bool relay_field = false, route_field = false;
    while (std::getline(lines, line)) {
        ++count;
        json::value v;
        ASSERT_NO_THROW(v = json::parse(line)) << line;
        ASSERT_TRUE(v.is_object()) << line;
        const auto& o = v.as_object();
        for (const char* key : {"timestamp", "level", "target", "message"})
            ASSERT_TRUE(o.contains(key) && o.at(key).is_string()) << key << ": " << line;
        EXPECT_TRUE(o.at("timestamp").as_string().ends_with("Z")) << line;
        if (o.contains("relay")) {
            relay_field = true;
            EXPECT_EQ(o.at("relay").as_string(), public_relay()) << line;
        }
        if (o.contains("route")) {
            route_field = true;
            EXPECT_TRUE(o.at("status").is_number()) << line;
            EXPECT_TRUE(o.at("route").as_string().starts_with("/") || o.at("route") == "unmatched") << line;
        }
    }
    // Guards against a nearly empty log, for which the loop would prove little.
    EXPECT_GT(count, 10);
    EXPECT_TRUE(relay_field) << exit_->out;
    EXPECT_TRUE(route_field) << exit_->out;
    // A search in the raw text, so it also fixes the order of the members. The status is left open
    // here, but must be 401 for /balance below.
    EXPECT_NE(exit_->out.find(R"("route":"/invoice/{payment_hash}","method":"GET","status":)"),
              std::string::npos);
    EXPECT_NE(exit_->out.find(R"("route":"/balance","method":"GET","status":401)"), std::string::npos);
    EXPECT_EQ(exit_->out.find("/invoice/zz"), std::string::npos);
}

// ---------------------------------------------------------------- start-up refusals

TEST(OpsStartup, UnusableNewVariablesStopWithStatus101) {
    // Well formed, so that the variable under test is what stops the start. No peers are needed,
    // as the process must end before it would use the relay.
    const std::string uri = "nostr+walletconnect://" + std::string(64, 'a') +
                            "?relay=ws%3A%2F%2F127.0.0.1%3A1&secret=" + std::string(64, 'b');
    struct Case {
        std::vector<std::string> env;
        std::string message;
    };
    // 65536 is one above the highest port. Host names and bracketed IPv6 addresses are refused as
    // bind addresses, even when no port is set, and the log format is case-sensitive.
    const std::vector<Case> cases = {
        {{"OSTRAND_OPS_PORT=metrics"}, "OSTRAND_OPS_PORT must be a port number"},
        {{"OSTRAND_OPS_PORT=65536"}, "OSTRAND_OPS_PORT must be a port number"},
        {{"OSTRAND_OPS_PORT="}, "OSTRAND_OPS_PORT must be a port number"},
        {{"OSTRAND_OPS_PORT=9100", "OSTRAND_OPS_BIND=localhost"}, "OSTRAND_OPS_BIND must be an IPv4 or IPv6 address"},
        {{"OSTRAND_OPS_BIND=[::1]"}, "OSTRAND_OPS_BIND must be an IPv4 or IPv6 address"},
        {{"OSTRAND_LOG_FORMAT=yaml"}, "OSTRAND_LOG_FORMAT must be \"text\" or \"json\""},
        {{"OSTRAND_LOG_FORMAT=JSON"}, "OSTRAND_LOG_FORMAT must be \"text\" or \"json\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto env = c.env;
        env.push_back("NWC_URI=" + uri);
        env.push_back("NO_COLOR=1");
        test::OstrandProcess s(env);
        auto r = s.wait(10s);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 101);
        // rfind with position 0 tries a match only at the start, so the error output must begin
        // with the message.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out.find("starting ostrand"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(std::string(64, 'b')), std::string::npos) << r.err;
    }
}

// A taken operations port stops the start like a taken main port: status 1.
TEST(OpsStartup, TakenPortIsAnError) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url});
    // This port is free and goes to PORT; the occupied one is holder.port(). The holder outlives
    // the service process, so the port stays taken throughout the attempt.
    const auto taken = test::free_port();
    test::HttpReceiver holder;  // any listener; its port is what the service asks for
    test::OstrandProcess s({"NWC_URI=" + wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(taken),
                            "OSTRAND_OPS_PORT=" + std::to_string(holder.port())});
    auto r = s.wait(20s);
    EXPECT_TRUE(r.exited);
    // An occupied port gives 1, unlike the 101 for a variable with an unusable value.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("operations listener"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("starting ostrand"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ostrand
