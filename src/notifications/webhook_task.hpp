#pragma once
// Webhook delivery: every record that reaches the task's receiver is posted to the
// webhook address as its JSON text.
//
// By default (no secret, no retries) exactly as it always was: one request at a
// time, one attempt each, any answer counts as delivered. Opt-in:
//  - signing (WEBHOOK_SECRET): each request carries the Standard Webhooks headers
//    webhook-id (the notification id), webhook-timestamp (Unix seconds at this
//    attempt) and webhook-signature ("v1,<base64 HMAC-SHA256>", one per secret);
//  - retries (WEBHOOK_RETRIES=N): see WebhookTask below.

#include "notifications/metrics.hpp"
#include "notifications/payload.hpp"
#include "notifications/retry.hpp"
#include "notifications/signature.hpp"
#include "notifications/webhook_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::notifications {

// Notifications waiting for delivery (retries on) at most; past it the oldest is
// dropped.
inline constexpr std::size_t default_delivery_queue_bound = 1000;

// The headers a signed (or identified) attempt carries: webhook-id,
// webhook-timestamp and, with keys, webhook-signature over "id.timestamp.body".
std::vector<std::string> webhook_headers(const std::vector<SigningKey>& keys, const Message& message,
                                         std::int64_t timestamp);

// Where a delivery's life shows beyond the metrics and the log, for tests that
// follow it step by step. Each is called on the delivery thread, never under its
// lock; any may be empty.
struct DeliveryHooks {
    // An attempt ended: its outcome (a 500 with retries off is gave_up).
    std::function<void(Outcome)> attempt_ended;
    // A retry is scheduled this long from now.
    std::function<void(std::chrono::milliseconds)> retry_scheduled;
    // The number of deliveries waiting changed (retries on).
    std::function<void(std::size_t)> queue_length;
};

struct WebhookSettings {
    std::string url;
    std::vector<SigningKey> secrets;  // empty: unsigned requests
    RetryPolicy retry;                // max_retries 0: one attempt, as before
    std::size_t queue_bound = default_delivery_queue_bound;
    WebhookOptions options;
    DeliveryHooks hooks;
};

// The webhook task: an intake on a strand of the service's executor moves records
// from the channel into the delivery queue, and one thread of the task's own
// delivers from it, one blocking request at a time, in order of due time: a new
// notification is due at once, a failed one again after its back-off (1 s doubling
// to 5 min, with jitter, or Retry-After), so a delivery waiting to be retried never
// holds up the ones behind it.
//
// Retries on: the intake takes every record at once (the queue is bounded by
// queue_bound, past it the oldest is dropped with a WARN), so the channel never
// fills up behind a slow receiver; every failed attempt gives one WARN line.
// Retries off: a delivery never waits again, so the intake takes the next record
// only once the one before has ended; a backlog stays in the channel, where lag is
// decided. A failed delivery and a lag notice each give one WARN line.
//
// Counts attempts, retries, the queue's length and the webhook's lags into
// `metrics`, which must outlive the task.
class WebhookTask {
public:
    WebhookTask(boost::asio::any_io_executor ex, WebhookSettings settings, Receiver receiver, Metrics& metrics,
                std::unique_ptr<DeliveryQueue> queue = nullptr);
    // stop(), then join().
    ~WebhookTask();
    WebhookTask(const WebhookTask&) = delete;
    WebhookTask& operator=(const WebhookTask&) = delete;

    // The orderly stop, any thread, returns at once: nothing is attempted after it.
    // Retries on: the deliveries waiting (new ones and pending retries) are dropped,
    // and a WARN line says how many, counting an attempt in flight, which is left
    // to end on its own (within the request time limit).
    void stop();

    // Waits for the delivery thread: until the channel has ended and every delivery
    // has ended, or until an attempt in flight at stop() has ended.
    void join();
    // After stop(): waits up to `within` for the attempt in flight, if any, to end, so
    // that a delivery queue that keeps a record of attempts records its outcome. True
    // when none is in flight any more. Any thread but the delivery's own.
    bool settle(std::chrono::milliseconds within);

    std::size_t queued() const;  // deliveries waiting

    // A delivery may be due that the intake did not bring (one made to wait again in
    // the store): the delivery loop looks at its queue now rather than at its next
    // due time. Any thread.
    void wake();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread delivery_;
};

}  // namespace ostrand::notifications
