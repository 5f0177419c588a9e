/*
 * Turns each command, connect or relay message into the frames to send, while recording in `live_`
 * what was sent and not yet settled. An event moves from `unacked` to `refused_events` when its OK
 * says "auth-required:", and a REQ moves from `subscriptions` to `refused_requests` when its
 * CLOSED says so. The OK that accepts our AUTH event sends both groups through resend_refused(),
 * which puts them back where they came from, so a later refusal is recognised again. `standing_`
 * and `held_` sit outside `live_`, and connected() builds the new connection's state from them.
 */
#include "wallet/relay_session.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"

#include <algorithm>

namespace ostrand::wallet::relay {

namespace {

// The event id of an OK, exactly as we write ids: 64 lower-case hex digits. Anything
// else names no event of ours.
std::optional<EventId> our_event_id(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    if (!std::all_of(hex.begin(), hex.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
        return std::nullopt;
    auto bytes = parse_hex32(hex);
    if (!bytes) return std::nullopt;
    return EventId{*bytes};
}

Frame frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace

Session::Session(std::string url, SecretKey auth_key)
    : url_(std::move(url)), auth_key_(std::move(auth_key)) {}

Actions Session::connected() {
    Actions out;
    // A fresh Live starts with no AUTH and with zeroed resend counts, so the limits apply per
    // connection.
    Live& live = live_.emplace();
    // Subscriptions first, so the answers to the held requests find them placed.
    for (const auto& [id, filter] : standing_) place(live, id, filter(), out);
    // Held events go out in the order of their ids, not of publishing. Each becomes unacknowledged
    // first, so that its OK, or a refusal that calls for AUTH, finds the frame.
    for (auto& [id, text] : held_) {
        live.unacked[id] = text;
        out.frames.push_back(std::move(text));
    }
    held_.clear();
    return out;
}

// Drops unanswered events, one-off requests and all counters together; `standing_` and `held_` are
// untouched.
void Session::disconnected() { live_.reset(); }

Actions Session::receive(const Message& message, std::uint64_t now_unix) {
    Actions out;
    if (!live_) return out;
    if (const auto* auth = std::get_if<AuthMessage>(&message))
        on_auth(*live_, *auth, now_unix, out);
    else if (const auto* ok = std::get_if<OkMessage>(&message))
        on_ok(*live_, *ok, out);
    else if (const auto* closed = std::get_if<ClosedMessage>(&message))
        on_closed(*live_, *closed, out);
    return out;
}

void Session::on_auth(Live& live, const AuthMessage& auth, std::uint64_t now_unix, Actions& out) {
    // Counts before comparing: with a limit of 8, challenges one to eight are answered and the
    // ninth is ignored.
    if (++live.auth_answers > max_auth_answers) {
        log::debug("nwc", "Ignoring another AUTH challenge from {}", shown_relay_url(url_));
        return;
    }
    std::vector<Tag> tags{{"relay", url_}, {"challenge", auth.challenge}};
    Event event = make_event(auth_key_, now_unix, 22242, std::move(tags), "");
    // Only the newest AUTH event is remembered, so an OK for an earlier one matches nothing. Until
    // the new one is accepted, refused items wait instead of being sent again.
    live.auth_event = event.id;
    live.authenticated = false;
    log::debug("nwc", "Authenticating to relay {}", shown_relay_url(url_));
    out.auth_answered = true;
    out.frames.push_back(frame(make_auth(event)));
}

void Session::on_ok(Live& live, const OkMessage& ok, Actions& out) {
    const auto id = our_event_id(ok.event_id);
    if (!id) return;
    if (live.auth_event == *id) {
        if (ok.accepted) {
            live.authenticated = true;
            log::debug("nwc", "Authenticated to relay {}", shown_relay_url(url_));
            resend_refused(live, out);
        } else {
            log::warn("nwc", "Relay {} refused authentication: {}", shown_relay_url(url_), ok.message);
        }
        return;
    }
    // An event that was retired, or whose OK came already, is no longer here, so a late or
    // repeated OK does nothing.
    auto it = live.unacked.find(*id);
    if (it == live.unacked.end()) return;
    auto text = std::move(it->second);
    // Answered: a resend below waits for an answer of its own.
    live.unacked.erase(it);
    if (ok.accepted) return;
    if (is_auth_required(ok.message)) {
        live.refused_events[*id] = std::move(text);
        // When we are authenticated already, no further AUTH OK need follow to trigger the resend,
        // so it happens now. Otherwise the event waits for on_ok() to see the AUTH event accepted.
        if (live.authenticated) resend_refused(live, out);
    } else {
        log::debug("nwc", "Relay {} refused event {}: {}", shown_relay_url(url_), ok.event_id, ok.message);
    }
}

void Session::on_closed(Live& live, const ClosedMessage& closed, Actions& out) {
    SubscriptionId id(closed.subscription_id);
    auto it = live.subscriptions.find(id);
    if (it == live.subscriptions.end()) return;
    auto text = std::move(it->second);
    // The relay has ended the subscription, so it no longer counts as open: a second CLOSED for it
    // is ignored, and close_subscription() would send no CLOSE.
    live.subscriptions.erase(it);
    if (is_auth_required(closed.message)) {
        live.refused_requests[id] = std::move(text);
        if (live.authenticated) resend_refused(live, out);
        return;
    }
    // A one-off request closed for another reason ends here. A standing one is not placed at once
    // but handed to the driver, so the relay is not asked again without a pause.
    if (!standing_filter(id)) return;
    log::warn("nwc", "Relay {} closed subscription {}: {}", shown_relay_url(url_), closed.subscription_id,
              closed.message);
    out.renew_later.push_back(std::move(id));
}

// Each refused item goes again at most max_resends times per connection; a relay that
// still refuses it after that is not asked again for it on this connection. Events go
// first, each group in the order of its ids.
void Session::resend_refused(Live& live, Actions& out) {
    auto give_up = [&](const std::string& what) {
        log::warn("nwc", "Relay {} keeps asking for authentication; giving up on {}", shown_relay_url(url_), what);
    };
    // Emptying the map before the loop means that an item given up on is gone from it, while one
    // sent again can be refused and parked anew.
    for (auto& [id, text] : std::exchange(live.refused_events, {})) {
        // A missing count starts at 0. With max_resends at 3, the first three refusals each lead
        // to a resend and the fourth gives up, so the relay sees the event four times at most
        // through this path.
        int& count = live.event_resends[id];
        if (count >= max_resends) {
            give_up(to_hex(id.bytes));
            continue;
        }
        ++count;
        live.unacked[id] = text;
        out.frames.push_back(std::move(text));
    }
    for (auto& [id, text] : std::exchange(live.refused_requests, {})) {
        int& count = live.request_resends[id];
        if (count >= max_resends) {
            give_up(id.str());
            continue;
        }
        ++count;
        live.subscriptions[id] = text;
        out.frames.push_back(std::move(text));
    }
}

// Records the REQ as open and queues it; an open subscription with the same id has its frame
// replaced. Clearing the refused entry keeps an older REQ, with an outdated filter, from being
// sent after the next AUTH.
void Session::place(Live& live, const SubscriptionId& id, const boost::json::object& filter,
                    Actions& out) {
    auto text = frame(make_req(id.str(), filter));
    live.subscriptions[id] = text;
    live.refused_requests.erase(id);
    out.frames.push_back(std::move(text));
}

// The pointer goes into `standing_` and holds only until that vector changes.
const Session::Filter* Session::standing_filter(const SubscriptionId& id) const {
    auto it = std::find_if(standing_.begin(), standing_.end(), [&](const auto& s) { return s.first == id; });
    return it == standing_.end() ? nullptr : &it->second;
}

Actions Session::subscribe(SubscriptionId id, Filter filter) {
    Actions out;
    auto it = std::find_if(standing_.begin(), standing_.end(), [&](const auto& s) { return s.first == id; });
    if (it == standing_.end())
        it = standing_.insert(standing_.end(), {std::move(id), std::move(filter)});
    else
        it->second = std::move(filter);
    // Uses `it->first` because `id` may have been moved into the vector above.
    if (live_) place(*live_, it->first, it->second(), out);
    return out;
}

Actions Session::keep(SubscriptionId id, Filter filter) {
    // Without an open REQ on this connection there is nothing to keep, so this becomes an ordinary
    // subscribe(). Otherwise only the standing entry is replaced, and the new filter is first
    // asked when the subscription is next placed.
    if (!live_ || !live_->subscriptions.contains(id) || live_->refused_requests.contains(id))
        return subscribe(std::move(id), std::move(filter));
    std::erase_if(standing_, [&](const auto& s) { return s.first == id; });
    standing_.emplace_back(std::move(id), std::move(filter));
    return {};
}

Actions Session::request_once(const SubscriptionId& id, const boost::json::object& filter) {
    Actions out;
    if (live_) place(*live_, id, filter, out);
    return out;
}

Actions Session::close_subscription(const SubscriptionId& id) {
    Actions out;
    std::erase_if(standing_, [&](const auto& s) { return s.first == id; });
    if (!live_) return out;
    // Without this, the next accepted AUTH would bring the closed subscription back.
    live_->refused_requests.erase(id);
    if (live_->subscriptions.erase(id) > 0) out.frames.push_back(frame(make_close(id.str())));
    return out;
}

Actions Session::renew(const SubscriptionId& id) {
    Actions out;
    // The subscription may have been closed during the pause, so it is looked up again here.
    const Filter* filter = standing_filter(id);
    if (live_ && filter) place(*live_, id, (*filter)(), out);
    return out;
}

Actions Session::publish(const EventId& id, Frame event_frame) {
    Actions out;
    if (!live_) {
        held_[id] = std::move(event_frame);
        return out;
    }
    // The frame is shared, not copied: the map keeps one reference for a resend and the queue
    // takes the other.
    live_->unacked[id] = event_frame;
    out.frames.push_back(std::move(event_frame));
    return out;
}

// Clears every place a resend could start from, so neither a reconnect nor a later AUTH sends the
// event again.
void Session::retire(const EventId& id) {
    held_.erase(id);
    if (!live_) return;
    live_->unacked.erase(id);
    live_->refused_events.erase(id);
    live_->event_resends.erase(id);
}

}  // namespace ostrand::wallet::relay
