#pragma once
// The NIP-47 client's decisions, without I/O: the setup's next step (and which relay to
// ask for the info event), which encryption the wallet's info event asks for (and, while
// none was seen, watching for one), which waiting request an answer belongs to and which
// are past their time, which notifications are news and queued, which relays confirmed
// the standing subscriptions and which keep closing the notification subscription. Relay
// messages, connection changes and the time come in; setup steps, answers to waiters,
// queued notifications and "what changed" (with what the driver counts) go out. The
// driver (nwc_client.cpp, nwc_setup.cpp) owns the sockets, the strand and the waiting
// coroutines.
// Not thread-safe: the driver keeps it on its strand.

#include "wallet/cipher.hpp"
#include "wallet/client.hpp"
#include "wallet/error.hpp"
#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/metrics.hpp"
#include "wallet/pending.hpp"
#include "wallet/recent_ids.hpp"
#include "wallet/reconnect.hpp"
#include "wallet/relay_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ostrand::wallet {

// Which of the two standing subscriptions a relay confirmed (EOSE) since it was last
// placed. A relay counts as subscribed once it confirmed both.
struct RelayReadiness {
    bool answers = false;        // the answers subscription
    bool notifications = false;  // the notifications subscription
    bool subscribed() const { return answers && notifications; }
    friend bool operator==(const RelayReadiness&, const RelayReadiness&) = default;
};

// Per relay, for the status: when `connected` last changed, and the reconnections.
struct RelayTrack {
    std::uint64_t since = 0;
    std::uint64_t reconnects = 0;
    bool ever_connected = false;
    void changed(bool connected, std::uint64_t now);
};

// How a relay's notification subscription fared: a relay that closes it again soon after
// each placement "keeps closing" it. Times unix seconds.
struct NotificationCloses {
    std::uint64_t placed_at = 0;
    bool closed_since_placed = false;
    unsigned in_a_row = 0;  // placements closed within the window, the last ones in a row
    bool warned = false;    // this run was logged
};

// The client's setup, stage by stage: a relay connects; the wallet's info event chooses
// the encryption (skipped once known); the answer and notification subscriptions are
// placed, and one relay confirms them. `idle` before the first attempt and after a failed
// one; `ready` is final.
enum class SetupStage { idle, connect, negotiate, subscribe, ready };

// A relay as the driver sees it at a setup step. `failed`: down, and it failed to
// connect (or lost its connection) at least once since the pool started.
enum class RelayLink : std::uint8_t { connecting, connected, failed };

// Why a setup attempt ended without a relay to use.
enum class SetupFailure : std::uint8_t { shut_down, unreachable, lost_every_relay };

// What the driver is to do next in the setup.
struct SetupStep {
    enum class Do : std::uint8_t {
        wait_for_relays,         // until a relay connects or fails, or `until`
        ask_info,                // send the info REQ to `ask`; info_asked() each that took it
        wait_for_info,           // until an asked relay answers or goes, or `until`
        decide,                  // finish_negotiation(), then set_cipher()
        subscribe,               // place the standing subscriptions (and the info watch)
        wait_for_subscriptions,  // until a relay confirms, or `until`
        ready,
        fail,                    // with `failure`
    };
    Do what = Do::fail;
    std::chrono::steady_clock::time_point until{};
    std::vector<std::size_t> ask{};
    bool watch_info = false;     // subscribe: keep the info REQ standing too (an earlier pool's watch)
    bool unconfirmed = false;    // ready: no relay confirmed the subscriptions in time
    SetupFailure failure = SetupFailure::shut_down;
    friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

// What only the driver knows at a setup step.
struct SetupView {
    std::chrono::steady_clock::time_point now;
    bool stopped = false;
    std::vector<RelayLink> relays;  // by index, every relay of the URI
};

struct QueuedNotification {
    Event event;
    std::shared_ptr<const Cipher> cipher;
    std::size_t relay = 0;  // the relay it came from
};

class ClientCore {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::string_view responses_sub = "nwc-responses";
    static constexpr std::string_view notifications_sub = "nwc-notifications";
    static constexpr std::string_view info_sub = "nwc-info";
    // Notifications waiting to be handled; the oldest goes first when full.
    static constexpr std::size_t max_queued_notifications = 128;
    // Copies of one notification over several relays arrive close together.
    static constexpr std::size_t recent_notification_ids = 4096;
    // Margin for a wallet whose clock is behind ours.
    static constexpr std::uint64_t clock_skew_secs = 60;
    // A CLOSED of the notification subscription this soon after its placement counts
    // toward a run; a run this long "keeps closing" (a WARN line, and /readyz).
    static constexpr std::uint64_t quick_close_secs = 60;
    static constexpr unsigned keeps_closing_after = 2;
    // UNSUPPORTED_ENCRYPTION answers ask the relays for the info event again at most
    // this often.
    static constexpr std::uint64_t renegotiate_interval_secs = 30;

