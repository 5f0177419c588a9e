// Waiting on one invoice through the real executable, a real relay and the test
// wallet: GET /invoice/{payment_hash}?wait=S answered at the settling notification,
// thousands of waiters sharing their lookups, the time limit, the invoice's expiry,
// a lost notification, a client that leaves, the stop; and GET /events?payment_hash=H.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/sse_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class InvoiceWait : public test::PeerSuite<InvoiceWait> {
protected:
    // The service on a free port; `more` adds environment entries.
    void start(std::vector<std::string> more = {}) {
        port_ = test::free_port();
        std::vector<std::string> env = {"NWC_URI=" + wallet().uri, "NO_COLOR=1", "OSTRAND_BIND=127.0.0.1",
                                        "PORT=" + std::to_string(port_),
                                        "OSTRAND_LOG=ostrand=info,nwc=info,invoice_wait=debug,http_server=debug"};
        env.insert(env.end(), more.begin(), more.end());
        service_.emplace(env);
        ASSERT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1")) << service_->out() << service_->err();
    }

    struct Invoice {
        std::string payment_hash;
        std::uint64_t expires_at = 0;
    };
    Invoice make_invoice(std::uint64_t expiry_seconds = 3600) {
        test::HttpClient c(port_);
        auto r = c.request("POST", "/invoice",
                           R"({"amount_sats":21,"description":"wait","expiry":)" + std::to_string(expiry_seconds) + "}",
                           {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body).as_object();
        return {std::string(v.at("payment_hash").as_string()), v.at("expires_at").to_number<std::uint64_t>()};
    }

    test::HttpResponse get(const std::string& target, std::chrono::milliseconds timeout = 5s) {
        test::HttpClient c(port_);
        return c.request("GET", target, {}, {}, "HTTP/1.1", timeout);
    }

    // Until the service says `count` requests wait on `hash`.
    // `from`: where in the output to look from.
    bool waiting(const std::string& hash, std::size_t count, std::chrono::milliseconds timeout = 10s,
                 std::size_t from = 0) {
        return service_->wait_for_output("invoice " + hash + ": " + std::to_string(count) + " waiting", timeout, from);
    }

    static std::size_t lookups() {
        auto requests = wallet().requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const json::value& r) {
            return r.as_object().at("method") == "lookup_invoice";
        }));
    }

    static std::string state_of(const test::HttpResponse& r) { return state_in(r.body); }
    static std::string state_in(const std::string& body) {
        auto v = json::parse(body);
        return std::string(v.as_object().at("state").as_string());
    }

    std::uint16_t port_ = 0;
    std::optional<test::OstrandProcess> service_;
};

TEST_F(InvoiceWait, TheSettlingNotificationAnswersTheWaiterAtOnce) {
    start();
    const auto invoice = make_invoice();
    test::SseClient observer(port_);  // sees the notification arrive, as the waiter's peer
    ASSERT_EQ(observer.head().status, 200);

    auto answer = std::async(std::launch::async, [&] {
        auto r = get("/invoice/" + invoice.payment_hash + "?wait=60", 30s);
        return std::make_pair(r, Clock::now());
    });
    ASSERT_TRUE(waiting(invoice.payment_hash, 1));
    wallet().settle(invoice.payment_hash, true);
    auto event = observer.next(10s);
    const auto notified = Clock::now();
    ASSERT_TRUE(event);
    EXPECT_NE(event->find(invoice.payment_hash), std::string::npos);

    auto [reply, answered] = answer.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(state_of(reply), "settled");
    const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(answered - notified);
    std::printf("waiter answered %lld ms after the notification reached an event stream\n",
                static_cast<long long>(lag.count()));
    // Both arrive from the same notification; on a loaded machine either may be
    // read first. The wait is tens of milliseconds; the bound leaves room for load.
    EXPECT_LT(lag, 1000ms);
    // The same bytes as a plain lookup now.
    EXPECT_EQ(reply.body, get("/invoice/" + invoice.payment_hash).body);
}

