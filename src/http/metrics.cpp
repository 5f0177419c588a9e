/*
 * Keeps request counts and durations by label and writes them out as metric families. The request
 * counters form one flat array, route outermost, then method, then status, and the label tables
 * here must keep the same order as the indexes into it. Counters are read one by one while others
 * may be counting, so a rendering is not a snapshot of a single instant.
 */
#include "http/metrics.hpp"

#include <iterator>
#include <utility>

namespace ostrand::http {

namespace {

// Indexed by the Method value, and method_from casts an index back, so the order must match the
// enum, with "other" last.
constexpr std::string_view method_labels[method_count] = {"GET", "HEAD", "POST", "OPTIONS", "other"};

// In the order of known_statuses, since status_index returns a position in that list; "other"
// takes the index one past its end.
constexpr std::string_view status_labels[status_count] = {
    "200", "204", "400", "401", "403", "404", "405", "408",
    "413", "415", "422", "431", "500", "501", "503", "other",
};
// Checks the length only: two swapped labels would still compile.
static_assert(std::size(status_labels) == known_statuses.size() + 1);

std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string_view label(Method m) {
    const auto i = static_cast<std::size_t>(m);
    return i < method_count ? method_labels[i] : std::string_view{};
}

Method method_from(std::string_view name) {
    // Stops before the last label, so "other" is never matched but is the fallback. The comparison
    // is case-sensitive: "get" counts as other.
    for (std::size_t i = 0; i + 1 < method_count; ++i)
        if (method_labels[i] == name) return static_cast<Method>(i);
    return Method::other;
}

std::size_t status_index(unsigned status) {
    for (std::size_t i = 0; i < known_statuses.size(); ++i)
        if (known_statuses[i] == status) return i;
    return known_statuses.size();
}

Metrics::Metrics(std::vector<std::string> route_labels) : labels_(std::move(route_labels)) {
    // Added before the arrays are sized, so unmatched requests get cells of their own. With 3
    // routes, 5 methods and 16 statuses that makes 4 * 5 * 16 = 320 counters.
    labels_.emplace_back("unmatched");
    requests_ = std::make_unique<std::atomic<std::uint64_t>[]>(labels_.size() * method_count * status_count);
    durations_ = std::make_unique<metrics::Histogram[]>(labels_.size());
}

std::string_view Metrics::route_label(RouteIndex route) const { return labels_[slot(route)]; }

void Metrics::render(metrics::TextWriter& w) const {
    using Type = metrics::TextWriter::Type;
    w.family("ostrand_http_requests_total",
             "HTTP requests answered on the main port, by route pattern, method and status.",
             Type::counter);
    // Steps with the innermost loop, also past the zero cells that are not written, so it stays
    // aligned with the labels. With 5 methods and 16 statuses, route 1, method 2, status 3 is cell
    // (1 * 5 + 2) * 16 + 3 = 115.
    std::size_t i = 0;
    for (std::size_t route = 0; route < labels_.size(); ++route)
        for (std::size_t method = 0; method < method_count; ++method)
            for (std::size_t status = 0; status < status_count; ++status, ++i)
                if (auto v = load(requests_[i]))
                    w.sample("ostrand_http_requests_total",
                             {{"route", labels_[route]},
                              {"method", method_labels[method]},
                              {"status", status_labels[status]}},
                             v);
    w.family("ostrand_http_request_duration_seconds",
             "Time from a request's head to its reply, by route pattern (event streams are counted, "
             "not timed).",
             Type::histogram);
    for (std::size_t route = 0; route < labels_.size(); ++route) {
        // Read once, so the emptiness test, the buckets and the sum all come from the same copy.
        // The sum is held in nanoseconds and divided by 1e9 for seconds.
        const auto s = durations_[route].read();
        if (s.count() == 0) continue;
        w.histogram("ostrand_http_request_duration_seconds", {{"route", labels_[route]}},
                    metrics::duration_buckets.data(), metrics::duration_buckets.size(), s.counts.data(),
                    static_cast<double>(s.sum_ns) / 1e9);
    }
    w.family("ostrand_http_open_connections", "Open HTTP connections on the main port.", Type::gauge);
    w.sample("ostrand_http_open_connections", {},
             static_cast<std::int64_t>(open_connections_.load(std::memory_order_relaxed)));
    w.family("ostrand_http_open_event_streams", "Open GET /events streams.", Type::gauge);
    w.sample("ostrand_http_open_event_streams", {},
             static_cast<std::int64_t>(open_streams_.load(std::memory_order_relaxed)));
    // Shown once they have counted, so a server that never needed them reports as before.
    if (auto v = load(body_refusals_)) {
        w.family("ostrand_http_body_refusals_total",
                 "Requests answered 503 because request bodies held all the memory allowed them.",
                 Type::counter);
        w.sample("ostrand_http_body_refusals_total", {}, v);
    }
    if (auto v = load(idle_closed_)) {
        w.family("ostrand_http_idle_closed_total",
                 "Idle connections closed at the connection cap to make room for a new one.",
                 Type::counter);
        w.sample("ostrand_http_idle_closed_total", {}, v);
    }
}

}  // namespace ostrand::http
