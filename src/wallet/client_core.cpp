/*
 * Keeps the client's protocol state while the caller does the network work: relay messages,
 * connection changes and the time go in, and a Changes record or a SetupStep says what to act on.
 * Setup starts with begin_setup and goes on by repeated next_setup_step calls through connect,
 * negotiate, subscribe and ready; negotiation is skipped when a cipher is already set. Incoming
 * events must pass the author, addressee and signature checks before they reach the info slot, the
 * pending requests or the notification queue. The per-relay vectors are sized from the URL list
 * and share its indexes.
 */
#include "wallet/client_core.hpp"

#include "common/log.hpp"
#include "wallet/nip47.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

namespace ostrand::wallet {

// Every connected report after the first counts as a reconnect: connect, drop, connect gives 1. A
// drop only moves `since`.
void RelayTrack::changed(bool connected, std::uint64_t now) {
    since = now;
    if (connected && ever_connected) ++reconnects;
    if (connected) ever_connected = true;
}

// ---- ClientCore ----

ClientCore::ClientCore(std::vector<std::string> relay_urls, XOnlyPubkey wallet, XOnlyPubkey client,
                       std::uint64_t started)
    : urls_(std::move(relay_urls)),
      wallet_(wallet),
      client_(client),
      readiness_(urls_.size()),
      tracks_(urls_.size(), RelayTrack{started}),
      closes_(urls_.size()) {}

const std::string& ClientCore::url(std::size_t relay) const {
    // An out-of-range index still needs a string that outlives the call, because a reference is
    // returned.
    static const std::string unknown;
    return relay < urls_.size() ? urls_[relay] : unknown;
}

ClientCore::Changes ClientCore::on_dropped(std::size_t relay, std::string_view raw,
                                           std::string_view reason) {
    Changes changes;
    // Only undecodable EVENT messages are reported as drops; other unreadable messages are just
    // logged.
    if (reason.starts_with("EVENT")) changes.dropped = DropReason::undecodable;
    log::trace("nwc", "Received a client notification: {}", raw);
    log::debug("nwc", "Dropping a message from {}: {}", url(relay), reason);
    return changes;
}

ClientCore::Changes ClientCore::on_state(std::size_t relay, bool connected, std::uint64_t now) {
    Changes changes;
    if (relay < tracks_.size()) tracks_[relay].changed(connected, now);
    // Subscriptions belong to one connection, so both a drop and a new connection put the relay
    // back to unconfirmed until it sends EOSE again.
    if (relay < readiness_.size()) readiness_[relay] = {};
    if (!connected) resubscription_.lost(relay, now);
    // A lost relay can no longer answer the info request. erase() returns 1 only if it was still
    // awaited, so `info` is not raised for a relay that had already answered.
    if (!connected && info_waiting_.erase(relay) > 0) changes.info = true;
    changes.readiness = true;
    return changes;
}

ClientCore::Changes ClientCore::on_message(std::size_t relay, std::string_view raw,
                                           const relay::Message& message, std::uint64_t now) {
    log::trace("nwc", "Received a client notification: {}", raw);
    if (const auto* ev = std::get_if<relay::EventMessage>(&message))
        return on_event(relay, ev->subscription_id, ev->event);
    if (const auto* eose = std::get_if<relay::EoseMessage>(&message))
        return on_eose(relay, eose->subscription_id);
    if (const auto* closed = std::get_if<relay::ClosedMessage>(&message))
        return on_closed(relay, *closed, now);
    if (const auto* notice = std::get_if<relay::NoticeMessage>(&message))
        log::debug("nwc", "Notice from relay {}: {}", url(relay), notice->message);
    return {};
}

ClientCore::Changes ClientCore::on_closed(std::size_t relay, const relay::ClosedMessage& closed,
                                          std::uint64_t now) {
    Changes changes;
    log::debug("nwc", "Relay {} closed subscription {}: {}", url(relay), closed.subscription_id,
               closed.message);
    // A CLOSED that asks for authentication neither adds to the run of closes nor, further down,
    // ends the wait for the info event. It does clear the readiness flags.
    if (closed.subscription_id == notifications_sub && !relay::is_auth_required(closed.message))
        changes.notifications_closed = on_notifications_closed(relay, now);
    // Not in place until placed again (and confirmed).
    if (relay < readiness_.size()) {
        if (closed.subscription_id == responses_sub) readiness_[relay].answers = false;
        if (closed.subscription_id == notifications_sub) readiness_[relay].notifications = false;
    }
    if (closed.subscription_id == info_sub && !relay::is_auth_required(closed.message) &&
        info_waiting_.erase(relay) > 0)
        changes.info = true;
    return changes;
}

// True when `relay` is one of ours: each CLOSED is counted, repeats included.
bool ClientCore::on_notifications_closed(std::size_t relay, std::uint64_t now) {
    resubscription_.closed(relay, now);
    if (relay >= closes_.size()) return false;
    auto& c = closes_[relay];
    // A relay may repeat its CLOSED: one placement counts once in a run.
    if (c.closed_since_placed) return true;
    c.closed_since_placed = true;
    // min() keeps the unsigned subtraction from wrapping when the clock has gone back: placed at
    // 100 and closed at 90 gives 0, a quick close. A close after more than quick_close_secs starts
    // a new run at 1.
    if (now - std::min(now, c.placed_at) <= quick_close_secs) {
        ++c.in_a_row;
    } else {
        c.in_a_row = 1;
        c.warned = false;
    }
    // One warning per run: `warned` stays set until a placement holds or a slow close starts the
    // count again.
    if (c.in_a_row < keeps_closing_after || c.warned) return true;
    c.warned = true;
    // The relay's own text stays out of this line: it may hold anything.
    log::warn("nwc", {{"relay", url(relay)}},
              "Relay {} keeps closing the notification subscription ({} times in a row); "
              "another relay's copies of the notifications count as much as its own",
              url(relay), c.in_a_row);
    return true;
}

// To be called for each placement of the notification subscription. It restarts the time that
// on_notifications_closed measures from and clears closed_since_placed; without that, the next
// CLOSED would pass for a repeat and not be counted.
std::uint64_t ClientCore::notifications_since(std::size_t relay, std::uint64_t now, bool starting) {
    if (relay < closes_.size()) {
        auto& c = closes_[relay];
        // The placement before held: a run of closes ends.
        if (!c.closed_since_placed) {
            c.in_a_row = 0;
            c.warned = false;
        }
        c.placed_at = now;
        c.closed_since_placed = false;
    }
    return resubscription_.placed(relay, now, starting);
}

unsigned ClientCore::notification_closes(std::size_t relay, std::uint64_t now) const {
    if (relay >= closes_.size()) return 0;
    const auto& c = closes_[relay];
    // A placement that has outlived quick_close_secs reads as 0 at once, although the stored count
    // is cleared only by the next placement. At exactly quick_close_secs the old count still
    // shows.
    const bool held = !c.closed_since_placed && now - std::min(now, c.placed_at) > quick_close_secs;
    return held ? 0 : c.in_a_row;
}

ClientCore::Changes ClientCore::on_eose(std::size_t relay, std::string_view subscription_id) {
    Changes changes;
    if (subscription_id == info_sub) {
        // EOSE means the relay has sent all its stored info events. A second EOSE, or one from a
        // relay not awaited, erases nothing and leaves `info` false.
        changes.info = info_waiting_.erase(relay) > 0;
        return changes;
    }
    if (relay >= readiness_.size()) return changes;
    if (subscription_id == responses_sub) readiness_[relay].answers = true;
    if (subscription_id == notifications_sub) {
        readiness_[relay].notifications = true;
        resubscription_.end_of_stored(relay);
    }
    changes.readiness = true;
    return changes;
}

// The cheap comparisons come before verify(), so an event from another author costs no signature
// check. An event without a `p` tag passes the addressee test; one whose `p` does not parse as 32
// bytes of hex is refused.
std::optional<ClientCore::Rejection> ClientCore::reject_reason(const Event& ev) const {
    if (ev.pubkey != wallet_)
        return Rejection{"author is not the wallet", DropReason::wrong_author};
    if (auto p = ev.tag_value("p")) {
        auto addressee = parse_hex32(*p);
        if (!addressee || *addressee != client_.bytes)
            return Rejection{"addressed to another key", DropReason::wrong_addressee};
    }
    if (!verify(ev)) return Rejection{"invalid id or signature", DropReason::bad_signature};
    return std::nullopt;
}

ClientCore::Changes ClientCore::on_event(std::size_t relay, const std::string& subscription_id,
                                         const Event& ev) {
    Changes changes;
    auto id_hex = to_hex(ev.id.bytes);
    log::debug("nwc", "Received event: kind={}, author={}, id={}", ev.kind, to_hex(ev.pubkey.bytes),
               id_hex);
    if (subscription_id != responses_sub && subscription_id != notifications_sub &&
        subscription_id != info_sub) {
        log::trace("nwc", "Ignoring event with subscription id: {}", subscription_id);
        return changes;
    }
    if (auto why = reject_reason(ev)) {
        changes.dropped = why->reason;
        log::debug("nwc", "Dropping event {} from {}: {}", id_hex, url(relay), why->text);
        return changes;
    }
    if (subscription_id == info_sub) {
        // An info event is kept only during a negotiation or a watch, and only if it is newer than
        // the one already held; on equal timestamps the first to arrive stays.
        if (ev.kind != nip47::kind_info) {
            log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
        } else if (!negotiation_open_ && !watching_) {
            log::trace("nwc", "Ignoring info event {}: not asked for", id_hex);
        } else if (!info_event_ || ev.created_at > info_event_->created_at) {
            info_event_ = ev;
            // During a negotiation the setup steps pick the event up, so this flag is raised only
            // for a watch, where finish_watch() makes the choice.
            changes.encryption = watching_ && !negotiation_open_;
        }
    } else if (subscription_id == responses_sub) {
        on_response(ev, id_hex);
    } else {
        changes.notifications = on_notification(relay, ev, id_hex);
    }
    return changes;
}

void ClientCore::on_response(const Event& ev, const std::string& id_hex) {
    if (ev.kind != nip47::kind_response) {
        log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
        return;
    }
    auto request_id = ev.tag_value("e");
    // A missing `e` tag and one that is not valid hex both end as nullopt, so one test below
    // covers them.
    auto bytes = request_id ? parse_hex32(*request_id) : std::nullopt;
    if (!bytes) {
        log::debug("nwc", "Dropping answer {}: no request id in its `e` tag", id_hex);
        return;
    }
    // The first answer wins; a later copy, or an answer after the time limit,
    // finds nobody waiting.
    if (!pending_.resolve(EventId{*bytes}, ev.content)) {
        log::debug("nwc", "No request waiting for answer {}", id_hex);
        return;
    }
    drop_answered_deadlines();
}

bool ClientCore::on_notification(std::size_t relay, const Event& ev, const std::string& id_hex) {
    // Without a cipher there is no key to read a notification with. Afterwards only the kind that
    // belongs to the negotiated encryption is taken.
    if (!cipher_ || ev.kind != cipher_->notification_kind()) {
        log::trace("nwc", "Ignoring event with kind: {}", ev.kind);
        return false;
    }
    if (!resubscription_.relayed(relay, ev.created_at)) {
        // Older than this process (or than the lost connection). Not remembered either:
        // what one relay calls history must not silence another relay's live copy.
        log::debug("nwc", "Not relaying notification {} stored by {} before we subscribed", id_hex,
                   url(relay));
        return false;
    }
    // Several relays may carry the same event; the first copy that gets this far is queued, and
    // insert() returns false for the others.
    if (!seen_notifications_.insert(ev.id)) {
        log::debug("nwc", "Dropping a repeated notification {}", id_hex);
        return false;
    }
    // Making room before the push keeps the queue at max_queued_notifications or below. The
    // dropped event's id is not taken out of seen_notifications_ here.
    if (notifications_.size() >= max_queued_notifications) {
        log::warn("nwc", "Too many notifications waiting; dropping the oldest");
        notifications_.pop_front();
    }
    // The cipher travels with the event, so a later set_cipher() does not change the key used for
    // notifications already queued.
    notifications_.push_back(QueuedNotification{ev, cipher_, relay});
    return true;
}

std::optional<QueuedNotification> ClientCore::next_notification() {
    if (notifications_.empty()) return std::nullopt;
    auto next = std::move(notifications_.front());
    notifications_.pop_front();
    return next;
}

void ClientCore::start_negotiation(const std::vector<std::size_t>& asked) {
    // An event left from an earlier negotiation or watch must not take part in this choice.
    info_event_.reset();
    info_waiting_ = std::set<std::size_t>(asked.begin(), asked.end());
    negotiation_open_ = true;
}

Encryption ClientCore::finish_negotiation() {
    info_waiting_.clear();
    negotiation_open_ = false;
    if (!info_event_) log::debug("nwc", "No info event from the wallet; assuming NIP-04");
    return decide();
}

// With no info event the choice is an assumption and the watch stays on. With one, its time is
// kept in decided_by_ so that finish_watch() can refuse older events. The slot is emptied either
// way: the next decision needs an event that arrives after this one.
Encryption ClientCore::decide() {
    auto chosen = choose_encryption(info_event_ ? &*info_event_ : nullptr);
    assumed_ = !info_event_;
    watching_ = assumed_;
    if (info_event_) decided_by_ = info_event_->created_at;
    info_event_.reset();
    log::debug("nwc", "Using {} encryption", name(chosen));
    return chosen;
}

bool ClientCore::renegotiate(std::uint64_t now) {
    // While watching already, asking again still helps: a relay that answered before
    // may hold the event by now.
    if (negotiation_open_) return false;
    // The limit runs from the last accepted call; a refused call does not move renegotiated_at_,
    // so frequent callers cannot push the next attempt away.
    if (renegotiated_at_ && now < *renegotiated_at_ + renegotiate_interval_secs) return false;
    renegotiated_at_ = now;
    info_event_.reset();
    // The current cipher stays in use while the watch runs; nothing changes until finish_watch()
    // returns a choice and the caller sets a new cipher.
    watching_ = true;
    log::debug("nwc", "The wallet does not take {} encryption; asking for its info event again",
               cipher_ ? cipher_->name() : "the");
    return true;
}

std::optional<Encryption> ClientCore::finish_watch() {
    if (!watching_ || !info_event_) return std::nullopt;
    // After an assumption there is no deciding event to compare with, so one of any age is
    // accepted. Otherwise only a strictly older event is refused: the same event sent again passes
    // and ends the watch.
    if (!assumed_ && info_event_->created_at < decided_by_) {
        log::debug("nwc", "Ignoring an info event older than the one the encryption came from");
        info_event_.reset();
        return std::nullopt;
    }
    log::debug("nwc", "The wallet's info event arrived");
    return decide();
}

void ClientCore::set_cipher(std::shared_ptr<const Cipher> cipher) {
    // Compared before the move overwrites cipher_. A first cipher, or a new one with the same
    // notification kind, leaves the resubscription state alone.
    const bool other_kind = cipher_ && cipher && cipher_->notification_kind() != cipher->notification_kind();
    cipher_ = std::move(cipher);
    if (other_kind) resubscription_.from_start();
}

void ClientCore::begin_setup(Clock::time_point now, std::chrono::seconds timeout) {
    using namespace std::chrono_literals;
    // A timeout of 30 s gives 30 s to connect and 10 s for each later stage; a timeout of 1 s is
    // raised to 5 s and 2 s.
    connect_limit_ = std::clamp<std::chrono::seconds>(timeout, 5s, 60s);
    step_limit_ = std::clamp<std::chrono::seconds>(timeout, 2s, 10s);
    reset_readiness();
    stage_ = SetupStage::connect;
    stage_until_ = now + connect_limit_;
}

// Gives the new stage a fresh step limit. A negotiation starts with no relay asked, and
// negotiate_step() then hands them out. The returned step fits only the subscribe stage; the
// caller that enters negotiate discards it.
SetupStep ClientCore::enter(SetupStage stage, Clock::time_point now) {
    stage_ = stage;
    stage_until_ = now + step_limit_;
    if (stage == SetupStage::negotiate) {
        start_negotiation({});
        info_offered_.assign(urls_.size(), false);
    }
    return {.what = SetupStep::Do::subscribe};
}

// Each call judges the view it is given and returns one action; a waiting step carries in `until`
// the time when its stage runs out. A failure sets the stage to idle, so later calls answer
// shut_down until begin_setup runs again.
SetupStep ClientCore::next_setup_step(const SetupView& view) {
    using Do = SetupStep::Do;
    auto fail = [this](SetupFailure why) {
        stage_ = SetupStage::idle;
        return SetupStep{.what = Do::fail, .failure = why};
    };
    if (stage_ == SetupStage::ready) return {.what = Do::ready};
    if (view.stopped || stage_ == SetupStage::idle) return fail(SetupFailure::shut_down);
    const auto connected = std::count(view.relays.begin(), view.relays.end(), RelayLink::connected);
    switch (stage_) {
        case SetupStage::connect: {
            if (connected == 0) {
                // One relay still connecting keeps the wait going up to the limit. all_of is true
                // for an empty list, so a view without relays fails at once.
                const bool all_failed = std::all_of(view.relays.begin(), view.relays.end(),
                                                    [](RelayLink l) { return l == RelayLink::failed; });
                if (all_failed || view.now >= stage_until_) return fail(SetupFailure::unreachable);
                return {.what = Do::wait_for_relays, .until = stage_until_};
            }
            // The encryption has to be settled before subscribing, since it decides which
            // notification kind is wanted. A cipher kept from an earlier setup makes this stage
            // unnecessary.
            if (!cipher_) {
                enter(SetupStage::negotiate, view.now);
                return negotiate_step(view);
            }
            // A new pool after a failed attempt: an info watch goes on there.
            auto step = enter(SetupStage::subscribe, view.now);
            step.watch_info = watching_;
            return step;
        }
        case SetupStage::negotiate: return negotiate_step(view);
        case SetupStage::subscribe:
            if (connected == 0) return fail(SetupFailure::lost_every_relay);
            if (any_relay_subscribed() || view.now >= stage_until_) {
                // A relay that never sends EOSE is trusted after the step limit.
                stage_ = SetupStage::ready;
                // One confirmed relay is enough. `unconfirmed` tells the caller that the time
                // limit, not a relay's answer, ended the stage.
                return {.what = Do::ready, .unconfirmed = !any_relay_subscribed()};
            }
            return {.what = Do::wait_for_subscriptions, .until = stage_until_};
        case SetupStage::idle:
        case SetupStage::ready: break;
    }
    return fail(SetupFailure::shut_down);
}

// Relays asked must answer. When none of them has the info event, a relay still making
// its first connection may: it is asked once it connects, so the relay that happened to
// connect first does not decide the encryption alone.
SetupStep ClientCore::negotiate_step(const SetupView& view) {
    using Do = SetupStep::Do;
    // This is how a `decide` step completes: once the caller has set a cipher, the next call moves
    // on to subscribing.
    if (cipher_) return enter(SetupStage::subscribe, view.now);
    if (view.now >= stage_until_) return {.what = Do::decide};
    SetupStep ask{.what = Do::ask_info};
    // A relay is marked as it is handed out, so it is asked once per negotiation. With relay 0
    // connected and relay 1 still connecting, the first call asks 0; if 0 has no info event, the
    // step becomes wait_for_relays, and 1 is asked after it connects.
    for (std::size_t i = 0; i < info_offered_.size() && i < view.relays.size(); ++i) {
        if (info_offered_[i] || view.relays[i] != RelayLink::connected) continue;
        info_offered_[i] = true;
        ask.ask.push_back(i);
    }
    if (!ask.ask.empty()) return ask;
    if (negotiating()) return {.what = Do::wait_for_info, .until = stage_until_};
    if (!info_seen())
        for (std::size_t i = 0; i < info_offered_.size() && i < view.relays.size(); ++i)
            if (!info_offered_[i] && view.relays[i] != RelayLink::failed)
                return {.what = Do::wait_for_relays, .until = stage_until_};
    // Reached when no answer is awaited and either an info event is held or each relay not yet
    // asked has failed, so waiting longer would bring nothing.
    return {.what = Do::decide};
}

void ClientCore::reset_readiness() { std::fill(readiness_.begin(), readiness_.end(), RelayReadiness{}); }

Status ClientCore::status(const std::vector<bool>& connected, std::uint64_t now) const {
    Status out;
    if (cipher_) {
        out.encryption = std::string(cipher_->name());
        out.encryption_assumed = assumed_;
    }
    for (std::size_t i = 0; i < urls_.size(); ++i) {
        RelayStatus relay;
        relay.url = urls_[i];
        // `connected` may be shorter than the URL list; a relay without an entry counts as not
        // connected.
        relay.connected = i < connected.size() && connected[i];
        relay.since = tracks_[i].since;
        relay.reconnects = tracks_[i].reconnects;
        relay.subscribed = relay.connected && readiness(i).subscribed();
        relay.notification_closes = notification_closes(i, now);
        out.relays.push_back(std::move(relay));
    }
    out.requests_waiting = pending_.size();
    return out;
}

bool ClientCore::any_relay_subscribed() const {
    return std::any_of(readiness_.begin(), readiness_.end(),
                       [](const RelayReadiness& r) { return r.subscribed(); });
}

RelayReadiness ClientCore::readiness(std::size_t relay) const {
    return relay < readiness_.size() ? readiness_[relay] : RelayReadiness{};
}

bool ClientCore::add_request(const EventId& id, Clock::time_point deadline,
                             Pending::Deliver deliver) {
    // A request that pending_ refuses must not leave a deadline behind, so the queue is touched
    // only after this succeeds.
    if (!pending_.add(id, std::move(deliver), deadline)) return false;
    // Deadlines come in order when the time limit is one; keep them sorted otherwise.
    if (deadlines_.empty() || deadlines_.back().first <= deadline) {
        deadlines_.emplace_back(deadline, id);
    } else {
        // upper_bound places a new entry after equal ones: a second 20 added to 10, 20, 30 goes
        // between 20 and 30.
        auto at = std::upper_bound(deadlines_.begin(), deadlines_.end(), deadline,
                                   [](auto t, const auto& entry) { return t < entry.first; });
        deadlines_.emplace(at, deadline, id);
    }
    return true;
}

// An answer does not take its entry out of the queue; stale entries go only when they reach the
// front. With A due at 10 still waiting and B due at 20 answered, B's entry stays until A's is
// gone.
void ClientCore::drop_answered_deadlines() {
    while (!deadlines_.empty()) {
        const auto& [when, id] = deadlines_.front();
        auto waiting = pending_.deadline(id);
        // Comparing the time as well as the id catches an entry left from an earlier request with
        // the same id but another deadline.
        if (waiting && *waiting == when) break;
        deadlines_.pop_front();
    }
}

void ClientCore::expire(Clock::time_point now) {
    // Each turn starts again from the front, because failing a request may have changed the queue.
    // A deadline equal to `now` has expired.
    for (;;) {
        drop_answered_deadlines();
        if (deadlines_.empty() || deadlines_.front().first > now) return;
        // A copy, since pop_front() destroys the entry that holds the id.
        auto id = deadlines_.front().second;
        deadlines_.pop_front();
        // The waiter may add requests: the queue is not touched past this point.
        pending_.fail(id, Error::timeout());
    }
}

std::optional<ClientCore::Clock::time_point> ClientCore::next_deadline() {
    // Without this the caller could be given the deadline of a request that was already answered.
    drop_answered_deadlines();
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.front().first;
}

void ClientCore::close_requests(const Error& error) {
    // Cleared before the waiters are told, so a deadline that one of them adds meanwhile is not
    // wiped.
    deadlines_.clear();
    pending_.close_all(error);
}

}  // namespace ostrand::wallet
