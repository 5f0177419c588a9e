#pragma once
// The catch-up passes' metrics, shown only while catch-up is on: what the passes
// recovered, by type, and how long the last completed pass took. Any thread.

#include "common/metrics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrand::notifications {

class CatchUpMetrics final : public metrics::Source {
public:
    enum class Type : std::uint8_t { payment_received, payment_sent };

    void recovered(Type type) { recovered_[static_cast<std::size_t>(type)].fetch_add(1, std::memory_order_relaxed); }
    void pass_took(std::chrono::microseconds d) {
        last_pass_us_.store(static_cast<std::uint64_t>(d.count()), std::memory_order_relaxed);
    }

    void render(metrics::TextWriter& out) const override;

private:
    std::array<std::atomic<std::uint64_t>, 2> recovered_{};
    std::atomic<std::uint64_t> last_pass_us_{0};
};

}  // namespace ostrand::notifications
