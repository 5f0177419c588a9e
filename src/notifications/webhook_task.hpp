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

#include "notifications/payload.hpp"
#include "notifications/retry.hpp"
#include "notifications/signature.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrand::notifications {

// A receiver's reply body is read and thrown away up to this many bytes, enough for
// any acknowledgement; past it the transfer stops and the connection is dropped.
// The status already received decides the delivery's outcome.
inline constexpr std::size_t max_reply_body_bytes = 64 * 1024;

// Notifications waiting for delivery (retries on) at most; past it the oldest is
// dropped.
inline constexpr std::size_t default_delivery_queue_bound = 1000;

struct WebhookOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{30'000};  // whole attempt, redirects included
};

// A blocking HTTP/1.1 client on libcurl. One easy handle for its whole life, so
// connections to the webhook host are pooled and reused (idle ones dropped after
// 90 s). Proxy variables are read once, at construction. One thread at a time.
class WebhookClient {
public:
    explicit WebhookClient(WebhookOptions options = {});
    ~WebhookClient();
    WebhookClient(const WebhookClient&) = delete;
    WebhookClient& operator=(const WebhookClient&) = delete;

    // POSTs `json` to `url` (interpreted anew on every call), with `extra_headers`
    // ("Name: value") after the usual ones, following up to max_redirects redirects
    // that follow_redirect() allows (the same origin only; 307 and 308 repeat the
    // request whole, the others turn it into a GET). answered when a final response
    // head arrived, whatever its status and however long its body (its status and
    // Retry-After come along); otherwise the failure and its description, which shows
    // the address as shown_url() does: "builder error" (unusable address; nothing was
    // sent), "error sending request for url (...)" or "error following redirect for
    // url (...)" (a redirect to another origin or scheme, the eleventh redirect, or a
    // redirect answer whose body runs past max_reply_body_bytes: none is followed).
    AttemptResult attempt(const std::string& url, const std::string& json,
                          const std::vector<std::string>& extra_headers = {});

    // As attempt() without extra headers: success when answered, else the failure.
    boost::system::result<void, std::string> post(const std::string& url, const std::string& json);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The headers a signed (or identified) attempt carries: webhook-id,
// webhook-timestamp and, with keys, webhook-signature over "id.timestamp.body".
std::vector<std::string> webhook_headers(const std::vector<SigningKey>& keys, const Message& message,
                                         std::int64_t timestamp);

// Single points where a delivery's life shows, for logs and metrics. Each is
// called on the task's threads, never under its lock; any may be empty.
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

// The webhook task.
//
// Retries off: run() takes the next record only after the previous request
// completed, so a backlog stays in the channel, where lag is decided. A failed
// delivery and a lag notice each give one WARN line; neither ends the loop.
//
// Retries on: run() moves every record from the channel into a queue at once
// (bounded: default_delivery_queue_bound, past it the oldest is dropped with a
// WARN), and a worker thread of the task delivers from the queue, one request at
// a time, in order of due time: a new notification is due at once, a failed one
// again after its back-off (1 s doubling to 5 min, with jitter, or Retry-After),
// so a delivery waiting to be retried never holds up the ones behind it. Every
// failed attempt gives one WARN line. stop() abandons whatever waits.
class WebhookTask {
public:
    explicit WebhookTask(WebhookSettings settings);
    ~WebhookTask();
    WebhookTask(const WebhookTask&) = delete;
    WebhookTask& operator=(const WebhookTask&) = delete;

    // Delivers until the channel ends, on the calling thread (it blocks). With
    // retries, returns once every delivery has ended or was abandoned by stop().
    void run(Receiver receiver);

    // The orderly stop, any thread, returns at once. Retries on: the deliveries
    // waiting (new ones and pending retries) are dropped, and a WARN line says how
    // many, counting an attempt in flight, which is left to the end of the
    // process; nothing is attempted after it. Retries off: nothing to do.
    void stop();

    std::size_t queued() const;  // deliveries waiting (retries on)

private:
    void enqueue(std::shared_ptr<const Message> message);
    void close_intake();
    void work();
    void deliver_once(WebhookClient& client, const Message& message);
    // The one WARN line for a delivery the full queue dropped; `total` so far.
    void warn_dropped(const Delivery& dropped, std::uint64_t total) const;

    const WebhookSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    DeliveryQueue queue_;
    std::uint64_t next_seq_ = 0;
    std::uint64_t dropped_ = 0;
    bool intake_closed_ = false;
    bool stopping_ = false;
    bool in_flight_ = false;
};

// Delivers until the channel ends, on the calling thread: WebhookTask::run with
// `url` and `options` and nothing else (no signature, no retries).
void run_webhook(std::string url, Receiver receiver, WebhookOptions options = {});

// Starts the task on a dedicated thread of its own, so blocking requests never
// hold one of the runtime's threads; `ex` is not used for deliveries. The thread is
// detached: at process end a request in flight is abandoned. The handle's stop()
// is the orderly stop.
std::shared_ptr<WebhookTask> start_webhook_task(boost::asio::any_io_executor ex, WebhookSettings settings,
                                                Receiver receiver);
void start_webhook_task(boost::asio::any_io_executor ex, std::string url, Receiver receiver,
                        WebhookOptions options = {});

}  // namespace ostrand::notifications
