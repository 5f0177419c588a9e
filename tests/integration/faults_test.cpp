// Faults around the real executable: a relay that goes away and comes back, a wallet that
// never answers, a relay that floods, forges and sends garbage, clients that leave half-way,
// a webhook receiver that never answers, and the interrupt signal while requests are under
// way. Each test starts its own relay, wallet service and ostrand on loopback and watches
// the service from outside: its replies, its event stream, its log, and /proc.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpClient;
using test::HttpResponse;
using test::SseClient;

constexpr std::string_view balance_reply = R"({"balance_msats":1234000,"balance_sats":1234})";
constexpr std::string_view timeout_reply = R"({"error":"timeout"})";

// ---------------------------------------------------------------- outside views of the process

// Resident memory of `pid` in KiB, from /proc/<pid>/status.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for pid " + std::to_string(pid));
}

// Open file descriptors of `pid`.
std::size_t open_fds(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Polls until open_fds(pid) <= `level`; the last count seen.
std::size_t wait_for_fds(pid_t pid, std::size_t level, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto n = open_fds(pid);
    while (n > level && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        n = open_fds(pid);
    }
    return n;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------- requests and events

std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string post_request(std::string_view target, std::string_view body) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

HttpResponse get(std::uint16_t port, std::string_view target, std::chrono::milliseconds timeout = 10s) {
    HttpClient client(port);
    return client.request("GET", target, {}, {}, "HTTP/1.1", timeout);
}

// Requests already sent, one connection each, whose replies are read later: all of them
// are in progress at the service at once without a thread per request.
class Batch {
public:
    void send(std::uint16_t port, const std::string& raw) {
        clients_.emplace_back(port).send(raw);
    }
    std::vector<HttpResponse> replies(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::vector<HttpResponse> out;
        for (auto& c : clients_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            out.push_back(c.read_response(false, std::max(left, std::chrono::milliseconds(100))));
        }
        clients_.clear();
        return out;
    }
    std::size_t size() const { return clients_.size(); }

private:
    std::vector<HttpClient> clients_;
};

json::object payment(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"invoice", "lnbc1fault"},
              {"description", "fault"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'a')},
              {"amount", amount},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// The amount of the next event on the stream (keep-alive comments skipped).
std::uint64_t next_amount(SseClient& stream, std::chrono::milliseconds timeout = 10s) {
    for (;;) {
        auto block = stream.next(timeout);
        if (!block) throw std::runtime_error("the event stream ended");
        if (*block == ":\n\n") continue;
        auto at = block->find("\ndata: ");
        if (at == std::string::npos) throw std::runtime_error("not an event: " + *block);
        auto end = block->find('\n', at + 7);
        auto data = json::parse(std::string_view(*block).substr(at + 7, end - at - 7));
        return data.as_object().at("amount").to_number<std::uint64_t>();
    }
}

// ---------------------------------------------------------------- the stack under test

struct StackOptions {
    int nwc_timeout = 5;  // seconds
    bool relay_control = false;
    std::vector<std::string> env;  // more "NAME=value" entries
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override { OSTRAND_SKIP_WITHOUT_PEERS(); }

    void TearDown() override {
        // Whatever a test did, the service is still there and stops in order.
        if (service_ && !stopped_) {
            service_->interrupt();
            auto end = service_->wait(15s);
            EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << "; stderr:\n" << end.err;
            EXPECT_EQ(end.status, 0) << end.err;
        }
    }

    void start(StackOptions options = {}) {
        relay_ = std::make_unique<test::RelayProcess>(test::RelayProcess::start({.control = options.relay_control}));
        wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}, "nip44"));
        port_ = test::free_port();
        std::vector<std::string> env{"NWC_URI=" + wallet_->uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
                                     "NWC_TIMEOUT=" + std::to_string(options.nwc_timeout)};
        env.insert(env.end(), options.env.begin(), options.env.end());
        service_ = std::make_unique<test::OstrandProcess>(env);
        ASSERT_TRUE(service_->wait_until_serving(port_))
            << "stdout:\n" << service_->out() << "\nstderr:\n" << service_->err();
    }

    // SIGINT and the exit, checked by the test itself.
    test::OstrandExit interrupt_and_wait(std::chrono::milliseconds timeout = 15s) {
        service_->interrupt();
        stopped_ = true;
        return service_->wait(timeout);
    }

    void expect_balance_answered() {
        auto reply = get(port_, "/balance");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, balance_reply);
    }

    std::unique_ptr<test::RelayProcess> relay_;
    std::unique_ptr<test::WalletProcess> wallet_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
};

