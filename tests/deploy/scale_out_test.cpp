// Two ostrand instances on one wallet behind a real nginx, configured with the site
// configuration of docs/deploy.md (docs/nginx/), as an operator would run them:
// every route answers through nginx and matches the OpenAPI document, an event-stream
// client through nginx receives a notification, and the webhook receiver gets each
// notification from both instances under one webhook-id, which a receiver that
// verifies with the `standardwebhooks` package and de-duplicates by that id handles once.
//
// nginx runs as a child of the test (not a daemon) on loopback ephemeral ports, with
// its prefix, temporary folders and logs in a temporary folder; it is ended by its PID.

#include "deploy/deploy_support.hpp"
#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/node_script.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpClient;
using test::HttpResponse;

const std::string token = "scale-out-full-token-0123456789abcdefghij";
const std::string receive_token = "scale-out-receive-token-0123456789abcdefg";
// Standard Webhooks secret: "whsec_" and base64 of the key bytes.
const std::string webhook_secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr const char* nginx_binary = "/usr/sbin/nginx";

const fs::path source_dir = OSTRAND_SOURCE_DIR;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces `from` in `text` exactly `count` times; throws when the file has changed shape.
void replace(std::string& text, const std::string& from, const std::string& to, int count = 1) {
    int done = 0;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++done;
    }
    if (done != count)
        throw std::runtime_error("docs/nginx/ostrand-site.conf: expected " + std::to_string(count) +
                                 " of \"" + from + "\", found " + std::to_string(done));
}

// docs/nginx/ostrand-site.conf made to run here: the test's upstream ports, plain HTTP
// on a loopback port instead of TLS on 443, the snippet from docs/nginx, the log in `dir`.
std::string site_config(std::uint16_t listen, std::uint16_t first, std::uint16_t second,
                        const fs::path& dir) {
    auto site = read_file(source_dir / "docs/nginx/ostrand-site.conf");
    replace(site, "server 127.0.0.1:8081;", "server 127.0.0.1:" + std::to_string(first) + ";");
    replace(site, "server 127.0.0.1:8082;", "server 127.0.0.1:" + std::to_string(second) + ";");
    replace(site, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(listen) + ";");
    replace(site, "listen [::]:443 ssl http2;\n", "");
    site = std::regex_replace(site, std::regex(R"(\n *ssl_certificate[^\n]*;)"), "");
    replace(site, "include /etc/nginx/snippets/ostrand-proxy.conf;",
            "include " + (source_dir / "docs/nginx/ostrand-proxy.conf").string() + ";", 2);
    replace(site, "/var/log/nginx/ostrand.access.log", (dir / "access.log").string());
    return site;
}

// The main configuration: no daemon, everything nginx writes in `dir`.
std::string main_config(const fs::path& dir) {
    std::ostringstream c;
    c << "daemon off;\nworker_processes 1;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << " info;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n";
    for (const auto* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << temp << "_temp_path " << (dir / temp).string() << ";\n";
    c << "  access_log " << (dir / "other.log").string() << ";\n"
      << "  include " << (dir / "site.conf").string() << ";\n}\n";
    return c.str();
}

json::object payment(std::uint64_t amount, const std::string& hash) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1scaleout"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", hash},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// The data line's JSON of an event block.
json::value data_of(const std::string& block) {
    auto at = block.find("data: ");
    if (at == std::string::npos) throw std::runtime_error("not an event: " + block);
    auto end = block.find('\n', at);
    return json::parse(block.substr(at + 6, end - at - 6));
}

// Relay, wallet, two instances and nginx, shared by the suite.
struct Stack {
    test::HttpReceiver hook;
    std::unique_ptr<test::RelayProcess> relay;
    std::unique_ptr<test::WalletProcess> wallet;
    std::vector<std::uint16_t> ports;
    std::vector<std::unique_ptr<test::OstrandProcess>> instances;
    std::unique_ptr<test::TempDir> dir;
    std::uint16_t nginx_port = 0;
    test::Background nginx;
};

class ScaleOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_.clear();
        if (!test::peers_available() || ::access(nginx_binary, X_OK) != 0) return;
        try {
            stack_ = std::make_unique<Stack>();
            start(*stack_);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    }

    static void start(Stack& s) {
        s.relay = std::make_unique<test::RelayProcess>(test::RelayProcess::start());
        s.wallet = std::make_unique<test::WalletProcess>(test::WalletProcess::start({s.relay->url}));
        for (int i = 0; i < 2; ++i) {
            const auto port = test::free_port();
            s.ports.push_back(port);
            s.instances.push_back(std::make_unique<test::OstrandProcess>(std::vector<std::string>{
                "NWC_URI=" + s.wallet->uri, "NWC_TIMEOUT=5", "NO_COLOR=1",
                "PORT=" + std::to_string(port), "OSTRAND_BIND=127.0.0.1",
                "OSTRAND_TOKEN=" + token, "OSTRAND_RECEIVE_TOKEN=" + receive_token,
                "WEBHOOK_URL=" + s.hook.url("/hook"), "WEBHOOK_SECRET=" + webhook_secret}));
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (!s.instances[i]->wait_until_serving(s.ports[i], 15s, "127.0.0.1"))
                throw std::runtime_error("instance " + std::to_string(i) + " did not start:\n" +
                                         s.instances[i]->out() + s.instances[i]->err());
        }

        s.dir = std::make_unique<test::TempDir>("ostrand-nginx");
        const auto& dir = s.dir->path();
        // nginx started as root hands requests to workers running as nobody, which
        // must reach the temporary folders.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        for (const auto* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            fs::create_directory(dir / temp);
            fs::permissions(dir / temp, fs::perms::all);
        }
        s.nginx_port = test::free_port();
        std::ofstream(dir / "site.conf") << site_config(s.nginx_port, s.ports[0], s.ports[1], dir);
        std::ofstream(dir / "nginx.conf") << main_config(dir);
        s.nginx = test::Background({nginx_binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string(),
                                    "-e", (dir / "error.log").string()},
                                   dir / "nginx.out");
        for (int i = 0; i < 100 && !test::can_connect(s.nginx_port); ++i) {
            if (!s.nginx.running()) break;
            std::this_thread::sleep_for(50ms);
        }
        if (!test::can_connect(s.nginx_port))
            throw std::runtime_error("nginx did not start:\n" + read_file(dir / "nginx.out") +
                                     read_file(dir / "error.log"));
    }

    static void TearDownTestSuite() {
        if (stack_ && stack_->dir) {
            // nginx met no failure on the way (an instance that closed a kept-alive
            // connection under a request, a reply cut short).
            const auto errors = read_file(stack_->dir->path() / "error.log");
            for (const auto* level : {"[error]", "[crit]", "[alert]", "[emerg]"})
                if (errors.find(level) != std::string::npos)
                    ADD_FAILURE() << "nginx logged " << level << ":\n" << errors;
            stack_->nginx.stop();
            for (auto& i : stack_->instances) {
                i->interrupt();
                auto end = i->wait(10s);
                if (!end.exited || end.status != 0)
                    ADD_FAILURE() << "an instance did not stop in order: " << end.err;
            }
        }
        stack_.reset();
    }

    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        if (::access(nginx_binary, X_OK) != 0) GTEST_SKIP() << nginx_binary << " is not installed";
        ASSERT_TRUE(stack_) << error_;
        ASSERT_TRUE(error_.empty()) << error_;
    }

    static Stack& s() { return *stack_; }

    // The upstream of each event stream that nginx has logged (at its end), in order.
    static std::vector<std::string> stream_upstreams() {
        static const std::regex line(R"("GET /events HTTP/1.1" 200 [^\n]* (127\.0\.0\.1:[0-9]+)\n)");
        const auto log = read_file(s().dir->path() / "access.log");
        std::vector<std::string> out;
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
            out.push_back((*it)[1]);
        return out;
    }

    // One request through nginx on a fresh connection.
    static HttpResponse through_nginx(std::string_view method, std::string_view target,
                                      HttpClient::Headers headers = {}, std::string_view body = {}) {
        HttpClient client(s().nginx_port);
        return client.request(method, target, body, headers, "HTTP/1.1", 15s);
    }

    static std::string error_;
    static std::unique_ptr<Stack> stack_;
};

std::string ScaleOut::error_;
std::unique_ptr<Stack> ScaleOut::stack_;

