/*
 * Serves the delivery loop from a store backend instead of memory. pop_due() claims one delivery
 * at a time under this owner's name for the length of a lease, and done() or retry_at() records
 * the attempt through finish(). An outcome the store could not take is held in unrecorded_ and
 * written before anything new is claimed. Times are Unix milliseconds in the store and
 * steady-clock points towards the loop, so they are converted on the way.
 */
#include "notifications/store_queue.hpp"

#include "common/log.hpp"
#include "notifications/stored.hpp"

#include <limits>
#include <utility>

namespace ostrand::notifications {
namespace {

constexpr std::string_view target = "webhook";

std::int64_t unix_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A Unix time in milliseconds as a point of the steady clock.
Delivery::Clock::time_point steady_at(std::int64_t unix_ms) {
    // Only the distance from now carries over between the clocks: a time 5000 ms ahead becomes now
    // plus 5000 ms, and a past time becomes a point already due.
    return Delivery::Clock::now() + std::chrono::milliseconds(unix_ms - unix_ms_now());
}

std::int64_t unix_ms_at(Delivery::Clock::time_point t) {
    return unix_ms_now() +
           std::chrono::duration_cast<std::chrono::milliseconds>(t - Delivery::Clock::now()).count();
}

}  // namespace

StoreDeliveryQueue::StoreDeliveryQueue(std::unique_ptr<store::Backend> backend, StoreQueueSettings settings)
    : backend_(std::move(backend)), settings_(std::move(settings)) {}

std::size_t StoreDeliveryQueue::bound() const { return std::numeric_limits<std::size_t>::max(); }

// The delivery itself is not kept: push() only counts it, and pop_due() reads what to send from
// the backend. Nothing is dropped, so nothing is returned.
std::optional<Delivery> StoreDeliveryQueue::push(Delivery) {
    announced_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

bool StoreDeliveryQueue::record_held() {
    while (!unrecorded_.empty()) {
        const auto& u = unrecorded_.front();
        auto r = backend_->finish_attempt(u.id, settings_.owner, u.attempt, u.next);
        // The store still fails: this entry and those after it stay, in order, for the next call.
        if (!r) return false;
        if (!*r)
            log::warn(target, "the claim on {} ran out before its attempt was recorded: another instance may "
                              "deliver it again", u.id);
        else
            log::info(target, "the attempt on {} is recorded, now that the store is back", u.id);
        // Removed whether the attempt was recorded or the claim had run out, since the store has
        // answered and repeating the call would not help.
        unrecorded_.erase(unrecorded_.begin());
    }
    return true;
}

std::optional<Delivery> StoreDeliveryQueue::pop_due(Clock::time_point) {
    // Claiming waits until held outcomes are written, so unrecorded_ does not keep growing with
    // new claims while the store is down.
    if (!record_held()) return std::nullopt;
    for (;;) {
        auto claimed = store::timed(settings_.metrics, [&] {
            return backend_->claim_due(settings_.owner, unix_ms_now(), settings_.lease.count(), 1);
        });
        if (!claimed) {
            // Logs the first failure of a run only; the next successful read resets the flag.
            if (!std::exchange(read_failing_, true))
                log::error(target, "cannot read deliveries from the store: {}", claimed.error().text);
            return std::nullopt;
        }
        read_failing_ = false;
        if (claimed->empty()) return std::nullopt;
        auto& c = claimed->front();
        auto payload = payload_from_record(c.record);
        if (!payload) {
            log::warn(target, "stored notification {} is unreadable: not delivered", c.id);
            // Recorded as failed so that the unreadable record is finished with, then the loop
            // goes on to the next delivery.
            store::timed(settings_.metrics, [&] {
                return backend_->finish_attempt(c.id, settings_.owner,
                                                {unix_ms_now(), std::nullopt, "unreadable record", 0},
                                                {store::DeliveryState::failed, 0});
            });
            continue;
        }
        // A claimed delivery may not have been announced here, for example one left from an
        // earlier start, so the count is lowered only when above zero.
        if (announced_.load(std::memory_order_relaxed) > 0) announced_.fetch_sub(1, std::memory_order_relaxed);
        // seq keeps its default: the backend picks what comes next, and finish() identifies the
        // delivery by its message id.
        Delivery d;
        d.message = Message::make(std::move(*payload), settings_.with_event_id);
        d.attempts = c.attempts;
        d.due = Clock::now();
        return d;
    }
}

std::optional<Delivery::Clock::time_point> StoreDeliveryQueue::next_due() const {
    // Wakes the loop after the retry interval so that pop_due() can try the held outcomes again.
    if (!unrecorded_.empty()) return Clock::now() + settings_.retry;
    auto due = store::timed(settings_.metrics, [&] { return backend_->next_due(); });
    // Look again soon when the store cannot be read, and in any case within a lease:
    // another instance's new delivery shows here only when it is read.
    const auto latest = Clock::now() + (due ? settings_.lease : settings_.retry);
    // The first test is a failed read, the second a store with nothing waiting.
    if (!due || !*due) return latest;
    return std::min(steady_at(**due), latest);
}

void StoreDeliveryQueue::finish(const Delivery& d, store::DeliveryState next, std::int64_t due_at) {
    store::Attempt attempt;
    // The attempt is dated by its start, so its duration is taken off the present time.
    attempt.at = unix_ms_now() - d.last.duration.count();
    if (d.last.status) attempt.status = static_cast<unsigned>(*d.last.status);
    else attempt.error = d.last.failure;
    attempt.duration_ms = d.last.duration.count();
    const store::AttemptResult outcome{next, due_at};
    auto r = store::timed(settings_.metrics, [&] {
        return backend_->finish_attempt(d.message->id, settings_.owner, attempt, outcome);
    });
    if (!r) {
        log::error(target, "cannot record the delivery of {} in the store: {}; recorded when it is back",
                   d.message->id, r.error().text);
        // Held with its original time and next state, so a later write records the attempt as it
        // happened. A claim that ran out is not held, as the store did answer.
        unrecorded_.push_back({d.message->id, attempt, outcome});
    } else if (!*r)
        log::warn(target, "the claim on {} ran out during its attempt: another instance may deliver it again",
                  d.message->id);
}

void StoreDeliveryQueue::done(const Delivery& d) {
    switch (d.last.outcome) {
        case Outcome::delivered: finish(d, store::DeliveryState::delivered, 0); break;
        // Abandoned at the stop with an attempt still due: the next start makes it.
        case Outcome::retry: finish(d, store::DeliveryState::waiting, unix_ms_now()); break;
        // The store keeps one final state for both; the attempt's status or error shows what
        // happened.
        case Outcome::gave_up:
        case Outcome::failed: finish(d, store::DeliveryState::failed, 0); break;
    }
}

std::optional<Delivery> StoreDeliveryQueue::retry_at(Delivery d, Clock::time_point due) {
    // The wait is stored as wall-clock time because a steady-clock point means nothing to another
    // process or after a restart.
    finish(d, store::DeliveryState::waiting, unix_ms_at(due));
    return std::nullopt;
}

std::size_t StoreDeliveryQueue::clear() {
    // What waits stays in the store for the next start.
    announced_.store(0, std::memory_order_relaxed);
    // Nothing was removed, so the number is 0 even when deliveries still wait in the store.
    return 0;
}

}  // namespace ostrand::notifications
