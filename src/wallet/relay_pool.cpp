#include "wallet/relay_pool.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "wallet/reconnect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>

namespace ostrand::wallet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
namespace json = boost::json;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

constexpr auto first_backoff = 500ms;
constexpr auto max_backoff = 30s;
// A connection that lasted this long was a good one: the next wait starts from the
// first back-off again. Shorter ones count as failures.
constexpr auto stable_connection = 30s;
// On the orderly stop, the relays get this long to answer our close frame.
constexpr auto close_timeout = 1s;
// TCP connect plus TLS handshake; the WebSocket handshake has its own limit.
constexpr auto connect_timeout = 10s;
// Messages above this are read to their end and dropped; above the hard limit the
// connection is closed.
constexpr std::size_t max_message_bytes = relay::default_max_message_bytes;
constexpr std::size_t hard_message_limit = 64 * 1024 * 1024;
// A relay this far behind on writes is treated as stalled and reconnected.
constexpr std::size_t max_outbox = 16384;
// Bounds on what one session does for a relay that keeps asking.
constexpr int max_auth_answers = 8;
constexpr int max_resends = 3;
constexpr auto replace_delay = 10s;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

struct Target {
    bool tls = false;
    bool host_is_name = true;  // not an IP literal: send SNI
    std::string host;          // for resolving and certificate checks
    std::string port;
    std::string host_header;  // host[:port] as in the URL
    std::string path;         // path and query, at least "/"
};

std::optional<Target> parse_target(const std::string& url, std::string& why) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        why = "invalid relay URL";
        return std::nullopt;
    }
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        why = "not a ws:// or wss:// URL";
        return std::nullopt;
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_name = false;
            break;
        case boost::urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.host_is_name = false;
            break;
        default:
            t.host = u.host_address();
            break;
    }
    if (t.host.empty()) {
        why = "relay URL without a host";
        return std::nullopt;
    }
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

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

// One WebSocket, plain or TLS. One reader and one writer at a time.
class Socket {
public:
    virtual ~Socket() = default;
    virtual net::awaitable<beast::error_code> handshake(const Target& target) = 0;
    virtual net::awaitable<beast::error_code> write(const std::string& text) = 0;
    // The next message into `out`; `oversized` when it exceeded max_message_bytes and
    // was skipped (then `out` is empty).
    virtual net::awaitable<beast::error_code> read(std::string& out, bool& oversized) = 0;
    // Sends a close frame (normal closure) and waits for the relay's; one writer at a
    // time, so only from the writer.
    virtual net::awaitable<beast::error_code> close_normally() = 0;
    // Abrupt: pending operations end with an error.
    virtual void close() = 0;
};

template <class Stream>
class WsSocket final : public Socket {
public:
    template <class... Args>
    explicit WsSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    websocket::stream<Stream>& ws() { return ws_; }

    net::awaitable<beast::error_code> handshake(const Target& target) override {
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        // A relay that vanishes without closing is noticed by unanswered pings.
        timeouts.idle_timeout = 60s;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(hard_message_limit);
        auto [ec] = co_await ws_.async_handshake(target.host_header, target.path, nothrow);
        ws_.text(true);
        co_return ec;
    }

    net::awaitable<beast::error_code> write(const std::string& text) override {
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), nothrow);
        co_return ec;
    }

    net::awaitable<beast::error_code> read(std::string& out, bool& oversized) override {
        out.clear();
        oversized = false;
        for (;;) {
            buffer_.clear();
            auto [ec, n] = co_await ws_.async_read_some(buffer_, 64 * 1024, nothrow);
            if (ec) co_return ec;
            if (!oversized) {
                if (out.size() + buffer_.size() > max_message_bytes) {
                    oversized = true;
                    std::string().swap(out);
                } else {
                    out += beast::buffers_to_string(buffer_.data());
                }
            }
            if (ws_.is_message_done()) co_return beast::error_code{};
        }
    }

    net::awaitable<beast::error_code> close_normally() override {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, nothrow);
        co_return ec;
    }

    void close() override { beast::get_lowest_layer(ws_).close(); }

private:
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
};