    // `relay_urls` in the order of the connection URI (the relays' indices); `started`
    // is the unix time the client was made.
    ClientCore(std::vector<std::string> relay_urls, XOnlyPubkey wallet, XOnlyPubkey client,
               std::uint64_t started);

    // What an input changed, for the driver to wake its waiters.
    struct Changes {
        bool info = false;           // negotiation: a relay answered or went away
        bool readiness = false;      // a relay's subscriptions or connection
        bool notifications = false;  // a notification was queued
        bool encryption = false;     // an info event came while watching: finish_watch()
        // For the driver to count: why the relay's event was not acted on, and whether
        // the relay closed the notification subscription (other than for AUTH).
        std::optional<DropReason> dropped;
        bool notifications_closed = false;
    };

    // ---- relay input; `now` in unix seconds ----
    Changes on_message(std::size_t relay, std::string_view raw, const relay::Message& message,
                       std::uint64_t now);
    // A message that did not parse.
    Changes on_dropped(std::size_t relay, std::string_view raw, std::string_view reason);
    Changes on_state(std::size_t relay, bool connected, std::uint64_t now);

    // ---- negotiation ----
    // The info REQ went to the relays `asked`; forgets an earlier info event.
    void start_negotiation(const std::vector<std::size_t>& asked);
    // The info REQ went to one more relay, one that connected after the start.
    void also_asked(std::size_t relay) { info_waiting_.insert(relay); }
    // Some relay asked has neither answered (EOSE or CLOSED) nor gone away.
    bool negotiating() const { return !info_waiting_.empty(); }
    // An info event of the wallet came in this round.
    bool info_seen() const { return info_event_.has_value(); }
    // Stops waiting and decides, from the newest info event seen. Without one the
    // encryption is assumed (NIP-04) and the info event is watched for from then on.
    Encryption finish_negotiation();
    // The encryption came from no info event; still watching for one.
    bool encryption_assumed() const { return assumed_; }
    // The driver keeps the info subscription standing on every relay while this holds.
    bool watching_info() const { return watching_; }
    // The wallet answered UNSUPPORTED_ENCRYPTION at `now`: true when the info event is to
    // be asked for again (watching from now on); false during the first negotiation or
    // when the last time was less than renegotiate_interval_secs ago.
    bool renegotiate(std::uint64_t now);
    // After Changes::encryption: the encryption of the info event that came, and the watch
    // ends. Nullopt (watching on) for an info event older than the one that decided before:
    // a relay that replays an outdated event does not choose the encryption.
    std::optional<Encryption> finish_watch();
    // A new cipher (another kind of notification) also makes every relay's next
    // notification subscription reach back to the start.
    void set_cipher(std::shared_ptr<const Cipher> cipher);
    const std::shared_ptr<const Cipher>& cipher() const { return cipher_; }

    // ---- setup ----
    // A setup attempt starts on a fresh set of connections at `now`. Waiting for the
    // first relay never gives up sooner than a few seconds (even with a zero `timeout`,
    // the request time limit), and the info event and the confirmations are each
    // waited for at most a few seconds.
    void begin_setup(Clock::time_point now, std::chrono::seconds timeout);
    // The next thing to do; moves the stage on. Called again after each action.
    SetupStep next_setup_step(const SetupView& view);
    // The info REQ of ask_info reached `relay`.
    void info_asked(std::size_t relay) { also_asked(relay); }
    // The attempt failed on the driver's side (the cipher could not be made).
    void setup_failed() { stage_ = SetupStage::idle; }
    SetupStage setup_stage() const { return stage_; }

