// The event stream of wallet notifications through the real executable, a real relay
// and a wallet service that publishes the notifications: the wire form byte for byte,
// fan-out to several clients, no replay, a client that stops reading, the end of the
// stream on the interrupt signal, HTTP/1.0 framing and both message encryptions.
// The keep-alive comment is checked on an in-process server with a short interval.

#include "common/broadcast.hpp"
#include "routes/router.hpp"
#include "http/serve.hpp"
#include "notifications/notification_task.hpp"
#include "notifications/payload.hpp"
#include "routes/app_state.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"
#include "wallet/client.hpp"
#include "wallet/uri.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SseClient;
using test::SseOptions;

constexpr std::string_view keep_alive_comment = ":\n\n";

// A notification as the wallet service publishes it: type and body (JSON text).
struct Published {
    std::string type;
    std::string body;
    std::string json;  // the record's JSON text that clients must receive

    json::object request() const {
        return {{"notification_type", type}, {"notification", json::parse(body)}};
    }
    std::string event() const { return "event: " + type + "\ndata: " + json + "\n\n"; }
};

const std::string preimage(64, '1');
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');
const std::string hash_c(64, 'c');

// One of each notification type, with the keys that matter for the record: absent
// optional keys, description_hash (never carried over), metadata (sorted), text that
// needs escaping and non-ASCII text.
const std::vector<Published>& three_notifications() {
    static const std::vector<Published> list = {
        {"payment_received",
         R"({"type":"incoming","state":"settled","invoice":"lnbc210n1recv",)"
         R"("description":"coffee \"dark\" \\ \u00e9\u2615\n\u0001","description_hash":"dh",)"
         R"("preimage":")" + preimage + R"(","payment_hash":")" + hash_a + R"(",)"
         R"("amount":21000,"fees_paid":0,"created_at":1700000000,"expires_at":1700003600,)"
         R"("settled_at":1700000100,"metadata":{"z":1,"a":[true,null,"x"]}})",
         R"({"notification_type":"payment_received","type":"incoming","state":"settled",)"
         R"("invoice":"lnbc210n1recv","description":"coffee \"dark\" \\ é☕\n\u0001",)"
         R"("preimage":")" + preimage + R"(","payment_hash":")" + hash_a + R"(",)"
         R"("amount":21000,"fees_paid":0,"created_at":1700000000,"expires_at":1700003600,)"
         R"("settled_at":1700000100,"metadata":{"a":[true,null,"x"],"z":1}})"},
        {"payment_sent",
         R"({"invoice":"lnbc5u1sent","preimage":")" + preimage + R"(","payment_hash":")" + hash_b +
             R"(","amount":500000,"fees_paid":1000,"settled_at":1700000200})",
         R"({"notification_type":"payment_sent","invoice":"lnbc5u1sent","preimage":")" + preimage +
             R"(","payment_hash":")" + hash_b +
             R"(","amount":500000,"fees_paid":1000,"settled_at":1700000200})"},
        {"hold_invoice_accepted",
         R"({"type":"incoming","state":"accepted","invoice":"lnbc1hold","payment_hash":")" + hash_c +
             R"(","amount":7000,"created_at":1700000300,"expires_at":1700003900,"settle_deadline":800123})",
         R"({"notification_type":"hold_invoice_accepted","type":"incoming","state":"accepted",)"
         R"("invoice":"lnbc1hold","payment_hash":")" + hash_c +
             R"(","amount":7000,"created_at":1700000300,"expires_at":1700003900,)"
             R"("settle_deadline":800123})"},
    };
    return list;
}

// A payment notification told apart by its amount; `description` makes it as big as wanted.
json::object payment(std::uint64_t amount, const std::string& description = "tip") {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"invoice", "lnbc1many"},
              {"description", description},
              {"preimage", preimage},
              {"payment_hash", hash_a},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// The data line's JSON of an event block.
json::value data_of(const std::string& block) {
    auto at = block.find("\ndata: ");
    if (at == std::string::npos) throw std::runtime_error("not an event: " + block.substr(0, 200));
    auto end = block.find('\n', at + 7);
    return json::parse(std::string_view(block).substr(at + 7, end - at - 7));
}

