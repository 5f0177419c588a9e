#include "http/serve.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "common/unix_clock.hpp"
#include "http/connection_policy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string_view>
#include <tuple>
#include <vector>

namespace ostrand {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// Target of the server's own lines; outside `ostrand` so the default filter
// leaves them out.
constexpr std::string_view log_target = "http_server";

constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::size_t read_buffer_limit = 64 * 1024;
// After a reply that ends the connection with request bytes still unread, keep
// reading (and dropping) for a moment: closing with unread data resets the
// connection and may destroy the reply before the client has read it.
constexpr auto linger_time = 1s;
constexpr std::size_t linger_limit = 1024 * 1024;
// A stream's last write after the stop began (final chunk) gets this long.
constexpr auto final_write_time = 2s;
// The warning that the connection cap holds new connections back, at most this often.
constexpr auto cap_warning_interval = 60s;
// The same for bodies refused because request bodies hold all their memory.
constexpr auto body_warning_interval = 60s;
// An event stream's kernel send buffer (Linux doubles it for its bookkeeping): what a
// client that stops reading can pin in the kernel before the write limit applies.
constexpr int stream_send_buffer = 64 * 1024;

// The stop as seen from one strand. Once the stop is requested, on the strand:
// stopped() turns true, the event is set, and the one operation bound to slot()
// is cancelled. An operation starts only after a check of stopped() on the same
// strand, so none can miss the stop. On the owner's strand only.
class StrandStop {
public:
    // `also` runs on the strand as the stop begins, after the event is set.
    StrandStop(net::any_io_executor strand, std::stop_token token, std::function<void()> also = {})
        : state_(std::make_shared<State>(strand)),
          callback_(std::move(token), [state = state_, strand, also = std::move(also)] {
              // Runs on the thread that requests the stop.
              net::post(strand, [state, also] {
                  state->event.set();
                  state->signal.emit(net::cancellation_type::terminal);
                  if (also) also();
              });
          }) {}

    StrandStop(const StrandStop&) = delete;
    StrandStop& operator=(const StrandStop&) = delete;
    // The last operation bound to slot() may have left its cancellation handler, which
    // points into its stream; the stream goes with this object's owner, so a stop that
    // comes later must find the slot empty.
    ~StrandStop() { state_->signal.slot().clear(); }

    bool stopped() const { return state_->event.is_set(); }
    // Set once the stop has begun; a wait on it also ends at other notices.
    common::AsyncEvent& event() { return state_->event; }
    // For one operation at a time: net::bind_cancellation_slot(stop.slot(), token).
    net::cancellation_slot slot() { return state_->signal.slot(); }
    // Cancels the operation bound to slot() now, without the stop; a call after the
    // owner has gone does nothing. On the owner's strand only.
    std::function<void()> canceller() const {
        return [state = state_] { state->signal.emit(net::cancellation_type::terminal); };
    }

private:
    struct State {
        explicit State(net::any_io_executor strand) : event(std::move(strand)) {}
        common::AsyncEvent event;
        net::cancellation_signal signal;
    };
    // Shared with the posted handler, which may run after this object has gone.
    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> callback_;
};

// What every connection shares: the limits and the counts they are checked against.
struct Shared {
    Shared(const HttpLimits& l, metrics::Registry* m, bool a) : limits(l), metrics(m), access_lines(a) {}
    const HttpLimits limits;
    metrics::Registry* const metrics;  // null: nothing is counted
    const bool access_lines;
    std::atomic<std::size_t> streams{0};
    std::atomic<std::uint64_t> body_bytes{0};
    // steady_clock ticks of the last body-memory warning; 0: none yet.
    std::atomic<std::chrono::steady_clock::rep> last_body_warning{0};

    bool take_stream() {
        auto n = streams.load();
        do {
            if (limits.max_streams != 0 && n >= limits.max_streams) return false;
        } while (!streams.compare_exchange_weak(n, n + 1));
        return true;
    }
    bool take_body_bytes(std::uint64_t more, bool may_use_reserve) {
        auto n = body_bytes.load();
        do {
            if (!connection::body_fits(n, more, limits.body_memory, may_use_reserve)) {
                refused_body();
                return false;
            }
        } while (!body_bytes.compare_exchange_weak(n, n + more));
        return true;
    }

