/*
 * Binds a listening socket, accepts connections on one strand and runs each as a task on a strand
 * of its own, under an optional cap. The accept loop, the open count and the list of tracked
 * connections belong to the server's strand; a connection's end is posted there and wakes the loop
 * through a shared event. At the cap, newcomers stay in the kernel's queue while the loop asks an
 * idle connection to close or waits. A stop ends the loop, closes the listener and holds the
 * result back until the count is zero.
 */
#include "http/serve.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "http/connection.hpp"
#include "http/connection_policy.hpp"
#include "http/strand_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace ostrand {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using http::StrandStop;
using http::Tracked;

namespace {

// Completions arrive as a tuple led by the error code instead of an exception, so a cancelled or
// failed accept is an ordinary value to test.
constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// Target of the server's own lines; outside `ostrand` so the default filter
// leaves them out.
constexpr std::string_view log_target = "http_server";

// The warning that the connection cap holds new connections back, at most this often.
constexpr auto cap_warning_interval = 60s;

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Errors that concern one queued connection, not the listener: the accept loop retries at once on
// these and pauses on others.
bool is_connection_failure(const boost::system::error_code& ec) {
    return ec == net::error::connection_aborted || ec == net::error::connection_refused ||
           ec == net::error::connection_reset;
}

// "1.2.3.4:port" or "[v6]:port".
boost::system::result<tcp::endpoint> parse_address(std::string_view text) {
    // Splits at the last colon, since a v6 host has its own: "[::1]:8080" gives host "[::1]" and
    // port text "8080". An unbracketed "::1" gives host ":", which the v4 parse refuses.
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
    // The whole text must be a number that fits 16 bits: "80x" stops before the x and "65536" is
    // out of range, so both are refused.
    auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (err != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
        return net::error::invalid_argument;
    return tcp::endpoint(ip, port);
}

// The serve() body, on the server's own strand.
net::awaitable<boost::system::result<void>> run_server(net::any_io_executor io,
                                                       std::string address,
                                                       std::shared_ptr<const http::Handler> handler,
                                                       std::stop_token stop_token, ServeOptions options) {
    auto strand = co_await net::this_coro::executor;
    auto endpoint = parse_address(address);
    if (!endpoint) co_return endpoint.error();

    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec) co_return ec;
    set_cloexec(acceptor.native_handle());
    // Has to come before the bind; it lets a restarted server take the port while old connections
    // on it are in TIME_WAIT.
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
        // A list, because each slot keeps an iterator to its own entry, which must stay valid
        // while others come and go.
        std::list<std::shared_ptr<Tracked>> tracked;  // one per open connection
    };
    auto connections = std::make_shared<Connections>(strand);
    auto shared = std::make_shared<http::ServerShared>(std::move(handler), options.limits, options.metrics,
                                                       options.access_lines);
    http::Metrics* const counts = options.metrics;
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
            // A connection may have closed during the wait; the newcomer is still queued, and the
            // next pass accepts it.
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
                // The views were filled in list order with no suspension since, so the index still
                // names the same connection.
                auto it = std::next(connections->tracked.begin(), static_cast<std::ptrdiff_t>(room.index));
                (*it)->closing = true;
                // The connection may have turned busy since its view was taken, so the close is
                // tried on its own strand; the captured pointer keeps the entry alive until then.
                net::post((*it)->strand, [t = *it] { t->close_if_idle(); });
                // Its slot, or its refusal, wakes this wait.
                co_await connections->changed.wait_until(now + connection::idle_close_grace);
                continue;
            }
            // The empty time point means no warning yet. It is tested apart because the steady
            // clock may have started less than a minute ago, and the difference alone would then
            // hold back the first warning.
            if (last_cap_warning == std::chrono::steady_clock::time_point{} ||
                now - last_cap_warning >= cap_warning_interval) {
                log::warn("ostrand", "{} connections are open, the most allowed; new ones wait until one closes", cap);
                last_cap_warning = now;
            }
            // The queued connection keeps the listener readable, so without this wait the loop
            // would spin.
            co_await connections->changed.wait_until(room.until);
            continue;
        }
        auto [accept_ec, peer] = co_await acceptor.async_accept(
            net::make_strand(io), net::bind_cancellation_slot(stop.slot(), use_nothrow_awaitable));
        // Tested before the error: the stop cancels the accept, which would otherwise be logged as
        // a failure.
        if (stop.stopped()) break;
        if (accept_ec) {
            if (is_connection_failure(accept_ec)) continue;
            log::error(log_target, "accept error: {}", accept_ec.message());
            const auto resume = std::chrono::steady_clock::now() + 1s;
            // The event also fires when a connection closes, so the time is checked again: a wake
            // after 0.2 s goes back to wait for the other 0.8 s.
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
        // Holds the entry weakly, as the entry owns this function and a strong pointer would keep
        // both alive for good. The post brings the change to `closing` onto the server's strand.
        tracked->close_refused = [connections, strand, weak = std::weak_ptr<Tracked>(tracked)] {
            net::post(strand, [connections, weak] {
                if (auto t = weak.lock()) t->closing = false;
                connections->changed.notify_all();
            });
        };
        // Owns no object: the deleter is the point, and runs when the last copy goes, however the
        // task ends. The count and the list entry change in one posted step, so the loop sees them
        // agree.
        std::shared_ptr<void> slot(nullptr, [connections, strand, counts, place](void*) {
            if (counts) counts->connection_closed();
            net::post(strand, [connections, place] {
                --connections->open;
                connections->tracked.erase(place);
                connections->changed.notify_all();
            });
        });
        net::co_spawn(conn_ex,
                      http::serve_connection(std::move(socket), shared, stop_token, std::move(tracked),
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
    // Other notices wake this wait too, so the count is checked each time. No wake is lost, since
    // decrements run on this same strand.
    while (connections->open > 0)
        co_await connections->changed.wait();
    co_return boost::system::result<void>{};
}

}  // namespace

// Runs the server on a new strand over the caller's executor and waits for its result. The plain
// executor is passed along as well, so that connection strands are built on it and not on the
// server's strand.
net::awaitable<boost::system::result<void>> serve(std::string address,
                                                  std::shared_ptr<const http::Handler> handler,
                                                  std::stop_token stop, ServeOptions options) {
    auto ex = co_await net::this_coro::executor;
    co_return co_await net::co_spawn(
        net::make_strand(ex),
        run_server(ex, std::move(address), std::move(handler), std::move(stop), std::move(options)),
        net::use_awaitable);
}

}  // namespace ostrand
