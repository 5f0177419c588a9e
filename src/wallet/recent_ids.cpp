/*
 * Pairs a set for lookup with a queue for age; both change together, and capacity 0 remembers
 * nothing.
 */
#include "wallet/recent_ids.hpp"

namespace ostrand::wallet {

bool RecentIds::insert(const EventId& id) {
    if (capacity_ == 0) return true;
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > capacity_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

}  // namespace ostrand::wallet
