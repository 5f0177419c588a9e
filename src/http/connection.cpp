#include "http/connection.hpp"

#include "common/log.hpp"
#include "http/connection_policy.hpp"
#include "http/head.hpp"
#include "http/stream_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

namespace ostrand::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// Target of the server's own lines; outside `ostrand` so the default filter
// leaves them out.
constexpr std::string_view log_target = "http_server";

constexpr std::size_t read_buffer_limit = 64 * 1024;

// "http://host/path?q" (absolute form, as sent to proxies) -> "/path?q".
std::string origin_form(std::string_view target) {
    auto scheme_end = target.find("://");
    if (target.empty() || target.front() == '/' || scheme_end == std::string_view::npos)
        return std::string(target);
    auto rest = target.substr(scheme_end + 3);
    auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    if (rest[path] == '?') return "/" + std::string(rest.substr(path));
    return std::string(rest.substr(path));
}

Request to_request(const RequestMessage& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = origin_form(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return req;
}

// One answered request's count and access line (DEBUG under the server's target),
// written once, when the record goes out of scope. The line names the route label,
// never the raw path, so no query token shows. When neither is wanted, nothing is
// timed or looked up.
class RequestRecord {
public:
    explicit RequestRecord(const ServerShared& shared)
        : shared_(shared),
          access_line_(shared.access_lines && log::enabled(log_target, log::Level::debug)),
          started_(wanted() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    RequestRecord(const RequestRecord&) = delete;
    RequestRecord& operator=(const RequestRecord&) = delete;

    bool wanted() const { return shared_.counts || access_line_; }
    // Where the handler writes the route it reached; null when nothing is wanted.
    RouteIndex* route_out() { return wanted() ? &route_ : nullptr; }
    void method(std::string_view name) {
        if (wanted()) method_ = method_from(name);
    }
    void method(Method m) { method_ = m; }
    void status(unsigned s) { status_ = s; }
    void credential(std::string_view name) {
        if (access_line_) credential_ = name;
    }
    // An event stream: counted as it begins; its length is the client's, not a latency.
    void untimed() { timed_ = false; }

    ~RequestRecord() {
        if (!wanted()) return;
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        if (shared_.counts) {
            shared_.counts->request(route_, method_, status_);
            if (timed_) shared_.counts->duration(route_, elapsed);
        }
        if (!access_line_) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const auto route = shared_.route_label(route_);
        if (!credential_.empty()) {
            log::debug(log_target,
                       {{"route", route}, {"method", label(method_)}, {"status", status_},
                        {"duration_seconds", seconds}, {"credential", credential_}},
                       "{} {} {} {:.6f}s credential={}", label(method_), route, status_, seconds, credential_);
            return;
        }
        log::debug(log_target,
                   {{"route", route}, {"method", label(method_)}, {"status", status_}, {"duration_seconds", seconds}},
                   "{} {} {} {:.6f}s", label(method_), route, status_, seconds);
    }

private:
    const ServerShared& shared_;
    const bool access_line_;
    const std::chrono::steady_clock::time_point started_;
    RouteIndex route_ = no_route;
    Method method_ = Method::other;
    unsigned status_ = 0;
    std::string credential_;  // shown when not empty
    bool timed_ = true;
};

// Waits until the connection's unread bytes begin with a head decide_head decides on.
// The idle limit runs until the first byte of the request, the header limit from
// then on.
struct HeadRead {
    enum class Kind { closed, evicted, decided };
    Kind kind = Kind::closed;
    HeadDecision decision;  // decided: ready or refused
};
net::awaitable<HeadRead> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                   StrandStop& stop, const HttpLimits& limits, Tracked& tracked) {
    stream.expires_after(buffer.size() == 0 ? limits.idle_time : limits.header_time);
    for (;;) {
        const auto bytes = static_cast<const char*>(buffer.data().data());
        const auto decision = decide_head(std::string_view(bytes, buffer.size()), parser);
        if (decision.kind != HeadDecision::Kind::more) {
            stream.expires_never();
            co_return HeadRead{HeadRead::Kind::decided, decision};
        }

        const bool first_bytes = buffer.size() == 0;
        auto space = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
        // Idle between requests: the stop closes the connection here.
        if (stop.stopped()) co_return HeadRead{};
        // Waiting for a request with none of its bytes: idle, and may be closed to make
        // room at the connection cap.
        if (first_bytes) tracked.idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
        auto [ec, n] = co_await stream.async_read_some(
            space, net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        tracked.idle_since = Tracked::busy;
        if (tracked.close_asked) {
            tracked.close_asked = false;
            if (ec == net::error::operation_aborted && !stop.stopped()) co_return HeadRead{HeadRead::Kind::evicted, {}};
            // The bytes came first: this connection is busy after all.
            if (tracked.close_refused) tracked.close_refused();
        }
        if (ec) co_return HeadRead{};  // gone, or too slow: the stream has closed it
        buffer.commit(n);
        if (first_bytes && n > 0) stream.expires_after(limits.header_time);
    }
}

struct Reply {
    Response response;
    connection::Next next = connection::Next::close;
    bool keep_alive = false;
    bool stream = false;  // an event stream, its place among the streams taken
};

// Routes one request and decides what follows its reply. The request is counted as
// this returns, before the reply goes out, so that a client that has its answer
// finds it counted.
net::awaitable<Reply> respond(ServerShared& shared, Parser& parser,
                              ParserBody& body, const StrandStop& stop) {
    const auto& msg = parser.get();
    RequestRecord record(shared);
    record.method(msg.method_string());
    const Request req = to_request(msg);
    Reply reply;
    bool failed = false;
    try {
        reply.response = co_await shared.handler->route(req, body, record.route_out());
    } catch (const std::exception& e) {
        log::error(log_target, "request handler failed: {}", e.what());
        failed = true;
    }
    if (failed) reply.response = Response::empty(500);
    // The handler is done with the body: its bytes are free before the reply goes out.
    body.reservation().release();

    reply.next = connection::after_reply(connection::AfterReply{
        .keep_alive = msg.keep_alive() && !failed,
        .stopping = stop.stopped(),
        .body_broken = body.broken(),
        .body_done = parser.is_done(),
        .declared = parser.content_length() ? std::optional(*parser.content_length()) : std::nullopt,
        .awaits_continue = expects_continue(msg) && !body.continue_sent(),
    });
    reply.keep_alive = reply.next == connection::Next::keep || reply.next == connection::Next::drain_and_keep;
    if (reply.response.stream && msg.method() != bhttp::verb::head) {
        if (shared.take_stream()) {
            reply.stream = true;
            record.untimed();
        } else {
            reply.response = Response::text(503, "Too many event streams; try again later");
        }
    }
    record.status(reply.response.status);
    record.credential(reply.response.credential);
    co_return reply;
}

// After a reply went out: whether the connection carries the next request.
net::awaitable<bool> carry_on(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                              ParserBody& body, StrandStop& stop, const HttpLimits& limits,
                              connection::Next next) {
    switch (next) {
        case connection::Next::keep: co_return !stop.stopped();
        case connection::Next::close: co_return false;
        case connection::Next::linger_and_close: co_await linger(stream); co_return false;
        case connection::Next::drain_and_keep:
        case connection::Next::drain_and_close: {
            // A body the handler did not read must leave the connection before the
            // next request can be parsed.
            parser.body_limit(connection::drain_limit);
            auto drained = co_await read_rest_of_body(stream, buffer, parser, stop, limits, body.reservation());
            co_return drained.outcome == BodyOutcome::done && next == connection::Next::drain_and_keep &&
                !stop.stopped();
        }
    }
    co_return false;
}

}  // namespace

std::string_view ServerShared::route_label(RouteIndex route) const {
    return route < route_labels.size() ? std::string_view(route_labels[route]) : std::string_view("unmatched");
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerShared> shared,
                                      std::stop_token stop_token, std::shared_ptr<Tracked> tracked,
                                      [[maybe_unused]] std::shared_ptr<void> slot) {
    StrandStop stop(co_await net::this_coro::executor, std::move(stop_token));
    // The canceller holds the stop's state, not this frame: a close asked after the
    // connection has gone finds the slot empty.
    tracked->cancel_idle_read = stop.canceller();
    struct Untrack {
        Tracked& tracked;
        ~Untrack() {
            tracked.idle_since = Tracked::busy;
            tracked.cancel_idle_read = nullptr;
        }
    } untrack{*tracked};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer(read_buffer_limit);
    const HttpLimits& limits = shared->limits;

    for (;;) {
        Parser parser;
        const auto head = co_await read_head(stream, buffer, parser, stop, limits, *tracked);
        if (head.kind == HeadRead::Kind::closed) break;
        if (head.kind == HeadRead::Kind::evicted) {
            if (shared->counts) shared->counts->idle_connection_closed();
            break;
        }
        if (head.decision.kind == HeadDecision::Kind::refused) {
            {
                RequestRecord record(*shared);
                record.method(head.decision.method);
                record.status(head.decision.status);
            }
            // Nothing after a request that cannot be framed one way only is read as a request.
            co_await write_refusal(stream, head.decision.status, limits);
            co_await linger(stream);
            break;
        }
        buffer.consume(head.decision.consumed);

        ParserBody body(stream, buffer, parser, stop, limits, shared->bodies);
        auto reply = co_await respond(*shared, parser, body, stop);
        const unsigned version = parser.get().version();
        if (reply.stream) {
            if (shared->counts) shared->counts->stream_opened();
            co_await write_stream(stream, stop, version, std::move(reply.response), limits);
            if (shared->counts) shared->counts->stream_closed();
            --shared->streams;
            break;
        }
        const bool is_head = parser.get().method() == bhttp::verb::head;
        if (!co_await write_reply(stream, version, std::move(reply.response), is_head, reply.keep_alive, limits))
            break;
        if (!co_await carry_on(stream, buffer, parser, body, stop, limits, reply.next)) break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

}  // namespace ostrand::http
