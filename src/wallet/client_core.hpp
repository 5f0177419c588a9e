#pragma once
// The NIP-47 client's decisions, without I/O: which encryption the wallet's info event
// asks for (and, while none was seen, watching for one), which waiting request an answer
// belongs to, which notifications are news and queued, which relays confirmed the
// standing subscriptions and which keep closing the notification subscription. Relay messages,
// connection changes and the time come in; answers to waiters, queued notifications
// and "what changed" go out. The driver (nwc_client.cpp) owns the sockets, the strand
// and the waiting coroutines.
// Not thread-safe: the driver keeps it on its strand.

#include "common/metrics.hpp"
#include "wallet/error.hpp"
#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/nip04.hpp"
#include "wallet/nip44.hpp"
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

enum class Encryption { nip04, nip44_v2 };
std::string_view name(Encryption e);

// What the wallet's info event (kind 13194) asks for; nullptr when none came.
// NIP-44 when its "encryption" tag lists nip44_v2, else NIP-04.
Encryption choose_encryption(const Event* info);

// The negotiated encryption and its key, derived once per client.
class Cipher {
public:
    static Result<std::shared_ptr<const Cipher>> create(Encryption encryption,
                                                        const SecretKey& secret,
                                                        const XOnlyPubkey& wallet);

    bool is_nip44() const { return nip44_.has_value(); }
    std::string_view name() const { return is_nip44() ? "nip44_v2" : "nip04"; }
    std::uint32_t notification_kind() const;
    Result<std::string> encrypt(std::string_view plaintext) const;
    Result<std::string> decrypt(std::string_view payload) const;

private:
    std::optional<nip44::ConversationKey> nip44_;
    std::optional<nip04::SharedKey> nip04_;
};

struct EventIdHash {
    std::size_t operator()(const EventId& id) const noexcept;
};

// The requests waiting for their answers, keyed by the request event's id.
// An entry lives from add() until the first of resolve(), fail(), remove() or
// close_all(); so the table never holds more than the requests in flight.
class Pending {
public:
    using Clock = std::chrono::steady_clock;
    // Called at most once, with the answer's (still encrypted) content or the
    // error that ended the wait.
    using Deliver = std::function<void(Result<std::string>)>;

    // False when `id` is already waiting (the caller keeps `deliver`).
    bool add(const EventId& id, Deliver deliver,
             Clock::time_point deadline = Clock::time_point::max());

    // The first answer wins: delivers and removes. False when nobody waits for
    // `id` (a later copy, an answer after the time limit, or a stranger's id).
    bool resolve(const EventId& id, std::string content);
    // Ends the wait for `id` with `error` (time limit, cancellation). False when gone.
    bool fail(const EventId& id, Error error);

    // The waiter gave up on its own. False when already gone.
    bool remove(const EventId& id);

    // Ends every wait with `error` and empties the table.
    void close_all(const Error& error);

    std::size_t size() const noexcept { return waiting_.size(); }
    bool contains(const EventId& id) const { return waiting_.contains(id); }
    // The deadline `id` was added with; nullopt when nobody waits for it.
    std::optional<Clock::time_point> deadline(const EventId& id) const;

private:
    struct Waiter {
        Deliver deliver;
        Clock::time_point deadline;
    };
    bool finish(const EventId& id, Result<std::string> outcome);

    std::unordered_map<EventId, Waiter, EventIdHash> waiting_;
};

// The last `capacity` event ids seen, to drop copies of one event that arrive over
// several relays. The oldest id is forgotten first.
class RecentIds {
public:
    explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}

    // True when `id` is new (and now remembered); false for a repeat.
    bool insert(const EventId& id);
    std::size_t size() const noexcept { return order_.size(); }

private:
    std::size_t capacity_;
    std::deque<EventId> order_;
    std::unordered_set<EventId, EventIdHash> ids_;
};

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
    };

    // ---- relay input; `now` in unix seconds ----
    Changes on_message(std::size_t relay, std::string_view raw, const relay::Message& message,
                       std::uint64_t now);
    // A message that did not parse.
    void on_dropped(std::size_t relay, std::string_view raw, std::string_view reason);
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

    // ---- readiness ----
    // A fresh set of connections: no relay has confirmed anything.
    void reset_readiness();
    bool any_relay_subscribed() const;
    RelayReadiness readiness(std::size_t relay) const;
    const RelayTrack& track(std::size_t relay) const { return tracks_.at(relay); }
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
        metrics::DropReason reason;
    };
    std::optional<Rejection> reject_reason(const Event& ev) const;
    const std::string& url(std::size_t relay) const;

    Changes on_event(std::size_t relay, const std::string& subscription_id, const Event& ev);
    Changes on_eose(std::size_t relay, std::string_view subscription_id);
    Changes on_closed(std::size_t relay, const relay::ClosedMessage& closed, std::uint64_t now);
    void on_notifications_closed(std::size_t relay, std::uint64_t now);
    Encryption decide();
    void on_response(const Event& ev, const std::string& id_hex);
    bool on_notification(std::size_t relay, const Event& ev, const std::string& id_hex);
    void drop_answered_deadlines();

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

    std::vector<RelayReadiness> readiness_;
    std::vector<RelayTrack> tracks_;
    std::vector<NotificationCloses> closes_;

    Pending pending_;
    // Deadlines in the order they come due; an answered request's entry stays until it
    // reaches the front.
    std::deque<std::pair<Clock::time_point, EventId>> deadlines_;

    RecentIds seen_notifications_{recent_notification_ids};
    NotificationReplay replay_{clock_skew_secs};
    std::deque<QueuedNotification> notifications_;
};

}  // namespace ostrand::wallet
