#include "notifications/webhook_task.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "common/unix_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrand::notifications {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "ostrand";

// The reason of a failed attempt, as the WARN line gives it.
std::string reason(const AttemptResult& r) {
    if (r.kind == AttemptResult::Kind::answered) return "answered " + std::to_string(r.status);
    return r.failure;
}

std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

template <class F, class... Args>
void call(const F& hook, Args&&... args) {
    if (hook) hook(std::forward<Args>(args)...);
}

Metrics::WebhookOutcome counted(Outcome outcome) {
    switch (outcome) {
        case Outcome::delivered: return Metrics::WebhookOutcome::delivered;
        case Outcome::failed: return Metrics::WebhookOutcome::rejected;
        case Outcome::retry:
        case Outcome::gave_up: break;
    }
    return Metrics::WebhookOutcome::failed;
}

}  // namespace

std::vector<std::string> webhook_headers(const std::vector<SigningKey>& keys, const Message& message,
                                         std::int64_t timestamp) {
    std::vector<std::string> headers;
    headers.reserve(3);
    headers.push_back("webhook-id: " + message.id);
    headers.push_back("webhook-timestamp: " + std::to_string(timestamp));
    if (!keys.empty())
        headers.push_back("webhook-signature: " + sign_webhook(keys, message.id, timestamp, message.json));
    return headers;
}

// What the intake (on `strand`) and the delivery thread share. The intake may
// outlive the task while it waits on the channel, so both hold it by reference count.
struct WebhookTask::State : std::enable_shared_from_this<WebhookTask::State> {
    State(net::any_io_executor ex, WebhookSettings s, Metrics& m, std::unique_ptr<DeliveryQueue> q)
        : settings(std::move(s)),
          metrics(m),
          strand(net::make_strand(ex)),
          room(strand),
          queue(q ? std::move(q)
                  : std::make_unique<MemoryDeliveryQueue>(std::max<std::size_t>(1, settings.queue_bound))) {}

    const WebhookSettings settings;
    Metrics& metrics;
    const bool retries = settings.retry.max_retries > 0;
    // Without a secret and without retries the request is exactly what it always was.
    const bool identified = retries || !settings.secrets.empty();

    net::strand<net::any_io_executor> strand;
    common::AsyncEvent room;  // on `strand`: a delivery ended, or the stop

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<DeliveryQueue> queue;
    std::uint64_t next_seq = 0;
    std::uint64_t dropped = 0;
    bool intake_closed = false;
    bool stopping = false;
    bool in_flight = false;

    // The queue's length, counted (retries on; without them nothing waits beyond
    // the hand-over, and the gauge stays 0).
    void report_length(std::size_t length) {
        if (!retries) return;
        metrics.set_webhook_queue_length(length);
        call(settings.hooks.queue_length, length);
    }

    // Wakes the intake's wait for room; any thread.
    void wake_intake(bool final) {
        net::post(strand, [self = shared_from_this(), final] {
            if (final) self->room.set();
            else self->room.notify_all();
        });
    }

    // Under `mutex`: whether the intake may take the next record off the channel.
    bool has_room() const { return retries || (queue->empty() && !in_flight); }

    void enqueue(std::shared_ptr<const Message> message) {
        std::optional<Delivery> lost;
        std::uint64_t lost_total = 0;
        std::size_t length = 0;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            lost = queue->push(Delivery{std::move(message), next_seq++, 0, Delivery::Clock::now(), {}});
            if (lost) lost_total = ++dropped;
            length = queue->size();
        }
        changed.notify_all();
        // Single point where the queue grows (or, full, stays as long).
        report_length(length);
        if (lost) warn_dropped(*lost, lost_total);
    }

    void warn_dropped(const Delivery& lost, std::uint64_t total) const {
        log::warn(target,
                  "webhook delivery queue is full ({} waiting): dropped the oldest notification {}; {} dropped so far",
                  queue->bound(), lost.message->id, total);
    }

    void close_intake() {
        {
            std::lock_guard lock(mutex);
            intake_closed = true;
        }
        changed.notify_all();
    }

    // The next delivery due, when it is due; nullopt once stopping, or once the
    // intake has closed and nothing waits.
    std::optional<Delivery> take() {
        std::size_t length = 0;
        std::optional<Delivery> d;
        {
            std::unique_lock lock(mutex);
            for (;;) {
                if (stopping) return std::nullopt;
                if ((d = queue->pop_due(Delivery::Clock::now()))) break;
                if (intake_closed && queue->empty()) return std::nullopt;
                if (auto when = queue->next_due()) changed.wait_until(lock, *when);
                else changed.wait(lock);
            }
            in_flight = true;
            length = queue->size();
        }
        report_length(length);
        return d;
    }

    void deliver(WebhookClient& client, Delivery d, double jitter);
    void work();
    // Moves records from the channel into the queue until the channel ends or the
    // task stops; without retries, one at a time, each once the one before has
    // ended. On `strand`.
    static net::awaitable<void> intake(std::shared_ptr<State> state, Receiver receiver);
};