std::uint64_t amount_of(const std::string& block) {
    return data_of(block).as_object().at("amount").to_number<std::uint64_t>();
}

// The next event, skipping keep-alive comments (a slow run may cross 15 s).
std::string next_event(SseClient& client, std::chrono::milliseconds timeout = 10s) {
    for (;;) {
        auto block = client.next(timeout);
        if (!block) throw std::runtime_error("the event stream ended");
        if (*block != keep_alive_comment) return *block;
    }
}

void expect_stream_head(SseClient& client) {
    const auto& head = client.head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(head.has_header("Content-Length"));
}

// Bytes the kernel took for one connection to the service and the client has not
// read: the service's send queue plus the client's receive queue.
std::uint64_t queued_bytes(std::uint16_t service_port, std::uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    std::uint64_t total = 0;
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        auto port_of = [](const std::string& address) {
            return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        auto colon = queues.find(':');
        const auto tx = std::stoull(queues.substr(0, colon), nullptr, 16);
        const auto rx = std::stoull(queues.substr(colon + 1), nullptr, 16);
        if (port_of(local) == service_port && port_of(remote) == client_port) total += tx;
        if (port_of(local) == client_port && port_of(remote) == service_port) total += rx;
    }
    return total;
}

struct Stack {
    test::RelayProcess relay;
    test::WalletProcess wallet;
    std::uint16_t port = 0;
    std::unique_ptr<test::OstrandProcess> service;
};

std::unique_ptr<test::OstrandProcess> start_service(const std::string& uri, std::uint16_t port) {
    auto service = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
        "NWC_URI=" + uri, "NO_COLOR=1", "PORT=" + std::to_string(port)});
    if (!service->wait_until_serving(port))
        throw std::runtime_error("ostrand did not start serving; stdout:\n" + service->out() +
                                 "\nstderr:\n" + service->err());
    return service;
}

// One relay, a NIP-44 wallet service and ostrand serve the suite.
class EventsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::peers_available()) return;
        try {
            auto relay = test::RelayProcess::start();
            auto wallet = test::WalletProcess::start({relay.url}, "nip44");
            const auto port = test::free_port();
            auto service = start_service(wallet.uri, port);
            stack_ = std::make_unique<Stack>(Stack{std::move(relay), std::move(wallet), port, std::move(service)});
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        if (stack_) {
            stack_->service->interrupt();
            stack_->service->wait(10s);
        }
        stack_.reset();
    }
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(stack_) << start_error_;
        // The service must still be the same process: tests share it.
        ASSERT_TRUE(test::can_connect(stack_->port));
    }

    static test::WalletProcess& wallet() { return stack_->wallet; }
    static std::uint16_t port() { return stack_->port; }

    static std::unique_ptr<Stack> stack_;
    static std::string start_error_;
};

std::unique_ptr<Stack> EventsTest::stack_;
std::string EventsTest::start_error_;

TEST_F(EventsTest, TwoClientsReceiveTheSameEventsByteForByteInOrder) {
    SseClient first(port());
    SseClient second(port());
    expect_stream_head(first);
    expect_stream_head(second);
    EXPECT_TRUE(first.head().chunked);

    for (const auto& n : three_notifications()) wallet().notify(n.request());

    for (auto* client : {&first, &second}) {
        SCOPED_TRACE(client == &first ? "first client" : "second client");
        for (const auto& n : three_notifications()) EXPECT_EQ(next_event(*client), n.event());
    }
}

TEST_F(EventsTest, ClientConnectedAfterANotificationNeverGetsIt) {
    SseClient early(port());
    wallet().notify(payment(1));
    EXPECT_EQ(amount_of(next_event(early)), 1u);

    SseClient late(port());
    wallet().notify(payment(2));
    EXPECT_EQ(amount_of(next_event(late)), 2u);  // not 1: nothing is replayed
    EXPECT_EQ(amount_of(next_event(early)), 2u);
}