    // ---- readiness ----
    // A fresh set of connections: no relay has confirmed anything.
    void reset_readiness();
    bool any_relay_subscribed() const;
    RelayReadiness readiness(std::size_t relay) const;
    const RelayTrack& track(std::size_t relay) const { return tracks_.at(relay); }
    // The client's status at `now`; `connected` by relay index, as the pool says.
    Status status(const std::vector<bool>& connected, std::uint64_t now) const;
    std::size_t relays() const { return urls_.size(); }

    // ---- notifications ----
    // The "since" of the notification filter placed now on `relay`; `starting` until
    // the client has finished subscribing.
    std::uint64_t notifications_since(std::size_t relay, std::uint64_t now, bool starting);
    // How many times in a row `relay` closed the notification subscription soon after it
    // was placed, as of `now`; 0 once a placement has held for quick_close_secs.
    unsigned notification_closes(std::size_t relay, std::uint64_t now) const;
    bool has_notification() const { return !notifications_.empty(); }
    std::optional<QueuedNotification> next_notification();
    void clear_notifications() { notifications_.clear(); }

    // ---- requests ----
    // Waits for the answer to the request `id` until `deadline`. False when `id` is
    // already waiting.
    bool add_request(const EventId& id, Clock::time_point deadline, Pending::Deliver deliver);
    // Ends the wait for `id` with `error`; false when nobody waits for it.
    bool fail_request(const EventId& id, Error error) { return pending_.fail(id, std::move(error)); }
    // Ends with a timeout every wait whose deadline is at or before `now`.
    void expire(Clock::time_point now);
    // The earliest deadline of a waiting request.
    std::optional<Clock::time_point> next_deadline();
    void close_requests(const Error& error);
    std::size_t requests_waiting() const { return pending_.size(); }

private:
    struct Rejection {
        std::string_view text;
        DropReason reason;
    };
    std::optional<Rejection> reject_reason(const Event& ev) const;
    const std::string& url(std::size_t relay) const;

    Changes on_event(std::size_t relay, const std::string& subscription_id, const Event& ev);
    Changes on_eose(std::size_t relay, std::string_view subscription_id);
    Changes on_closed(std::size_t relay, const relay::ClosedMessage& closed, std::uint64_t now);
    bool on_notifications_closed(std::size_t relay, std::uint64_t now);
    Encryption decide();
    void on_response(const Event& ev, const std::string& id_hex);
    bool on_notification(std::size_t relay, const Event& ev, const std::string& id_hex);
    void drop_answered_deadlines();
    SetupStep negotiate_step(const SetupView& view);
    SetupStep enter(SetupStage stage, Clock::time_point now);

    const std::vector<std::string> urls_;
    const XOnlyPubkey wallet_;
    const XOnlyPubkey client_;

    std::shared_ptr<const Cipher> cipher_;
    std::set<std::size_t> info_waiting_;
    bool negotiation_open_ = false;  // from start_negotiation() to finish_negotiation()
    std::optional<Event> info_event_;
    bool assumed_ = false;
    bool watching_ = false;
    std::uint64_t decided_by_ = 0;  // created_at of the info event that decided; 0: none
    std::optional<std::uint64_t> renegotiated_at_;

    SetupStage stage_ = SetupStage::idle;
    Clock::time_point stage_until_{};
    std::chrono::seconds connect_limit_{5};
    std::chrono::seconds step_limit_{2};
    std::vector<bool> info_offered_;  // relays given the info REQ (or offered it) this attempt

    std::vector<RelayReadiness> readiness_;
    std::vector<RelayTrack> tracks_;
    std::vector<NotificationCloses> closes_;

    Pending pending_;
    // Deadlines in the order they come due; an answered request's entry stays until it
    // reaches the front.
    std::deque<std::pair<Clock::time_point, EventId>> deadlines_;

    RecentIds seen_notifications_{recent_notification_ids};
    ResubscriptionWindow resubscription_{clock_skew_secs};
    std::deque<QueuedNotification> notifications_;
};

}  // namespace ostrand::wallet