// ---------------------------------------------------------------- relay restart

// The relay goes away while requests wait for the wallet and stays away longer than the
// time limit; requests sent meanwhile wait too. Every one of them ends with the timeout
// reply. Once the relay is back, requests are answered, the same event stream carries
// the next notification, and nothing that timed out is sent to the wallet afterwards.
TEST_F(Faults, RelayOutageTimesOutWaitingRequestsAndServiceRecovers) {
    constexpr int limit = 2;
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = limit}));
    SseClient stream(port_);
    wallet_->notify(payment(1));
    EXPECT_EQ(next_amount(stream), 1u);

    // Waiting at the wallet when the relay goes: it never answers them.
    wallet_->script("get_balance", {{"silent", true}});
    wallet_->script("get_info", {{"silent", true}});
    wallet_->clear_requests();
    Batch waiting;
    for (int i = 0; i < 3; ++i) waiting.send(port_, get_request("/balance"));
    waiting.send(port_, get_request("/info"));
    wallet_->wait_requests(4);
    const auto mark = service_->out().size();
    relay_->stop();
    ASSERT_TRUE(service_->wait_for_output("Lost connection to relay", 5s, mark)) << service_->out();

    // Sent while no relay is there.
    Batch during;
    for (int i = 0; i < 3; ++i) during.send(port_, get_request("/balance"));
    during.send(port_, post_request("/invoice", R"({"amount_sats":21})"));

    for (auto* batch : {&waiting, &during}) {
        SCOPED_TRACE(batch == &waiting ? "waiting when the relay went" : "sent while it was gone");
        for (const auto& reply : batch->replies(std::chrono::seconds(limit + 8))) {
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, timeout_reply);
        }
    }

    relay_->restart();
    ASSERT_TRUE(wallet_->wait_ready(10s));
    ASSERT_TRUE(service_->wait_for_output("Reconnected to relay", 20s, mark)) << service_->out().substr(mark);
    wallet_->reset();
    wallet_->clear_requests();

    expect_balance_answered();
    // The request went out after the subscriptions were placed again, so by now the
    // relay has the notification subscription too.
    wallet_->notify(payment(2));
    EXPECT_EQ(next_amount(stream), 2u);

    auto received = wallet_->requests();
    ASSERT_EQ(received.size(), 1u) << json::serialize(received);
    EXPECT_EQ(received[0].at("method"), "get_balance");
    EXPECT_EQ(count(service_->out().substr(mark), "request failed: timeout"), 8u);
}

// The relay restarts while the wallet holds its answers back. The wallet answers on the
// new relay once it is back; whether ostrand has placed its subscriptions there by then
// is a race, so each request ends with its answer or the timeout reply, never anything
// else.
TEST_F(Faults, RelayRestartWhileAnswersAreDelayedEndsEachRequestWithAnswerOrTimeout) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 6}));
    wallet_->script("get_balance", {{"delay_ms", 3000}});
    wallet_->clear_requests();
    Batch batch;
    for (int i = 0; i < 6; ++i) batch.send(port_, get_request("/balance"));
    wallet_->wait_requests(6);
    const auto mark = service_->out().size();
    relay_->restart();

    std::size_t answered = 0;
    for (const auto& reply : batch.replies(15s)) {
        if (reply.status == 200) {
            EXPECT_EQ(reply.body, balance_reply);
            ++answered;
        } else {
            EXPECT_EQ(reply.status, 500);
            EXPECT_EQ(reply.body, timeout_reply);
        }
    }
    std::cout << "[ info     ] " << answered << " of 6 answered across the restart\n";

    ASSERT_TRUE(wallet_->wait_ready(10s));
    ASSERT_TRUE(service_->wait_for_output("Reconnected to relay", 20s, mark));
    wallet_->reset();
    expect_balance_answered();
}