    // Any thread: counts the refusal, and warns at most once a minute.
    void refused_body() {
        if (metrics) metrics->body_refused();
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_body_warning.load();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  body_warning_interval).count();
        if (last != 0 && now - last < interval) return;
        if (!last_body_warning.compare_exchange_strong(last, now)) return;  // another thread warns
        log::warn("ostrand",
                  "request bodies hold all the memory allowed them (OSTRAND_BODY_MEMORY); "
                  "bodies that do not fit are answered 503");
    }
};

// A request body's share of Shared::body_bytes, given back when it goes.
class BodyReservation {
public:
    explicit BodyReservation(Shared& shared) : shared_(shared) {}
    // The request may use the share of the budget kept back from the others.
    void allow_reserve() { may_use_reserve_ = true; }
    ~BodyReservation() { release(); }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;

    void release() {
        shared_.body_bytes -= held_;
        held_ = 0;
    }

    // Holds at least `total` bytes; false (holding what it held) when that would
    // go past the server's budget.
    bool grow_to(std::uint64_t total) {
        if (total <= held_) return true;
        if (!shared_.take_body_bytes(total - held_, may_use_reserve_)) return false;
        held_ = total;
        return true;
    }

private:
    Shared& shared_;
    std::uint64_t held_ = 0;
    bool may_use_reserve_ = false;
};

std::string http_date() { return common::http_date(common::unix_now()); }

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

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

// Header names that the server sets itself.
bool is_framing_header(std::string_view name) {
    return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
           beast::iequals(name, "date") || beast::iequals(name, "connection");
}

template <class Body>
void fill_header(bhttp::response<Body>& out, const http::Response& res, bool keep_alive) {
    out.result(res.status);
    for (const auto& [name, value] : res.headers) {
        if (!is_framing_header(name)) out.insert(name, value);
    }
    out.set(bhttp::field::date, http_date());
    out.keep_alive(keep_alive);
}

// A string body that grows with the bytes that arrive. Beast's string_body reserves a
// declared Content-Length up front: a client that declares 2 MiB and sends a trickle
// would hold 2 MiB for as long as it trickles.
struct ArrivingBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const auto extra = net::buffer_size(buffers);
            const auto size = body_.size();
            body_.resize(size + extra);
            net::buffer_copy(net::buffer(body_.data() + size, extra), buffers);
            ec = {};
            return extra;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestMessage = bhttp::request<ArrivingBody>;
using Parser = bhttp::request_parser<ArrivingBody>;