using PlainSocket = WsSocket<beast::tcp_stream>;
using TlsSocket = WsSocket<beast::ssl_stream<beast::tcp_stream>>;

// What a relay refused with "auth-required:", to send again after AUTH.
struct Refused {
    bool is_req = false;
    std::string id;  // subscription id or event id hex
    std::shared_ptr<const std::string> text;
};

// One live connection. Replaced by a new one after each reconnect.
struct Session {
    Session(const Strand& strand, std::shared_ptr<Socket> s) : socket(std::move(s)), wake(strand) {}

    std::shared_ptr<Socket> socket;
    net::steady_timer wake;  // wakes the writer
    std::deque<std::shared_ptr<const std::string>> outbox;
    bool closing = false;  // the writer sends a close frame next, then nothing more
    bool closed = false;

    int auth_answers = 0;
    std::string auth_event_id;
    bool authenticated = false;

    std::map<std::string, std::shared_ptr<const std::string>> subs;               // id -> REQ
    std::unordered_map<std::string, std::shared_ptr<const std::string>> unacked;  // id -> EVENT
    std::map<std::string, Refused> refused;  // "req:<id>" / "event:<id>"
    std::map<std::string, int> resends;
};

struct Connection {
    explicit Connection(const Strand& strand, std::string u) : url(std::move(u)), backoff(strand) {
        target = parse_target(url, target_error);
    }

    std::string url;
    std::optional<Target> target;
    std::string target_error;
    std::shared_ptr<Session> session;  // set while connected
    net::steady_timer backoff;
    std::function<void()> abort_connect;  // set while connecting
    bool failed_once = false;
    std::string last_error;
    // Events published while this relay was down, sent when it connects.
    std::map<std::string, std::shared_ptr<const std::string>> deferred;
};

}  // namespace

struct RelayPool::Impl : std::enable_shared_from_this<RelayPool::Impl> {
    Impl(Strand s, std::vector<std::string> urls, SecretKey key, Listener l)
        : strand(std::move(s)), auth_key(std::move(key)), listener(std::move(l)), notifier(strand) {
        conns.reserve(urls.size());
        for (auto& url : urls) conns.emplace_back(strand, std::move(url));
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }

    Strand strand;
    SecretKey auth_key;
    Listener listener;
    Notifier notifier;
    ssl::context tls{ssl::context::tls_client};
    std::vector<Connection> conns;  // never resized after construction
    std::vector<std::pair<std::string, std::function<json::object(std::size_t)>>> standing;
    bool started = false;
    // Written on the strand only; read by the destructor of the facade too.
    std::atomic<bool> stopped{false};

    net::awaitable<void> run(std::size_t index);
    net::awaitable<std::shared_ptr<Socket>> connect(Connection& c, std::string& error);
    net::awaitable<std::string> run_session(std::size_t index, std::shared_ptr<Socket> socket);
    net::awaitable<void> write_loop(std::shared_ptr<Session> session);
    net::awaitable<void> replace_later(std::size_t index, std::shared_ptr<Session> session,
                                       std::string subscription_id);
    void handle_text(std::size_t index, const std::shared_ptr<Session>& session,
                     const std::string& text);
    void handle_auth(std::size_t index, Session& session, const std::string& challenge);
    void handle_ok(std::size_t index, Session& session, const relay::OkMessage& ok);
    void handle_closed(std::size_t index, const std::shared_ptr<Session>& session,
                       const relay::ClosedMessage& closed);
    void send(std::size_t index, Session& session, std::shared_ptr<const std::string> text);
    void resend_refused(std::size_t index, Session& session);
    void place(std::size_t index, Session& session, const std::string& subscription_id,
               const json::object& filter);
    void close_session(Session& session);
    bool is_standing(const std::string& subscription_id) const;
    void stop();
    net::awaitable<void> close(std::chrono::steady_clock::duration limit);
};