// ---------------------------------------------------------------- silent wallet

// Requests to a wallet that never answers: each ends with the timeout reply, and after the
// first round more rounds of them leave the memory of the process where it was.
TEST_F(Faults, SilentWalletTimesOutEveryRequestWithoutGrowth) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 1}));
    for (const char* method : {"get_balance", "get_info", "make_invoice", "list_transactions", "pay_invoice"})
        wallet_->script(method, {{"silent", true}});

    // At most as many at once as the listen queue takes; a big invoice makes each
    // request's event big, so keeping any of them would show.
    constexpr int per_round = 120;
    const std::string big_invoice = "lnbc1" + std::string(30000, 'q');
    const std::string requests[] = {get_request("/balance"), get_request("/info"),
                                    post_request("/invoice", R"({"amount_sats":5,"description":"x"})"),
                                    get_request("/transactions?limit=3"),
                                    post_request("/pay", R"({"invoice":")" + big_invoice + R"("})")};
    // Payments of one invoice at once are refused but for the first: each payment of
    // a round names its own invoice.
    auto round = [&] {
        Batch batch;
        for (int i = 0; i < per_round; ++i) {
            const auto k = i % std::size(requests);
            batch.send(port_, k == 4 ? post_request("/pay", R"({"invoice":")" + big_invoice + std::to_string(i) + R"("})")
                                     : requests[k]);
        }
        std::size_t timeouts = 0;
        for (const auto& reply : batch.replies(20s))
            timeouts += reply.status == 500 && reply.body == timeout_reply;
        EXPECT_EQ(timeouts, static_cast<std::size_t>(per_round));
    };

    // The first rounds take the process to the footprint that this many requests at once
    // need; later rounds reuse it. Resident memory moves up and down by a megabyte or two
    // from round to round as big buffers come and go (and on a slow machine the footprint
    // can still rise after three rounds: seen once, +3 MB with no trend after), so the
    // peak of the warm-up rounds is compared with the lowest of the last rounds: what is
    // kept for good raises that floor.
    const auto pid = service_->pid();
    constexpr int warm_up = 5;
    constexpr int more = 10;
    constexpr int tail = 4;
    long warm_peak = 0;
    long floor = std::numeric_limits<long>::max();
    for (int i = 0; i < warm_up + more; ++i) {
        round();
        const long now = resident_kib(pid);
        if (i < warm_up) warm_peak = std::max(warm_peak, now);
        if (i >= warm_up + more - tail) floor = std::min(floor, now);
    }
    std::cout << "[ info     ] resident at most " << warm_peak << " KiB in the warm-up, at least " << floor
              << " KiB in the last " << tail << " of " << more << " more rounds of " << per_round << "\n";
    // Keeping the events or bodies of the timed-out requests (a fifth of them over 30 KiB,
    // about 0.7 MB a round) would add over 5 MB between the warm-up and the last rounds.
    // Under AddressSanitizer freed memory is held in quarantine, so resident memory
    // says nothing about what the service keeps.
    if (!test::runs_under_asan(pid))
        EXPECT_LT(floor - warm_peak, 3072) << "resident memory grew from " << warm_peak << " to " << floor << " KiB";

    // Only the balance is answered again: a payment of the last round that reaches the
    // wallet late (still within its expiration) must stay unanswered, not change the
    // balance checked here.
    wallet_->script("get_balance", json::object{});
    // The relay checks each event of the rounds in turn and can fall seconds behind on a
    // loaded machine; a request queued behind them outlives its one-second expiration
    // and is dropped. The service is still answering when a balance request gets through
    // once that queue has drained.
    test::HttpResponse reply;
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         reply.status != 200 && std::chrono::steady_clock::now() < give_up;)
        reply = get(port_, "/balance");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, balance_reply);
}

