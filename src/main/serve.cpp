#include "main/serve.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <tuple>

namespace ostrand {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// Target of the server's own lines; outside `ostrand` so the default filter
// leaves them out.
constexpr std::string_view log_target = "http_server";

constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::size_t read_buffer_limit = 64 * 1024;
// An unread body up to this size is read and dropped after the reply so the
// connection can carry the next request; a bigger one closes the connection.
constexpr std::uint64_t drain_limit = 64 * 1024;
// After a reply that ends the connection with request bytes still unread, keep
// reading (and dropping) for a moment: closing with unread data resets the
// connection and may destroy the reply before the client has read it.
constexpr auto linger_time = 1s;
constexpr std::size_t linger_limit = 1024 * 1024;
// A stream's last write after the stop began (final chunk) gets this long.
constexpr auto final_write_time = 2s;

// The stop notice as seen from one strand: wait() completes once the notice has
// been triggered, at once when it already was. On the owner's strand only.
class StrandStop {
public:
    StrandStop(net::any_io_executor strand, StopNotice& notice)
        : timer_(std::make_shared<net::steady_timer>(strand,
                                                     net::steady_timer::time_point::max())) {
        watch_ = notice.watch([timer = timer_, strand] {
            // A passed expiry both ends the waits in progress and makes later ones
            // complete at once.
            net::post(strand, [timer] { timer->expires_at(net::steady_timer::time_point{}); });
        });
    }

    bool stopped() const { return timer_->expiry() == net::steady_timer::time_point{}; }

    net::awaitable<void> wait() { co_await timer_->async_wait(use_nothrow_awaitable); }

    // Calls `handler` once the stop has begun, or with operation_aborted when this
    // object goes away first (either way with an error code: test stopped()).
    template <class Handler>
    void async_wait(Handler handler) {
        timer_->async_wait(std::move(handler));
    }

private:
    std::shared_ptr<net::steady_timer> timer_;
    StopNotice::Watch watch_;
};

std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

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

using Parser = bhttp::request_parser<bhttp::string_body>;

// The request body, read on demand from the connection's parser. A client that
// stops sending halfway cannot hold up the stop: the read gives up when it begins.
class ParserBody final : public http::BodySource {
public:
    ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, StrandStop& stop)
        : socket_(socket), buffer_(buffer), parser_(parser), stop_(stop) {}

    // Whether the handler asked for the 100 Continue that an "Expect" header waits for.
    bool continue_sent() const { return continue_sent_; }
    // Whether reading failed, leaving the connection at an unknown point.
    bool broken() const { return broken_; }

    net::awaitable<Read> read(std::size_t limit) override {
        if (read_once_) co_return Read{Status::failed, {}, "the body was already read"};
        read_once_ = true;
        if (parser_.is_done()) co_return Read{Status::ok, std::move(parser_.get().body()), {}};
        auto declared = parser_.content_length();
        if (declared && *declared > limit) co_return Read{Status::too_large, {}, {}};

        if (expects_continue(parser_.get())) {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await net::async_write(socket_, net::buffer(interim),
                                                     use_nothrow_awaitable);
            if (ec) {
                broken_ = true;
                co_return Read{Status::failed, {}, ec.message()};
            }
            continue_sent_ = true;
        }

        parser_.body_limit(limit);
        auto got = co_await (bhttp::async_read(socket_, buffer_, parser_, use_nothrow_awaitable) ||
                             stop_.wait());
        if (got.index() == 1) {
            broken_ = true;
            co_return Read{Status::failed, {}, "the server is stopping"};
        }
        auto [ec, n] = std::get<0>(got);
        if (ec == bhttp::error::body_limit) {
            broken_ = true;
            co_return Read{Status::too_large, {}, {}};
        }
        if (ec) {
            broken_ = true;
            co_return Read{Status::failed, {}, ec.message()};
        }
        co_return Read{Status::ok, std::move(parser_.get().body()), {}};
    }

    static bool expects_continue(const bhttp::request<bhttp::string_body>& msg) {
        auto expect = msg[bhttp::field::expect];
        return msg.version() >= 11 && beast::iequals(expect, "100-continue");
    }

private:
    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    StrandStop& stop_;
    bool read_once_ = false;
    bool continue_sent_ = false;
    bool broken_ = false;
};

