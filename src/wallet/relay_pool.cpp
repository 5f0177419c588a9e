/*
 * Keeps a WebSocket connection to each usable relay and carries messages both ways. start() spawns
 * run() per relay, which connects, lets run_session() read until the link ends, then waits and
 * tries again; write_loop() drains the link's queue beside it. Protocol decisions come from the
 * relay's session: the Actions it returns go through apply(), which queues frames and schedules
 * renewals. Impl is shared, so the coroutines can outlive the facade, and its state belongs to the
 * strand.
 */
#include "wallet/relay_pool.hpp"

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "wallet/reconnect.hpp"
#include "wallet/relay_session.hpp"
#include "wallet/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/result.hpp>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>

namespace ostrand::wallet {

using namespace transport;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// With repeated failures the waits run 500 ms, 1, 2, 4, 8 and 16 s, then stay at 30 s, as 32 s is
// over the limit.
constexpr auto first_backoff = 500ms;
constexpr auto max_backoff = 30s;
// A connection that lasted this long was a good one: the next wait starts from the
// first back-off again. Shorter ones count as failures.
constexpr auto stable_connection = 30s;
// On the orderly stop, the relays get this long to answer our close frame.
constexpr auto close_timeout = 1s;
// TCP connect plus TLS handshake; the WebSocket handshake has its own limit.
constexpr auto connect_timeout = 10s;
// A relay this far behind on writes is treated as stalled and reconnected.
constexpr std::size_t max_outbox = 16384;
// A standing subscription the relay closed is placed again after this pause.
constexpr auto replace_delay = 10s;

// Completion handler for the spawned coroutines: a null pointer means a normal end. It swallows
// the exception after logging it, so a failed coroutine does not bring down the thread running the
// strand.
void log_exception(std::string_view what, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error("nwc", "{} failed: {}", what, ex.what());
    } catch (...) {
        log::error("nwc", "{} failed", what);
    }
}

// One live socket and its write queue. Replaced by a new one after each reconnect.
struct Link {
    Link(const Strand& strand, std::shared_ptr<Socket> s) : socket(std::move(s)), wake(strand) {}

    std::shared_ptr<Socket> socket;
    common::AsyncEvent wake;  // wakes the writer; set for good once closed
    // Frames in sending order. A WebSocket stream allows one write at a time, so senders only
    // append here and write_loop() alone writes.
    std::deque<relay::Frame> outbox;
    bool closing = false;  // the writer sends a close frame next, then nothing more
    bool closed = false;
};

// One relay: its protocol state (kept across reconnects) and its current socket.
// The session is connected exactly while `link` is set and not closed.
struct Connection {
    Connection(std::string u, const SecretKey& auth_key)
        : url(std::move(u)), shown(shown_relay_url(url)), target(parse_target(url)), session(url, auth_key) {}

    std::string url;
    std::string shown;  // the URL as log lines, labels and replies show it
    // A URL that cannot be parsed keeps its error here, so the relay still has an index and run()
    // can report why it is unused.
    boost::system::result<Target, std::string> target;
    relay::Session session;
    std::shared_ptr<Link> link;  // set while connected
    std::function<void()> abort_connect;  // set while connecting
    bool failed_once = false;
    std::string last_error;
};

}  // namespace

struct RelayPool::Impl : std::enable_shared_from_this<RelayPool::Impl> {
    Impl(Strand s, std::vector<std::string> urls, const SecretKey& auth_key, Listener l)
        : strand(std::move(s)), listener(std::move(l)), notifier(strand), stopping(strand) {
        conns.reserve(urls.size());
        for (auto& url : urls) conns.emplace_back(std::move(url), auth_key);
        // The TLS handshake fails unless the relay's certificate chains to one of the platform's
        // default authorities.
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }

    Strand strand;
    Listener listener;
    common::AsyncEvent notifier;  // a relay connected, disconnected or failed
    common::AsyncEvent stopping;  // set by stop() and close(): ends every pause
    ssl::context tls{ssl::context::tls_client};
    std::vector<Connection> conns;  // never resized after construction
    bool started = false;
    // Written on the strand only; read by the destructor of the facade too.
    std::atomic<bool> stopped{false};