// Reads body bytes into `parser` until it is done, each read bounded by the body's
// pace and the memory budget. Shared by the handler's read and the drain after the
// reply.
enum class BodyOutcome { done, too_large, busy, stopped, timed_out, failed };
struct BodyProgress {
    BodyOutcome outcome = BodyOutcome::done;
    beast::error_code error;  // when failed
};
net::awaitable<BodyProgress> read_rest_of_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               Parser& parser, StrandStop& stop,
                                               const HttpLimits& limits,
                                               BodyReservation& reservation) {
    // The bytes held are counted as they arrive, whatever length was declared.
    const auto start = std::chrono::steady_clock::now();
    while (!parser.is_done()) {
        if (stop.stopped()) co_return BodyProgress{BodyOutcome::stopped, {}};
        const std::uint64_t received = parser.get().body().size();
        stream.expires_at(
            connection::body_deadline(start, received, limits.body_time, limits.body_min_rate));
        auto [ec, n] = co_await bhttp::async_read_some(
            stream, buffer, parser, net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        stream.expires_never();
        if (ec == net::error::operation_aborted && stop.stopped())
            co_return BodyProgress{BodyOutcome::stopped, {}};
        if (ec == bhttp::error::body_limit) co_return BodyProgress{BodyOutcome::too_large, {}};
        if (ec == beast::error::timeout) co_return BodyProgress{BodyOutcome::timed_out, {}};
        if (ec) co_return BodyProgress{BodyOutcome::failed, ec};
        if (!reservation.grow_to(parser.get().body().size()))
            co_return BodyProgress{BodyOutcome::busy, {}};
    }
    co_return BodyProgress{};
}

bool expects_continue(const RequestMessage& msg) {
    auto expect = msg[bhttp::field::expect];
    return msg.version() >= 11 && beast::iequals(expect, "100-continue");
}

constexpr std::string_view busy_reason = "the server is busy; try again later";

// The request body, read on demand from the connection's parser. A client that
// stops sending halfway cannot hold up the stop: the read gives up when it begins.
class ParserBody final : public http::BodySource {
public:
    ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
               StrandStop& stop, Shared& shared)
        : stream_(stream), buffer_(buffer), parser_(parser), stop_(stop), shared_(shared),
          reservation_(shared) {}

    // Whether the handler asked for the 100 Continue that an "Expect" header waits for.
    bool continue_sent() const { return continue_sent_; }
    // Whether reading failed, leaving the connection at an unknown point.
    bool broken() const { return broken_; }
    BodyReservation& reservation() { return reservation_; }

    void allow_reserved_memory() override { reservation_.allow_reserve(); }

    net::awaitable<Read> read(std::size_t limit) override {
        if (read_once_) co_return Read{Status::failed, {}, "the body was already read"};
        read_once_ = true;
        if (parser_.is_done()) co_return Read{Status::ok, std::move(parser_.get().body()), {}};
        auto declared = parser_.content_length();
        if (declared && *declared > limit) co_return Read{Status::too_large, {}, {}};

        if (expects_continue(parser_.get())) {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(shared_.limits.write_time);
            auto [ec, n] = co_await net::async_write(stream_, net::buffer(interim),
                                                     use_nothrow_awaitable);
            stream_.expires_never();
            if (ec) {
                broken_ = true;
                co_return Read{Status::failed, {}, ec.message()};
            }
            continue_sent_ = true;
        }

        parser_.body_limit(limit);
        auto progress = co_await read_rest_of_body(stream_, buffer_, parser_, stop_, shared_.limits,
                                                   reservation_);
        if (progress.outcome != BodyOutcome::done) broken_ = true;
        switch (progress.outcome) {
            case BodyOutcome::done: break;
            case BodyOutcome::too_large: co_return Read{Status::too_large, {}, {}};
            case BodyOutcome::busy: co_return Read{Status::busy, {}, std::string(busy_reason)};
            case BodyOutcome::stopped: co_return Read{Status::failed, {}, "the server is stopping"};
            case BodyOutcome::timed_out:
                co_return Read{Status::failed, {}, "the body did not arrive in time"};
            case BodyOutcome::failed: co_return Read{Status::failed, {}, progress.error.message()};
        }
        co_return Read{Status::ok, std::move(parser_.get().body()), {}};
    }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    StrandStop& stop_;
    Shared& shared_;
    BodyReservation reservation_;
    bool read_once_ = false;
    bool continue_sent_ = false;
    bool broken_ = false;
};

http::Request to_request(const RequestMessage& msg) {
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = origin_form(msg.target());
    req.version = msg.version();
    for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return req;
}

// Reads and drops request bytes for a short while, so that the close that
// follows does not reset the connection under the reply.
net::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One time limit for the whole linger; when it passes, the stream closes the socket.
    stream.expires_after(linger_time);
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < linger_limit) {
        auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), use_nothrow_awaitable);
        if (ec) break;
        total += n;
    }
    stream.expires_never();
}

net::awaitable<void> write_bad_request(beast::tcp_stream& stream, unsigned status,
                                       const HttpLimits& limits) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(status), 11};
    out.set(bhttp::field::date, http_date());
    out.content_length(0);
    out.keep_alive(false);
    stream.expires_after(limits.write_time);
    co_await bhttp::async_write(stream, out, use_nothrow_awaitable);
    stream.expires_never();
}

// A connection as the accept loop sees it, so that at the cap the loop can close the
// one idle longest. Shared by the connection's strand and the server's.
struct Tracked {
    explicit Tracked(net::any_io_executor s) : strand(std::move(s)) {}