// An answer that comes after its request timed out finds nobody waiting: it is not taken
// for the answer to the next request of the same method, which gets its own.
TEST_F(Faults, LateAnswerAfterTheTimeoutReachesNobody) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 2}));
    wallet_->script("get_balance", {{"delay_ms", 2500}, {"result", {{"balance", 999000}}}, {"once", true}});
    wallet_->clear_requests();
    Batch first;
    first.send(port_, get_request("/balance"));
    wallet_->wait_requests(1);
    // The next request is answered only after the late answer to the first has arrived.
    wallet_->script("get_balance", {{"delay_ms", 1000}});
    auto timed_out = first.replies(5s).at(0);
    EXPECT_EQ(timed_out.status, 500);
    EXPECT_EQ(timed_out.body, timeout_reply);
    expect_balance_answered();
}

// ---------------------------------------------------------------- misbehaving relay

struct Garbage {
    const char* name;
    std::string frame;
    std::size_t times;
};

// A relay that sends garbage, unknown and malformed messages, huge frames, forged events
// and floods of copies: ostrand's relay connection stays up, requests get their own
// answers, and the event stream carries the genuine notifications only, each once.
TEST_F(Faults, MisbehavingRelayCannotDisturbAnswersOrNotifications) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 5, .relay_control = true}));
    SseClient stream(port_);
    const auto mark = service_->out().size();

    const std::string zeros(64, '0');
    const std::vector<Garbage> garbage = {
        {"not JSON", "this is not json", 2000},
        {"truncated JSON", R"(["EVENT","nwc-notifications",{"id":)", 500},
        {"object", R"({"EVENT":["nwc-notifications"]})", 500},
        {"empty array", "[]", 500},
        {"type not a string", R"([42,"nwc-notifications"])", 500},
        {"unknown type", R"(["SURPRISE","nwc-notifications",{}])", 500},
        {"EVENT without an event", R"(["EVENT","nwc-notifications"])", 500},
        {"EVENT with a malformed event", R"(["EVENT","nwc-notifications",{"id":"zz","kind":"x","tags":7}])", 500},
        {"EVENT with a huge number", R"(["EVENT","nwc-responses",{"id":")" + zeros + R"(","kind":1e400}])", 500},
        {"OK for an unknown event", R"(["OK",")" + zeros + R"(",true,""])", 500},
        {"OK with a non-bool flag", R"(["OK",")" + zeros + R"(","yes"])", 500},
        {"EOSE for an unknown subscription", R"(["EOSE","nobody"])", 500},
        {"NOTICE without text", R"(["NOTICE"])", 500},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 20},
        {"within the size limit", R"(["NOTICE",")" + std::string(3 << 20, 'n') + R"("])", 2},
        {"beyond the size limit", R"(["NOTICE",")" + std::string(5 << 20, 'n') + R"("])", 2},
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.name);
        auto pushed = relay_->push_text(g.frame, g.times);
        EXPECT_EQ(pushed.clients, 2u);  // the wallet and ostrand
    }
    // Requests are answered while the garbage is still being read.
    expect_balance_answered();

    // Forgeries of a notification: content the client can decrypt, but the wrong author,
    // a wrong id, or a right id with a signature that is not the wallet's.
    const auto& client_pubkey = wallet_->client_pubkey;
    const auto& wallet_pubkey = wallet_->wallet_pubkey;
    auto forged_note = wallet_->publish({{"kind", 23197},
                                         {"tags", json::array{json::array{"p", client_pubkey}}},
                                         {"content", json::serialize(payment(666))}},
                                        true, "nip44")
                           .at("event")
                           .as_object();
    auto as_wallet = forged_note;
    as_wallet["pubkey"] = wallet_pubkey;
    auto no_sig = as_wallet;
    no_sig["sig"] = std::string(128, '0');
    struct Forgery {
        const char* name;
        const json::object& event;
        test::RelayProcess::EventPush how;
    };
    const Forgery forgeries[] = {
        {"wrong author", forged_note, {.count = 50, .match = false}},
        {"wrong id", as_wallet, {.count = 50}},
        {"another key's signature", as_wallet, {.count = 2000, .rehash = true}},
        {"zero signature", no_sig, {.count = 50, .rehash = true}},
    };
    for (const auto& f : forgeries) {
        SCOPED_TRACE(f.name);
        auto pushed = relay_->push_event(f.event, f.how);
        // Those that pass the filter reach ostrand's notification subscription alone.
        EXPECT_EQ(pushed.clients, f.how.match ? 1u : 2u);
        EXPECT_GE(pushed.frames, f.how.count);
    }

    // A genuine notification, and the relay repeating it many times: delivered once.
    auto genuine = wallet_->publish({{"kind", 23197},
                                     {"tags", json::array{json::array{"p", client_pubkey}}},
                                     {"content", json::serialize(payment(7))}},
                                    false, "nip44")
                       .at("event")
                       .as_object();
    EXPECT_EQ(next_amount(stream), 7u);
    EXPECT_EQ(relay_->push_event(genuine, {.count = 500}).clients, 1u);
    wallet_->notify(payment(8));
    EXPECT_EQ(next_amount(stream), 8u);  // not 666, not 7 again

    // Forged answers to a request the wallet holds back: the request still gets the
    // wallet's own answer.
    wallet_->script("get_balance", {{"delay_ms", 1500}});
    wallet_->clear_requests();
    Batch waiting;
    waiting.send(port_, get_request("/balance"));
    const std::string request_id(wallet_->wait_requests(1).at(0).at("id").as_string());
    auto forged_answer =
        wallet_->publish({{"kind", 23195},
                          {"tags", json::array{json::array{"p", client_pubkey}, json::array{"e", request_id}}},
                          {"content", R"({"result_type":"get_balance","error":null,"result":{"balance":999000}})"}},
                         true, "nip44")
            .at("event")
            .as_object();
    auto answer_as_wallet = forged_answer;
    answer_as_wallet["pubkey"] = wallet_pubkey;
    EXPECT_GE(relay_->push_event(forged_answer, {.count = 20, .match = false}).clients, 1u);
    EXPECT_EQ(relay_->push_event(answer_as_wallet, {.count = 20}).clients, 1u);
    EXPECT_EQ(relay_->push_event(answer_as_wallet, {.count = 20, .rehash = true}).clients, 1u);
    auto reply = waiting.replies(10s).at(0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, balance_reply);

    // The connection to the relay was never given up.
    EXPECT_EQ(service_->out().find("Lost connection to relay", mark), std::string::npos)
        << service_->out().substr(mark);
    EXPECT_EQ(service_->err(), "");
}