    net::awaitable<void> run(std::size_t index);
    net::awaitable<std::string> run_session(std::size_t index, std::shared_ptr<Socket> socket);
    net::awaitable<void> write_loop(std::size_t index, std::shared_ptr<Link> link);
    net::awaitable<void> replace_later(std::size_t index, std::shared_ptr<Link> link,
                                       relay::SubscriptionId subscription_id);
    void handle_text(std::size_t index, const std::string& text);
    // Carries out what relay `index`'s session asked for, on its current link.
    void apply(std::size_t index, relay::Actions actions);
    void send(std::size_t index, Link& link, relay::Frame text);
    void close_link(std::size_t index, Link& link);
    void stop();
    net::awaitable<void> close(std::chrono::steady_clock::duration limit);
};

net::awaitable<void> RelayPool::Impl::run(std::size_t index) {
    // Keeps Impl, and with it the reference `c`, alive across every suspension, even after the
    // facade is gone.
    auto self = shared_from_this();
    Connection& c = conns[index];
    if (!c.target) {
        // Counts as failed at once, so all_failed() can become true without waiting for a relay
        // that is never tried.
        c.failed_once = true;
        c.last_error = c.target.error();
        log::warn("nwc", {{"relay", c.shown}}, "Relay {} will not be used: {}",
                  c.shown, c.target.error());
        notifier.notify_all();
        co_return;
    }
    Backoff backoff(first_backoff, max_backoff, stable_connection);
    Backoff::Decision next;
    bool was_connected = false;
    // Pairs the log lines: a reconnect is announced only if the loss before it was, so quiet
    // losses do not leave unexplained "Reconnected" lines.
    bool loss_logged = true;
    while (!stopped) {
        auto socket = co_await open_socket(strand, *c.target, tls, connect_timeout, c.abort_connect, stopped);
        // The pool may have stopped while connecting; leaving here keeps a new socket from
        // becoming a session.
        if (stopped) break;
        if (socket) {
            if (!was_connected)
                log::debug("nwc", {{"relay", c.shown}}, "Connected to relay {}", c.shown);
            else if (loss_logged)
                log::info("nwc", {{"relay", c.shown}}, "Reconnected to relay {}", c.shown);
            was_connected = true;
            const auto up_since = std::chrono::steady_clock::now();
            auto reason = co_await run_session(index, std::move(*socket));
            if (stopped) break;
            // For connections that each last 5 s, with no failed attempt between them, the first
            // loss waits 500 ms and gets the short line, the second waits 1 s and gets the line
            // with the count, and the third waits 2 s unlogged.
            next = backoff.lost(std::chrono::steady_clock::now() - up_since);
            loss_logged = next.log;
            if (next.log && next.quick <= 1)
                log::warn("nwc", {{"relay", c.shown}}, "Lost connection to relay {}: {}",
                          c.shown, reason);
            else if (next.log)
                log::warn("nwc", {{"relay", c.shown}},
                          "Lost connection to relay {}: {} ({} times in a row soon after "
                          "connecting; next attempt in {} ms)",
                          c.shown, reason, next.quick,
                          std::chrono::duration_cast<std::chrono::milliseconds>(next.delay).count());
            // run_session() has already cleared the link, so whoever wakes here sees connected()
            // return false.
            notifier.notify_all();
            if (listener.on_state) listener.on_state(index, false);
        } else {
            next = backoff.failed();
            c.failed_once = true;
            c.last_error = socket.error();
            log::debug("nwc", {{"relay", c.shown}}, "Cannot connect to relay {}: {}",
                       c.shown, socket.error());
            notifier.notify_all();
        }
        // stop() and close() set `stopping`, which cuts this pause short, and the loop condition
        // then ends the coroutine.
        co_await stopping.wait_until(std::chrono::steady_clock::now() + next.delay);
    }
}