// A client that stops reading while many big notifications arrive: once the service's
// writes to it block, its receiver falls more than 64 behind and loses the oldest;
// another client gets every one, in order, meanwhile.
TEST_F(EventsTest, LaggingClientLosesTheOldestAndOthersAreUnaffected) {
    SseClient lagging(port(), SseOptions{.receive_buffer = 4096});
    SseClient steady(port());
    // Big events (still within what one encrypted message may hold) fill the socket
    // buffers after a few dozen notifications.
    const std::string description(60000, 'x');

    std::vector<std::string> delivered;  // what the steady client got, amount n at n - 1
    std::uint64_t last_queued = 0;
    int stable_rounds = 0;
    for (std::uint64_t n = 1;; ++n) {
        wallet().notify(payment(n, description));
        delivered.push_back(next_event(steady));
        ASSERT_EQ(amount_of(delivered.back()), n);

        // Events the service has handed to the lagging connection (the last maybe in
        // part): once that stops growing, its writes are blocked; 64 more plus a
        // margin make its receiver lag.
        const auto queued = queued_bytes(port(), lagging.local_port());
        stable_rounds = queued == last_queued ? stable_rounds + 1 : 0;
        last_queued = queued;
        const auto handed = queued / delivered.back().size() + 1;
        if (stable_rounds >= 3 && n >= handed + 64 + 4) break;
        ASSERT_LT(n, 400u) << "the lagging connection keeps taking events; queued " << queued;
    }
    const std::uint64_t sent = delivered.size();

    std::vector<std::string> got;
    while (got.empty() || amount_of(got.back()) != sent) got.push_back(next_event(lagging, 15s));

    ASSERT_GT(got.size(), 64u);
    EXPECT_LT(got.size(), sent) << "nothing was lost";
    // A prefix of what was written before the writes blocked, then the 64 the channel
    // still held, with no marker in between; every event intact.
    const std::size_t prefix = got.size() - 64;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint64_t want = i < prefix ? i + 1 : sent - (got.size() - 1 - i);
        ASSERT_EQ(amount_of(got[i]), want) << "event " << i;
        EXPECT_EQ(got[i], delivered[want - 1]);
    }

    // Both are live clients afterwards.
    wallet().notify(payment(sent + 1));
    EXPECT_EQ(amount_of(next_event(steady)), sent + 1);
    EXPECT_EQ(amount_of(next_event(lagging)), sent + 1);
}

// A wallet that publishes each notification in NIP-04 only, or in both encryptions:
// every notification arrives once.
TEST_F(EventsTest, NotificationsArriveOnceInEitherEncryption) {
    for (const std::string mode : {"nip04", "both"}) {
        SCOPED_TRACE(mode);
        auto other_wallet = test::WalletProcess::start({stack_->relay.url}, mode);
        const auto other_port = test::free_port();
        auto service = start_service(other_wallet.uri, other_port);

        SseClient client(other_port);
        const auto& list = three_notifications();
        for (const auto& n : list) other_wallet.notify(n.request());
        // A duplicate would come right after its first copy, before the next one.
        for (const auto& n : list) EXPECT_EQ(next_event(client), n.event());

        service->interrupt();
        EXPECT_EQ(service->wait(10s).status, 0);
    }
}

