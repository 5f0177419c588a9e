/*
 * Splits a relay URL into what a connection needs, then opens the connection step by step:
 * resolve, TCP connect, TLS for wss, WebSocket handshake. Failures come back as text rather than
 * as exceptions from the awaited operations. Around each wait, `abort` holds a function that
 * cancels just that step, and `stopped` is checked as soon as the wait ends.
 */
#include "wallet/relay_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

namespace ostrand::wallet::transport {

// For a wss URL with path /a, query b=1 and no port, this gives port "443" and path "/a?b=1"; a ws
// URL without a port or path gives "80" and "/".
boost::system::result<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string("invalid relay URL");
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    // Schemes are case-insensitive, so "WSS" must count as wss. The unsigned char parameter
    // matters because std::tolower is undefined for negative values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        return std::string("not a ws:// or wss:// URL");
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_name = false;
            break;
        case boost::urls::host_type::ipv6:
            // The address is stored without the brackets it has in the URL, as the resolver needs
            // it; `host_header` below keeps them.
            t.host = u.host_ipv6_address().to_string();
            t.host_is_name = false;
            break;
        default:
            t.host = u.host_address();
            break;
    }
    if (t.host.empty()) return std::string("relay URL without a host");
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

namespace {
constexpr auto nothrow = net::as_tuple(net::use_awaitable);
using tcp = net::ip::tcp;
namespace ssl = net::ssl;
}  // namespace

// The arguments taken by reference must outlive the coroutine, which uses them after each
// suspension. `limit` starts anew for the TCP connect and for the TLS handshake.
net::awaitable<boost::system::result<std::shared_ptr<Socket>, std::string>> open_socket(
    net::any_io_executor ex, const Target& t, ssl::context& tls, std::chrono::steady_clock::duration limit,
    std::function<void()>& abort, const std::atomic<bool>& stopped) {
    const std::string stopping_now = "stopping";
    tcp::resolver resolver(ex);
    abort = [&resolver] { resolver.cancel(); };
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    // The function refers to a local object, so it is cleared once the wait is over and cannot be
    // called on something already gone or moved.
    abort = nullptr;
    // Checked before the error: a cancelled step also reports one, and the caller should see
    // "stopping" instead. It also catches a stop that arrived just as the step succeeded.
    if (stopped) co_return stopping_now;
    if (resolve_ec) co_return resolve_ec.message();

    beast::tcp_stream stream(ex);
    stream.expires_after(limit);
    abort = [&stream] { stream.close(); };
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, nothrow);
    abort = nullptr;
    if (stopped) co_return stopping_now;
    if (connect_ec) co_return connect_ec.message();

    std::shared_ptr<Socket> socket;
    if (!t.tls) {
        socket = std::make_shared<PlainSocket>(std::move(stream));
    } else {
        auto tls_socket = std::make_shared<TlsSocket>(std::move(stream), tls);
        auto& tls_stream = tls_socket->ws().next_layer();
        // The server name extension carries only DNS names, so it is left out for IP addresses.
        if (t.host_is_name && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str()))
            co_return std::string("cannot set the TLS server name");
        tls_stream.set_verify_mode(ssl::verify_peer);
        // verify_peer checks the certificate chain, and this callback also requires the
        // certificate to match the host. Both must be set before the handshake, which would
        // otherwise accept a certificate issued for another host.
        tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
        beast::get_lowest_layer(tls_stream).expires_after(limit);
        abort = [raw = tls_socket.get()] { raw->close(); };
        auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, nothrow);
        abort = nullptr;
        if (stopped) co_return stopping_now;
        if (tls_ec) co_return "TLS: " + tls_ec.message();
        socket = std::move(tls_socket);
    }

    // From here the stream lives inside the socket, so cancelling goes through its close(). The
    // raw pointer is enough because `socket` keeps the object alive during the wait.
    abort = [raw = socket.get()] { raw->close(); };
    auto ws_ec = co_await socket->handshake(t);
    abort = nullptr;
    if (stopped) co_return stopping_now;
    if (ws_ec) co_return "WebSocket: " + ws_ec.message();
    co_return socket;
}

}  // namespace ostrand::wallet::transport