net::awaitable<std::string> RelayPool::Impl::run_session(std::size_t index,
                                                         std::shared_ptr<Socket> socket) {
    auto self = shared_from_this();
    Connection& c = conns[index];
    auto link = std::make_shared<Link>(strand, socket);
    // Must be set before apply(), which finds the link through the connection and discards every
    // action when there is none.
    c.link = link;
    apply(index, c.session.connected());

    // Started after the session's opening frames are queued, so the writer finds them on its first
    // pass.
    net::co_spawn(strand, write_loop(index, link),
                  [](std::exception_ptr e) { log_exception("relay writer", e); });
    notifier.notify_all();
    if (listener.on_state) listener.on_state(index, true);

    std::string reason = "closed";
    while (!link->closed) {
        auto got = co_await socket->read();
        if (!got) {
            reason = got.error().message();
            break;
        }
        // The link can close while the read is pending, through a failed write or a full queue;
        // what was read then is not handled.
        if (link->closed) break;
        // Stopping: read on (and drop) until the relay answers our close frame.
        if (stopped) {
            if (link->closing) continue;
            break;
        }
        // Only this message is lost; the connection stays up.
        if (got->oversized) {
            log::debug("nwc", "Dropping a message of more than {} bytes from {}", max_message_bytes,
                       c.shown);
            continue;
        }
        handle_text(index, got->text);
    }

    // Comes before the link is cleared, because close_link() tells the session of the
    // disconnection only while this link is the current one.
    close_link(index, *link);
    if (c.link == link) c.link.reset();
    if (stopped) {
        // close() waits on this event for the links to go, and run() leaves without notifying once
        // stopped.
        notifier.notify_all();
        co_return reason;
    }
    c.last_error = reason;
    co_return reason;
}

// The only writer of its link. It sleeps while the queue is empty and checks the flags again after
// every wake-up, as a wake-up can mean a new frame, an orderly close or a closed link.
net::awaitable<void> RelayPool::Impl::write_loop(std::size_t index, std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    while (!link->closed) {
        if (link->closing) {
            // Frames still queued are given up, so the close frame goes out next instead of after
            // a long backlog.
            link->outbox.clear();
            auto ec = co_await link->socket->close_normally();
            if (ec) log::debug("nwc", "Closing a relay connection: {}", ec.message());
            close_link(index, *link);
            break;
        }
        if (link->outbox.empty()) {
            co_await link->wake.wait();
            continue;
        }
        // Taken out of the queue before the write, so the text stays alive in this coroutine while
        // send() appends to the queue.
        auto text = std::move(link->outbox.front());
        link->outbox.pop_front();
        auto ec = co_await link->socket->write(*text);
        if (ec) {
            log::debug("nwc", "Write to relay failed: {}", ec.message());
            // Also closes the socket, which ends the read pending in run_session() and so leads to
            // a reconnect.
            close_link(index, *link);
        }
    }
}

net::awaitable<void> RelayPool::Impl::replace_later(std::size_t index, std::shared_ptr<Link> link,
                                                    relay::SubscriptionId subscription_id) {
    auto self = shared_from_this();
    co_await stopping.wait_until(std::chrono::steady_clock::now() + replace_delay);
    // A renewal belongs to the link it was scheduled on. If that link has closed, a newer one may
    // be in place, and this timer must not act on it.
    if (stopped || link->closed) co_return;
    apply(index, conns[index].session.renew(subscription_id));
}

void RelayPool::Impl::handle_text(std::size_t index, const std::string& text) {
    auto parsed = relay::parse(text);
    if (auto* dropped = std::get_if<relay::Dropped>(&parsed)) {
        if (listener.on_dropped) listener.on_dropped(index, text, dropped->reason);
        return;
    }
    const auto& message = std::get<relay::Message>(parsed);
    // The session handles the message first, so its reply frames are queued before the listener
    // reacts. The second check of `stopped` is needed because a callback inside apply() may stop
    // the pool.
    apply(index, conns[index].session.receive(message, common::unix_now()));
    if (!stopped && listener.on_message) listener.on_message(index, text, message);
}