    const net::any_io_executor strand;  // the connection's
    // Since when the connection has been idle, in steady_clock ticks; `busy` while it is
    // not. Written on `strand`, read by the accept loop.
    static constexpr std::chrono::steady_clock::rep busy = -1;
    std::atomic<std::chrono::steady_clock::rep> idle_since{busy};

    // On `strand` only: cancels the idle read (set while the connection runs), and
    // whether the accept loop asked for the close.
    std::function<void()> cancel_idle_read;
    bool close_asked = false;
    // Tells the accept loop that the close it asked for will not come (the request's
    // first bytes had arrived). Any thread.
    std::function<void()> close_refused;

    // On the server's strand only: a close was asked and its outcome is awaited.
    bool closing = false;

    // On `strand`: closes the connection when it is still idle. Its read ends with
    // operation_aborted and the connection task ends.
    void close_if_idle() {
        if (idle_since.load() == busy || !cancel_idle_read) {
            if (close_refused) close_refused();
            return;
        }
        close_asked = true;
        cancel_idle_read();
    }
};

// Waits until the connection's unread bytes begin with a whole header block.
// The idle limit runs until the first byte of the request, the header limit
// from then on.
struct HeaderBlock {
    enum class Kind { ready, closed, evicted, malformed, too_large };
    Kind kind = Kind::closed;
    std::size_t size = 0;  // when ready
};
net::awaitable<HeaderBlock> read_header_block(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                              StrandStop& stop, const HttpLimits& limits,
                                              Tracked& tracked) {
    using Scan = connection::HeaderScan::Kind;
    stream.expires_after(buffer.size() == 0 ? limits.idle_time : limits.header_time);
    for (;;) {
        const auto bytes = static_cast<const char*>(buffer.data().data());
        const auto scan = connection::scan_header_block(std::string_view(bytes, buffer.size()));
        if (scan.kind == Scan::complete && scan.size <= header_limit) {
            stream.expires_never();
            co_return HeaderBlock{HeaderBlock::Kind::ready, scan.size};
        }
        if (scan.kind == Scan::malformed) co_return HeaderBlock{HeaderBlock::Kind::malformed, 0};
        if (buffer.size() >= header_limit) co_return HeaderBlock{HeaderBlock::Kind::too_large, 0};

        const bool first_bytes = buffer.size() == 0;
        auto space = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
        // Idle between requests: the stop closes the connection here.
        if (stop.stopped()) co_return HeaderBlock{};
        // Waiting for a request with none of its bytes: idle, and may be closed to make
        // room at the connection cap.
        if (first_bytes)
            tracked.idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
        auto [ec, n] = co_await stream.async_read_some(
            space, net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        tracked.idle_since = Tracked::busy;
        if (tracked.close_asked) {
            tracked.close_asked = false;
            if (ec == net::error::operation_aborted && !stop.stopped())
                co_return HeaderBlock{HeaderBlock::Kind::evicted, 0};
            // The bytes came first: this connection is busy after all.
            if (tracked.close_refused) tracked.close_refused();
        }
        if (ec) co_return HeaderBlock{};  // gone, or too slow: the stream has closed it
        buffer.commit(n);
        if (first_bytes && n > 0) stream.expires_after(limits.header_time);
    }
}

// What ends a stream from outside its own loop: the client going away or the stop.
// Shared with the watchers' handlers, which may run after the stream is over.
struct StreamEnd {
    std::weak_ptr<http::StreamBody> body;
    std::array<char, 64> sink;  // bytes a client sends on a stream are dropped
    bool over = false;          // the stream loop has returned
    bool writing = false;       // a piece is being written
    bool peer_gone = false;
    bool stopping = false;

    void interrupt() {
        if (auto b = body.lock()) b->interrupt();
    }
};

// Reads (and drops) until the client closes, then ends the stream. One read stays
// outstanding for the stream's life; it goes to the socket itself, so no time limit
// applies to it.
void watch_peer(tcp::socket& socket, std::shared_ptr<StreamEnd> end) {
    auto buffer = net::buffer(end->sink);
    socket.async_read_some(buffer, [&socket, end = std::move(end)](beast::error_code ec,
                                                                   std::size_t) mutable {
        if (end->over || end->stopping) return;
        if (!ec) return watch_peer(socket, std::move(end));
        end->peer_gone = true;
        end->interrupt();
    });
}

// Writes a response whose body comes from a StreamBody: one chunk per piece
// (HTTP/1.1), or the bare bytes ended by closing the connection (HTTP/1.0).
// Ends the stream when the client goes away or the stop begins; the stop also
// ends a write in progress, and a client that stops reading is dropped after the
// write limit. A waiting stream holds just two operations, the body's own wait and
// one read, and a handler in the connection's cancellation slot for the stop.
net::awaitable<void> write_stream(beast::tcp_stream& stream, StrandStop& stop, unsigned version,
                                  http::Response res, const HttpLimits& limits) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> out{bhttp::status::ok, version};
    fill_header(out, res, false);
    if (chunked) out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    // A stream lasts; a client that stops reading should stall its writes (and meet
    // the write limit) after little, not after megabytes of kernel memory.
    beast::error_code sndbuf_ec;  // the kernel's default stays when refused
    stream.socket().set_option(net::socket_base::send_buffer_size(stream_send_buffer), sndbuf_ec);
    stream.expires_after(limits.write_time);
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, use_nothrow_awaitable);
    if (hec) co_return;

    auto& socket = stream.socket();
    auto end = std::make_shared<StreamEnd>();
    end->body = res.stream;
    watch_peer(socket, end);
    auto on_stop = [end, &socket] {
        if (end->over) return;
        end->stopping = true;
        end->interrupt();
        if (end->writing) {
            beast::error_code ignored;
            socket.cancel(ignored);
        }
    };
    // The stream's writes are not bound to the slot: the stop's emit reaches this
    // handler instead, for as long as the stream lasts.
    auto slot = stop.slot();
    if (stop.stopped())
        on_stop();
    else
        slot.assign([on_stop](net::cancellation_type) { on_stop(); });
    struct ClearSlot {
        net::cancellation_slot& slot;
        ~ClearSlot() { slot.clear(); }
    } clear_slot{slot};

    for (;;) {
        const http::Piece piece = co_await res.stream->next();
        if (!piece || end->peer_gone || end->stopping) break;
        if (piece->empty()) continue;  // an empty chunk would end the body
        end->writing = true;
        stream.expires_after(limits.write_time);
        beast::error_code ec;
        if (chunked) {
            std::tie(ec, std::ignore) = co_await net::async_write(
                stream, bhttp::make_chunk(net::buffer(*piece)), use_nothrow_awaitable);
        } else {
            std::tie(ec, std::ignore) =
                co_await net::async_write(stream, net::buffer(*piece), use_nothrow_awaitable);
        }
        end->writing = false;
        if (ec) break;
    }
    end->over = true;
    if (end->peer_gone) co_return;  // client gone: nothing left to finish

    res.stream.reset();  // releases the stream's resources before the close
    if (chunked) {
        stream.expires_after(std::min<std::chrono::steady_clock::duration>(final_write_time,
                                                                          limits.write_time));
        co_await net::async_write(stream, bhttp::make_chunk_last(), use_nothrow_awaitable);
    }
}

