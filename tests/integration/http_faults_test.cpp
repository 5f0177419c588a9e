// The HTTP server of the real executable against clients that try to take what others
// need: bodies trickled with a lesser token do not hold back payments, idle
// connections make room at the connection cap (on the API and operations ports)
// while requests in progress and event streams are left alone, and requests whose
// Host lines can be read more than one way are refused.

#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using Clock = std::chrono::steady_clock;

const std::string full_token = "full-token-0123456789abcdefghijklmnopqrstuv";
const std::string receive_token = "receive-token-ZYXWVUTSRQPONMLKJIHGFEDCBA98";

struct Stack {
    test::RelayProcess relay;
    test::WalletProcess wallet;
    std::uint16_t port = 0;
    std::uint16_t ops_port = 0;
    test::OstrandProcess service;
};

std::unique_ptr<Stack> start_stack(const std::vector<std::string>& extra_env) {
    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url}, "nip44");
    const auto port = test::free_port();
    const auto ops_port = test::free_port();
    std::vector<std::string> env{"NWC_URI=" + wallet.uri, "NWC_TIMEOUT=5", "NO_COLOR=1",
                                 "PORT=" + std::to_string(port),
                                 "OSTRAND_OPS_PORT=" + std::to_string(ops_port)};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    test::OstrandProcess service(env);
    if (!service.wait_until_serving(port))
        throw std::runtime_error("ostrand did not start serving; stdout:\n" + service.out() +
                                 "\nstderr:\n" + service.err());
    return std::unique_ptr<Stack>(
        new Stack{std::move(relay), std::move(wallet), port, ops_port, std::move(service)});
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value of a sample without labels in an exposition, -1 when absent.
long long sample(const std::string& exposition, const std::string& name) {
    return test::sample(exposition, name).value_or(-1);
}

// Receive-token bodies that arrive slowly hold only the bytes received, and never the
// quarter of the body memory kept for the full token: a payment goes through while
// they trickle, and the refusals of the others are logged once and counted.
TEST(HttpFaults, TricklingBodiesDoNotHoldBackPayments) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    constexpr std::size_t budget = 64 * 1024;
    auto stack = start_stack({"OSTRAND_TOKEN=" + full_token, "OSTRAND_RECEIVE_TOKEN=" + receive_token,
                              "OSTRAND_BODY_MEMORY=" + std::to_string(budget)});
    const std::string receive_head = "POST /invoice HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     "Authorization: Bearer " + receive_token + "\r\n";
    // Four bodies declare 16 KiB each, all of the budget, and send 12 KiB of it: three
    // quarters, all that requests without the full token may hold.
    std::vector<std::unique_ptr<HttpClient>> trickling;
    for (int i = 0; i < 4; ++i) {
        trickling.push_back(std::make_unique<HttpClient>(stack->port));
        trickling.back()->send(receive_head + "Content-Length: 16384\r\n\r\n" + std::string(12 * 1024, ' '));
    }
    // One more receive-token body does not fit once those bytes are in (the service may
    // take a moment to read them all on a loaded machine).
    const auto log_mark = stack->service.out().size();
    bool refused = false;
    for (const auto give_up = Clock::now() + 20s; !refused && Clock::now() < give_up;) {
        HttpClient more(stack->port);
        more.send(receive_head + "Content-Length: 16384\r\n\r\n" + std::string(16 * 1024, ' '));
        const auto r = more.read_response(false, 10s);
        refused = r.status == 503;
        if (refused) EXPECT_TRUE(more.wait_closed(3s));
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(refused);

    const auto start = Clock::now();
    HttpClient payer(stack->port);
    const auto paid = payer.request("POST", "/pay", R"({"invoice":"lnbc1"})",
                                    {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + full_token}},
                                    "HTTP/1.1", 10s);
    const double latency = seconds_since(start);
    std::printf("POST /pay while receive-token bodies trickle: status %d after %.3f s\n", paid.status, latency);
    EXPECT_EQ(paid.status, 200) << paid.body;
    const auto asked = stack->wallet.wait_requests(1);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().as_object().at("method").as_string(), "pay_invoice");

    // A second refusal within the minute is counted but not logged again.
    HttpClient again(stack->port);
    again.send(receive_head + "Content-Length: 16384\r\n\r\n" + std::string(16 * 1024, ' '));
    EXPECT_EQ(again.read_response(false, 10s).status, 503);
    const std::string warning = "request bodies hold all the memory allowed them (OSTRAND_BODY_MEMORY)";
    EXPECT_TRUE(stack->service.wait_for_output(warning, 10s, log_mark));
    EXPECT_EQ(count(stack->service.out().substr(log_mark), warning), 1u);
    EXPECT_GE(sample(HttpClient(stack->ops_port).request("GET", "/metrics").body,
                     "ostrand_http_body_refusals_total"),
              2);
}