// SIGINT ends open streams: an HTTP/1.1 client gets the last chunk, an HTTP/1.0 client
// (whose stream has no framing at all) sees the close; the process exits with 0.
TEST_F(EventsTest, InterruptEndsStreamsAndHttp10StreamIsCloseDelimited) {
    const auto other_port = test::free_port();
    auto service = start_service(wallet().uri, other_port);

    SseClient chunked(other_port);
    SseClient plain(other_port, SseOptions{.version = "HTTP/1.0"});
    EXPECT_EQ(plain.head().version, "HTTP/1.0");
    expect_stream_head(plain);
    EXPECT_FALSE(plain.head().has_header("Transfer-Encoding"));
    EXPECT_TRUE(chunked.head().chunked);

    const auto& n = three_notifications()[1];
    wallet().notify(n.request());
    EXPECT_EQ(next_event(chunked), n.event());
    EXPECT_EQ(next_event(plain), n.event());

    service->interrupt();
    EXPECT_EQ(chunked.next(), std::nullopt);
    EXPECT_TRUE(chunked.saw_last_chunk());
    EXPECT_EQ(plain.next(), std::nullopt);
    EXPECT_TRUE(plain.peer_closed());
    EXPECT_EQ(plain.body(), n.event());  // the bare event bytes, nothing else

    auto exit = service->wait(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_NE(exit.out.find(" INFO ostrand: shutting down\n"), std::string::npos) << exit.out;
    EXPECT_EQ(exit.err, "");
}

// The executable always waits 15 s; an in-process server with the same parts (real
// wallet client, notification task, router, server) runs with a short interval.
class InProcessService {
public:
    InProcessService(const std::string& uri, std::chrono::milliseconds keep_alive)
        : work_(net::make_work_guard(ioc_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        auto parsed = wallet::parse_uri(uri);
        if (!parsed) throw std::runtime_error("bad uri: " + parsed.error().text());
        wallet_ = wallet::make_client(ioc_.get_executor(), std::move(*parsed), wallet::Options{5s});
        auto subscribed = net::co_spawn(ioc_, wallet_->subscribe_notifications(), net::use_future).get();
        if (!subscribed) throw std::runtime_error("subscription failed: " + subscribed.error().text());

        notifications::Sender sender = [] {
            auto [tx, rx] = broadcast::channel<std::shared_ptr<const notifications::Message>>(
                notifications::channel_capacity);
            return std::move(tx);
        }();
        notifications::start_notification_task(ioc_.get_executor(), wallet_, sender, notification_metrics_);
        auto state = std::make_shared<const AppState>(AppState{wallet_, std::move(sender)});
        auto router = std::make_shared<const Router>(make_router(state, RouterOptions{keep_alive}));

        auto bound = std::make_shared<std::promise<std::uint16_t>>();
        auto port = bound->get_future();
        ServeOptions options;
        options.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
        served_ = net::co_spawn(ioc_, serve("127.0.0.1:0", router, stop_.get_token(), options), net::use_future);
        if (port.wait_for(5s) != std::future_status::ready) throw std::runtime_error("serve did not listen");
        port_ = port.get();
    }
    ~InProcessService() {
        stop_.request_stop();
        if (served_.valid()) served_.wait_for(5s);
        if (wallet_) wallet_->shutdown();
        work_.reset();
        std::this_thread::sleep_for(50ms);  // lets the relay sockets close
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return port_; }

private:
    notifications::Metrics notification_metrics_;  // outlives the io_context and its tasks
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<wallet::Wallet> wallet_;
    std::stop_source stop_;
    std::future<boost::system::result<void>> served_;
    std::uint16_t port_ = 0;
};

TEST_F(EventsTest, KeepAliveCommentAfterSilenceAndAnEventRestartsTheSilence) {
    constexpr auto interval = 1000ms;
    InProcessService service(wallet().uri, interval);

    const auto connected = Clock::now();
    SseClient client(service.port());
    EXPECT_EQ(client.next(), keep_alive_comment);
    const auto first = Clock::now();
    EXPECT_GE(first - connected, interval);
    EXPECT_EQ(client.next(), keep_alive_comment);
    const auto second = Clock::now();
    EXPECT_GE(second - first, interval * 3 / 4);

    // Half-way through the silence an event comes; the next comment is a whole
    // interval after the event, not what was left of the previous one.
    std::this_thread::sleep_until(second + interval / 2);
    const auto& n = three_notifications()[0];
    wallet().notify(n.request());
    EXPECT_EQ(client.next(), n.event());
    const auto event_at = Clock::now();
    EXPECT_EQ(client.next(), keep_alive_comment);
    EXPECT_GE(Clock::now() - event_at, interval * 3 / 4);
}

}  // namespace
}  // namespace ostrand