void RelayPool::Impl::apply(std::size_t index, relay::Actions actions) {
    // A copy, not a reference: a listener callback or a full queue can close the link, and stop()
    // clears the connection's pointer, while this loop still uses it.
    auto link = conns[index].link;
    if (!link) return;  // the session sends nothing while disconnected
    if (actions.auth_answered && listener.on_auth_answered) listener.on_auth_answered(index);
    for (auto& frame : actions.frames) send(index, *link, std::move(frame));
    for (auto& id : actions.renew_later)
        net::co_spawn(strand, replace_later(index, link, std::move(id)),
                      [](std::exception_ptr e) { log_exception("subscription renewal", e); });
}

void RelayPool::Impl::send(std::size_t index, Link& link, relay::Frame text) {
    if (link.closed) return;
    // With 16384 frames waiting, the next one closes the link instead of being queued, which
    // bounds memory. Later frames of the same batch then return at the check above.
    if (link.outbox.size() >= max_outbox) {
        log::warn("nwc", "Relay {} is not keeping up with writes; reconnecting", conns[index].shown);
        close_link(index, link);
        return;
    }
    link.outbox.push_back(std::move(text));
    link.wake.notify_all();
}

// The single way a link ends, and harmless to repeat. `closed` is set first, so every loop that
// looks at it stops.
void RelayPool::Impl::close_link(std::size_t index, Link& link) {
    if (link.closed) return;
    link.closed = true;
    link.socket->close();
    // set() rather than notify_all(): it stays set, so a writer that is not waiting yet does not
    // fall asleep on a dead link.
    link.wake.set();
    Connection& c = conns[index];
    if (c.link.get() == &link) c.session.disconnected();
}

// Ends everything at once, without a close frame. It shares the `stopped` flag with close(), so
// whichever comes first takes effect and the other returns immediately.
void RelayPool::Impl::stop() {
    if (stopped) return;
    stopped = true;
    stopping.set();
    for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        if (c.abort_connect) c.abort_connect();
        if (c.link) close_link(i, *c.link);
        c.link.reset();
    }
    notifier.notify_all();
}

net::awaitable<void> RelayPool::Impl::close(std::chrono::steady_clock::duration limit) {
    auto self = shared_from_this();
    if (stopped) co_return;
    stopped = true;
    stopping.set();
    for (auto& c : conns) {
        if (c.abort_connect) c.abort_connect();
        if (c.link && !c.link->closed) {
            // Only marks the link: write_loop() sends the close frame, and run_session() reads on
            // until the relay answers.
            c.link->closing = true;
            c.link->wake.notify_all();
        }
    }
    notifier.notify_all();
    // Each link ends when the relay answered (or dropped us); a relay that does
    // neither in time is cut off.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto open = [this] {
        // A link counts as open until its run_session() clears it. If all relays answer within 200
        // ms, the wait ends then and not at the limit.
        return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c.link != nullptr; });
    };
    while (open() && std::chrono::steady_clock::now() < deadline) co_await notifier.wait_until(deadline);
    // Cuts off what is left at the deadline; close_link() skips links already closed.
    for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        if (c.link) close_link(i, *c.link);
        c.link.reset();
    }
    notifier.notify_all();
}

// ---------------------------------------------------------------------------

RelayPool::RelayPool(Strand strand, std::vector<std::string> urls, SecretKey auth_key,
                     Listener listener)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(urls), auth_key, std::move(listener))) {}

RelayPool::~RelayPool() {
    // The destructor may run off the strand, so the stop is posted there. The captured pointer
    // keeps Impl alive until it has run; without the stop, the coroutines would go on
    // reconnecting.
    if (!impl_->stopped.load()) net::post(impl_->strand, [impl = impl_] { impl->stop(); });
}

void RelayPool::start() {
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        net::co_spawn(impl_->strand, impl_->run(i),
                      [](std::exception_ptr e) { log_exception("relay connection", e); });
    }
}

void RelayPool::stop() { impl_->stop(); }

net::awaitable<void> RelayPool::close() {
    auto impl = impl_;  // the facade may go while this waits
    co_await impl->close(close_timeout);
}

std::size_t RelayPool::size() const { return impl_->conns.size(); }

const std::string& RelayPool::url(std::size_t relay) const { return impl_->conns.at(relay).url; }

bool RelayPool::connected(std::size_t relay) const {
    return impl_->conns.at(relay).link != nullptr;
}

