#pragma once
// The requests waiting for their answers, keyed by the request event's id.
// Pure bookkeeping: whoever owns the table decides how a waiter sleeps and wakes.
// An entry lives from add() until the first of resolve(), remove() or close_all();
// so the table never holds more than the requests in flight.
// Not thread-safe: the client keeps it on its strand.

#include "wallet/error.hpp"
#include "wallet/keys.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ostrand::wallet {

struct EventIdHash {
    std::size_t operator()(const EventId& id) const noexcept;
};

class Pending {
public:
    // Called at most once, with the answer's (still encrypted) content or the
    // error that ended the wait.
    using Deliver = std::function<void(Result<std::string>)>;

    // False when `id` is already waiting (the caller keeps `deliver`).
    bool add(const EventId& id, Deliver deliver);

    // The first answer wins: delivers and removes. False when nobody waits for
    // `id` (a later copy, an answer after the time limit, or a stranger's id).
    bool resolve(const EventId& id, std::string content);

    // The waiter gave up (time limit, cancellation). False when already gone.
    bool remove(const EventId& id);

    // Ends every wait with `error` and empties the table.
    void close_all(const Error& error);

    std::size_t size() const noexcept { return waiting_.size(); }
    bool contains(const EventId& id) const { return waiting_.contains(id); }

private:
    std::unordered_map<EventId, Deliver, EventIdHash> waiting_;
};

// The last `capacity` event ids seen, to drop copies of one event that arrive over
// several relays. The oldest id is forgotten first.
class RecentIds {
public:
    explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}

    // True when `id` is new (and now remembered); false for a repeat.
    bool insert(const EventId& id);
    std::size_t size() const noexcept { return order_.size(); }

private:
    std::size_t capacity_;
    std::deque<EventId> order_;
    std::unordered_set<EventId, EventIdHash> ids_;
};

}  // namespace ostrand::wallet
