#include "wallet/reconnect.hpp"

#include <algorithm>

namespace ostrand::wallet {

Backoff::Backoff(Duration first, Duration max, Duration stable)
    : first_(first), max_(max), stable_(stable), delay_(first) {}

Backoff::Duration Backoff::next_delay() {
    auto delay = delay_;
    delay_ = std::min(delay_ * 2, max_);
    return delay;
}

Backoff::Decision Backoff::failed() {
    return Decision{next_delay(), true, quick_};
}

Backoff::Decision Backoff::lost(Duration uptime) {
    if (uptime >= stable_) {
        quick_ = 0;
        delay_ = first_;
        return Decision{next_delay(), true, 0};
    }
    ++quick_;
    // Logged on the 1st, 2nd, 4th, 8th... quick loss in a row.
    const bool log = (quick_ & (quick_ - 1)) == 0;
    return Decision{next_delay(), log, quick_};
}

ResubscriptionWindow::State& ResubscriptionWindow::at(std::size_t relay) {
    if (relay >= relays_.size()) relays_.resize(relay + 1);
    return relays_[relay];
}

std::uint64_t ResubscriptionWindow::placed(std::size_t relay, std::uint64_t now, bool starting) {
    if (started_at_ == 0) started_at_ = now;
    auto& s = at(relay);
    if (starting) {
        s.history = true;
        s.since = back(now);
    } else if (s.placed && s.lost_at != 0) {
        s.history = false;
        s.since = back(s.lost_at);
    } else if (s.placed) {
        // Placed again on a live connection: nothing was missed, but a relay that
        // dropped the subscription quietly may have lost a moment.
        s.history = false;
        s.since = back(now);
    } else {
        s.history = false;
        s.since = back(started_at_);
    }
    s.placed = true;
    s.stored_done = false;
    s.closed = false;
    return s.since;
}

void ResubscriptionWindow::end_of_stored(std::size_t relay) { at(relay).stored_done = true; }

void ResubscriptionWindow::lost(std::size_t relay, std::uint64_t now) {
    auto& s = at(relay);
    if (!s.placed) return;
    // A loss during the stored events of a re-subscription keeps the earlier loss
    // time: what was published before it has not been read yet.
    if (s.lost_at == 0 || s.stored_done || s.history) s.lost_at = now;
    s.stored_done = false;
    s.closed = false;
}

void ResubscriptionWindow::closed(std::size_t relay, std::uint64_t now) {
    auto& s = at(relay);
    if (!s.placed) return;
    lost(relay, now);
    s.closed = true;
}

void ResubscriptionWindow::from_start() {
    for (auto& s : relays_) {
        if (!s.placed) continue;
        // Kept by a loss before the next placement, as a loss during a replay is. (What
        // the current placement still sends is of the old kind: never relayed.)
        s.lost_at = started_at_;
        s.stored_done = false;
        s.history = false;
    }
}

bool ResubscriptionWindow::relayed(std::size_t relay, std::uint64_t created_at) const {
    if (started_at_ != 0 && created_at < back(started_at_)) return false;
    if (relay >= relays_.size()) return true;
    const auto& s = relays_[relay];
    if (s.stored_done || s.closed || !s.placed) return true;
    return !s.history && created_at >= s.since;
}

}  // namespace ostrand::wallet
