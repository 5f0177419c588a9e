/*
 * Checks the HTTP counters from the outside: each rendering test feeds a Metrics object and then
 * searches the text that the registry renders from it. The label tests pin the mappings that keep
 * the number of series bounded, so unknown methods, statuses and routes all fall into a shared
 * catch-all. The last test has several threads update one object without a lock and expects exact
 * totals once they have been joined.
 */
#include "http/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ostrand::http {
namespace {

using namespace std::chrono_literals;

// Builds a new registry on each call, so the text shows the counts as they stand at that moment
// and a test can compare before and after.
std::string rendered(const Metrics& m) {
    metrics::Registry r;
    r.add(m);
    return metrics::render(r, {.version = "t"});
}

TEST(HttpMetricsLabels, MethodsAndStatusesAreBounded) {
    EXPECT_EQ(method_from("GET"), Method::get);
    EXPECT_EQ(method_from("HEAD"), Method::head);
    EXPECT_EQ(method_from("POST"), Method::post);
    EXPECT_EQ(method_from("OPTIONS"), Method::options);
    // Matching is case-sensitive: "get" counts as an unknown method, not as GET.
    EXPECT_EQ(method_from("get"), Method::other);
    EXPECT_EQ(method_from("BREW"), Method::other);
    EXPECT_EQ(label(Method::other), "other");
    EXPECT_EQ(status_index(200), 0u);
    EXPECT_EQ(status_index(503), known_statuses.size() - 1);
    // A status outside the table gets the index one past its last entry, the slot rendered as
    // "other".
    EXPECT_EQ(status_index(418), known_statuses.size());
    EXPECT_EQ(status_index(0), known_statuses.size());
}

// The route labels are the table's, then "unmatched", which also takes every index
// past the table's (no_route included): a stray index never writes out of bounds.
TEST(HttpMetricsLabels, RoutesPastTheTableCountAsUnmatched) {
    Metrics m({"/a", "/b/{id}"});
    EXPECT_EQ(m.route_label(0), "/a");
    EXPECT_EQ(m.route_label(1), "/b/{id}");
    EXPECT_EQ(m.route_label(2), "unmatched");
    EXPECT_EQ(m.route_label(no_route), "unmatched");
    m.request(1, Method::head, 404);
    m.request(2, Method::get, 418);
    // Index 2 and no_route both end in "unmatched", and 418 is not a known status, so these two
    // requests add up to one series with the value 2.
    m.request(no_route, Method::get, 418);
    m.duration(no_route, 1ms);
    const auto text = rendered(m);
    EXPECT_NE(text.find("ostrand_http_requests_total{route=\"/b/{id}\",method=\"HEAD\",status=\"404\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ostrand_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"other\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ostrand_http_request_duration_seconds_count{route=\"unmatched\"} 1\n"), std::string::npos);
    EXPECT_EQ(text.find("route=\"/a\""), std::string::npos);  // never counted: no series
}

// A fresh source shows its gauges and nothing else; the refusal and idle-close
// counters appear once they have counted.
TEST(HttpMetricsRender, FreshSourceShowsOnlyTheGauges) {
    Metrics m({"/a"});
    const auto fresh = rendered(m);
    EXPECT_NE(fresh.find("ostrand_http_open_connections 0\n"), std::string::npos);
    EXPECT_NE(fresh.find("ostrand_http_open_event_streams 0\n"), std::string::npos);
    // Bare names without labels or values, so a series with a zero count would be found as well.
    for (const char* absent : {"ostrand_http_requests_total", "ostrand_http_request_duration_seconds",
                               "ostrand_http_body_refusals_total", "ostrand_http_idle_closed_total"})
        EXPECT_EQ(fresh.find(absent), std::string::npos) << absent;
    m.body_refused();
    m.idle_connection_closed();
    const auto counted = rendered(m);
    EXPECT_NE(counted.find("ostrand_http_body_refusals_total 1\n"), std::string::npos);
    EXPECT_NE(counted.find("ostrand_http_idle_closed_total 1\n"), std::string::npos);
}

// Four threads of 20000 rounds must give exactly 80000; a lost update would show as a smaller
// total.
TEST(HttpMetricsRender, CountsFromManyThreadsAddUp) {
    Metrics m({"/info", "/balance"});
    constexpr int threads = 4;
    constexpr int each = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&m] {
            for (int i = 0; i < each; ++i) {
                m.request(1, Method::get, 200);
                m.duration(1, 2ms);
                m.connection_opened();
                // Each opening is paired with a closing, so the gauge must return to 0 however the
                // threads interleave.
                m.connection_closed();
            }
        });
    // Rendering before the joins could catch counts still in progress.
    for (auto& w : workers) w.join();
    const auto text = rendered(m);
    const auto total = std::to_string(threads * each);
    EXPECT_NE(text.find("ostrand_http_requests_total{route=\"/balance\",method=\"GET\",status=\"200\"} " + total +
                        "\n"),
              std::string::npos);
    EXPECT_NE(text.find("ostrand_http_request_duration_seconds_count{route=\"/balance\"} " + total + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("ostrand_http_open_connections 0\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrand::http