net::awaitable<void> RelayPool::Impl::run(std::size_t index) {
    auto self = shared_from_this();
    Connection& c = conns[index];
    if (!c.target) {
        c.failed_once = true;
        c.last_error = c.target_error;
        log::warn("nwc", {{"relay", metrics::public_relay_url(c.url)}}, "Relay {} will not be used: {}",
                  c.url, c.target_error);
        notifier.notify_all();
        co_return;
    }
    Backoff backoff(first_backoff, max_backoff, stable_connection);
    Backoff::Decision next;
    bool was_connected = false;
    bool loss_logged = true;
    while (!stopped) {
        std::string error;
        auto socket = co_await connect(c, error);
        if (stopped) break;
        if (socket) {
            if (!was_connected)
                log::debug("nwc", {{"relay", metrics::public_relay_url(c.url)}}, "Connected to relay {}", c.url);
            else if (loss_logged)
                log::info("nwc", {{"relay", metrics::public_relay_url(c.url)}}, "Reconnected to relay {}", c.url);
            was_connected = true;
            const auto up_since = std::chrono::steady_clock::now();
            auto reason = co_await run_session(index, std::move(socket));
            if (stopped) break;
            next = backoff.lost(std::chrono::steady_clock::now() - up_since);
            loss_logged = next.log;
            if (next.log && next.quick <= 1)
                log::warn("nwc", {{"relay", metrics::public_relay_url(c.url)}}, "Lost connection to relay {}: {}",
                          c.url, reason);
            else if (next.log)
                log::warn("nwc", {{"relay", metrics::public_relay_url(c.url)}},
                          "Lost connection to relay {}: {} ({} times in a row soon after "
                          "connecting; next attempt in {} ms)",
                          c.url, reason, next.quick,
                          std::chrono::duration_cast<std::chrono::milliseconds>(next.delay).count());
            notifier.notify_all();
            if (listener.on_state) listener.on_state(index, false);
        } else {
            next = backoff.failed();
            c.failed_once = true;
            c.last_error = error;
            log::debug("nwc", {{"relay", metrics::public_relay_url(c.url)}}, "Cannot connect to relay {}: {}",
                       c.url, error);
            notifier.notify_all();
        }
        c.backoff.expires_after(next.delay);
        co_await c.backoff.async_wait(nothrow);
    }
}

net::awaitable<std::shared_ptr<Socket>> RelayPool::Impl::connect(Connection& c, std::string& error) {
    const Target& t = *c.target;
    tcp::resolver resolver(strand);
    c.abort_connect = [&resolver] { resolver.cancel(); };
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    c.abort_connect = nullptr;
    if (stopped) co_return nullptr;
    if (resolve_ec) {
        error = resolve_ec.message();
        co_return nullptr;
    }

    beast::tcp_stream stream(strand);
    stream.expires_after(connect_timeout);
    c.abort_connect = [&stream] { stream.close(); };
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, nothrow);
    c.abort_connect = nullptr;
    if (stopped) co_return nullptr;
    if (connect_ec) {
        error = connect_ec.message();
        co_return nullptr;
    }

    std::shared_ptr<Socket> socket;
    if (!t.tls) {
        socket = std::make_shared<PlainSocket>(std::move(stream));
    } else {
        auto tls_socket = std::make_shared<TlsSocket>(std::move(stream), tls);
        auto& tls_stream = tls_socket->ws().next_layer();
        if (t.host_is_name && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
            error = "cannot set the TLS server name";
            co_return nullptr;
        }
        tls_stream.set_verify_mode(ssl::verify_peer);
        tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
        beast::get_lowest_layer(tls_stream).expires_after(connect_timeout);
        c.abort_connect = [raw = tls_socket.get()] { raw->close(); };
        auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, nothrow);
        c.abort_connect = nullptr;
        if (stopped) co_return nullptr;
        if (tls_ec) {
            error = "TLS: " + tls_ec.message();
            co_return nullptr;
        }
        socket = std::move(tls_socket);
    }

    c.abort_connect = [raw = socket.get()] { raw->close(); };
    auto ws_ec = co_await socket->handshake(t);
    c.abort_connect = nullptr;
    if (stopped) co_return nullptr;
    if (ws_ec) {
        error = "WebSocket: " + ws_ec.message();
        co_return nullptr;
    }
    co_return socket;
}

