#pragma once
// Pure: no I/O, not thread-safe; the client keeps it on its strand.

#include "wallet/error.hpp"
#include "wallet/event.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrand::wallet {

// The requests waiting for their answers, keyed by the request event's id.
// An entry lives from add() until the first of resolve(), fail(), remove() or
// close_all(); so the table never holds more than the requests in flight.
class Pending {
public:
    using Clock = std::chrono::steady_clock;
    // Called at most once, with the answer's (still encrypted) content or the
    // error that ended the wait.
    using Deliver = std::function<void(Result<std::string>)>;

    // False when `id` is already waiting (the caller keeps `deliver`).
    bool add(const EventId& id, Deliver deliver,
             Clock::time_point deadline = Clock::time_point::max());

    // The first answer wins: delivers and removes. False when nobody waits for
    // `id` (a later copy, an answer after the time limit, or a stranger's id).
    bool resolve(const EventId& id, std::string content);
    // Ends the wait for `id` with `error` (time limit, cancellation). False when gone.
    bool fail(const EventId& id, Error error);

    // The waiter gave up on its own. False when already gone.
    bool remove(const EventId& id);

    // Ends every wait with `error` and empties the table.
    void close_all(const Error& error);

    std::size_t size() const noexcept { return waiting_.size(); }
    bool contains(const EventId& id) const { return waiting_.contains(id); }
    // The deadline `id` was added with; nullopt when nobody waits for it.
    std::optional<Clock::time_point> deadline(const EventId& id) const;

private:
    struct Waiter {
        Deliver deliver;
        Clock::time_point deadline;
    };
    bool finish(const EventId& id, Result<std::string> outcome);

    std::unordered_map<EventId, Waiter, EventIdHash> waiting_;
};

}  // namespace ostrand::wallet