// Writes a reply with a complete body (or, for HEAD, its headers alone). False when
// the write failed or timed out.
net::awaitable<bool> write_reply(beast::tcp_stream& stream, unsigned version, http::Response res,
                                 bool is_head, bool keep_alive, const HttpLimits& limits) {
    bhttp::response<bhttp::string_body> out{bhttp::status::ok, version};
    fill_header(out, res, keep_alive);
    beast::error_code ec;
    stream.expires_after(limits.write_time);
    if (res.stream) {
        // HEAD on a stream: the GET headers; the stream is dropped unread.
        res.stream.reset();
        bhttp::response_serializer<bhttp::string_body> sr{out};
        std::tie(ec, std::ignore) =
            co_await bhttp::async_write_header(stream, sr, use_nothrow_awaitable);
    } else {
        // A 204 or 304 has no body and declares no length.
        if (res.status != 204 && res.status != 304) out.content_length(res.body.size());
        if (is_head) {
            bhttp::response_serializer<bhttp::string_body> sr{out};
            std::tie(ec, std::ignore) =
                co_await bhttp::async_write_header(stream, sr, use_nothrow_awaitable);
        } else {
            out.body() = std::move(res.body);
            std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, out, use_nothrow_awaitable);
        }
    }
    stream.expires_never();
    co_return !ec;
}