net::awaitable<std::string> RelayPool::Impl::run_session(std::size_t index,
                                                         std::shared_ptr<Socket> socket) {
    auto self = shared_from_this();
    Connection& c = conns[index];
    auto session = std::make_shared<Session>(strand, socket);
    c.session = session;

    // Subscriptions first, so the answers to the held requests find them placed.
    for (const auto& [id, filter] : standing) place(index, *session, id, filter(index));
    for (auto& [id, text] : c.deferred) {
        session->unacked[id] = text;
        send(index, *session, text);
    }
    c.deferred.clear();

    net::co_spawn(strand, write_loop(session),
                  [](std::exception_ptr e) { log_exception("relay writer", e); });
    notifier.notify_all();
    if (listener.on_state) listener.on_state(index, true);

    std::string text;
    std::string reason = "closed";
    while (!session->closed) {
        bool oversized = false;
        auto ec = co_await socket->read(text, oversized);
        if (ec) {
            reason = ec.message();
            break;
        }
        if (session->closed) break;
        // Stopping: read on (and drop) until the relay answers our close frame.
        if (stopped) {
            if (session->closing) continue;
            break;
        }
        if (oversized) {
            log::debug("nwc", "Dropping a message of more than {} bytes from {}", max_message_bytes,
                       c.url);
            continue;
        }
        handle_text(index, session, text);
    }

    close_session(*session);
    if (c.session == session) c.session.reset();
    if (stopped) {
        notifier.notify_all();
        co_return reason;
    }
    c.last_error = reason;
    co_return reason;
}

net::awaitable<void> RelayPool::Impl::write_loop(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    while (!session->closed) {
        if (session->closing) {
            session->outbox.clear();
            auto ec = co_await session->socket->close_normally();
            if (ec) log::debug("nwc", "Closing a relay connection: {}", ec.message());
            close_session(*session);
            break;
        }
        if (session->outbox.empty()) {
            session->wake.expires_at(net::steady_timer::time_point::max());
            co_await session->wake.async_wait(nothrow);
            continue;
        }
        auto text = std::move(session->outbox.front());
        session->outbox.pop_front();
        auto ec = co_await session->socket->write(*text);
        if (ec) {
            log::debug("nwc", "Write to relay failed: {}", ec.message());
            close_session(*session);
        }
    }
}

net::awaitable<void> RelayPool::Impl::replace_later(std::size_t index,
                                                    std::shared_ptr<Session> session,
                                                    std::string subscription_id) {
    auto self = shared_from_this();
    net::steady_timer timer(strand, replace_delay);
    co_await timer.async_wait(nothrow);
    if (stopped || session->closed) co_return;
    for (const auto& [id, filter] : standing)
        if (id == subscription_id) place(index, *session, id, filter(index));
}

void RelayPool::Impl::handle_text(std::size_t index, const std::shared_ptr<Session>& session,
                                  const std::string& text) {
    auto parsed = relay::parse(text);
    if (auto* dropped = std::get_if<relay::Dropped>(&parsed)) {
        if (listener.on_dropped) listener.on_dropped(index, text, dropped->reason);
        return;
    }
    const auto& message = std::get<relay::Message>(parsed);
    if (const auto* auth = std::get_if<relay::AuthMessage>(&message))
        handle_auth(index, *session, auth->challenge);
    else if (const auto* ok = std::get_if<relay::OkMessage>(&message))
        handle_ok(index, *session, *ok);
    else if (const auto* closed = std::get_if<relay::ClosedMessage>(&message))
        handle_closed(index, session, *closed);
    if (!stopped && listener.on_message) listener.on_message(index, text, message);
}

void RelayPool::Impl::handle_auth(std::size_t index, Session& session, const std::string& challenge) {
    if (++session.auth_answers > max_auth_answers) {
        log::debug("nwc", "Ignoring another AUTH challenge from {}", conns[index].url);
        return;
    }
    std::vector<Tag> tags{{"relay", conns[index].url}, {"challenge", challenge}};
    Event auth = make_event(auth_key, unix_now(), 22242, std::move(tags), "");
    session.auth_event_id = to_hex(auth.id.bytes);
    session.authenticated = false;
    log::debug("nwc", "Authenticating to relay {}", conns[index].url);
    metrics::global().relay_auth_answered(index);
    send(index, session, std::make_shared<const std::string>(relay::make_auth(auth)));
}