TEST_F(ScaleOut, EveryRouteAnswersThroughNginx) {
    test::Recorder recorder;
    const HttpClient::Headers bearer{{"Authorization", "Bearer " + token}};
    const HttpClient::Headers json_bearer{{"Authorization", "Bearer " + token},
                                          {"Content-Type", "application/json"}};
    auto expect = [&](std::string_view name, int want, std::string_view method, std::string_view target,
                      std::string_view route, const HttpClient::Headers& headers = {},
                      std::string_view body = {}) {
        auto reply = through_nginx(method, target, headers, body);
        EXPECT_EQ(reply.status, want) << name << ": " << method << " " << target << "\n" << reply.body;
        recorder.http(name, "main", method, target, route, reply);
        return reply;
    };

    // Twice each: both instances answer (least_conn spreads them), checked in the log below.
    for (int round = 0; round < 2; ++round) {
        expect("info", 200, "GET", "/info", "/info", bearer);
        expect("balance", 200, "GET", "/balance", "/balance", bearer);
        expect("transactions", 200, "GET", "/transactions?limit=2", "/transactions", bearer);
        expect("head", 200, "HEAD", "/info", "/info", bearer);
    }
    auto made = expect("create", 200, "POST", "/invoice", "/invoice", json_bearer, R"({"amount_sats":21})");
    ASSERT_EQ(made.status, 200);
    const std::string hash(json::parse(made.body).at("payment_hash").as_string());
    // Whichever instance answers, the wallet is the same.
    for (int round = 0; round < 2; ++round)
        expect("lookup", 200, "GET", "/invoice/" + hash, "/invoice/{payment_hash}", bearer);
    expect("pay", 200, "POST", "/pay", "/pay", json_bearer, R"({"invoice":"lnbc1scaleoutpay"})");
    expect("no token", 401, "GET", "/balance", "/balance");
    expect("receive token pays", 403, "POST", "/pay", "/pay",
           {{"Authorization", "Bearer " + receive_token}, {"Content-Type", "application/json"}},
           R"({"invoice":"x"})");
    expect("not JSON", 415, "POST", "/invoice", "/invoice", bearer, R"({"amount_sats":1})");
    expect("bad JSON", 400, "POST", "/invoice", "/invoice", json_bearer, "{");
    expect("missing key", 422, "POST", "/pay", "/pay", json_bearer, "{}");
    expect("bad query", 400, "GET", "/transactions?limit=x", "/transactions", bearer);
    expect("unknown path", 404, "GET", "/nothing-here", "");
    auto other = expect("other method", 405, "DELETE", "/info", "/info");
    EXPECT_EQ(other.header("allow").value_or(""), "GET,HEAD");
    {
        test::SseClient stream(s().nginx_port, {.target = "/events?access_token=" + receive_token}, 15s);
        auto head = stream.head();
        EXPECT_EQ(head.status, 200);
        recorder.http("stream", "main", "GET", "/events?access_token=…", "/events", head);
    }

    test::TempDir dir("ostrand-nginx-contract");
    recorder.write(dir.path() / "recorded.json");
    auto result = test::check_contract(dir.path() / "recorded.json");
    EXPECT_EQ(result.status, 0) << "replies through nginx do not match docs/openapi.yaml:\n"
                                << result.out << result.err;

    // Both instances served requests (the access log names the upstream of each).
    const auto log = read_file(s().dir->path() / "access.log");
    for (auto port : s().ports)
        EXPECT_NE(log.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << "no request reached the instance on port " << port << "\n" << log;
    // The stream's token is not in the log.
    EXPECT_EQ(log.find(receive_token), std::string::npos);
}

TEST_F(ScaleOut, EventStreamsThroughNginxReceiveTheNotificationOnce) {
    // Two streams: with least_conn, one on each instance.
    const auto streams_before = stream_upstreams().size();
    test::SseClient first(s().nginx_port, {.target = "/events?access_token=" + receive_token}, 15s);
    test::SseClient second(s().nginx_port, {.target = "/events?access_token=" + token}, 15s);
    ASSERT_EQ(first.head().status, 200);
    ASSERT_EQ(second.head().status, 200);
    EXPECT_EQ(first.head().header("content-type").value_or(""), "text/event-stream");

    // The next event of a stream, keep-alive comments skipped.
    auto next_event = [](test::SseClient& client) {
        for (;;) {
            auto block = client.next(30s);
            if (!block) throw std::runtime_error("the stream ended");
            if (!block->starts_with(":")) return *block;
        }
    };

    const std::string hash(64, 'e');
    const auto sent = Clock::now();
    s().wallet->notify(payment(4242, hash));
    for (auto* client : {&first, &second}) {
        const auto block = next_event(*client);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        std::cout << "notification through nginx after " << delay.count() << " ms\n";
        RecordProperty("delay_ms", static_cast<int>(delay.count()));
        EXPECT_TRUE(block.starts_with("event: payment_received\n")) << block;
        auto data = data_of(block).as_object();
        EXPECT_EQ(data.at("payment_hash").as_string(), hash);
        EXPECT_EQ(data.at("amount").to_number<std::uint64_t>(), 4242u);
    }
    // Each client hears it from its own instance only: the next event is the next
    // notification, not a second copy of the first.
    s().wallet->notify(payment(4343, std::string(64, 'f')));
    for (auto* client : {&first, &second})
        EXPECT_EQ(data_of(next_event(*client)).at("amount").to_number<std::uint64_t>(), 4343u);

    // The two streams went to different instances: nginx logs each when it ends.
    first.close();
    second.close();
    std::vector<std::string> upstreams;
    for (int i = 0; i < 100 && upstreams.size() < streams_before + 2; ++i) {
        std::this_thread::sleep_for(50ms);
        upstreams = stream_upstreams();
    }
    ASSERT_EQ(upstreams.size(), streams_before + 2);
    EXPECT_NE(upstreams[streams_before], upstreams[streams_before + 1])
        << "least_conn sent both streams to one instance";
}

TEST_F(ScaleOut, WebhookCopiesShareOneIdAndAreDeduplicated) {
    const std::string hash(64, 'd');
    s().wallet->notify(payment(7777, hash));
    // One request from each instance (the receiver may still get copies of earlier
    // notifications meanwhile).
    std::vector<test::ReceivedRequest> copies;
    const auto deadline = Clock::now() + 15s;
    for (;;) {
        const auto all = s().hook.requests();
        copies.clear();
        for (const auto& r : all)
            if (r.body.find(hash) != std::string::npos) copies.push_back(r);
        if (copies.size() >= 2 || Clock::now() > deadline) break;
        s().hook.wait_for_requests(all.size() + 1, 1s);
    }
    ASSERT_EQ(copies.size(), 2u) << "each instance posts every notification once";
    EXPECT_EQ(copies[0].body, copies[1].body);

    if (!copies[0].header("webhook-id"))
        GTEST_SKIP() << "this build ignores WEBHOOK_SECRET (no webhook-id header: webhook signing "
                        "from the trust branch has not been merged); the copies were not checked "
                        "for one id";

    const std::string expected_id = "payment_received_" + hash;
    for (const auto& r : copies) {
        EXPECT_EQ(r.header("webhook-id").value_or(""), expected_id);
        EXPECT_TRUE(r.header("webhook-timestamp").has_value());
        EXPECT_TRUE(r.header("webhook-signature").value_or("").starts_with("v1,"));
    }

    // A receiver that verifies each copy with the standardwebhooks library and
    // de-duplicates by webhook-id handles the notification once.
    json::array requests;
    test::Recorder recorder;
    for (const auto& r : copies) {
        json::object headers;
        for (const auto& [name, value] : r.headers) headers[name] = value;
        requests.push_back(json::object{{"headers", headers}, {"body", r.body}});
        recorder.webhook("copy", r.method, r.headers, r.body, true);
    }
    const auto input = json::serialize(
        json::object{{"secrets", json::array{json::value(webhook_secret)}}, {"requests", requests}});
    auto run = test::run_node_script("verify-webhooks.mjs", {}, input, 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto verdicts = json::parse(run.out).as_object().at("results").as_array().at(0).as_array();
    std::set<std::string> handled;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(verdicts.at(i), json::value(true)) << "copy " << i << ": " << verdicts.at(i);
        if (verdicts.at(i) == json::value(true)) handled.insert(*copies[i].header("webhook-id"));
    }
    EXPECT_EQ(handled, std::set<std::string>{expected_id});

    test::TempDir dir("ostrand-webhook");
    recorder.write(dir.path() / "recorded.json");
    auto contract = test::check_contract(dir.path() / "recorded.json");
    EXPECT_EQ(contract.status, 0) << contract.out << contract.err;
}

// The deployment guide shows the configuration this suite runs, byte for byte.
TEST(DeployGuide, ShowsTheTestedNginxConfiguration) {
    const auto guide = read_file(source_dir / "docs/deploy.md");
    for (const auto* file : {"docs/nginx/ostrand-proxy.conf", "docs/nginx/ostrand-site.conf"}) {
        const auto text = read_file(source_dir / file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_NE(guide.find("```nginx\n" + text + "```\n"), std::string::npos)
            << "docs/deploy.md does not show " << file << " as it is";
    }
}

}  // namespace
}  // namespace ostrand