// ---------------------------------------------------------------- clients that leave

struct Leaver {
    const char* name;
    std::string sent;  // what the client sends before it goes
    bool reset;        // leave with a reset rather than an orderly close
};

// Clients that go away in the middle of a request, of its body, of its head or of an
// event stream: the service stays up, a client that stays is served as usual, and once
// the held answers are in, the connections are all gone again.
TEST_F(Faults, ClientsThatLeaveHalfWayLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 5}));
    const auto pid = service_->pid();
    expect_balance_answered();
    SseClient staying(port_);
    std::this_thread::sleep_for(200ms);
    const auto level = open_fds(pid);

    wallet_->script("get_balance", {{"delay_ms", 1000}});
    const std::vector<Leaver> leavers = {
        {"answer held by the wallet", get_request("/balance"), false},
        {"answer held by the wallet, reset", get_request("/balance"), true},
        {"body shorter than its length",
         "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"inv",
         false},
        {"body shorter than its length, reset",
         "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"inv",
         true},
        {"head cut short", "GET /balance HTTP/1.1\r\nHost: x\r\nAcc", false},
        {"event stream", get_request("/events"), false},
        {"event stream, reset", get_request("/events"), true},
    };
    constexpr int each = 10;
    wallet_->clear_requests();
    std::vector<HttpClient> open;
    for (const auto& l : leavers)
        for (int i = 0; i < each; ++i) open.emplace_back(port_).send(l.sent);
    wallet_->wait_requests(2 * each);  // every held request is at the wallet
    std::this_thread::sleep_for(100ms);  // the streams are set up
    const auto busy = open_fds(pid);
    EXPECT_GE(busy, level + open.size()) << "not every connection reached the service";
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (leavers[i / each].reset)
            open[i].reset();
        else
            open[i].close();
    }

    // The one that stayed is served while the others' answers are still held.
    wallet_->notify(payment(3));
    EXPECT_EQ(next_amount(staying), 3u);
    auto info = get(port_, "/info");
    EXPECT_EQ(info.status, 200);

    // Held answers come in after about a second; the half-read bodies may linger a second.
    const auto now = wait_for_fds(pid, level, 8s);
    EXPECT_LE(now, level) << "descriptors before: " << level << ", with the leavers: " << busy
                          << ", after: " << now;
    expect_balance_answered();
    wallet_->notify(payment(4));
    EXPECT_EQ(next_amount(staying), 4u);
}