std::size_t RelayPool::connected_count() const {
    return static_cast<std::size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                                  [](const auto& c) { return c.link != nullptr; }));
}

// Never reset, not even by a later connection, so callers who want the present state ask
// connected() first.
bool RelayPool::failed(std::size_t relay) const { return impl_->conns.at(relay).failed_once; }

// A relay that connected and was lost without a failed attempt does not count as failed. With no
// relays at all this is true once the pool has started.
bool RelayPool::all_failed() const {
    return impl_->started && connected_count() == 0 &&
           std::all_of(impl_->conns.begin(), impl_->conns.end(),
                       [](const auto& c) { return c.failed_once; });
}

// Gives text such as "first (connected), second (no answer yet)", in the order of the relay
// indices.
std::string RelayPool::failure_summary() const {
    std::string out;
    for (const auto& c : impl_->conns) {
        if (!out.empty()) out += ", ";
        out += c.shown;
        out += " (";
        out += c.link ? "connected" : c.failed_once ? c.last_error : "no answer yet";
        out += ")";
    }
    return out;
}

const std::string& RelayPool::last_error(std::size_t relay) const { return impl_->conns.at(relay).last_error; }

common::AsyncEvent& RelayPool::changes() { return impl_->notifier; }

void RelayPool::subscribe(std::string subscription_id, std::function<json::object()> filter) {
    subscribe(std::move(subscription_id),
              [filter = std::move(filter)](std::size_t) { return filter(); });
}

void RelayPool::subscribe(std::string subscription_id,
                          std::function<json::object(std::size_t relay)> filter) {
    // One filter for all relays, asked with the relay's index.
    auto shared = std::make_shared<const std::function<json::object(std::size_t)>>(std::move(filter));
    const relay::SubscriptionId id(std::move(subscription_id));
    for (std::size_t i = 0; i < impl_->conns.size(); ++i)
        impl_->apply(i, impl_->conns[i].session.subscribe(id, [shared, i] { return (*shared)(i); }));
}

void RelayPool::keep(std::string subscription_id, std::function<json::object()> filter) {
    auto shared = std::make_shared<const std::function<json::object()>>(std::move(filter));
    const relay::SubscriptionId id(std::move(subscription_id));
    for (std::size_t i = 0; i < impl_->conns.size(); ++i)
        impl_->apply(i, impl_->conns[i].session.keep(id, [shared] { return (*shared)(); }));
}

// Returns the relays whose sessions took the request, so a caller knows from whom an answer can
// come; disconnected ones are skipped, not queued for.
std::vector<std::size_t> RelayPool::request_once(const std::string& subscription_id,
                                                 const json::object& filter) {
    const relay::SubscriptionId id(subscription_id);
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& session = impl_->conns[i].session;
        if (!session.is_connected()) continue;
        impl_->apply(i, session.request_once(id, filter));
        sent.push_back(i);
    }
    return sent;
}

bool RelayPool::request_once(std::size_t relay, const std::string& subscription_id,
                             const json::object& filter) {
    auto& session = impl_->conns.at(relay).session;
    if (!session.is_connected()) return false;
    impl_->apply(relay, session.request_once(relay::SubscriptionId(subscription_id), filter));
    // True means the request was handed to a connected session, not that the relay received it.
    return true;
}

void RelayPool::close_subscription(const std::string& subscription_id) {
    const relay::SubscriptionId id(subscription_id);
    for (std::size_t i = 0; i < impl_->conns.size(); ++i)
        impl_->apply(i, impl_->conns[i].session.close_subscription(id));
}

void RelayPool::publish(const Event& event) {
    if (impl_->stopped) return;
    // The event is serialized once and every session shares the same text, so more relays do not
    // mean more copies.
    auto text = std::make_shared<const std::string>(relay::make_event(event));
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& c = impl_->conns[i];
        if (!c.target) continue;  // never connects: nothing to hold for it
        impl_->apply(i, c.session.publish(event.id, text));
    }
}

void RelayPool::retire(const EventId& event_id) {
    // Nothing the session returns goes to apply(), so retiring an event sends no frame.
    for (auto& c : impl_->conns) c.session.retire(event_id);
}

}  // namespace ostrand::wallet
