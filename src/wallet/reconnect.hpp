#pragma once
// Pure decisions about relay connections, kept apart from the sockets so they can be
// checked case by case: how long to wait before connecting again and which losses
// to log (Backoff), and which stored notifications a relay sends on a subscription
// are news (ResubscriptionWindow).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrand::wallet {

// The wait before each connection attempt to one relay. It doubles after every
// failed attempt and after every connection that ended soon after it was made; only
// a connection that stayed up for `stable` brings it back to `first`. A relay that
// accepts and then drops us is thus retried less and less often.
class Backoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    Backoff(Duration first, Duration max, Duration stable);

    struct Decision {
        Duration delay{};   // before the next attempt
        bool log = false;   // worth a log line
        unsigned quick = 0; // connections in a row that ended before `stable`, this one included
    };

    // A connection attempt failed.
    Decision failed();
    // A connection that had been up for `uptime` was lost. Losses after a stable
    // connection are always logged; quick losses in a row only the 1st, 2nd, 4th,
    // 8th... time, so the log lines thin out as the waits grow.
    Decision lost(Duration uptime);

private:
    Duration next_delay();

    Duration first_;
    Duration max_;
    Duration stable_;
    Duration delay_;
    unsigned quick_ = 0;
};

// The time window each relay's notification subscription covers: the `since` it is
// placed (or placed again after a reconnect or a CLOSED) with, and which of the stored
// notifications the relay then sends fall inside it and are news.
// Ephemeral notifications are still kept by many relays for a few minutes and sent to
// every new subscription before its EOSE. Which of those to relay depends on why the
// subscription was placed:
//  - placed while ostrand starts: they are older than this process: history, remembered
//    (so a later copy is dropped) but not relayed;
//  - placed again after a relay connection was lost or its subscription closed: the
//    unseen ones were published while we were away and are relayed;
//  - placed on a relay first reachable after the start: the unseen ones since the start
//    are relayed.
// `since` keeps what a relay sends small: from the loss (or the start) on, less a margin
// for clocks that disagree. Events older than that are history even when a relay ignores
// `since`. After EOSE, or after the relay closed the subscription, what it still sends is
// live, except that nothing created before the first placement (less the margin) is ever
// relayed: a new process does not remember what an earlier one delivered, and a relay may
// replay any old event it holds. Indices are relay indices; times unix seconds.
class ResubscriptionWindow {
public:
    explicit ResubscriptionWindow(std::uint64_t skew_secs) : skew_(skew_secs) {}

    // The subscription is being placed on `relay` at `now`; `starting` until ostrand has
    // finished subscribing. Returns the `since` for the filter.
    std::uint64_t placed(std::size_t relay, std::uint64_t now, bool starting);
    // The relay confirmed the stored events are all sent.
    void end_of_stored(std::size_t relay);
    // The connection to `relay` was lost at `now`.
    void lost(std::size_t relay, std::uint64_t now);
    // The relay closed the subscription at `now` (CLOSED, other than for AUTH): placed
    // again later from here on. A relay that goes on sending under it is judged as live;
    // the CLOSED decides nothing about its other events or another relay's.
    void closed(std::size_t relay, std::uint64_t now);
    // The filter changed (another kind): every relay's next placement reaches back to the
    // first one, as nothing of the new kind was asked for before.
    void from_start();
    // Whether an event from `relay` created at `created_at`, not seen before, is relayed
    // (otherwise it is only remembered).
    bool relayed(std::size_t relay, std::uint64_t created_at) const;

private:
    struct State {
        bool placed = false;           // ever subscribed on this relay
        bool history = false;          // the current subscription replays history only
        bool stored_done = false;      // EOSE came for the current subscription
        bool closed = false;           // the relay closed the current subscription
        std::uint64_t since = 0;       // of the current subscription
        std::uint64_t lost_at = 0;     // last loss; 0: never lost
    };
    State& at(std::size_t relay);
    std::uint64_t back(std::uint64_t t) const { return t > skew_ ? t - skew_ : 0; }

    std::uint64_t skew_;
    std::uint64_t started_at_ = 0;  // first placement; 0: none yet
    std::vector<State> relays_;
};

}  // namespace ostrand::wallet
