/*
 * Writes the store's query durations, error count and waiting deliveries as metric families. The
 * values are read one after another without a lock, so they may stem from slightly different
 * moments.
 */
#include "store/metrics.hpp"

namespace ostrand::store {

void Metrics::render(metrics::TextWriter& w) const {
    using Type = metrics::TextWriter::Type;
    const auto s = duration_.read();
    w.family("ostrand_store_query_duration_seconds", "Duration of the store's database calls.", Type::histogram);
    // The sum is kept in nanoseconds and written in seconds: 2,500,000,000 becomes 2.5.
    w.histogram("ostrand_store_query_duration_seconds", {}, metrics::duration_buckets.data(),
                metrics::duration_buckets.size(), s.counts.data(), static_cast<double>(s.sum_ns) / 1e9);
    w.family("ostrand_store_errors_total", "Database calls of the store that failed.", Type::counter);
    w.sample("ostrand_store_errors_total", {}, errors_.load(std::memory_order_relaxed));
    w.family("ostrand_store_deliveries_waiting", "Webhook deliveries waiting in the store, as last read.",
             Type::gauge);
    w.sample("ostrand_store_deliveries_waiting", {}, waiting_.load(std::memory_order_relaxed));
}

}  // namespace ostrand::store