http::Request to_request(const bhttp::request<bhttp::string_body>& msg) {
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
net::awaitable<void> linger(tcp::socket& socket) {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto discard = [&socket]() -> net::awaitable<void> {
        std::array<char, 4096> sink;
        std::size_t total = 0;
        while (total < linger_limit) {
            auto [ec, n] =
                co_await socket.async_read_some(net::buffer(sink), use_nothrow_awaitable);
            if (ec) co_return;
            total += n;
        }
    };
    net::steady_timer timer(co_await net::this_coro::executor, linger_time);
    co_await (discard() || timer.async_wait(use_nothrow_awaitable));
}

net::awaitable<void> write_bad_request(tcp::socket& socket, unsigned status) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(status), 11};
    out.set(bhttp::field::date, http_date());
    out.content_length(0);
    out.keep_alive(false);
    co_await bhttp::async_write(socket, out, use_nothrow_awaitable);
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
// outstanding for the stream's life.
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
// ends a write in progress. A waiting stream holds just three operations: the
// body's own wait, one read and one stop watch.
net::awaitable<void> write_stream(tcp::socket& socket, StrandStop& stop, unsigned version,
                                  http::Response res) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> out{bhttp::status::ok, version};
    fill_header(out, res, false);
    if (chunked) out.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{out};
    auto [hec, hn] = co_await bhttp::async_write_header(socket, sr, use_nothrow_awaitable);
    if (hec) co_return;

    auto end = std::make_shared<StreamEnd>();
    end->body = res.stream;
    watch_peer(socket, end);
    stop.async_wait([end, &socket](beast::error_code) {
        if (end->over) return;
        end->stopping = true;
        end->interrupt();
        if (end->writing) {
            beast::error_code ignored;
            socket.cancel(ignored);
        }
    });

    for (;;) {
        const http::Piece piece = co_await res.stream->next();
        if (!piece || end->peer_gone || end->stopping) break;
        if (piece->empty()) continue;  // an empty chunk would end the body
        end->writing = true;
        beast::error_code ec;
        if (chunked) {
            std::tie(ec, std::ignore) = co_await net::async_write(
                socket, bhttp::make_chunk(net::buffer(*piece)), use_nothrow_awaitable);
        } else {
            std::tie(ec, std::ignore) =
                co_await net::async_write(socket, net::buffer(*piece), use_nothrow_awaitable);
        }
        end->writing = false;
        if (ec) break;
    }
    end->over = true;
    if (end->peer_gone) co_return;  // client gone: nothing left to finish

    res.stream.reset();  // releases the stream's resources before the close
    if (chunked) {
        net::steady_timer timer(co_await net::this_coro::executor, final_write_time);
        co_await (net::async_write(socket, bhttp::make_chunk_last(), use_nothrow_awaitable) ||
                  timer.async_wait(use_nothrow_awaitable));
    }
}

