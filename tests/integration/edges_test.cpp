// The HTTP edge of the real executable against hostile and careless clients, with the
// real relay and wallet behind it: a payment hidden in a request's body is never made,
// slow and silent clients are cut off at their limits while others are served, the
// connection cap holds new connections back without harm to open ones, and many idle
// connections do not take the service down.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpClientError;

struct Stack {
    test::RelayProcess relay;
    test::WalletProcess wallet;
    std::uint16_t port = 0;
    test::OstrandProcess service;
};

std::unique_ptr<Stack> start_stack(const std::vector<std::string>& extra_env) {
    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url}, "nip44");
    const auto port = test::free_port();
    std::vector<std::string> env{"NWC_URI=" + wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port)};
    const bool own_timeout = std::any_of(extra_env.begin(), extra_env.end(),
                                         [](const std::string& v) { return v.starts_with("NWC_TIMEOUT="); });
    if (!own_timeout) env.push_back("NWC_TIMEOUT=5");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    test::OstrandProcess service(env);
    if (!service.wait_until_serving(port))
        throw std::runtime_error("ostrand did not start serving; stdout:\n" + service.out() +
                                 "\nstderr:\n" + service.err());
    return std::unique_ptr<Stack>(
        new Stack{std::move(relay), std::move(wallet), port, std::move(service)});
}

// Sends one byte at a time, 100 ms apart, until the server closes the connection;
// false when it is still open after `limit`.
bool cut_off_while_trickling(HttpClient& c, std::string_view prefix, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    try {
        c.send(prefix);
        while (std::chrono::steady_clock::now() < give_up) {
            if (c.wait_closed(100ms)) return true;
            c.send("x");
        }
    } catch (const HttpClientError&) {
        return true;  // the write found the connection closed
    }
    return false;
}

TEST(Edges, PaymentHiddenInABodyIsNeverMade) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto stack = start_stack({});
    const std::string pay_body = R"({"invoice":"lnbc10n1hidden"})";
    const std::string hidden = "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(pay_body.size()) + "\r\n\r\n" + pay_body;
    for (const char* coding : {"gzip", "identity", "deflate", "x-custom", "chunked, chunked"}) {
        SCOPED_TRACE(coding);
        HttpClient c(stack->port);
        c.send(std::string("POST /invoice HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n") +
               "Transfer-Encoding: " + coding + "\r\n\r\n" + hidden);
        EXPECT_EQ(c.read_response().status, 400);
        EXPECT_TRUE(c.wait_closed(3s));
    }
    // The wallet still answers; it received nothing before this request.
    EXPECT_EQ(HttpClient(stack->port).request("GET", "/balance").status, 200);
    auto requests = stack->wallet.wait_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].as_object().at("method").as_string(), "get_balance");
}

TEST(Edges, SlowAndSilentClientsAreCutOffWhileOthersAreServed) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto stack = start_stack({"OSTRAND_HEADER_TIMEOUT=1", "OSTRAND_IDLE_TIMEOUT=1",
                              "OSTRAND_BODY_TIMEOUT=1", "OSTRAND_WRITE_TIMEOUT=1"});
    const auto port = stack->port;

    HttpClient idle(port);
    HttpClient kept(port);
    EXPECT_EQ(kept.request("GET", "/balance").status, 200);
    HttpClient slow_header(port);
    HttpClient slow_body(port);

    EXPECT_TRUE(cut_off_while_trickling(slow_header, "GET /balance HTTP/1.1\r\n", 10s));
    EXPECT_TRUE(cut_off_while_trickling(
        slow_body, "POST /invoice HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: 100\r\n\r\n{",
        10s));
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_TRUE(kept.wait_closed(5s));
    EXPECT_EQ(HttpClient(port).request("GET", "/balance").status, 200);
    EXPECT_EQ(stack->service.err(), "");
}

// A client that sends requests and never reads the replies holds its connection only
// until the replies fill the socket buffers and one write has waited the write limit.
// With a cap of one connection, the next client is served once it is dropped.
TEST(Edges, ClientThatNeverReadsIsDropped) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto stack = start_stack({"OSTRAND_WRITE_TIMEOUT=1", "OSTRAND_MAX_CONNECTIONS=1"});
    // Replies of about 40 kB each: a few hundred of them are more than the socket
    // buffers of both ends hold.
    auto info = HttpClient(stack->port).request("GET", "/info");
    ASSERT_EQ(info.status, 200);
    stack->wallet.script("get_info",
                         {{"result", {{"alias", std::string(40000, 'a')}, {"color", "#000000"},
                                      {"pubkey", std::string(64, '0')}, {"network", "regtest"},
                                      {"block_height", 1}, {"block_hash", std::string(64, '0')},
                                      {"methods", {"get_info"}}}}});
    HttpClient stuck(stack->port);
    std::string pipeline;
    for (int i = 0; i < 400; ++i) pipeline += "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
    stuck.send(pipeline);

    HttpClient next(stack->port);
    next.send("GET /balance HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(next.read_response(false, 60s).status, 200);
    EXPECT_LT(stack->wallet.requests().size(), 400u);
}

// At the cap a new connection waits and the open ones are served to the end. The open
// ones are kept busy (their answers delayed) while the new one arrives: an idle one
// would be closed to make room once its grace has passed, which a slow machine reaches.
TEST(Edges, ConnectionCapKeepsOpenConnectionsWhole) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto stack = start_stack({"OSTRAND_MAX_CONNECTIONS=3", "NWC_TIMEOUT=30"});
    const auto port = stack->port;
    stack->wallet.script("get_balance", {{"delay_ms", 5000}});
    std::vector<std::unique_ptr<HttpClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<HttpClient>(port));
        open.back()->send("GET /balance HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    HttpClient waiting(port);
    waiting.send("GET /balance HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(stack->service.wait_for_output("3 connections are open, the most allowed"));
    for (auto& c : open) EXPECT_EQ(c->read_response(false, 60s).status, 200);
    open.front()->close();
    EXPECT_EQ(waiting.read_response(false, 60s).status, 200);
}

// With the soft limit of open files at the usual 1,024, a thousand idle connections
// used to leave no descriptor for the relay or for new requests.
TEST(Edges, ManyIdleConnectionsDoNotTakeTheServiceDown) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    constexpr rlim_t idle_count = 1100;
    if (before.rlim_max < idle_count + 256) GTEST_SKIP() << "the hard limit of open files is too low";
    // This process needs room for its own end of each connection; the service
    // inherits a soft limit of 1,024 and raises it itself.
    rlimit raised = before;
    raised.rlim_cur = before.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    struct Restore {
        rlimit limits;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limits); }
    } restore{before};

    std::unique_ptr<Stack> stack;
    {
        rlimit child = raised;
        child.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &child), 0);
        struct Back {
            rlimit limits;
            ~Back() { ::setrlimit(RLIMIT_NOFILE, &limits); }
        } back{raised};
        // Idle connections are not closed for the test's length: only the raised
        // limit keeps room for new ones.
        stack = start_stack({"OSTRAND_IDLE_TIMEOUT=600"});
    }
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (rlim_t i = 0; i < idle_count; ++i) idle.push_back(std::make_unique<HttpClient>(stack->port));
    HttpClient c(stack->port);
    EXPECT_EQ(c.request("GET", "/balance", {}, {}, "HTTP/1.1", 15s).status, 200);
    // Ones that were idle are served too.
    EXPECT_EQ(idle.back()->request("GET", "/balance", {}, {}, "HTTP/1.1", 15s).status, 200);
}

}  // namespace
}  // namespace ostrand
