#pragma once
// The protocol of one relay, without I/O: the standing subscriptions, the one-off
// requests, the published events waiting for their OK, NIP-42 AUTH and the re-sending
// of what the relay refused with "auth-required:". The connection driver
// (relay_pool.cpp) feeds it "connected" and "disconnected", every message the relay
// sent and the owner's commands; each call returns what to do next: the frames to send,
// in order, and the work that needs a timer.
//
// One Session lives as long as its relay is in use, across reconnects: what it knows
// about the live connection is forgotten at disconnected(), while the standing
// subscriptions and the events published while the relay was down are kept for the
// next connection.
//
// No sockets, timers or threads: the time comes in as an argument. Not thread-safe;
// the driver keeps it on its strand.

#include "wallet/event.hpp"
#include "wallet/keys.hpp"
#include "wallet/relay_message.hpp"

#include <boost/json/object.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrand::wallet::relay {

// A subscription's id as it goes into REQ, CLOSE and comes back in EVENT, EOSE, CLOSED.
class SubscriptionId {
public:
    explicit SubscriptionId(std::string value) : value_(std::move(value)) {}
    const std::string& str() const noexcept { return value_; }
    friend auto operator<=>(const SubscriptionId&, const SubscriptionId&) = default;

private:
    std::string value_;
};

// One text frame, shared by every relay it goes to.
using Frame = std::shared_ptr<const std::string>;

// What the driver does after a call, in this order.
struct Actions {
    std::vector<Frame> frames;
    // An AUTH event is among `frames` (for the metrics).
    bool auth_answered = false;
    // Standing subscriptions the relay closed: after a pause, and only if the same
    // connection is still up, call renew() for each.
    std::vector<SubscriptionId> renew_later;
};

class Session {
public:
    // Asked each time the subscription is placed, so a "since" can move on.
    using Filter = std::function<boost::json::object()>;

    // Bounds on what one connection does for a relay that keeps asking.
    static constexpr int max_auth_answers = 8;
    static constexpr int max_resends = 3;

    // `url` names the relay in AUTH events and log lines; `auth_key` signs AUTH events.
    Session(std::string url, SecretKey auth_key);

    // The connection is up: places the standing subscriptions, asking each filter
    // anew, then sends the events published while the relay was down.
    Actions connected();
    // The connection is gone: what was sent on it is forgotten and never sent again.
    void disconnected();
    bool is_connected() const noexcept { return live_.has_value(); }

    // A message the relay sent; `now_unix` (seconds) dates an AUTH answer.
    Actions receive(const Message& message, std::uint64_t now_unix);

    // A subscription kept on this relay: placed now when connected, and after every
    // connect. The same id again replaces the filter (and re-places it).
    Actions subscribe(SubscriptionId id, Filter filter);
    // A one-off REQ, sent only when connected and never again on a later connection.
    Actions request_once(const SubscriptionId& id, const boost::json::object& filter);
    // Makes `id` a standing subscription like subscribe(), without a second REQ when it
    // is open on this connection already (a request_once that is to stay).
    Actions keep(SubscriptionId id, Filter filter);
    // CLOSE when the subscription is open on this connection; a standing one is
    // forgotten.
    Actions close_subscription(const SubscriptionId& id);
    // The time for a renew_later has come: places the subscription again when it is
    // still a standing one and the relay is connected.
    Actions renew(const SubscriptionId& id);

    // Sends `event_frame` (["EVENT", ...] of event `id`) now, or holds it for the next
    // connection while the relay is down.
    Actions publish(const EventId& id, Frame event_frame);
    // The event's request is over: forgets it everywhere (held, unacknowledged,
    // refused, counted).
    void retire(const EventId& id);

private:
    struct IdLess {
        bool operator()(const EventId& a, const EventId& b) const noexcept { return a.bytes < b.bytes; }
    };
    template <class T>
    using ByEvent = std::map<EventId, T, IdLess>;

    // What the relay knows of us on the current connection.
    struct Live {
        int auth_answers = 0;
        std::optional<EventId> auth_event;
        bool authenticated = false;
        std::map<SubscriptionId, Frame> subscriptions;  // open: id -> its REQ
        ByEvent<Frame> unacked;                          // sent, no OK yet: id -> its EVENT
        // Refused with "auth-required:", sent again after the next successful AUTH.
        ByEvent<Frame> refused_events;
        std::map<SubscriptionId, Frame> refused_requests;
        ByEvent<int> event_resends;
        std::map<SubscriptionId, int> request_resends;
    };

    void on_auth(Live& live, const AuthMessage& auth, std::uint64_t now_unix, Actions& out);
    void on_ok(Live& live, const OkMessage& ok, Actions& out);
    void on_closed(Live& live, const ClosedMessage& closed, Actions& out);
    void resend_refused(Live& live, Actions& out);
    void place(Live& live, const SubscriptionId& id, const boost::json::object& filter, Actions& out);
    const Filter* standing_filter(const SubscriptionId& id) const;

    std::string url_;
    SecretKey auth_key_;
    std::vector<std::pair<SubscriptionId, Filter>> standing_;  // in the order subscribed
    ByEvent<Frame> held_;  // published while down, sent at the next connect
    std::optional<Live> live_;
};

}  // namespace ostrand::wallet::relay