// One connection from accept to close, on its own strand. `share` is this task's
// part of the completion notice that serve() waits on.
net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      StopNotice notice, [[maybe_unused]] std::shared_ptr<void> share) {
    StrandStop stop(co_await net::this_coro::executor, notice);
    beast::flat_buffer buffer(read_buffer_limit);

    for (;;) {
        Parser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none);  // each handler sets its own when it reads

        // Idle between requests: the stop closes the connection here.
        auto got = co_await (bhttp::async_read_header(socket, buffer, parser,
                                                      use_nothrow_awaitable) ||
                             stop.wait());
        if (got.index() == 1) break;
        if (auto ec = std::get<0>(std::get<0>(got))) {
            const bool malformed = ec.category() == bhttp::make_error_code(
                                                        bhttp::error::end_of_stream).category() &&
                                   ec != bhttp::error::end_of_stream &&
                                   ec != bhttp::error::partial_message;
            if (malformed) {
                co_await write_bad_request(
                    socket, ec == bhttp::error::header_limit ? 431 : 400);
                co_await linger(socket);
            }
            break;
        }

        const auto& msg = parser.get();
        const http::Request req = to_request(msg);
        const bool is_head = msg.method() == bhttp::verb::head;
        bool keep_alive = msg.keep_alive();

        ParserBody body(socket, buffer, parser, stop);
        http::Response res;
        bool failed = false;
        try {
            res = co_await router->route(req, body);
        } catch (const std::exception& e) {
            log::error(log_target, "request handler failed: {}", e.what());
            failed = true;
        }
        if (failed) {
            res = http::Response::empty(500);
            keep_alive = false;
        }

        // A body the handler did not read must leave the connection before the
        // next request can be parsed.
        bool drain = false;
        bool must_linger = false;
        if (body.broken()) {
            keep_alive = false;
            must_linger = true;
        } else if (!parser.is_done()) {
            auto declared = parser.content_length();
            bool waits_for_continue = ParserBody::expects_continue(msg) && !body.continue_sent();
            if (declared && *declared <= drain_limit && !waits_for_continue) {
                drain = true;
            } else {
                keep_alive = false;
                must_linger = !waits_for_continue;
            }
        }
        if (stop.stopped()) keep_alive = false;

        if (res.stream && !is_head) {
            co_await write_stream(socket, stop, msg.version(), std::move(res));
            break;
        }

        bhttp::response<bhttp::string_body> out{bhttp::status::ok, msg.version()};
        fill_header(out, res, keep_alive);
        if (res.stream) {
            // HEAD on a stream: the GET headers; the stream is dropped unread.
            res.stream.reset();
            bhttp::response_serializer<bhttp::string_body> sr{out};
            auto [ec, n] = co_await bhttp::async_write_header(socket, sr, use_nothrow_awaitable);
            if (ec) break;
        } else {
            out.content_length(res.body.size());
            if (is_head) {
                bhttp::response_serializer<bhttp::string_body> sr{out};
                auto [ec, n] =
                    co_await bhttp::async_write_header(socket, sr, use_nothrow_awaitable);
                if (ec) break;
            } else {
                out.body() = std::move(res.body);
                auto [ec, n] = co_await bhttp::async_write(socket, out, use_nothrow_awaitable);
                if (ec) break;
            }
        }

        if (drain) {
            parser.body_limit(drain_limit);
            auto got = co_await (bhttp::async_read(socket, buffer, parser, use_nothrow_awaitable) ||
                                 stop.wait());
            if (got.index() == 1 || std::get<0>(std::get<0>(got))) break;
        }
        if (!keep_alive) {
            if (must_linger) co_await linger(socket);
            break;
        }
        if (stop.stopped()) break;
    }

    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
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
                                                       StopNotice notice, ServeOptions options) {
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

    // Completion notice: every connection task holds a share; when the last share
    // is dropped, `drained` is set on this strand.
    struct Drain {
        explicit Drain(net::any_io_executor ex) : timer(ex, net::steady_timer::time_point::max()) {}
        net::steady_timer timer;
        bool done = false;
    };
    auto drain = std::make_shared<Drain>(strand);
    std::shared_ptr<void> share(nullptr, [drain, strand](void*) {
        net::post(strand, [drain] {
            drain->done = true;
            drain->timer.cancel();
        });
    });

    StrandStop stop(strand, notice);
    while (!stop.stopped()) {
        auto accepted = co_await (
            acceptor.async_accept(net::make_strand(io), use_nothrow_awaitable) ||
            stop.wait());
        if (accepted.index() == 1) break;
        auto [accept_ec, peer] = std::move(std::get<0>(accepted));
        if (accept_ec) {
            if (is_connection_failure(accept_ec)) continue;
            log::error(log_target, "accept error: {}", accept_ec.message());
            net::steady_timer pause(strand, 1s);
            co_await (pause.async_wait(use_nothrow_awaitable) || stop.wait());
            continue;
        }
        set_cloexec(peer.native_handle());
        tcp::socket socket(std::move(peer));
        auto conn_ex = socket.get_executor();
        net::co_spawn(conn_ex, serve_connection(std::move(socket), router, notice, share),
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
    share.reset();
    while (!drain->done) co_await drain->timer.async_wait(use_nothrow_awaitable);
    co_return boost::system::result<void>{};
}

}  // namespace

net::awaitable<boost::system::result<void>> serve(std::string address,
                                                  std::shared_ptr<const Router> router,
                                                  StopNotice stop, ServeOptions options) {
    auto ex = co_await net::this_coro::executor;
    co_return co_await net::co_spawn(
        net::make_strand(ex),
        run_server(ex, std::move(address), std::move(router), std::move(stop), std::move(options)),
        net::use_awaitable);
}

}  // namespace ostrand
