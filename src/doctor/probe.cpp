/*
 * Each relay gets a Probe whose pool callbacks turn incoming messages into plain state and then
 * signal `changed`; the coroutines wait on that signal with wait_for, test their condition again
 * and write the outcome into the probe's `found`. examine runs connect_and_ask_info on the relays,
 * picks one encryption from the results and, given a cipher, runs exchange, with each_relay as the
 * barrier after each phase. Callbacks and coroutines share the probes without locks because they
 * run on one strand.
 */
#include "doctor/probe.hpp"

#include "common/async_event.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "wallet/cipher.hpp"
#include "wallet/event.hpp"
#include "wallet/filters.hpp"
#include "wallet/nip47.hpp"
#include "wallet/relay_message.hpp"
#include "wallet/relay_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <set>

namespace ostrand::doctor {

namespace {

namespace net = boost::asio;
namespace relay = wallet::relay;
using Clock = std::chrono::steady_clock;
using wallet::Strand;

// Our subscription ids on the doctor's own connections.
const std::string info_sub = "doctor-info";
const std::string answers_sub = "doctor-answers";
const std::string notifications_sub = "doctor-notifications";

// A wallet's words shown in a check line are cut to this many bytes.
constexpr std::size_t max_shown_bytes = 200;

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return to <= from ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Cuts by bytes, then backs off to a character boundary. A three-byte character at bytes 199 to
// 201 leaves two bytes after the resize: the loop drops the continuation byte, the check after it
// the lead byte, and 198 bytes plus the dots remain. A multi-byte character that ends exactly at
// the cut goes too.
std::string shortened(std::string text) {
    if (text.size() > max_shown_bytes) {
        text.resize(max_shown_bytes);
        // Not in the middle of a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80)) text.pop_back();
        text += "...";
    }
    return text;
}

struct Subscription {
    std::vector<wallet::Event> events;
    bool eose = false;
    Clock::time_point eose_at{};
    std::optional<std::string> closed;  // the last CLOSED's reason
};

enum class Standing { waiting, confirmed, refused };

// One relay, on a connection of its own. Everything on the doctor's strand.
struct Probe {
    // The callbacks capture `this`, so a probe must not move once built; examine holds each one by
    // unique_ptr, which keeps its address fixed while the vector grows. The pool is made last,
    // when the fields the callbacks touch are already initialised.
    Probe(Strand strand, const std::string& url, const wallet::SecretKey& key) : changed(strand) {
        found.relay = shown_relay_url(url);
        wallet::RelayPool::Listener listener;
        listener.on_message = [this](std::size_t, std::string_view, const relay::Message& m) { on_message(m); };
        listener.on_state = [this](std::size_t, bool connected) {
            if (!connected) lost = true;
            changed.notify_all();
        };
        listener.on_auth_answered = [this](std::size_t) {
            auth_answered = true;
            auth_accepted.reset();  // a new challenge: the verdict on the earlier answer is void
            changed.notify_all();
        };
        pool = std::make_unique<wallet::RelayPool>(strand, std::vector<std::string>{url}, key, std::move(listener));
    }

    void on_message(const relay::Message& m) {
        if (const auto* ev = std::get_if<relay::EventMessage>(&m)) {
            auto& sub = subs[ev->subscription_id];
            // A relay that floods one subscription is not kept in memory without bound.
            if (sub.events.size() < 64) sub.events.push_back(ev->event);
        } else if (const auto* eose = std::get_if<relay::EoseMessage>(&m)) {
            auto& sub = subs[eose->subscription_id];
            // Only the first EOSE sets the time, so a repeated one does not lengthen the measured
            // wait.
            if (!sub.eose) sub.eose_at = Clock::now();
            sub.eose = true;
        } else if (const auto* closed = std::get_if<relay::ClosedMessage>(&m)) {
            subs[closed->subscription_id].closed = closed->message;
        } else if (const auto* ok = std::get_if<relay::OkMessage>(&m)) {
            if (published.contains(ok->event_id)) {
                oks[ok->event_id] = *ok;
            } else if (auth_answered) {
                // We publish nothing else: an OK for another id answers our AUTH event.
                auth_accepted = ok->accepted;
                auth_message = ok->message;
            }
        }
        changed.notify_all();
    }

    // An "auth-required:" refusal is sent again by the session once our AUTH is
    // accepted, so it is final only when the relay refused our AUTH.
    bool refusal_is_final(const std::string& message) const {
        // Comparing the optional with false holds only for an explicit refusal; with no verdict
        // yet (nullopt) an auth-required refusal stays open and the waiters go on until the
        // deadline.
        return !relay::is_auth_required(message) || auth_accepted == false;
    }