std::vector<std::string_view> transfer_encodings(const RequestMessage& msg) {
    std::vector<std::string_view> values;
    for (const auto& field : msg) {
        if (field.name() == bhttp::field::transfer_encoding) values.push_back(field.value());
    }
    return values;
}

// Counts one answered request and, when asked, writes its access line (DEBUG under
// the server's target): the route pattern, never the raw path, so no query token shows.
void account(metrics::Registry* counts, bool access_line, metrics::Route route,
             metrics::Method method, unsigned status, std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (counts) {
        counts->http_request(route, method, status);
        counts->http_duration(route, elapsed);
    }
    if (access_line) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        log::debug(log_target,
                   {{"route", metrics::label(route)},
                    {"method", metrics::label(method)},
                    {"status", status},
                    {"duration_seconds", seconds}},
                   "{} {} {} {:.6f}s", metrics::label(method), metrics::label(route), status, seconds);
    }
}

// One connection from accept to close, on its own strand. `slot` is this
// connection's place in the server's count; dropping it tells the accept loop.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      std::shared_ptr<Shared> shared, std::stop_token stop_token,
                                      std::shared_ptr<Tracked> tracked,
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

    metrics::Registry* const counts = shared->metrics;
    for (;;) {
        const auto block = co_await read_header_block(stream, buffer, stop, limits, *tracked);
        if (block.kind == HeaderBlock::Kind::closed) break;
        if (block.kind == HeaderBlock::Kind::evicted) {
            if (counts) counts->idle_connection_closed();
            break;
        }
        // The request is timed when it is counted or shown in the access line.
        const bool access_line = shared->access_lines && log::enabled(log_target, log::Level::debug);
        const auto started =
            counts || access_line ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // each handler sets its own when it reads
        unsigned refusal = 0;
        if (block.kind == HeaderBlock::Kind::malformed) refusal = 400;
        if (block.kind == HeaderBlock::Kind::too_large) refusal = 431;
        if (refusal == 0) {
            beast::error_code ec;
            const auto used = parser.put(net::buffer(buffer.data().data(), block.size), ec);
            buffer.consume(used);
            if (ec || !parser.is_header_done()) {
                refusal = ec == bhttp::error::header_limit ? 431 : 400;
            } else {
                const auto codings = transfer_encodings(parser.get());
                switch (connection::check_framing(parser.get().version(), codings,
                                                  parser.get().count(bhttp::field::content_length) > 0)) {
                    case connection::Framing::ok: break;
                    case connection::Framing::bad_request: refusal = 400; break;
                    case connection::Framing::not_implemented: refusal = 501; break;
                }
                if (refusal == 0 && !connection::host_lines_ok(parser.get().version(),
                                                               parser.get().count(bhttp::field::host)))
                    refusal = 400;
            }
        }
        if (refusal != 0) {
            if (counts || access_line) {
                const auto method = parser.is_header_done()
                                        ? metrics::method_from(parser.get().method_string())
                                        : metrics::Method::other;
                account(counts, access_line, metrics::Route::unmatched, method, refusal, started);
            }
            // Nothing after a request that cannot be framed one way only is read as
            // a request.
            co_await write_bad_request(stream, refusal, limits);
            co_await linger(stream);
            break;
        }

        const auto& msg = parser.get();
        const http::Request req = to_request(msg);
        const bool is_head = msg.method() == bhttp::verb::head;

        ParserBody body(stream, buffer, parser, stop, *shared);
        http::Response res;
        bool failed = false;
        metrics::Route route = metrics::Route::unmatched;
        try {
            res = co_await router->route(req, body, counts || access_line ? &route : nullptr);
        } catch (const std::exception& e) {
            log::error(log_target, "request handler failed: {}", e.what());
            failed = true;
        }
        if (failed) res = http::Response::empty(500);
        // The handler is done with the body: its bytes are free before the reply goes out.
        body.reservation().release();

        const auto next = connection::after_reply(connection::AfterReply{
            .keep_alive = msg.keep_alive() && !failed,
            .stopping = stop.stopped(),
            .body_broken = body.broken(),
            .body_done = parser.is_done(),
            .declared = parser.content_length() ? std::optional(*parser.content_length())
                                                : std::nullopt,
            .awaits_continue = expects_continue(msg) && !body.continue_sent(),
        });
        const bool keep_alive =
            next == connection::Next::keep || next == connection::Next::drain_and_keep;

        const auto method = counts || access_line ? metrics::method_from(msg.method_string())
                                                  : metrics::Method::other;
        if (res.stream && !is_head) {
            if (shared->take_stream()) {
                // Counted as the stream begins; its length is the client's, not a latency.
                if (counts) {
                    counts->http_request(route, method, res.status);
                    counts->stream_opened();
                }
                if (access_line) account(nullptr, true, route, method, res.status, started);
                co_await write_stream(stream, stop, msg.version(), std::move(res), limits);
                if (counts) counts->stream_closed();
                --shared->streams;
                break;
            }
            res = http::Response::text(503, "Too many event streams; try again later");
        }
        // Counted before the reply goes out, so that a client that has its answer finds
        // it counted.
        if (counts || access_line) account(counts, access_line, route, method, res.status, started);

        if (!co_await write_reply(stream, msg.version(), std::move(res), is_head, keep_alive,
                                  limits))
            break;

        switch (next) {
            case connection::Next::keep:
                if (!stop.stopped()) continue;
                break;
            case connection::Next::close: break;
            case connection::Next::linger_and_close: co_await linger(stream); break;
            case connection::Next::drain_and_keep:
            case connection::Next::drain_and_close: {
                // A body the handler did not read must leave the connection before
                // the next request can be parsed.
                parser.body_limit(connection::drain_limit);
                auto drained = co_await read_rest_of_body(stream, buffer, parser, stop, limits,
                                                          body.reservation());
                if (drained.outcome == BodyOutcome::done && next == connection::Next::drain_and_keep &&
                    !stop.stopped())
                    continue;
                break;
            }
        }
        break;
    }

    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

