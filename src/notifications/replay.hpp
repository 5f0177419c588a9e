#pragma once
// The event stream's replay log (OSTRAND_SSE_REPLAY): the last N notifications,
// held in memory so a client that lost its connection can resume with
// Last-Event-ID. Publishing and subscribing go through the log, each as one step
// under its lock, so a new subscriber's replay ends exactly where its live part
// begins: no gap and no duplicate between the two.

#include "notifications/payload.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrand::notifications {

// A Last-Event-ID longer than this is no id of ours: it is taken as unknown
// without being compared (ids are under 100 characters).
inline constexpr std::size_t max_last_event_id = 256;

struct HeldNotification {
    std::uint64_t seq = 0;  // publication order, counted from 0 since the start
    std::shared_ptr<const Message> message;
};

// Which held notifications a client resuming after `last_event_id` receives: the
// sequence number of the first one (those from it on are replayed; `next_seq`,
// the number the next publication will get, means none).
//  - no Last-Event-ID (or an empty one): none; the client only wants live events;
//  - an id held: every notification after it. An id held more than once (the
//    wallet published the same payment again) counts from its oldest held copy,
//    so a client may see a notification twice but never misses one;
//  - an id not held (too old, from before a restart, longer than
//    max_last_event_id, anything else): every held notification.
std::uint64_t replay_start(const std::deque<HeldNotification>& held, std::uint64_t next_seq,
                           std::optional<std::string_view> last_event_id);

class ReplayLog {
public:
    explicit ReplayLog(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }

    // Holds `message` (dropping the oldest past the capacity) and sends it through
    // `sender`, under the log's lock. Returns what the send returned: the message
    // is held even when no stream listens.
    std::variant<std::size_t, Sender::SendError> publish(const Sender& sender,
                                                         std::shared_ptr<const Message> message);

    struct Subscription {
        Receiver receiver;  // every notification published after the replay
        std::vector<std::shared_ptr<const Message>> replay;  // oldest first
    };
    // Under the log's lock: subscribes to `sender` and copies the held
    // notifications that replay_start() selects for `last_event_id`.
    Subscription subscribe(const Sender& sender, std::optional<std::string_view> last_event_id);

    std::size_t size() const;

    // A resuming stream's place in the log: the notifications it still has to send
    // are read from the log as it goes, so a resume holds no copy of them, only the
    // log and two sequence numbers. Any thread; one user at a time.
    class Cursor {
    public:
        Cursor() = default;  // nothing to replay
        // The next notification of the replay, oldest first; null once it is over.
        // Ones the log dropped before they were sent (the stream fell more than the
        // log's capacity behind) are skipped and added to skipped().
        std::shared_ptr<const Message> next();
        std::uint64_t skipped() const { return skipped_; }

    private:
        friend class ReplayLog;
        std::shared_ptr<const ReplayLog> log_;
        std::uint64_t next_seq_ = 0;
        std::uint64_t end_seq_ = 0;  // where the live part begins
        std::uint64_t skipped_ = 0;
    };
    struct Resume {
        Receiver receiver;  // every notification published after the replay
        Cursor replay;
    };
    // As subscribe(), with the replay left in `log` rather than copied.
    static Resume resume(std::shared_ptr<const ReplayLog> log, const Sender& sender,
                         std::optional<std::string_view> last_event_id);

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<HeldNotification> held_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace ostrand::notifications
