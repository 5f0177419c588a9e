/*
 * Turns the notification counters into metrics text: render() walks the families in a fixed order
 * and reads one atomic for each sample. The tables hold the label words once, for render(), which
 * indexes them directly, and for the label() overloads, which go through pick(). Counting goes on
 * while render() runs, so the samples are not one snapshot: a counter read late may include events
 * that one read early lacks.
 */
#include "notifications/metrics.hpp"

namespace ostrand::notifications {

namespace {

// Indexed by the enumerator's value, so the order must follow the enum's: payment_sent is 1 and
// has to stay second. A missing label would still compile and come out as an empty string.
constexpr std::string_view notification_type_labels[Metrics::notification_type_count] = {
    "payment_received", "payment_sent", "hold_invoice_accepted"};
constexpr std::string_view receiver_labels[Metrics::receiver_count] = {"event_stream", "webhook"};
constexpr std::string_view webhook_outcome_labels[Metrics::webhook_outcome_count] = {"delivered", "rejected", "failed"};

// N is deduced from the table, so the bound follows its size. A value outside the enum, say 3 with
// three labels, gives an empty view instead of a read past the end.
template <class E, std::size_t N>
std::string_view pick(const std::string_view (&table)[N], E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < N ? table[i] : std::string_view{};
}

std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

}  // namespace

std::string_view Metrics::label(NotificationType t) { return pick(notification_type_labels, t); }
std::string_view Metrics::label(Receiver r) { return pick(receiver_labels, r); }
std::string_view Metrics::label(WebhookOutcome o) { return pick(webhook_outcome_labels, o); }

void Metrics::render(metrics::TextWriter& w) const {
    using Type = metrics::TextWriter::Type;
    w.family("ostrand_notifications_received_total", "Wallet notifications received, by type.", Type::counter);
    for (std::size_t t = 0; t < notification_type_count; ++t)
        w.sample("ostrand_notifications_received_total", {{"type", notification_type_labels[t]}},
                 load(received_[t]));
    w.family("ostrand_notifications_relayed_total",
             "Notifications passed on while an event stream or the webhook was listening.", Type::counter);
    w.sample("ostrand_notifications_relayed_total", {}, load(relayed_));
    w.family("ostrand_notifications_streamed_total", "Notifications written to event streams, once per stream.",
             Type::counter);
    w.sample("ostrand_notifications_streamed_total", {}, load(streamed_));
    w.family("ostrand_notification_lags_total", "Times a receiver fell behind and lost notifications, by receiver.",
             Type::counter);
    // A receiver that loses 5 notifications at one go adds 1 here and 5 to the skipped family
    // below.
    for (std::size_t i = 0; i < receiver_count; ++i)
        w.sample("ostrand_notification_lags_total", {{"receiver", receiver_labels[i]}}, load(lags_[i]));
    w.family("ostrand_notifications_skipped_total", "Notifications a receiver lost by falling behind, by receiver.",
             Type::counter);
    for (std::size_t i = 0; i < receiver_count; ++i)
        w.sample("ostrand_notifications_skipped_total", {{"receiver", receiver_labels[i]}}, load(skipped_[i]));

    w.family("ostrand_webhook_attempts_total", "Webhook requests by outcome.", Type::counter);
    for (std::size_t i = 0; i < webhook_outcome_count; ++i)
        w.sample("ostrand_webhook_attempts_total", {{"outcome", webhook_outcome_labels[i]}},
                 load(webhook_attempts_[i]));
    w.family("ostrand_webhook_retries_total", "Webhook requests that repeated a failed one.", Type::counter);
    w.sample("ostrand_webhook_retries_total", {}, load(webhook_retries_));
    // A gauge, as this value is overwritten with the current length and can fall.
    w.family("ostrand_webhook_queue_length", "Notifications waiting for webhook delivery.", Type::gauge);
    w.sample("ostrand_webhook_queue_length", {}, load(webhook_queue_));
}

}  // namespace ostrand::notifications
