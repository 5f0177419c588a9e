#pragma once
// The notifications' own metrics: what the wallet announced, what reached the
// event streams and the webhook, who fell behind, and how webhook deliveries went.
// Counted by the drivers (the notification task, the event stream, the webhook's
// delivery loop) into the one instance the composition root owns; any thread,
// relaxed ordering, no lock.

#include "common/metrics.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrand::notifications {

class Metrics final : public metrics::Source {
public:
    enum class NotificationType : std::uint8_t { payment_received, payment_sent, hold_invoice_accepted };
    static constexpr std::size_t notification_type_count = 3;
    static std::string_view label(NotificationType t);

    // Who receives notifications from the broadcast channel.
    enum class Receiver : std::uint8_t { event_stream, webhook };
    static constexpr std::size_t receiver_count = 2;
    static std::string_view label(Receiver r);

    // One webhook request: delivered (2xx), failed (no answer, a time-out, or a status worth
    // another attempt: 408, 429, 5xx), rejected (an answer or address another attempt would
    // not mend).
    enum class WebhookOutcome : std::uint8_t { delivered, rejected, failed };
    static constexpr std::size_t webhook_outcome_count = 3;
    static std::string_view label(WebhookOutcome o);

    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void received(NotificationType type) { inc(received_[index(type)]); }
    void relayed() { inc(relayed_); }    // into the channel, someone listening
    void streamed() { inc(streamed_); }  // written to one event stream
    void lagged(Receiver receiver, std::uint64_t skipped) {
        inc(lags_[index(receiver)]);
        skipped_[index(receiver)].fetch_add(skipped, std::memory_order_relaxed);
    }

    void webhook_attempt(WebhookOutcome outcome) { inc(webhook_attempts_[index(outcome)]); }
    void webhook_retry() { inc(webhook_retries_); }
    void set_webhook_queue_length(std::uint64_t n) { webhook_queue_.store(n, std::memory_order_relaxed); }

    // Every family, each of its fixed label values shown even at 0.
    void render(metrics::TextWriter& out) const override;

private:
    template <class E>
    static constexpr std::size_t index(E e) { return static_cast<std::size_t>(e); }
    static void inc(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

    std::array<std::atomic<std::uint64_t>, notification_type_count> received_{};
    std::atomic<std::uint64_t> relayed_{0};
    std::atomic<std::uint64_t> streamed_{0};
    std::array<std::atomic<std::uint64_t>, receiver_count> lags_{};
    std::array<std::atomic<std::uint64_t>, receiver_count> skipped_{};
    std::array<std::atomic<std::uint64_t>, webhook_outcome_count> webhook_attempts_{};
    std::atomic<std::uint64_t> webhook_retries_{0};
    std::atomic<std::uint64_t> webhook_queue_{0};
};

}  // namespace ostrand::notifications
