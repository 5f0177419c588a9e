#include "http/stream_writer.hpp"

#include "common/unix_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <tuple>

namespace ostrand::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// After a reply that ends the connection with request bytes still unread, keep
// reading (and dropping) for a moment: closing with unread data resets the
// connection and may destroy the reply before the client has read it.
constexpr auto linger_time = 1s;
constexpr std::size_t linger_limit = 1024 * 1024;
// A stream's last write after the stop began (final chunk) gets this long.
constexpr auto final_write_time = 2s;
// An event stream's kernel send buffer (Linux doubles it for its bookkeeping): what a
// client that stops reading can pin in the kernel before the write limit applies.
constexpr int stream_send_buffer = 64 * 1024;

std::string http_date() { return common::http_date(common::unix_now()); }

// Header names that the server sets itself.
bool is_framing_header(std::string_view name) {
    return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
           beast::iequals(name, "date") || beast::iequals(name, "connection");
}

template <class Body>
void fill_header(bhttp::response<Body>& out, const Response& res, bool keep_alive) {
    out.result(res.status);
    for (const auto& [name, value] : res.headers) {
        if (!is_framing_header(name)) out.insert(name, value);
    }
    out.set(bhttp::field::date, http_date());
    out.keep_alive(keep_alive);
}

// What ends a stream from outside its own loop: the client going away or the stop.
// Shared with the watchers' handlers, which may run after the stream is over.
struct StreamEnd {
    std::weak_ptr<StreamBody> body;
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

}  // namespace

net::awaitable<bool> write_reply(beast::tcp_stream& stream, unsigned version, Response res,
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

net::awaitable<void> write_refusal(beast::tcp_stream& stream, unsigned status, const HttpLimits& limits) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(status), 11};
    out.set(bhttp::field::date, http_date());
    out.content_length(0);
    out.keep_alive(false);
    stream.expires_after(limits.write_time);
    co_await bhttp::async_write(stream, out, use_nothrow_awaitable);
    stream.expires_never();
}

net::awaitable<void> write_stream(beast::tcp_stream& stream, StrandStop& stop, unsigned version,
                                  Response res, const HttpLimits& limits) {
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
        const Piece piece = co_await res.stream->next();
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

}  // namespace ostrand::http
