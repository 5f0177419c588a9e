/*
 * Turns pages of the wallet's transactions into the notifications still to be announced. A caller
 * sends next_request(), hands the answer to on_page(), and repeats until done(); page_ moves on
 * only in on_page(), so asking twice without it asks for the same page. on_page() maps a settled
 * transaction to a notification, whose id, derived from its payload, decides through Seen whether
 * it is news.
 */
#include "notifications/catch_up.hpp"

#include <algorithm>

namespace ostrand::notifications::catch_up {

std::optional<wallet::Notification> notification_of(const wallet::Transaction& tx) {
    if (tx.state != wallet::TransactionState::settled || !tx.type) return std::nullopt;
    wallet::PaymentNotification p;
    p.type = tx.type;
    p.state = tx.state;
    p.invoice = tx.invoice.value_or("");
    p.description = tx.description;
    p.description_hash = tx.description_hash;
    p.preimage = tx.preimage.value_or("");
    p.payment_hash = tx.payment_hash;
    p.amount = tx.amount;
    p.fees_paid = tx.fees_paid;
    p.created_at = tx.created_at;
    p.expires_at = tx.expires_at;
    p.settled_at = tx.settled_at.value_or(0);
    p.metadata = tx.metadata;
    const auto type = *tx.type == wallet::TransactionType::incoming ? wallet::NotificationType::payment_received
                                                                    : wallet::NotificationType::payment_sent;
    return wallet::Notification{type, std::move(p)};
}

std::string id_of(const wallet::Notification& n) {
    auto payload = NotificationPayload::from_wallet_notification(n);
    return notification_id(payload, to_json(payload));
}

// ids_ answers lookups and order_ remembers arrival, so both must change together under the lock.
// With a capacity of 3, a fourth id drops the first; a repeated id returns early and does not
// renew its place.
bool Seen::insert(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    while (order_.size() > capacity_) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

bool Seen::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
}

// The window start stops at 0 instead of wrapping below it: with now 100000 and a window of 86400,
// from_ is 13600.
Pass::Pass(const Settings& settings, std::uint64_t now, bool baseline, std::uint64_t settled_before,
           bool read_through)
    : settings_(settings), from_(now > settings.window_seconds ? now - settings.window_seconds : 0),
      baseline_(baseline), settled_before_(settled_before), read_through_(read_through) {
    // A zero setting ends the pass before its first request.
    if (settings_.page_size == 0 || settings_.max_pages == 0) done_ = true;
}

wallet::ListTransactionsRequest Pass::next_request() const {
    wallet::ListTransactionsRequest r;
    r.from = from_;
    r.limit = settings_.page_size;
    r.offset = page_ * settings_.page_size;
    return r;
}

std::vector<wallet::Notification> Pass::on_page(const std::vector<wallet::Transaction>& page, Seen& seen) {
    std::vector<wallet::Notification> news;
    bool anything_new = false;
    for (const auto& tx : page) {
        auto n = notification_of(tx);
        if (!n) continue;
        if (tx.settled_at.value_or(tx.created_at.value_or(0)) < settled_before_) continue;
        // Inserting also marks it, so a payment repeated on a later page, as when newer ones shift
        // the offsets, is dropped.
        if (!seen.insert(id_of(*n))) continue;
        anything_new = true;
        if (!baseline_) news.push_back(std::move(*n));
    }
    ++page_;
    // A wallet that ignores `limit` and sends more is read as one whole page.
    if (page.size() < settings_.page_size || page_ >= settings_.max_pages ||
        (!anything_new && !baseline_ && !read_through_))
        done_ = true;
    // Announced in the order they happened.
    std::reverse(news.begin(), news.end());
    return news;
}

}  // namespace ostrand::notifications::catch_up