void RelayPool::Impl::handle_ok(std::size_t index, Session& session, const relay::OkMessage& ok) {
    if (!session.auth_event_id.empty() && ok.event_id == session.auth_event_id) {
        if (ok.accepted) {
            session.authenticated = true;
            log::debug("nwc", "Authenticated to relay {}", conns[index].url);
            resend_refused(index, session);
        } else {
            log::warn("nwc", "Relay {} refused authentication: {}", conns[index].url, ok.message);
        }
        return;
    }
    auto it = session.unacked.find(ok.event_id);
    if (it == session.unacked.end()) return;
    if (!ok.accepted) {
        if (relay::is_auth_required(ok.message)) {
            session.refused["event:" + ok.event_id] = Refused{false, ok.event_id, it->second};
            if (session.authenticated) resend_refused(index, session);
        } else {
            log::debug("nwc", "Relay {} refused event {}: {}", conns[index].url, ok.event_id,
                       ok.message);
        }
    }
    session.unacked.erase(ok.event_id);
}

void RelayPool::Impl::handle_closed(std::size_t index, const std::shared_ptr<Session>& session,
                                    const relay::ClosedMessage& closed) {
    auto it = session->subs.find(closed.subscription_id);
    if (it == session->subs.end()) return;
    auto text = it->second;
    session->subs.erase(it);
    if (relay::is_auth_required(closed.message)) {
        session->refused["req:" + closed.subscription_id] =
            Refused{true, closed.subscription_id, std::move(text)};
        if (session->authenticated) resend_refused(index, *session);
        return;
    }
    if (!is_standing(closed.subscription_id)) return;
    log::warn("nwc", "Relay {} closed subscription {}: {}", conns[index].url,
              closed.subscription_id, closed.message);
    net::co_spawn(strand, replace_later(index, session, closed.subscription_id),
                  [](std::exception_ptr e) { log_exception("subscription renewal", e); });
}

void RelayPool::Impl::resend_refused(std::size_t index, Session& session) {
    auto refused = std::exchange(session.refused, {});
    for (auto& [key, item] : refused) {
        int& count = session.resends[key];
        if (count >= max_resends) {
            log::warn("nwc", "Relay {} keeps asking for authentication; giving up on {}",
                      conns[index].url, item.id);
            continue;
        }
        ++count;
        if (item.is_req)
            session.subs[item.id] = item.text;
        else
            session.unacked[item.id] = item.text;
        send(index, session, item.text);
    }
}

void RelayPool::Impl::send(std::size_t index, Session& session,
                           std::shared_ptr<const std::string> text) {
    if (session.closed) return;
    if (session.outbox.size() >= max_outbox) {
        log::warn("nwc", "Relay {} is not keeping up with writes; reconnecting", conns[index].url);
        close_session(session);
        return;
    }
    session.outbox.push_back(std::move(text));
    session.wake.cancel();
}

void RelayPool::Impl::place(std::size_t index, Session& session, const std::string& subscription_id,
                            const json::object& filter) {
    auto text = std::make_shared<const std::string>(relay::make_req(subscription_id, filter));
    session.subs[subscription_id] = text;
    session.refused.erase("req:" + subscription_id);
    send(index, session, std::move(text));
}

void RelayPool::Impl::close_session(Session& session) {
    if (session.closed) return;
    session.closed = true;
    session.socket->close();
    session.wake.cancel();
}

bool RelayPool::Impl::is_standing(const std::string& subscription_id) const {
    return std::any_of(standing.begin(), standing.end(),
                       [&](const auto& s) { return s.first == subscription_id; });
}

void RelayPool::Impl::stop() {
    if (stopped) return;
    stopped = true;
    for (auto& c : conns) {
        c.backoff.cancel();
        if (c.abort_connect) c.abort_connect();
        if (c.session) close_session(*c.session);
        c.session.reset();
        c.deferred.clear();
    }
    notifier.notify_all();
}

