/*
 * Matches answers to waiting requests through one map. resolve() and fail() both go through
 * finish(), which takes the entry out and then calls its callback, so a second outcome for the
 * same id finds nothing.
 */
#include "wallet/pending.hpp"

#include <string_view>
#include <utility>

namespace ostrand::wallet {

bool Pending::add(const EventId& id, Deliver deliver, Clock::time_point deadline) {
    return waiting_.try_emplace(id, Waiter{std::move(deliver), deadline}).second;
}

bool Pending::finish(const EventId& id, Result<std::string> outcome) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    // Remove first: `deliver` may add or remove entries.
    Deliver deliver = std::move(it->second.deliver);
    waiting_.erase(it);
    deliver(std::move(outcome));
    return true;
}

bool Pending::resolve(const EventId& id, std::string content) { return finish(id, std::move(content)); }

bool Pending::fail(const EventId& id, Error error) { return finish(id, std::move(error)); }

bool Pending::remove(const EventId& id) { return waiting_.erase(id) > 0; }

void Pending::close_all(const Error& error) {
    // Callbacks run on a detached table: a request they add lands in the fresh one, neither
    // disturbing this loop nor being ended by it.
    auto waiting = std::exchange(waiting_, {});
    for (auto& [id, waiter] : waiting) waiter.deliver(error);
}

std::optional<Pending::Clock::time_point> Pending::deadline(const EventId& id) const {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    return it->second.deadline;
}

}  // namespace ostrand::wallet