bool is_connection_failure(const boost::system::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_refused ||
           ec == net::error::connection_reset;
}

// "1.2.3.4:port" or "[v6]:port".
boost::system::result<tcp::endpoint> parse_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return net::error::invalid_argument;
    auto host = text.substr(0, colon);
    boost::system::error_code ec;
    net::ip::address ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        ip = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    else
        ip = net::ip::make_address_v4(std::string(host), ec);
    if (ec) return ec;
    auto port_text = text.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
        return net::error::invalid_argument;
    return tcp::endpoint(ip, port);
}

// The serve() body, on the server's own strand.
net::awaitable<boost::system::result<void>> run_server(net::any_io_executor io,
                                                       std::string address,
                                                       std::shared_ptr<const Router> router,
                                                       std::stop_token stop_token, ServeOptions options) {
    auto strand = co_await net::this_coro::executor;
    auto endpoint = parse_address(address);
    if (!endpoint) co_return endpoint.error();

    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec) co_return ec;
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) co_return ec;
    acceptor.bind(*endpoint, ec);
    if (ec) co_return ec;
    acceptor.listen(128, ec);
    if (ec) co_return ec;
    if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

    // Open connections, counted on this strand. Each connection task holds a slot;
    // dropping it posts the decrement here and wakes the loop below, which waits at
    // the cap and, after the stop, until the count reaches zero.
    struct Connections {
        explicit Connections(net::any_io_executor ex) : changed(std::move(ex)) {}
        std::size_t open = 0;
        common::AsyncEvent changed;
        std::list<std::shared_ptr<Tracked>> tracked;  // one per open connection
    };
    auto connections = std::make_shared<Connections>(strand);
    auto shared = std::make_shared<Shared>(options.limits, options.metrics, options.access_lines);
    metrics::Registry* const counts = options.metrics;
    const std::size_t cap = options.limits.max_connections;
    auto last_cap_warning = std::chrono::steady_clock::time_point{};

    // The stop also ends the waits below: the accept through the slot, the wait for
    // a free place and the pause after an error through the connections' event.
    StrandStop stop(strand, stop_token, [connections] { connections->changed.notify_all(); });
    std::vector<connection::OpenConnection> views;
    while (!stop.stopped()) {
        if (cap != 0 && connections->open >= cap) {
            // New connections wait in the listen queue rather than take what the open
            // ones need, unless an idle one can make room. Nothing is decided until a
            // new connection is there.
            // Its outcome shows in stop.stopped() and in the open count below.
            (void)co_await acceptor.async_wait(
                tcp::acceptor::wait_read, net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
            if (stop.stopped()) break;
            if (connections->open < cap) continue;
            const auto now = std::chrono::steady_clock::now();
            views.clear();
            for (const auto& t : connections->tracked) {
                const auto since = t->idle_since.load();
                views.push_back(connection::OpenConnection{
                    since == Tracked::busy ? std::nullopt
                                           : std::optional(std::chrono::steady_clock::time_point(
                                                 std::chrono::steady_clock::duration(since))),
                    t->closing});
            }
            const auto room = connection::make_room(views, now);
            if (room.kind == connection::MakeRoom::Kind::close) {
                auto it = std::next(connections->tracked.begin(), static_cast<std::ptrdiff_t>(room.index));
                (*it)->closing = true;
                net::post((*it)->strand, [t = *it] { t->close_if_idle(); });
                // Its slot, or its refusal, wakes this wait.
                co_await connections->changed.wait_until(now + connection::idle_close_grace);
                continue;
            }
            if (last_cap_warning == std::chrono::steady_clock::time_point{} ||
                now - last_cap_warning >= cap_warning_interval) {
                log::warn("ostrand", "{} connections are open, the most allowed; new ones wait until one closes", cap);
                last_cap_warning = now;
            }
            co_await connections->changed.wait_until(room.until);
            continue;
        }
        auto [accept_ec, peer] = co_await acceptor.async_accept(
            net::make_strand(io), net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        if (stop.stopped()) break;
        if (accept_ec) {
            if (is_connection_failure(accept_ec)) continue;
            log::error(log_target, "accept error: {}", accept_ec.message());
            const auto resume = std::chrono::steady_clock::now() + 1s;
            while (!stop.stopped() && std::chrono::steady_clock::now() < resume)
                co_await connections->changed.wait_until(resume);
            continue;
        }
        set_cloexec(peer.native_handle());
        tcp::socket socket(std::move(peer));
        auto conn_ex = socket.get_executor();
        ++connections->open;
        if (counts) counts->connection_opened();
        auto tracked = std::make_shared<Tracked>(conn_ex);
        const auto place = connections->tracked.insert(connections->tracked.end(), tracked);
        tracked->close_refused = [connections, strand, weak = std::weak_ptr<Tracked>(tracked)] {
            net::post(strand, [connections, weak] {
                if (auto t = weak.lock()) t->closing = false;
                connections->changed.notify_all();
            });
        };
        std::shared_ptr<void> slot(nullptr, [connections, strand, counts, place](void*) {
            if (counts) counts->connection_closed();
            net::post(strand, [connections, place] {
                --connections->open;
                connections->tracked.erase(place);
                connections->changed.notify_all();
            });
        });
        net::co_spawn(conn_ex,
                      serve_connection(std::move(socket), router, shared, stop_token, std::move(tracked),
                                       std::move(slot)),
                      [](std::exception_ptr e) {
                          if (!e) return;
                          try {
                              std::rethrow_exception(e);
                          } catch (const std::exception& x) {
                              log::error(log_target, "connection task failed: {}", x.what());
                          }
                      });
    }

    acceptor.close(ec);
    while (connections->open > 0)
        co_await connections->changed.wait();
    co_return boost::system::result<void>{};
}

}  // namespace

net::awaitable<boost::system::result<void>> serve(std::string address,
                                                  std::shared_ptr<const Router> router,
                                                  std::stop_token stop, ServeOptions options) {
    auto ex = co_await net::this_coro::executor;
    co_return co_await net::co_spawn(
        net::make_strand(ex),
        run_server(ex, std::move(address), std::move(router), std::move(stop), std::move(options)),
        net::use_awaitable);
}

}  // namespace ostrand