net::awaitable<void> RelayPool::Impl::close(std::chrono::steady_clock::duration limit) {
    auto self = shared_from_this();
    if (stopped) co_return;
    stopped = true;
    for (auto& c : conns) {
        c.backoff.cancel();
        if (c.abort_connect) c.abort_connect();
        c.deferred.clear();
        if (c.session && !c.session->closed) {
            c.session->closing = true;
            c.session->wake.cancel();
        }
    }
    notifier.notify_all();
    // Each session ends when the relay answered (or dropped us); a relay that does
    // neither in time is cut off.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto open = [this] {
        return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return c.session != nullptr; });
    };
    while (open() && std::chrono::steady_clock::now() < deadline) co_await notifier.wait_until(deadline);
    for (auto& c : conns) {
        if (c.session) close_session(*c.session);
        c.session.reset();
    }
    notifier.notify_all();
}

// ---------------------------------------------------------------------------

RelayPool::RelayPool(Strand strand, std::vector<std::string> urls, SecretKey auth_key,
                     Listener listener)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(urls), std::move(auth_key),
                                   std::move(listener))) {}

RelayPool::~RelayPool() {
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
    return impl_->conns.at(relay).session != nullptr;
}

std::size_t RelayPool::connected_count() const {
    return static_cast<std::size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                                  [](const auto& c) { return c.session != nullptr; }));
}

bool RelayPool::all_failed() const {
    return impl_->started && connected_count() == 0 &&
           std::all_of(impl_->conns.begin(), impl_->conns.end(),
                       [](const auto& c) { return c.failed_once; });
}

std::string RelayPool::failure_summary() const {
    std::string out;
    for (const auto& c : impl_->conns) {
        if (!out.empty()) out += ", ";
        out += c.url;
        out += " (";
        out += c.session ? "connected" : c.failed_once ? c.last_error : "no answer yet";
        out += ")";
    }
    return out;
}

Notifier& RelayPool::changes() { return impl_->notifier; }

void RelayPool::subscribe(std::string subscription_id, std::function<json::object()> filter) {
    subscribe(std::move(subscription_id),
              [filter = std::move(filter)](std::size_t) { return filter(); });
}

void RelayPool::subscribe(std::string subscription_id,
                          std::function<json::object(std::size_t relay)> filter) {
    auto& standing = impl_->standing;
    auto it = std::find_if(standing.begin(), standing.end(),
                           [&](const auto& s) { return s.first == subscription_id; });
    if (it == standing.end())
        it = standing.insert(standing.end(), {subscription_id, std::move(filter)});
    else
        it->second = std::move(filter);
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& session = impl_->conns[i].session;
        if (session) impl_->place(i, *session, it->first, it->second(i));
    }
}

std::vector<std::size_t> RelayPool::request_once(const std::string& subscription_id,
                                                 const json::object& filter) {
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& session = impl_->conns[i].session;
        if (!session || session->closed) continue;
        impl_->place(i, *session, subscription_id, filter);
        sent.push_back(i);
    }
    return sent;
}

void RelayPool::close_subscription(const std::string& subscription_id) {
    std::erase_if(impl_->standing, [&](const auto& s) { return s.first == subscription_id; });
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& session = impl_->conns[i].session;
        if (!session) continue;
        session->refused.erase("req:" + subscription_id);
        if (session->subs.erase(subscription_id) > 0)
            impl_->send(i, *session,
                        std::make_shared<const std::string>(relay::make_close(subscription_id)));
    }
}

void RelayPool::publish(const Event& event) {
    if (impl_->stopped) return;
    auto text = std::make_shared<const std::string>(relay::make_event(event));
    auto id = to_hex(event.id.bytes);
    for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
        auto& c = impl_->conns[i];
        if (c.session && !c.session->closed) {
            c.session->unacked[id] = text;
            impl_->send(i, *c.session, text);
        } else if (c.target) {
            c.deferred[id] = text;
        }
    }
}

void RelayPool::retire(const EventId& event_id) {
    auto id = to_hex(event_id.bytes);
    auto key = "event:" + id;
    for (auto& c : impl_->conns) {
        c.deferred.erase(id);
        if (!c.session) continue;
        c.session->unacked.erase(id);
        c.session->refused.erase(key);
        c.session->resends.erase(key);
    }
}

}  // namespace ostrand::wallet
