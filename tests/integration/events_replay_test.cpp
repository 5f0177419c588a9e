// The resumable event stream (OSTRAND_SSE_REPLAY) through the real executable, a
// real relay and a wallet service: the id line, Last-Event-ID selecting what is
// replayed, and the npm eventsource client resuming across a cut connection with
// every notification exactly once, in order.

#include "support/node_script.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::SseClient;
using test::SseOptions;

// Pads with 'd' on the left to 64 characters, the length of a hex SHA-256 hash: hash_of(3) is
// sixty 'd's followed by 5003. Different numbers give different hashes, so ids built from them
// tell the notifications apart.
std::string hash_of(int i) {
    std::string h = std::to_string(5000 + i);
    return std::string(64 - h.size(), 'd') + h;
}
// The id the tests expect from the service: notification type, underscore, payment hash.
std::string id_of(int i) { return "payment_received_" + hash_of(i); }

json::object payment(int i) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"invoice", "lnbc1replay"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", hash_of(i)},
              {"amount", 1000 + i},
              {"fees_paid", 0},
              {"settled_at", 1700000000}}}};
}

// Skips keep-alive comments, which may turn up between events on a slow run. The 10 s limit
// applies to each block, so a comment starts it afresh.
std::string next_event(SseClient& client) {
    for (;;) {
        auto block = client.next(10s);
        if (!block) throw std::runtime_error("the event stream ended");
        if (*block != ":\n\n") return *block;
    }
}

// A block that does not begin with an id comes back whole behind a marker, so the failed
// comparison prints it.
std::string id_line(const std::string& block) {
    if (block.rfind("id: ", 0) != 0) return "(no id line) " + block;
    return block.substr(4, block.find('\n') - 4);
}

class EventsReplay : public test::PeerSuite<EventsReplay> {
protected:
    // Each test gets its own service process, so the held notifications of one test cannot be
    // replayed in another.
    void SetUp() override {
        PeerSuite::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only; without this
        // check the code below would go on to use the wallet.
        if (IsSkipped() || HasFatalFailure()) return;
        port_ = test::free_port();
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NO_COLOR=1", "PORT=" + std::to_string(port_), "OSTRAND_BIND=127.0.0.1",
            "OSTRAND_SSE_REPLAY=3"});
        ASSERT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1"))
            << "stdout:\n" << service_->out() << "\nstderr:\n" << service_->err();
    }
    void TearDown() override {
        // Null when SetUp returned early, since TearDown still runs then.
        if (service_) {
            service_->interrupt();
            service_->wait(10s);
        }
    }

    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
};

TEST_F(EventsReplay, EachEventCarriesItsIdAndLastEventIdReplaysWhatFollows) {
    EXPECT_NE(service_->out().find(" INFO ostrand: event stream replay: the last 3 notifications are held"),
              std::string::npos) << service_->out();
    // Connected before the first notification, so its blocks can serve as the reference for what
    // the other clients get replayed.
    SseClient live(port_);
    std::vector<std::string> blocks;
    // Four notifications against three held: number 0 drops out, which the "too old" case depends
    // on.
    for (int i = 0; i < 4; ++i) {
        wallet().notify(payment(i));
        blocks.push_back(next_event(live));
        // rfind from position 0 matches only at the start of the block, so this also fixes the
        // order of the lines: id, event, data.
        EXPECT_EQ(blocks.back().rfind("id: " + id_of(i) + "\nevent: payment_received\ndata: {", 0), 0u)
            << blocks.back();
        EXPECT_EQ(blocks.back().find("retry:"), std::string::npos);
    }

    struct Case {
        const char* name;
        std::optional<std::string> last_event_id;
        std::vector<int> replayed;  // held: 1, 2, 3
    };
    const std::vector<Case> cases = {
        {"no Last-Event-ID: live only", std::nullopt, {}},
        {"the newest: nothing to replay", id_of(3), {}},
        {"held: what follows it", id_of(1), {2, 3}},
        {"too old: every held one", id_of(0), {1, 2, 3}},
        {"unknown: every held one", "from-before-a-restart", {1, 2, 3}},
        {"too long: every held one", std::string(300, 'x'), {1, 2, 3}},
    };
    // The clients stay open past the loop because each must still receive the live event below.
    std::vector<std::unique_ptr<SseClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SseOptions options;
        if (c.last_event_id) options.headers.emplace_back("Last-Event-ID", *c.last_event_id);
        clients.push_back(std::make_unique<SseClient>(port_, options));
        auto& client = *clients.back();
        EXPECT_EQ(client.head().status, 200);
        // Replayed blocks must equal the live ones byte for byte. A case with an empty list reads
        // nothing here; an event replayed to it by mistake would surface as a mismatch in the last
        // loop.
        for (int i : c.replayed) EXPECT_EQ(next_event(client), blocks[static_cast<std::size_t>(i)]);
    }
    // Then the live part, right after the replay: nothing twice, nothing missing.
    wallet().notify(payment(4));
    const auto fresh = next_event(live);
    EXPECT_EQ(id_line(fresh), id_of(4));
    for (auto& client : clients) EXPECT_EQ(next_event(*client), fresh);
}

TEST_F(EventsReplay, EventSourceResumesAcrossACutConnectionWithEveryNotificationOnce) {
    std::vector<std::string> args = {std::to_string(port_), wallet().control};
    // Seven hashes, numbers 10 to 16, passed to the script after the port and the wallet's control
    // value.
    for (int i = 10; i < 17; ++i) args.push_back(hash_of(i));
    const auto run = test::run_node_script("sse-resume.mjs", args, "", 120s);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << "\n" << run.err;
    const auto report = json::parse(run.out).as_object();

    const auto& received = report.at("received").as_array();
    // The exact count rules out duplicates and losses; the loop then checks the order.
    ASSERT_EQ(received.size(), 7u) << run.out;
    for (int i = 0; i < 7; ++i) {
        const auto& event = received[static_cast<std::size_t>(i)].as_object();
        EXPECT_EQ(event.at("id").as_string(), id_of(10 + i));
        // The data is JSON text inside the JSON report, hence the second parse. Amounts count from
        // 1000 while hashes start at number 10: the third event has hash number 12 and amount
        // 1002.
        EXPECT_EQ(json::parse(event.at("data").as_string()).as_object().at("amount").to_number<int>(), 1000 + i);
    }
    // Two requests through the proxy: the first without Last-Event-ID, the
    // reconnection with the id of the last event before the cut.
    const auto& requests = report.at("requests").as_array();
    ASSERT_EQ(requests.size(), 2u) << run.out;
    // Header names are case-insensitive, so the whole request is lowered before searching. The id
    // is lower-case already and still matches.
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    EXPECT_EQ(lower(std::string(requests[0].as_string())).find("last-event-id"), std::string::npos);
    const auto second = lower(std::string(requests[1].as_string()));
    // Number 12 is the third of the seven, so the reconnection has to resume at number 13.
    EXPECT_NE(second.find("last-event-id: " + id_of(12)), std::string::npos) << second;
}

}  // namespace
}  // namespace ostrand