void WebhookTask::State::deliver(WebhookClient& client, Delivery d, double jitter) {
    ++d.attempts;
    const auto timestamp = static_cast<std::int64_t>(common::unix_now());
    const auto started = std::chrono::steady_clock::now();
    const auto result = client.attempt(settings.url, d.message->json,
                                       identified ? webhook_headers(settings.secrets, *d.message, timestamp)
                                                  : std::vector<std::string>{});
    const auto decision = decide(result, d.attempts, settings.retry, jitter, timestamp);
    d.last.outcome = decision.outcome;
    d.last.duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (result.kind == AttemptResult::Kind::answered) d.last.status = result.status;
    else d.last.failure = result.failure;

    // Single point where an attempt ends, with its outcome.
    metrics.webhook_attempt(counted(decision.outcome));
    call(settings.hooks.attempt_ended, decision.outcome);
    // The attempt's end and its requeueing are one step under the lock, before the
    // line that reports it: a stop sees the delivery either in flight (and it is
    // abandoned at stop) or waiting, never between the two.
    bool stopped = false;
    std::optional<Delivery> lost;
    std::uint64_t lost_total = 0;
    bool requeued = false;
    std::size_t length = 0;
    const auto id = d.message->id;
    const auto attempt = d.attempts;
    {
        std::lock_guard lock(mutex);
        in_flight = false;
        stopped = stopping;  // if so, stop() already counted this one
        if (!stopped && decision.outcome == Outcome::retry) {
            lost = queue->retry_at(std::move(d), Delivery::Clock::now() + decision.delay);
            if (lost) lost_total = ++dropped;
            requeued = true;
            length = queue->size();
        } else {
            queue->done(d);
        }
    }
    changed.notify_all();  // settle() waits for the attempt in flight to end
    if (!retries) wake_intake(false);

    if (!retries) {
        // One attempt, and any answer counts: only a request without one is reported.
        if (result.kind != AttemptResult::Kind::answered)
            log::warn(target, "webhook delivery failed: {}", result.failure);
        return;
    }
    const unsigned most = settings.retry.max_retries + 1;
    switch (decision.outcome) {
        case Outcome::delivered:
            break;
        case Outcome::retry:
            if (stopped)
                log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; abandoned at stop)",
                          reason(result), id, attempt, most);
            else
                log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; next in {})", reason(result),
                          id, attempt, most, seconds_text(decision.delay));
            break;
        case Outcome::gave_up:
            log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; giving up)", reason(result), id,
                      attempt, most);
            break;
        case Outcome::failed:
            log::warn(target, "webhook delivery failed: {} ({}, attempt {} of {}; not retried)", reason(result), id,
                      attempt, most);
            break;
    }
    if (requeued && !stopped) {
        // Single points where a retry is scheduled and the queue grows.
        metrics.webhook_retry();
        call(settings.hooks.retry_scheduled, decision.delay);
        report_length(length);
        if (lost) warn_dropped(*lost, lost_total);
    }
}

void WebhookTask::State::work() {
    WebhookClient client(settings.options);
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    while (auto d = take()) deliver(client, std::move(*d), jitter(random));
}

WebhookTask::WebhookTask(net::any_io_executor ex, WebhookSettings settings, Receiver receiver, Metrics& metrics,
                         std::unique_ptr<DeliveryQueue> queue)
    : state_(std::make_shared<State>(std::move(ex), std::move(settings), metrics, std::move(queue))) {
    delivery_ = std::thread([state = state_] {
        try {
            state->work();
        } catch (const std::exception& e) {
            log::error(target, "webhook task ended: {}", e.what());
        }
    });
    net::co_spawn(state_->strand, State::intake(state_, std::move(receiver)), [state = state_](std::exception_ptr e) {
        state->close_intake();
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error(target, "webhook task ended: {}", ex.what());
        } catch (...) {
            log::error(target, "webhook task ended: {}", "unknown exception");
        }
    });
}

WebhookTask::~WebhookTask() {
    stop();
    join();
}

void WebhookTask::join() {
    if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
}

void WebhookTask::stop() {
    auto& s = *state_;
    std::size_t abandoned = 0;
    bool in_flight = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) return;
        s.stopping = true;
        abandoned = s.queue->clear();
        in_flight = s.in_flight;
    }
    s.changed.notify_all();
    s.wake_intake(true);
    if (!s.retries) return;
    if (abandoned > 0 || in_flight)
        log::warn(target, "stopping: {} webhook deliveries abandoned ({} waiting, {} in flight)",
                  abandoned + (in_flight ? 1 : 0), abandoned, in_flight ? 1 : 0);
    s.report_length(0);
}

bool WebhookTask::settle(std::chrono::milliseconds within) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, within, [&s] { return !s.in_flight; });
}

void WebhookTask::wake() {
    // Taking the lock orders this after a look at the queue in progress: the loop
    // either sees the new delivery in that look or is waiting when notified.
    { std::lock_guard lock(state_->mutex); }
    state_->changed.notify_all();
}

std::size_t WebhookTask::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue->size();
}

net::awaitable<void> WebhookTask::State::intake(std::shared_ptr<State> state, Receiver receiver) {
    for (;;) {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->stopping) co_return;
                if (state->has_room()) break;
            }
            // On the strand, with no suspension since the check: a delivery's end
            // posted meanwhile wakes this wait.
            co_await state->room.wait();
        }
        auto item = co_await receiver.recv();
        if (auto* message = std::get_if<0>(&item)) {
            if (*message) state->enqueue(std::move(*message));
        } else if (auto* lag = std::get_if<broadcast::Lagged>(&item)) {
            // The channel already dropped the oldest records; go on with the ones it
            // still holds.
            state->metrics.lagged(Metrics::Receiver::webhook, lag->skipped);
            log::warn(target, "webhook delivery fell behind: {} notifications skipped", lag->skipped);
        } else {
            co_return;  // every sender is gone
        }
    }
}

}  // namespace ostrand::notifications
