#pragma once
// The HTTP server's metrics: open connections and event streams, body refusals,
// idle connections closed at the cap, and each answered request by route label,
// method and status, with its duration. The route labels are the route table's, in
// its order, then "unmatched" (no route for the path, or a refusal before routing).
// Counting is lock-free (relaxed atomics) from any thread; render() runs on the
// scraping thread.

#include "common/metrics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::http {

// Request methods as counted; anything else is "other".
enum class Method : std::uint8_t { get, head, post, options, other };
inline constexpr std::size_t method_count = 5;
std::string_view label(Method m);           // "GET", "HEAD", "POST", "OPTIONS", "other"
Method method_from(std::string_view name);  // exact, upper case; anything else: other

// Statuses the server answers with; any other counts under "other".
inline constexpr std::array<unsigned, 15> known_statuses = {200, 204, 400, 401, 403, 404, 405, 408,
                                                            413, 415, 422, 431, 500, 501, 503};
inline constexpr std::size_t status_count = known_statuses.size() + 1;
std::size_t status_index(unsigned status);  // known_statuses.size() for "other"

// A route's place in the route labels; any value past the last label counts as
// "unmatched".
using RouteIndex = std::size_t;
inline constexpr RouteIndex no_route = static_cast<RouteIndex>(-1);

class Metrics final : public metrics::Source {
public:
    // `route_labels`: the route table's labels, distinct, in table order.
    explicit Metrics(std::vector<std::string> route_labels);
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The label of `route`: "unmatched" past the table's.
    std::string_view route_label(RouteIndex route) const;

    // Any thread.
    void connection_opened() { add(open_connections_, 1); }
    void connection_closed() { add(open_connections_, -1); }
    void stream_opened() { add(open_streams_, 1); }
    void stream_closed() { add(open_streams_, -1); }
    void body_refused() { inc(body_refusals_); }           // 503: body memory full
    void idle_connection_closed() { inc(idle_closed_); }  // to make room at the cap
    void request(RouteIndex route, Method method, unsigned status) {
        inc(requests_[(slot(route) * method_count + static_cast<std::size_t>(method)) * status_count +
                      status_index(status)]);
    }
    void duration(RouteIndex route, std::chrono::nanoseconds elapsed) {
        durations_[slot(route)].observe(elapsed);
    }

    void render(metrics::TextWriter& out) const override;

private:
    std::size_t slot(RouteIndex route) const { return route < labels_.size() - 1 ? route : labels_.size() - 1; }
    static void inc(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }
    static void add(std::atomic<std::int64_t>& g, std::int64_t d) { g.fetch_add(d, std::memory_order_relaxed); }

    std::vector<std::string> labels_;  // the table's, then "unmatched"
    std::atomic<std::int64_t> open_connections_{0};
    std::atomic<std::int64_t> open_streams_{0};
    std::atomic<std::uint64_t> body_refusals_{0};
    std::atomic<std::uint64_t> idle_closed_{0};
    // [route][method][status], flattened.
    std::unique_ptr<std::atomic<std::uint64_t>[]> requests_;
    std::unique_ptr<metrics::Histogram[]> durations_;  // per route
};

}  // namespace ostrand::http
