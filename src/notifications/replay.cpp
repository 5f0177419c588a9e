/*
 * Holds the latest notifications under consecutive numbers, so that a stream coming back with the
 * last id it saw can be given what followed. publish() stores and sends under one lock, and
 * subscribe() and resume() join the channel and fix the replay range under the same lock, so a
 * notification falls either in that range or to the new receiver, not both. subscribe() copies the
 * range at once, while resume() returns a Cursor that reads it one by one.
 */
#include "notifications/replay.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ostrand::notifications {

// With 5 to 8 held and next_seq 9, the id of 6 gives 7, an unknown or overlong id gives 5
// (everything held), and no id gives 9 (nothing). The search runs from the oldest, so an id held
// twice resumes after its first copy.
std::uint64_t replay_start(const std::deque<HeldNotification>& held, std::uint64_t next_seq,
                           std::optional<std::string_view> last_event_id) {
    if (!last_event_id || last_event_id->empty()) return next_seq;
    const std::uint64_t all = held.empty() ? next_seq : held.front().seq;
    if (last_event_id->size() > max_last_event_id) return all;
    for (const auto& h : held) {
        if (h.message && h.message->id == *last_event_id) return h.seq + 1;
    }
    return all;
}

ReplayLog::ReplayLog(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("replay log capacity must be > 0");
}

std::variant<std::size_t, Sender::SendError> ReplayLog::publish(const Sender& sender,
                                                                std::shared_ptr<const Message> message) {
    std::optional<HeldNotification> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    if (held_.size() == capacity_) {
        dropped = std::move(held_.front());
        held_.pop_front();
    }
    // Numbers rise by one and leave only from the front, so an entry's position is its number less
    // the front's. subscribe() and Cursor::next() index by this.
    held_.push_back(HeldNotification{next_seq_++, message});
    return sender.send(std::move(message));
}

ReplayLog::Subscription ReplayLog::subscribe(const Sender& sender,
                                             std::optional<std::string_view> last_event_id) {
    std::lock_guard lock(mutex_);
    Subscription s{sender.subscribe(), {}};
    const auto start = replay_start(held_, next_seq_, last_event_id);
    if (!held_.empty() && start < next_seq_) {
        // With 5 to 8 held and start 7, first is 2 and the last two are copied.
        const auto first = static_cast<std::size_t>(start - held_.front().seq);
        s.replay.reserve(held_.size() - first);
        for (auto it = held_.begin() + static_cast<std::ptrdiff_t>(first); it != held_.end(); ++it)
            s.replay.push_back(it->message);
    }
    return s;
}

ReplayLog::Resume ReplayLog::resume(std::shared_ptr<const ReplayLog> log, const Sender& sender,
                                   std::optional<std::string_view> last_event_id) {
    std::lock_guard lock(log->mutex_);
    Resume r{sender.subscribe(), {}};
    r.replay.next_seq_ = replay_start(log->held_, log->next_seq_, last_event_id);
    r.replay.end_seq_ = log->next_seq_;
    // A cursor with nothing to replay gets no log, which next() takes as finished.
    if (r.replay.next_seq_ < r.replay.end_seq_) r.replay.log_ = std::move(log);
    return r;
}

std::shared_ptr<const Message> ReplayLog::Cursor::next() {
    if (!log_) return nullptr;
    std::shared_ptr<const Message> message;
    {
        std::lock_guard lock(log_->mutex_);
        const auto& held = log_->held_;
        const std::uint64_t first = held.empty() ? log_->next_seq_ : held.front().seq;
        // The log may have dropped entries since the last call. At 5 with end 9 and the oldest now
        // 7, 2 are skipped; with the oldest at 12, only 4 are, because those from 9 on belong to
        // the receiver, and the replay is over.
        if (next_seq_ < first) {
            skipped_ += std::min(first, end_seq_) - next_seq_;
            next_seq_ = first;
        }
        if (next_seq_ < end_seq_) message = held[static_cast<std::size_t>(next_seq_++ - first)].message;
    }
    if (next_seq_ >= end_seq_) log_.reset();  // over: the log is no longer needed
    return message;
}

std::size_t ReplayLog::size() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

}  // namespace ostrand::notifications