// ---------------------------------------------------------------- webhook that never answers

// A webhook receiver that takes the request and never answers: notifications still reach
// the event stream at once, requests are answered, and SIGINT stops the service in order.
TEST_F(Faults, WebhookThatNeverAnswersHoldsUpNothing) {
    test::HttpReceiver hook(200);
    hook.hold(true);
    ASSERT_NO_FATAL_FAILURE(start({.env = {"WEBHOOK_URL=" + hook.url("/hook")}}));
    SseClient stream(port_);
    for (std::uint64_t amount = 1; amount <= 5; ++amount) {
        wallet_->notify(payment(amount));
        EXPECT_EQ(next_amount(stream, 3s), amount);
    }
    ASSERT_TRUE(hook.wait_for_requests(1));
    EXPECT_EQ(hook.requests().size(), 1u);  // the rest wait for the first answer
    expect_balance_answered();

    auto exit = interrupt_and_wait(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_NE(exit.out.find(" INFO ostrand: shutting down\n"), std::string::npos) << exit.out;
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_TRUE(stream.saw_last_chunk());
}

// ---------------------------------------------------------------- interrupt under load

// SIGINT while many requests wait for the wallet: each gets its own answer, new
// connections are refused from the moment the stop begins, and the exit status is 0.
TEST_F(Faults, InterruptUnderLoadAnswersEveryRequestInProgress) {
    ASSERT_NO_FATAL_FAILURE(start({.nwc_timeout = 10}));
    struct Case {
        std::string request;
        std::string_view nip47_method;
        std::string_view reply_start;
    };
    const Case cases[] = {
        {get_request("/balance"), "get_balance", balance_reply},
        {get_request("/info"), "get_info", R"({"alias":"ostrand test wallet",)"},
        {post_request("/invoice", R"({"amount_sats":21,"description":"load"})"), "make_invoice",
         R"({"invoice":"lnbc210n1)"},
        {get_request("/transactions?limit=2"), "list_transactions", R"({"transactions":[{)"},
    };
    for (const auto& c : cases) wallet_->script(c.nip47_method, {{"delay_ms", 1500}});
    wallet_->clear_requests();

    constexpr int per_case = 12;
    Batch batch;
    for (int i = 0; i < per_case; ++i)
        for (const auto& c : cases) batch.send(port_, c.request);
    HttpClient idle(port_);  // keep-alive, between requests
    EXPECT_EQ(idle.request("GET", "/balance", {}, {}, "HTTP/1.1", 10s).status, 200);
    wallet_->wait_requests(batch.size() + 1);

    const auto mark = service_->out().size();
    service_->interrupt();
    stopped_ = true;
    ASSERT_TRUE(service_->wait_for_output(" INFO ostrand: shutting down\n", 5s, mark));
    EXPECT_TRUE(idle.wait_closed(2s));
    const auto refused_by = Clock::now() + 1s;
    while (test::can_connect(port_) && Clock::now() < refused_by) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(test::can_connect(port_)) << "still accepting after the stop began";

    auto replies = batch.replies(15s);
    ASSERT_EQ(replies.size(), std::size(cases) * per_case);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& c = cases[i % std::size(cases)];
        SCOPED_TRACE(std::string(c.nip47_method) + " #" + std::to_string(i));
        EXPECT_EQ(replies[i].status, 200) << replies[i].body;
        EXPECT_EQ(replies[i].body.rfind(c.reply_start, 0), 0u) << replies[i].body;
    }
    EXPECT_FALSE(test::can_connect(port_));

    auto exit = service_->wait(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
}

}  // namespace
}  // namespace ostrand