// At the cap, a new connection closes the connection idle longest instead of waiting
// for it to time out; an event stream and a request whose body is still arriving are
// never taken for idle.
TEST(HttpFaults, IdleConnectionsMakeRoomAtTheCap) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    constexpr int cap = 8;
    auto stack = start_stack({"OSTRAND_MAX_CONNECTIONS=" + std::to_string(cap)});
    const auto port = stack->port;

    HttpClient stream(port);
    stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(stream.read_head().status, 200);
    const std::string body = R"({"amount_sats":5,"description":"cap"})";
    HttpClient mid_request(port);
    mid_request.send("POST /invoice HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
    // Idle: three after a reply (kept alive), three that never sent anything.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < cap - 2; ++i) {
        idle.push_back(std::make_unique<HttpClient>(port));
        if (i < 3) ASSERT_EQ(idle.back()->request("GET", "/info").status, 200);
    }

    // Each new client is served, and stays, by closing one of the idle ones.
    std::vector<std::unique_ptr<HttpClient>> newcomers;
    for (int i = 0; i < cap - 2; ++i) {
        const auto start = Clock::now();
        newcomers.push_back(std::make_unique<HttpClient>(port));
        EXPECT_EQ(newcomers.back()->request("GET", "/balance", {}, {}, "HTTP/1.1", 10s).status, 200);
        if (i == 0)
            std::printf("GET /balance at the cap of %d connections: %.3f s\n", cap, seconds_since(start));
    }
    for (auto& c : idle) EXPECT_TRUE(c->wait_closed(3s));

    mid_request.send(body.substr(5));
    EXPECT_EQ(mid_request.read_response(false, 10s).status, 200);
    const auto metrics = HttpClient(stack->ops_port).request("GET", "/metrics").body;
    EXPECT_EQ(sample(metrics, "ostrand_http_idle_closed_total"), cap - 2);
    EXPECT_EQ(sample(metrics, "ostrand_http_open_event_streams"), 1);
    stream.reset();
}

// The operations listener's fixed cap gives way the same way: health probes are
// answered while idle connections fill it, and a probe whose head is still arriving
// is not closed.
TEST(HttpFaults, IdleConnectionsMakeRoomOnTheOperationsPort) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    constexpr int ops_cap = 64;
    auto stack = start_stack({});
    HttpClient partial(stack->ops_port);
    partial.send("GET /healthz HTTP/1.1\r\n");
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < ops_cap - 1; ++i) idle.push_back(std::make_unique<HttpClient>(stack->ops_port));

    const auto start = Clock::now();
    HttpClient probe(stack->ops_port);
    EXPECT_EQ(probe.request("GET", "/healthz", {}, {}, "HTTP/1.1", 10s).status, 200);
    std::printf("GET /healthz at the operations port's cap: %.3f s\n", seconds_since(start));
    partial.send("Host: x\r\n\r\n");
    EXPECT_EQ(partial.read_response().status, 200);
}

// An HTTP/1.1 request needs exactly one Host line, any request at most one; a refused
// one gets 400 and its connection closes. HTTP/1.0 may leave Host out.
TEST(HttpFaults, HostLinesAreCheckedAsHttp11Requires) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto stack = start_stack({});
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"1.1 without Host", "GET /balance HTTP/1.1\r\n\r\n", 400},
        {"1.1 with two", "GET /balance HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"1.1 with two, one empty", "GET /balance HTTP/1.1\r\nHost: a\r\nhost:\r\n\r\n", 400},
        {"1.0 with two", "GET /balance HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"1.0 without Host", "GET /balance HTTP/1.0\r\n\r\n", 200},
        {"1.1 with one", "GET /balance HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(stack->port);
        client.send(c.request);
        EXPECT_EQ(client.read_response().status, c.status);
        EXPECT_TRUE(client.wait_closed(3s));
    }
    EXPECT_EQ(stack->wallet.requests().size(), 2u);
}

}  // namespace
}  // namespace ostrand
