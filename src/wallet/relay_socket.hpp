#pragma once
// The relay pool's transport: a relay URL's target, opening one WebSocket to it, plain
// or TLS, and reading whole messages from it with a size limit. Only relay_pool.cpp
// uses it.

#include "wallet/relay_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstddef>
#include <string>

namespace ostrand::wallet::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Messages above this are read to their end and dropped; above the hard limit the
// connection is closed.
inline constexpr std::size_t max_message_bytes = relay::default_max_message_bytes;
inline constexpr std::size_t hard_message_limit = 64 * 1024 * 1024;

struct Target {
    bool tls = false;
    bool host_is_name = true;  // not an IP literal: send SNI
    std::string host;          // for resolving and certificate checks
    std::string port;
    std::string host_header;  // host[:port] as in the URL
    std::string path;         // path and query, at least "/"
};

// The target of a relay URL, or why the relay cannot be used.
boost::system::result<Target, std::string> parse_target(const std::string& url);

// One message read from a relay.
struct Incoming {
    std::string text;
    bool oversized = false;  // longer than max_message_bytes: skipped, `text` is empty
};

// One WebSocket, plain or TLS. One reader and one writer at a time.
class Socket {
public:
    virtual ~Socket() = default;
    virtual net::awaitable<beast::error_code> handshake(const Target& target) = 0;
    virtual net::awaitable<beast::error_code> write(const std::string& text) = 0;
    // The next message.
    virtual net::awaitable<boost::system::result<Incoming>> read() = 0;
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
        auto [ec] = co_await ws_.async_handshake(target.host_header, target.path, net::as_tuple(net::use_awaitable));
        ws_.text(true);
        co_return ec;
    }

    net::awaitable<beast::error_code> write(const std::string& text) override {
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
        co_return ec;
    }

    net::awaitable<boost::system::result<Incoming>> read() override {
        Incoming in;
        for (;;) {
            buffer_.clear();
            auto [ec, n] = co_await ws_.async_read_some(buffer_, 64 * 1024, net::as_tuple(net::use_awaitable));
            if (ec) co_return ec;
            if (!in.oversized) {
                if (in.text.size() + buffer_.size() > max_message_bytes) {
                    in.oversized = true;
                    std::string().swap(in.text);
                } else if (in.text.empty()) {
                    in.text = beast::buffers_to_string(buffer_.data());
                } else {
                    in.text += beast::buffers_to_string(buffer_.data());
                }
            }
            if (ws_.is_message_done()) co_return std::move(in);
        }
    }

    net::awaitable<beast::error_code> close_normally() override {
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
        co_return ec;
    }

    void close() override { beast::get_lowest_layer(ws_).close(); }

private:
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
};

using PlainSocket = WsSocket<beast::tcp_stream>;
using TlsSocket = WsSocket<beast::ssl_stream<beast::tcp_stream>>;

// Resolves, connects, makes the TLS handshake (verifying the host name, with SNI for
// a name) when the target asks for it, then the WebSocket handshake: a socket, or why
// not ("stopping" once `stopped`). Each step but the last within `limit`. While a step
// waits, `abort` holds a call that ends the wait (the pool's stop calls it).
net::awaitable<boost::system::result<std::shared_ptr<Socket>, std::string>> open_socket(
    net::any_io_executor ex, const Target& t, net::ssl::context& tls, std::chrono::steady_clock::duration limit,
    std::function<void()>& abort, const std::atomic<bool>& stopped);

}  // namespace ostrand::wallet::transport
