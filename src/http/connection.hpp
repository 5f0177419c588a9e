#pragma once
// One connection from accept to close: read a request head, route it, write the
// reply, and on to the next. Internal to the server.

#include "http/body_source.hpp"
#include "http/handler.hpp"
#include "http/http_limits.hpp"
#include "http/metrics.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::http {

// What every connection shares: the handler, the limits and the counts they are
// checked against. Any thread.
struct ServerShared {
    ServerShared(std::shared_ptr<const Handler> h, const HttpLimits& l, Metrics* m, bool a)
        : handler(std::move(h)), route_labels(handler->route_labels()), limits(l), counts(m), access_lines(a),
          bodies(l.body_memory, m) {}

    // The label the access line shows for `route`: "unmatched" past the handler's.
    std::string_view route_label(RouteIndex route) const;

    const std::shared_ptr<const Handler> handler;
    const std::vector<std::string> route_labels;
    const HttpLimits limits;
    Metrics* const counts;  // null: nothing is counted
    const bool access_lines;
    std::atomic<std::size_t> streams{0};
    BodyBudget bodies;

    bool take_stream() {
        auto n = streams.load();
        do {
            if (limits.max_streams != 0 && n >= limits.max_streams) return false;
        } while (!streams.compare_exchange_weak(n, n + 1));
        return true;
    }
};

// A connection as the accept loop sees it, so that at the cap the loop can close the
// one idle longest. Shared by the connection's strand and the server's.
struct Tracked {
    explicit Tracked(boost::asio::any_io_executor s) : strand(std::move(s)) {}

    const boost::asio::any_io_executor strand;  // the connection's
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

// Serves `socket` on its own strand until it closes or the stop. `slot` is this
// connection's place in the server's count; dropping it tells the accept loop.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ServerShared> shared, std::stop_token stop_token,
                                              std::shared_ptr<Tracked> tracked, std::shared_ptr<void> slot);

}  // namespace ostrand::http
