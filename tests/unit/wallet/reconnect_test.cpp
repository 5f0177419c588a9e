/*
 * Checks two pieces of reconnect logic, mostly with tables of steps replayed against a fresh
 * object for each case. Backoff turns lost connections and failed attempts into a wait and a
 * decision whether to log. ResubscriptionWindow decides, per relay, which `since` to ask for when
 * a subscription is placed and whether an event with a given creation time is relayed or held back
 * as history. Both carry state from step to step, so the order of rows within a case matters.
 */
#include "wallet/reconnect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::wallet {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// ---------------------------------------------------------------- Backoff

struct BackoffStep {
    // Selects the call: true goes to lost(uptime), false to failed(), which takes no uptime, so
    // those rows leave it empty.
    bool lost;      // false: a failed attempt
    Ms uptime;      // of the lost connection
    Ms delay;       // expected
    bool log;       // expected
};

struct BackoffCase {
    const char* name;
    std::vector<BackoffStep> steps;
};

TEST(Backoff, WaitsAndLogLinesFollowHowLongConnectionsLasted) {
    constexpr Ms quick = 100ms;
    // The wait starts at 500 ms, doubles and stops at 30 s: after 16000 would come 32000, which is
    // cut to 30000. Quick losses in a row are logged at counts 1, 2, 4 and 8, as the first case
    // shows, while the failed attempts here are logged each time. A loss after 30 s of uptime
    // begins at 500 ms again; 29 s still counts as quick.
    const std::vector<BackoffCase> cases = {
        {"a relay that accepts and drops at once: the wait doubles, the lines thin out",
         {{true, quick, 500ms, true},
          {true, quick, 1000ms, true},
          {true, quick, 2000ms, false},
          {true, quick, 4000ms, true},
          {true, quick, 8000ms, false},
          {true, quick, 16000ms, false},
          {true, quick, 30000ms, false},
          {true, quick, 30000ms, true},
          {true, quick, 30000ms, false}}},
        {"a connection that stayed up starts over",
         {{true, quick, 500ms, true},
          {true, 29s, 1000ms, true},
          {true, 30s, 500ms, true},
          {true, quick, 1000ms, true},
          {true, quick, 2000ms, true},
          {true, quick, 4000ms, false}}},
        {"failed attempts and quick losses share one growing wait",
         {{false, {}, 500ms, true},
          {false, {}, 1000ms, true},
          {true, quick, 2000ms, true},
          {false, {}, 4000ms, true},
          {true, 5min, 500ms, true},
          {false, {}, 1000ms, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first wait is 500 ms; 30 s serves both as the longest wait and as the uptime from
        // which a connection counts as having lasted.
        Backoff backoff(500ms, 30s, 30s);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& step = c.steps[i];
            auto d = step.lost ? backoff.lost(step.uptime) : backoff.failed();
            EXPECT_EQ(std::chrono::duration_cast<Ms>(d.delay), step.delay);
            EXPECT_EQ(d.log, step.log);
        }
    }
}

TEST(Backoff, CountsQuickLossesInARowForTheLogLine) {
    Backoff backoff(500ms, 30s, 30s);
    EXPECT_EQ(backoff.lost(1s).quick, 1u);
    EXPECT_EQ(backoff.failed().quick, 1u);  // a failed attempt neither counts nor resets
    EXPECT_EQ(backoff.lost(1s).quick, 2u);
    // 45 s is past the 30 s limit, so the count drops to 0 and this loss is not itself counted;
    // the next quick loss is number 1.
    EXPECT_EQ(backoff.lost(45s).quick, 0u);
    EXPECT_EQ(backoff.lost(1s).quick, 1u);
}

// ---------------------------------------------------------------- ResubscriptionWindow

constexpr std::uint64_t T = 1'700'000'000;
// Seconds taken off a start or loss time to get `since`, so an event dated slightly before that
// moment still gets through.
constexpr std::uint64_t skew = 60;

struct ReplayStep {
    enum Op { place, place_starting, eose, lost, closed, from_start, check } op;
    std::size_t relay;
    // Left at 0 for eose and from_start, whose calls take no time.
    std::uint64_t time;        // now, or the event's created_at for check
    std::uint64_t expected{};  // since for place/place_starting; 1/0 relayed for check
};

struct ReplayCase {
    const char* name;
    std::vector<ReplayStep> steps;
};

// Relays 0 and 1 have their own placement, EOSE and loss state but share the start time. Whatever
// a starting placement delivers before EOSE is history, while a placement after a loss relays
// stored events too, provided they are not older than its `since`.
TEST(ResubscriptionWindow, StoredEventsAreHistoryAtStartAndNewsAfterALoss) {
    using S = ReplayStep;
    // With a loss at T + 100, placing at T + 105 asks from T + 40: the loss counts, not the moment
    // of placing. An event dated T + 40 is relayed and one dated T + 39 is not, even if the relay
    // sends it. A second loss before EOSE keeps the older time, because the replay from the first
    // loss never finished. In the last case 10 - 60 would wrap to a huge unsigned number, so 0 is
    // expected.
    const std::vector<ReplayCase> cases = {
        {"at the start, stored events are history; after EOSE all is live but the old",
         {{S::place_starting, 0, T, T - skew},
          {S::check, 0, T - 30, 0},
          {S::check, 0, T + 1, 0},  // still before EOSE
          {S::eose, 0, 0},
          {S::check, 0, T + 5, 1},
          {S::check, 0, T - skew, 1},
          // Older than this process: a replay, however it comes.
          {S::check, 0, T - skew - 1, 0},
          {S::check, 0, T - 3600, 0},
          {S::check, 0, 0, 0}}},
        {"after a lost connection, what was stored since the loss is relayed",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::lost, 0, T + 100},
          {S::place, 0, T + 105, T + 100 - skew},
          {S::check, 0, T + 102, 1},
          {S::check, 0, T + 100 - skew, 1},
          {S::check, 0, T + 100 - skew - 1, 0},  // a relay that ignored `since`
          {S::eose, 0, 0},
          {S::check, 0, T + 106, 1}}},
        {"a relay first reachable after the start replays from the start on",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::place, 1, T + 300, T - skew},
          {S::check, 1, T + 200, 1},
          {S::check, 1, T - skew - 10, 0},
          {S::check, 0, T + 301, 1}}},
        {"one relay reconnects while the other stays up",
         {{S::place_starting, 0, T, T - skew},
          {S::place_starting, 1, T, T - skew},
          {S::eose, 0, 0},
          {S::eose, 1, 0},
          {S::lost, 1, T + 50},
          {S::check, 0, T + 51, 1},
          {S::place, 1, T + 60, T + 50 - skew},
          {S::check, 1, T + 55, 1},
          {S::check, 0, T + 55, 1}}},
        {"a loss during the replay keeps the first loss time",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::lost, 0, T + 100},
          {S::place, 0, T + 101, T + 100 - skew},
          {S::lost, 0, T + 102},
          {S::place, 0, T + 110, T + 100 - skew},
          {S::eose, 0, 0},
          {S::lost, 0, T + 200},
          {S::place, 0, T + 210, T + 200 - skew}}},
        {"a relay lost while starting and placed again once started",
         {{S::place_starting, 0, T, T - skew},
          {S::lost, 0, T + 2},
          {S::place, 0, T + 3, T + 2 - skew},
          {S::check, 0, T + 1, 1}}},
        {"placed again on a live connection: from now on",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::place, 0, T + 20, T + 20 - skew},
          {S::check, 0, T + 20 - skew, 1},
          {S::check, 0, T + 20 - skew - 1, 0}}},
        {"a CLOSED after EOSE: what the relay still sends is live; placed again from the close",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::closed, 0, T + 100},
          {S::check, 0, T + 103, 1},
          {S::check, 0, T - 3600, 0},
          {S::place, 0, T + 110, T + 100 - skew},
          {S::check, 0, T + 100 - skew - 1, 0},
          {S::eose, 0, 0},
          {S::closed, 0, T + 111},
          {S::check, 0, T + 112, 1}}},
        {"a CLOSED before EOSE of the first placement ends its history",
         {{S::place_starting, 0, T, T - skew},
          {S::check, 0, T + 1, 0},
          {S::closed, 0, T + 2},
          {S::check, 0, T + 3, 1},
          {S::check, 0, T - skew - 1, 0},
          {S::lost, 0, T + 4},  // the connection: nothing more comes until placed again
          {S::place, 0, T + 5, T + 4 - skew}}},
        {"one relay's CLOSED leaves the other relay's subscription alone",
         {{S::place_starting, 0, T, T - skew},
          {S::place_starting, 1, T, T - skew},
          {S::eose, 1, 0},
          {S::closed, 0, T + 1},
          {S::check, 1, T + 2, 1},
          {S::place, 1, T + 20, T + 20 - skew}}},
        {"another kind: the next placements reach back to the start",
         {{S::place_starting, 0, T, T - skew},
          {S::eose, 0, 0},
          {S::from_start},
          {S::lost, 0, T + 50},  // before the new placement: keeps the start
          {S::place, 0, T + 60, T - skew},
          {S::check, 0, T + 1, 1},
          {S::eose, 0, 0},
          {S::place, 1, T + 70, T - skew}}},
        {"times near zero do not wrap",
         {{S::place_starting, 0, 10, 0}, {S::lost, 0, 20}, {S::place, 0, 30, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResubscriptionWindow window(skew);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& s = c.steps[i];
            switch (s.op) {
                case S::place:
                case S::place_starting:
                    // The third argument marks a placement made while starting, whose stored
                    // events are history; the return value is the `since` to put in the request.
                    EXPECT_EQ(window.placed(s.relay, s.time, s.op == S::place_starting), s.expected);
                    break;
                case S::eose: window.end_of_stored(s.relay); break;
                case S::lost: window.lost(s.relay, s.time); break;
                case S::closed: window.closed(s.relay, s.time); break;
                case S::from_start: window.from_start(); break;
                // Here time is the event's creation time and says nothing about when it arrives;
                // arrival is given by the position of the row among the other steps.
                case S::check: EXPECT_EQ(window.relayed(s.relay, s.time), s.expected == 1); break;
            }
        }
    }
}

}  // namespace
}  // namespace ostrand::wallet
