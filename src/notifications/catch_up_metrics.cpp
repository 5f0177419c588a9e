/*
 * Writes the catch-up numbers as two metric families, each declared before its samples. The values
 * are relaxed atomics read one by one, so a render during a pass may mix older and newer ones.
 */
#include "notifications/catch_up_metrics.hpp"

namespace ostrand::notifications {

void CatchUpMetrics::render(metrics::TextWriter& w) const {
    using MetricType = metrics::TextWriter::Type;
    w.family("ostrand_notifications_recovered_total",
             "Notifications recovered from the wallet's transaction list by catch-up passes, by type.",
             MetricType::counter);
    w.sample("ostrand_notifications_recovered_total", {{"type", "payment_received"}},
             recovered_[0].load(std::memory_order_relaxed));
    // Index 1 is Type::payment_sent; the enum's order fixes which slot recovered() counts into.
    w.sample("ostrand_notifications_recovered_total", {{"type", "payment_sent"}},
             recovered_[1].load(std::memory_order_relaxed));
    w.family("ostrand_catch_up_last_pass_seconds", "How long the last completed catch-up pass took.",
             MetricType::gauge);
    w.sample_double("ostrand_catch_up_last_pass_seconds", {},
                    static_cast<double>(last_pass_us_.load(std::memory_order_relaxed)) / 1e6);
}

}  // namespace ostrand::notifications
