// The notifications' metrics as a scrape shows them.

#include "notifications/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrand::notifications {
namespace {

std::string rendered(const Metrics& m) {
    std::string out;
    metrics::TextWriter w(out);
    m.render(w);
    return out;
}

bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

// Small fixed label sets show every value, so a dashboard's series exist from the start.
TEST(NotificationMetrics, AFreshSourceShowsEveryFixedValueAtZero) {
    const auto text = rendered(Metrics{});
    for (const char* line : {"ostrand_notifications_received_total{type=\"payment_sent\"} 0",
                             "ostrand_notifications_received_total{type=\"hold_invoice_accepted\"} 0",
                             "ostrand_notification_lags_total{receiver=\"webhook\"} 0",
                             "ostrand_notifications_skipped_total{receiver=\"event_stream\"} 0",
                             "ostrand_webhook_attempts_total{outcome=\"rejected\"} 0",
                             "ostrand_webhook_queue_length 0"})
        EXPECT_TRUE(has(text, line)) << line;
}

// A lag counts once and adds what it skipped, to its own receiver only.
TEST(NotificationMetrics, LagsCountPerReceiverAndSkippedAddsUp) {
    Metrics m;
    m.lagged(Metrics::Receiver::webhook, 3);
    m.lagged(Metrics::Receiver::webhook, 4);
    m.set_webhook_queue_length(9);
    m.set_webhook_queue_length(2);  // a gauge: the last value stands
    const auto text = rendered(m);
    EXPECT_TRUE(has(text, "ostrand_notification_lags_total{receiver=\"webhook\"} 2"));
    EXPECT_TRUE(has(text, "ostrand_notifications_skipped_total{receiver=\"webhook\"} 7"));
    EXPECT_TRUE(has(text, "ostrand_notification_lags_total{receiver=\"event_stream\"} 0"));
    EXPECT_TRUE(has(text, "ostrand_webhook_queue_length 2"));
}

}  // namespace
}  // namespace ostrand::notifications
