#include "wallet/pending.hpp"

#include <cstring>
#include <string_view>
#include <utility>

namespace ostrand::wallet {

std::size_t EventIdHash::operator()(const EventId& id) const noexcept {
    // Ids in answers come from the wallet's `e` tag, so hash all the bytes
    // rather than trusting them to be uniform.
    std::string_view bytes(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    return std::hash<std::string_view>{}(bytes);
}

bool Pending::add(const EventId& id, Deliver deliver) {
    return waiting_.try_emplace(id, std::move(deliver)).second;
}

bool Pending::resolve(const EventId& id, std::string content) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    // Remove first: `deliver` may add or remove entries.
    Deliver deliver = std::move(it->second);
    waiting_.erase(it);
    deliver(std::move(content));
    return true;
}

bool Pending::remove(const EventId& id) { return waiting_.erase(id) > 0; }

void Pending::close_all(const Error& error) {
    auto waiting = std::exchange(waiting_, {});
    for (auto& [id, deliver] : waiting) deliver(error);
}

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
