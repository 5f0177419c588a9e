#pragma once
// Deliveries that wait in the store rather than in memory: they survive a restart
// or a crash (at-least-once: an attempt in flight at a crash is made again), and
// the instances that share a PostgreSQL database deliver each one once between
// them. A delivery is claimed for `lease` (at least the webhook's request limit)
// while it is attempted; an instance that dies holding one gives it up when the
// lease runs out. Every attempt is recorded.
//
// The rows are written with the notification (Journal); push() only says one may
// be due. Calls run on the webhook's delivery thread, which may wait on the
// database, except push(), size() and bound(), which the intake calls and which
// touch no database. A failing database makes the queue look empty until the next
// look (at most `retry` later): the deliveries wait in the store meanwhile. An
// attempt whose outcome cannot be recorded is recorded when the store is back, before
// anything else is claimed, so a delivered notification is not sent again.

#include "notifications/retry.hpp"
#include "store/backend.hpp"
#include "store/metrics.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrand::notifications {

struct StoreQueueSettings {
    std::string owner;  // this instance, unique among those sharing the database
    std::chrono::milliseconds lease{35'000};
    std::chrono::milliseconds retry{1000};
    bool with_event_id = false;
    store::Metrics* metrics = nullptr;  // times each call when given; outlives the queue
};

class StoreDeliveryQueue final : public DeliveryQueue {
public:
    StoreDeliveryQueue(std::unique_ptr<store::Backend> backend, StoreQueueSettings settings);

    std::size_t bound() const override;
    std::size_t size() const override { return announced_.load(std::memory_order_relaxed); }
    std::optional<Delivery> push(Delivery d) override;
    std::optional<Delivery> pop_due(Clock::time_point now) override;
    std::optional<Clock::time_point> next_due() const override;
    void done(const Delivery& d) override;
    std::optional<Delivery> retry_at(Delivery d, Clock::time_point due) override;
    std::size_t clear() override;

private:
    void finish(const Delivery& d, store::DeliveryState next, std::int64_t due_at);
    // Records what finish() could not; true once nothing is left to record.
    bool record_held();

    // An attempt made but not recorded (the store failed): until it is, nothing new
    // is claimed, and the claim it holds keeps this instance from attempting it again.
    struct Unrecorded {
        std::string id;
        store::Attempt attempt;
        store::AttemptResult next;
    };

    std::unique_ptr<store::Backend> backend_;
    StoreQueueSettings settings_;
    std::vector<Unrecorded> unrecorded_;  // the delivery thread's
    bool read_failing_ = false;           // the last claim failed: said once per outage
    // Deliveries the intake announced and the loop has not yet taken: what the
    // intake's flow control sees.
    std::atomic<std::size_t> announced_{0};
};

}  // namespace ostrand::notifications
