#pragma once

#include "wallet/event.hpp"

#include <cstddef>
#include <deque>
#include <unordered_set>

namespace ostrand::wallet {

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