    // EOSE outranks CLOSED: a subscription first closed with "auth-required:" and then placed
    // again ends as confirmed, although the old reason is still stored in `closed`.
    Standing standing(const std::string& id) const {
        auto it = subs.find(id);
        if (it == subs.end()) return Standing::waiting;
        if (it->second.eose) return Standing::confirmed;
        if (it->second.closed && refusal_is_final(*it->second.closed)) return Standing::refused;
        return Standing::waiting;
    }

    std::optional<std::string> closed_reason(const std::string& id) const {
        auto it = subs.find(id);
        return it == subs.end() ? std::nullopt : it->second.closed;
    }

    common::AsyncEvent changed;
    std::unique_ptr<wallet::RelayPool> pool;
    bool lost = false;  // the connection went down after it was up
    bool auth_answered = false;
    std::optional<bool> auth_accepted;
    std::string auth_message;
    std::set<std::string> published;  // ids (hex) of our events
    std::map<std::string, relay::OkMessage> oks;
    std::map<std::string, Subscription> subs;
    std::optional<wallet::Event> info_event;  // the newest of the wallet's, verified
    RelayFindings found;
};

// Until `done()` holds or `deadline` passes; true when done.
template <class Done>
net::awaitable<bool> wait_for(common::AsyncEvent& event, Clock::time_point deadline, Done& done) {
    // The condition is tested before the clock, so one that already holds counts even when the
    // deadline has passed; the last wait in exchange relies on this. The loop is needed because
    // the event also fires for unrelated changes.
    for (;;) {
        if (done()) co_return true;
        if (Clock::now() >= deadline) co_return false;
        co_await event.wait_until(deadline);
    }
}

// Runs `step` for every probe at once and returns when all have ended.
template <class Step>
net::awaitable<void> each_relay(Strand strand, std::vector<std::unique_ptr<Probe>>& probes, Step& step) {
    // The completion handlers write to these locals by reference, so this frame must outlive every
    // step: the first failure is kept and rethrown only once the count is down to zero.
    std::size_t left = probes.size();
    std::exception_ptr failure;
    common::AsyncEvent ended(strand);
    for (auto& p : probes) {
        net::co_spawn(strand, step(*p), [&](std::exception_ptr e) {
            if (e && !failure) failure = e;
            --left;
            ended.notify_all();
        });
    }
    while (left > 0) co_await ended.wait();
    if (failure) std::rethrow_exception(failure);
}

std::string limit_text(std::chrono::seconds limit) { return fmt::format("{} s", limit.count()); }

// First phase for one relay. The pool holds a single relay, hence index 0 throughout. A relay that
// does not connect leaves `connect.ok` false, which makes exchange skip it.
net::awaitable<void> connect_and_ask_info(Probe& p, const wallet::Uri& uri, const wallet::Filters& filters,
                                          std::chrono::seconds limit) {
    auto start = Clock::now();
    p.pool->start();
    auto settled = [&] { return p.pool->connected(0) || p.pool->failed(0); };
    co_await wait_for(p.pool->changes(), start + limit, settled);
    p.found.connect.ms = ms_between(start, Clock::now());
    if (!p.pool->connected(0)) {
        p.found.connect.error =
            p.pool->failed(0) ? p.pool->last_error(0) : "no connection within " + limit_text(limit);
        p.pool->stop();
        co_return;
    }
    p.found.connect.ok = true;

    auto& info = p.found.info;
    start = Clock::now();
    if (!p.pool->request_once(0, info_sub, filters.info())) {
        info.outcome = Outcome::error;
        info.message = "connection lost";
        co_return;
    }
    auto answered = [&] { return p.lost || p.standing(info_sub) != Standing::waiting; };
    co_await wait_for(p.changed, start + limit, answered);
    info.ms = ms_between(start, Clock::now());
    const auto standing = p.standing(info_sub);
    // The filter is only a request to the relay, so kind, author and signature are checked again
    // here, the costly signature last. Between events of the same created_at the first received
    // stays.
    for (const auto& ev : p.subs[info_sub].events) {
        if (ev.kind != wallet::nip47::kind_info || ev.pubkey != uri.wallet_pubkey || !wallet::verify(ev)) continue;
        if (!p.info_event || ev.created_at > p.info_event->created_at) p.info_event = ev;
    }
    if (p.info_event) {
        const auto decoded = wallet::nip47::decode_info(p.info_event->content, p.info_event->tags);
        info.event = InfoEvent{p.info_event->created_at, decoded.methods, decoded.encryptions, decoded.notifications};
    }
    // A verified info event is enough without EOSE, even when the connection dropped right after
    // it. Otherwise a stored CLOSED reason explains more than a lost connection, and that more
    // than a timeout, hence the order.
    if (standing == Standing::confirmed || p.info_event) {
        info.outcome = Outcome::ok;
    } else if (auto reason = p.closed_reason(info_sub)) {
        info.outcome = Outcome::refused;
        info.message = shortened(*reason);
    } else if (p.lost) {
        info.outcome = Outcome::error;
        info.message = "connection lost";
    } else {
        info.outcome = Outcome::timeout;
    }
    p.pool->close_subscription(info_sub);
}

// Ties an answer to our request by the "e" tag holding the request's id. The pointer leads into
// the subscription's event vector, which on_message may grow, so it is good only until the caller
// next suspends.
const wallet::Event* find_answer(const Probe& p, const wallet::Uri& uri, const std::string& request_hex) {
    auto it = p.subs.find(answers_sub);
    if (it == p.subs.end()) return nullptr;
    for (const auto& ev : it->second.events) {
        if (ev.kind == wallet::nip47::kind_response && ev.pubkey == uri.wallet_pubkey &&
            ev.tag_value("e") == std::string_view(request_hex) && wallet::verify(ev))
            return &ev;
    }
    return nullptr;
}

void read_answer(GetInfoFinding& g, const wallet::Event& answer, const wallet::Cipher& cipher) {
    // Positive when the wallet's clock is ahead: created_at 1000 read at 1004 gives -4. Taken
    // before decryption, so it is recorded even when the content turns out to be unreadable.
    g.clock_skew_secs = static_cast<std::int64_t>(answer.created_at) - static_cast<std::int64_t>(common::unix_now());
    auto plaintext = cipher.decrypt(answer.content);
    if (!plaintext) {
        g.outcome = Outcome::error;
        g.message = "the answer could not be decrypted: " + shortened(plaintext.error().text());
        return;
    }
    auto result = wallet::nip47::decode_get_info(*plaintext);
    if (!result) {
        g.outcome = Outcome::error;
        g.wallet_code = shortened(result.error().wallet_code());
        g.message = g.wallet_code.empty() ? shortened(result.error().text())
                                          : "wallet error " + g.wallet_code + ": " + shortened(result.error().text());
        return;
    }
    g.outcome = Outcome::ok;
    if (result->alias) g.alias = shortened(*result->alias);
    g.methods = result->methods.size();
}

net::awaitable<void> exchange(Probe& p, const wallet::Uri& uri, const wallet::Filters& filters,
                              std::shared_ptr<const wallet::Cipher> cipher, std::chrono::seconds limit) {
    auto& g = p.found.get_info;
    auto& n = p.found.notifications;
    if (!p.found.connect.ok) co_return;
    const auto start = Clock::now();
    const auto now = common::unix_now();
    if (!p.pool->request_once(0, answers_sub, filters.responses(now, limit)) ||
        !p.pool->request_once(0, notifications_sub, filters.notifications(cipher->notification_kind(), now))) {
        g.outcome = n.outcome = Outcome::error;
        g.message = n.message = "connection lost";
        co_return;
    }

    // The wallet's answer is ephemeral: it reaches only a subscription already placed.
    auto placed = [&] { return p.lost || p.standing(answers_sub) != Standing::waiting; };
    co_await wait_for(p.changed, start + limit, placed);
    // The wait ended without EOSE: no request is sent, since its answer could not be received. The
    // notification subscription is still judged below.
    if (p.standing(answers_sub) != Standing::confirmed) {
        g.ms = ms_between(start, Clock::now());
        if (auto reason = p.closed_reason(answers_sub)) {
            g.outcome = Outcome::refused;
            g.message = "the answer subscription: " + shortened(*reason);
            g.auth_required = relay::is_auth_required(*reason);
        } else if (p.lost) {
            g.outcome = Outcome::error;
            g.message = "connection lost";
        } else {
            g.outcome = Outcome::timeout;
        }
    } else if (auto content = cipher->encrypt(wallet::nip47::encode_get_info()); !content) {
        g.outcome = Outcome::error;
        g.message = "the request could not be encrypted: " + content.error().text();
    } else {
        const auto sent = common::unix_now();
        auto request = wallet::make_event(uri.secret, sent, wallet::nip47::kind_request,
                                          filters.request_tags(cipher->name(), sent + static_cast<std::uint64_t>(limit.count())),
                                          std::move(*content));
        const auto request_hex = wallet::to_hex(request.id.bytes);
        // Must be listed before the relay's OK arrives: once an AUTH was answered, on_message
        // takes an OK for an unlisted id as the verdict on that AUTH, and a refused request would
        // look like a refused AUTH.
        p.published.insert(request_hex);
        const auto asked = Clock::now();
        p.pool->publish(request);
        // An accepting OK does not end the wait, since only the wallet's event is an answer. An
        // "auth-required:" refusal does not end it either, until the relay also refuses our AUTH.
        auto refused = [&] {
            auto it = p.oks.find(request_hex);
            return it != p.oks.end() && !it->second.accepted && p.refusal_is_final(it->second.message);
        };
        auto done = [&] { return p.lost || find_answer(p, uri, request_hex) || refused(); };
        co_await wait_for(p.changed, asked + limit, done);
        g.ms = ms_between(asked, Clock::now());
        // The answer is looked for first, so one that came counts even if the connection dropped
        // or the relay refused the event as well. A refusal that never became final is still
        // reported as `refused`, not as a timeout.
        if (const auto* answer = find_answer(p, uri, request_hex)) {
            read_answer(g, *answer, *cipher);
        } else if (auto it = p.oks.find(request_hex); it != p.oks.end() && !it->second.accepted) {
            g.outcome = Outcome::refused;
            g.message = shortened(it->second.message);
            g.auth_required = relay::is_auth_required(it->second.message);
        } else if (p.lost) {
            g.outcome = Outcome::error;
            g.message = "connection lost";
        } else {
            g.outcome = Outcome::timeout;
        }
        p.pool->retire(request.id);
    }

    auto confirmed = [&] { return p.lost || p.standing(notifications_sub) != Standing::waiting; };
    // Counted from `start`, so after a slow get_info this deadline may already be past; wait_for
    // then just reads the state as it is, and a confirmation that came meanwhile counts.
    co_await wait_for(p.changed, start + limit, confirmed);
    const auto standing = p.standing(notifications_sub);
    if (standing == Standing::confirmed) {
        n.outcome = Outcome::ok;
        // The EOSE's own time is used because the get_info wait came in between: with EOSE after
        // 40 ms and an answer after 900 ms this gives 40.
        n.ms = ms_between(start, p.subs[notifications_sub].eose_at);
    } else {
        n.ms = ms_between(start, Clock::now());
        if (auto reason = p.closed_reason(notifications_sub)) {
            n.outcome = Outcome::refused;
            n.message = shortened(*reason);
        } else if (p.lost) {
            n.outcome = Outcome::error;
            n.message = "connection lost";
        } else {
            n.outcome = Outcome::timeout;
        }
    }
}

}  // namespace

net::awaitable<Findings> examine(Strand strand, const wallet::Uri& uri, std::chrono::seconds limit) {
    Findings findings;
    findings.wallet_pubkey_hex = wallet::to_hex(uri.wallet_pubkey.bytes);
    findings.limit_secs = static_cast<std::uint64_t>(limit.count());
    const wallet::Filters filters(uri.wallet_pubkey, wallet::public_key(uri.secret));

    std::vector<std::unique_ptr<Probe>> probes;
    for (const auto& url : uri.relays) probes.push_back(std::make_unique<Probe>(strand, url, uri.secret));

    auto first = [&](Probe& p) { return connect_and_ask_info(p, uri, filters, limit); };
    co_await each_relay(strand, probes, first);

    // As the client decides: the newest info event of the wallet from any relay.
    const wallet::Event* newest = nullptr;
    for (const auto& p : probes) {
        // `newest` points into a probe's `info_event`, which the second phase does not write. Of
        // equal times, the relay listed first in the URI wins.
        if (p->info_event && (!newest || p->info_event->created_at > newest->created_at)) newest = &*p->info_event;
    }
    const auto encryption = wallet::choose_encryption(newest);
    findings.encryption = std::string(wallet::name(encryption));
    findings.encryption_from_info = newest != nullptr;

    auto cipher = wallet::Cipher::create(encryption, uri.secret, uri.wallet_pubkey);
    // Without a cipher nothing can be asked: connected relays get an error for get_info, while
    // their notification step stays `not_run` and adds no line to the verdict.
    if (cipher) {
        auto second = [&](Probe& p) { return exchange(p, uri, filters, *cipher, limit); };
        co_await each_relay(strand, probes, second);
    } else {
        for (auto& p : probes) {
            if (!p->found.connect.ok) continue;
            p->found.get_info.outcome = Outcome::error;
            p->found.get_info.message = "no cipher for the wallet's key: " + cipher.error().text();
        }
    }

    // AUTH can be asked for in either phase, so its state is copied only now. Moving `found` out
    // in probe order keeps the relays in the URI's order.
    for (auto& p : probes) {
        p->pool->stop();
        p->found.auth.asked = p->auth_answered;
        p->found.auth.accepted = p->auth_accepted;
        p->found.auth.message = shortened(p->auth_message);
        findings.relays.push_back(std::move(p->found));
    }
    co_return findings;
}

}  // namespace ostrand::doctor
