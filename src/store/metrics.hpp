#pragma once
// The store's own metrics: how long its calls take, how many of them failed, and
// how many webhook deliveries wait in it. Only a service with a store adds this
// Source to its registry. Any thread, relaxed ordering, no lock.
//
// Timed where the database is called: Store::call (the journal, the operations
// port) and the webhook's store queue (its own connection). A call is one backend
// function: a statement, or the few of one transaction.

#include "common/metrics.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrand::store {

class Metrics final : public metrics::Source {
public:
    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One backend call ended after `elapsed`; `ok` false when it returned an error.
    void call_ended(std::chrono::nanoseconds elapsed, bool ok) {
        duration_.observe(elapsed);
        if (!ok) errors_.fetch_add(1, std::memory_order_relaxed);
    }
    // The deliveries in state `waiting`, as last read from the store.
    void set_waiting(std::uint64_t n) { waiting_.store(n, std::memory_order_relaxed); }

    void render(metrics::TextWriter& out) const override;

private:
    metrics::Histogram duration_;
    std::atomic<std::uint64_t> errors_{0};
    std::atomic<std::uint64_t> waiting_{0};
};

// Times one backend call into `metrics` (when there is one) and returns its result.
// A result with an error counts as failed; any other value as done.
template <class F>
auto timed(Metrics* metrics, F&& f) -> decltype(f()) {
    if (!metrics) return f();
    const auto started = std::chrono::steady_clock::now();
    auto result = f();
    bool ok = true;
    if constexpr (requires { result.has_error(); }) ok = !result.has_error();
    metrics->call_ended(std::chrono::steady_clock::now() - started, ok);
    return result;
}

}  // namespace ostrand::store