// A raw client for many concurrent requests: each connection sends one request with
// "Connection: close" and reads until the server closes.
struct RawResult {
    int status = 0;
    std::string body;
};
net::awaitable<void> raw_get(std::uint16_t port, std::string target, RawResult& out) {
    auto ex = co_await net::this_coro::executor;
    net::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect({net::ip::make_address("127.0.0.1"), port},
                                              net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto [wec, written] = co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
    if (wec) co_return;
    std::string reply;
    char chunk[4096];
    for (;;) {
        auto [rec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        reply.append(chunk, n);
        if (rec) break;
    }
    if (reply.size() > 12 && reply.starts_with("HTTP/1.1 ")) out.status = std::stoi(reply.substr(9, 3));
    if (auto end = reply.find("\r\n\r\n"); end != std::string::npos) out.body = reply.substr(end + 4);
}

TEST_F(InvoiceWait, ThousandsOfWaitersShareTheirLookups) {
    constexpr std::size_t count = 2000;
    start({"OSTRAND_MAX_CONNECTIONS=4096"});
    const auto invoice = make_invoice();
    wallet().clear_requests();

    std::vector<RawResult> results(count);
    net::io_context io(1);
    const auto joining = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        net::co_spawn(io, raw_get(port_, "/invoice/" + invoice.payment_hash + "?wait=120", results[i]), net::detached);
    std::thread client([&] { io.run(); });
    struct Join {
        net::io_context& io;
        std::thread& t;
        ~Join() {
            io.stop();
            t.join();
        }
    } join{io, client};

    ASSERT_TRUE(waiting(invoice.payment_hash, count, 60s));
    const auto joined_in = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - joining);
    const std::size_t before = lookups();
    const auto settling = Clock::now();
    wallet().settle(invoice.payment_hash, true);
    const auto deadline = Clock::now() + 30s;
    while (!io.stopped() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(io.stopped()) << "some waiters were not answered";
    const auto answered_in = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settling);

    std::map<std::string, std::size_t> outcomes;
    for (const auto& r : results)
        outcomes[std::to_string(r.status) + " " + (r.status == 200 ? state_in(r.body) : r.body)]++;
    EXPECT_EQ(outcomes["200 settled"], count) << [&] {
        std::string s;
        for (const auto& [k, n] : outcomes) s += k.substr(0, 80) + " x" + std::to_string(n) + "\n";
        return s;
    }();
    const std::size_t after = lookups();
    std::printf("%zu waiters joined in %llds with %zu wallet lookups; all answered %lld ms after the "
                "settlement with %zu more\n",
                count, static_cast<long long>(joined_in.count()), before,
                static_cast<long long>(answered_in.count()), after - before);
    // One lookup for the first waiter, a periodic re-check every 5 s while they join;
    // the notification wakes them all with one lookup (two when it came during a
    // re-check).
    EXPECT_LE(before, 2u + static_cast<std::size_t>(joined_in.count()) / 5);
    EXPECT_LE(after - before, 2u);
    EXPECT_LE(after, 5u);
}

TEST_F(InvoiceWait, AWaiterThatTimesOutGetsTheUnsettledState) {
    start();
    const auto invoice = make_invoice();
    const auto began = Clock::now();
    auto r = get("/invoice/" + invoice.payment_hash + "?wait=1", 10s);
    const auto took = Clock::now() - began;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(state_of(r), "pending");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(r.body, get("/invoice/" + invoice.payment_hash).body);
}

TEST_F(InvoiceWait, AnInvoiceThatExpiresEndsTheWait) {
    start();
    const auto invoice = make_invoice(2);
    const auto began = Clock::now();
    auto r = get("/invoice/" + invoice.payment_hash + "?wait=60", 20s);
    const auto took = Clock::now() - began;
    EXPECT_EQ(r.status, 200) << r.body;
    // Answered at the expiry, as a lookup then answers: the wallet keeps it pending.
    EXPECT_EQ(state_of(r), "pending");
    EXPECT_LT(took, 6s);
    const auto now_unix = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_LE(invoice.expires_at, now_unix);
}

// A settlement whose notification never came is found by the periodic re-check.
TEST_F(InvoiceWait, ALostNotificationIsCoveredByTheRecheck) {
    start();
    const auto invoice = make_invoice();
    wallet().clear_requests();
    auto answer = std::async(std::launch::async, [&] { return get("/invoice/" + invoice.payment_hash + "?wait=60", 30s); });
    ASSERT_TRUE(waiting(invoice.payment_hash, 1));
    // A second waiter that times out pending shows the invoice's first lookup has
    // been answered: only a later one can see the settlement.
    auto second = get("/invoice/" + invoice.payment_hash + "?wait=1", 10s);
    ASSERT_EQ(state_of(second), "pending");
    wallet().settle(invoice.payment_hash, false);
    auto r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(state_of(r), "settled");
    EXPECT_GE(lookups(), 2u);
}

TEST_F(InvoiceWait, AnswersAtOnceWhatIsAlreadyDecided) {
    start();
    const auto invoice = make_invoice();
    wallet().settle(invoice.payment_hash, false);
    const std::string unknown(64, 'e');
    for (const auto& hash : {invoice.payment_hash, unknown}) {
        SCOPED_TRACE(hash);
        const auto plain = get("/invoice/" + hash);
        const auto began = Clock::now();
        const auto waited = get("/invoice/" + hash + "?wait=30");
        EXPECT_LT(Clock::now() - began, 3s);
        EXPECT_EQ(waited.status, plain.status);
        EXPECT_EQ(waited.body, plain.body);
        EXPECT_EQ(waited.header("content-type"), plain.header("content-type"));
    }
}

TEST_F(InvoiceWait, BadWaitValuesAreRefusedBeforeTheWalletIsAsked) {
    start();
    const auto invoice = make_invoice();
    wallet().clear_requests();
    for (const char* query : {"wait=0", "wait=301", "wait=abc", "wait=", "wait=-5", "wait=1e2", "wait=5&wait=6"}) {
        SCOPED_TRACE(query);
        auto r = get("/invoice/" + invoice.payment_hash + "?" + query);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(InvoiceWait, AClientThatLeavesIsForgotten) {
    start();
    const auto invoice = make_invoice();
    {
        test::HttpClient c(port_);
        c.send("GET /invoice/" + invoice.payment_hash + "?wait=300 HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(waiting(invoice.payment_hash, 1));
        c.close();
    }
    EXPECT_TRUE(service_->wait_for_output("GET /invoice/{payment_hash} 499", 5s)) << service_->out();
    // A new waiter is the only one: the registry let the first one go.
    const auto seen = service_->out().size();
    auto answer = std::async(std::launch::async, [&] { return get("/invoice/" + invoice.payment_hash + "?wait=60", 30s); });
    EXPECT_TRUE(waiting(invoice.payment_hash, 1, 10s, seen));
    wallet().settle(invoice.payment_hash, true);
    EXPECT_EQ(state_of(answer.get()), "settled");
}

TEST_F(InvoiceWait, TheStopAnswersWaitersWithoutWaitingOutTheirTime) {
    start();
    const auto invoice = make_invoice();
    auto answer = std::async(std::launch::async, [&] { return get("/invoice/" + invoice.payment_hash + "?wait=300", 30s); });
    ASSERT_TRUE(waiting(invoice.payment_hash, 1));
    const auto stopping = Clock::now();
    service_->interrupt();
    auto r = answer.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(state_of(r), "pending");
    auto exit = service_->wait(20s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_LT(Clock::now() - stopping, 10s);
}

// Two invoices settled in turn: a stream filtered on the second sees only its event,
// with the id the whole stream gives it, and a resume replays only that invoice's
// notifications.
TEST_F(InvoiceWait, EventsFilteredToOneInvoice) {
    start({"OSTRAND_SSE_REPLAY=16"});
    const auto first = make_invoice();
    const auto second = make_invoice();
    test::SseClient all(port_);
    test::SseClient one(port_, {.target = "/events?payment_hash=" + second.payment_hash, .headers = {}});
    ASSERT_EQ(all.head().status, 200);
    ASSERT_EQ(one.head().status, 200);

    wallet().settle(first.payment_hash, true);
    wallet().settle(second.payment_hash, true);
    auto a1 = all.next(10s), a2 = all.next(10s);
    ASSERT_TRUE(a1 && a2);
    EXPECT_NE(a1->find(first.payment_hash), std::string::npos);
    auto o1 = one.next(10s);
    ASSERT_TRUE(o1);
    EXPECT_EQ(*o1, *a2);  // the second invoice's event, byte for byte, id included
    EXPECT_NE(o1->find("id: payment_received_" + second.payment_hash), std::string::npos) << *o1;

    // An id the log does not hold replays everything it holds: here only the second.
    test::SseClient resumed(port_, {.target = "/events?payment_hash=" + second.payment_hash,
                                    .headers = {{"Last-Event-ID", "not-an-id"}}});
    ASSERT_EQ(resumed.head().status, 200);
    auto r1 = resumed.next(10s);
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, *a2);

    for (const std::string& bad : {std::string("zz"), first.payment_hash.substr(1), first.payment_hash + "0",
                                  first.payment_hash + "&payment_hash=" + first.payment_hash}) {
        SCOPED_TRACE(bad);
        auto r = get("/events?payment_hash=" + bad);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
}

}  // namespace
}  // namespace ostrand
