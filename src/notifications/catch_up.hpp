#pragma once
// Catching up from the wallet: payments that settled while no notification could
// reach this process (stopped, or cut off from the relays) are found by paging
// through list_transactions and announced as the wallet would have announced them.
// The decisions are pure here (which page to ask for, what is news, when to stop);
// catch_up_task.cpp drives them.

#include "notifications/payload.hpp"
#include "wallet/client.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrand::notifications::catch_up {

struct Settings {
    std::uint64_t window_seconds = 86400;  // how far back a pass looks, by creation time
    std::uint64_t page_size = 50;
    std::size_t max_pages = 20;            // per pass
};

// The notification a settled transaction stands for: payment_received for incoming,
// payment_sent for outgoing, with the transaction's fields. Nullopt for one that is
// not settled or has no direction.
std::optional<wallet::Notification> notification_of(const wallet::Transaction& tx);

// The stable id of a notification (notification_id of its record).
std::string id_of(const wallet::Notification& n);

// Ids of the payments already announced (live or recovered), or already settled when
// the first pass looked. Shared by the live path and the passes. Bounded: past the
// capacity the oldest ids go (a payment that old is also outside the window).
// Any thread.
class Seen {
public:
    explicit Seen(std::size_t capacity = 100'000) : capacity_(capacity) {}
    // True when `id` was new (and is now seen).
    bool insert(const std::string& id);
    bool contains(const std::string& id) const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::unordered_set<std::string> ids_;
    std::deque<std::string> order_;
};

// One pass: pages newest first from `now - window`, until a short page, a page of
// nothing new, or max_pages. A baseline pass (the first one of a memory that has
// none) records what is there and announces nothing. A payment that settled before
// `settled_before` (Unix seconds; the creation time for one without a settlement
// time) counts as seen: a baseline or a retention the store took earlier.
class Pass {
public:
    // `read_through`: no early end at a page of nothing new (the pass before failed
    // part-way, having marked seen what it announced of the pages it read).
    Pass(const Settings& settings, std::uint64_t now, bool baseline, std::uint64_t settled_before = 0,
         bool read_through = false);

    wallet::ListTransactionsRequest next_request() const;
    bool done() const noexcept { return done_; }
    std::size_t pages() const noexcept { return page_; }

    // The page answering next_request(): what to announce, in the wallet's order
    // reversed (oldest first), each already recorded in `seen`.
    std::vector<wallet::Notification> on_page(const std::vector<wallet::Transaction>& page, Seen& seen);

private:
    Settings settings_;
    std::uint64_t from_;
    bool baseline_;
    std::uint64_t settled_before_;
    bool read_through_;
    std::size_t page_ = 0;
    bool done_ = false;
};

}  // namespace ostrand::notifications::catch_up
