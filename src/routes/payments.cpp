/*
 * Keeps the in-memory side of payment protection: a key table behind the KeyStore interface, the
 * set of invoices being paid, and the rendering of the outcome counters. The key coroutines that
 * use the table take the mutex, make one table call and finish without a co_await, so the lock
 * never spans a suspension. An invoice claim enters its id in the set, and its destructor takes it
 * out.
 */
#include "routes/payments.hpp"

namespace ostrand::routes {

namespace {

// Invoices are bech32: one invoice in either case is the same invoice.
std::string invoice_id(std::string_view invoice, std::optional<std::uint64_t> amount_msats) {
    // The id is the invoice, a space and the amount if one was given, so the same invoice with
    // another amount is another id. The 24 spare characters cover the space and the 20 digits a
    // u64 can need.
    std::string id;
    id.reserve(invoice.size() + 24);
    for (char c : invoice) id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    id.push_back(' ');
    if (amount_msats) id += std::to_string(*amount_msats);
    return id;
}

// Indexed by the Outcome value, so the order must follow the enum.
constexpr std::array<std::string_view, KeyMetrics::outcome_count> outcome_labels = {
    "replayed", "conflict", "mismatch", "pending", "lookup"};

}  // namespace

std::string_view KeyMetrics::label(Outcome o) { return outcome_labels[static_cast<std::size_t>(o)]; }

void KeyMetrics::render(metrics::TextWriter& w) const {
    if (!shown_.load(std::memory_order_relaxed)) return;
    w.family("ostrand_idempotency_total",
             "Requests with an Idempotency-Key not run as new, by outcome, and the wallet lookups after a "
             "time-out.",
             metrics::TextWriter::Type::counter);
    for (std::size_t i = 0; i < outcome_count; ++i)
        w.sample("ostrand_idempotency_total", {{"outcome", outcome_labels[i]}},
                 counts_[i].load(std::memory_order_relaxed));
}

boost::asio::awaitable<std::optional<idempotency::Decision>> MemoryKeys::begin(const std::string& scope,
                                                                               const std::string& key,
                                                                               const idempotency::Fingerprint& fp,
                                                                               const std::string& kept) {
    std::lock_guard lock(mutex_);
    co_return keys_.begin(scope, key, fp, idempotency::Table::Clock::now(), kept);
}

boost::asio::awaitable<bool> MemoryKeys::asking(const std::string&, const std::string&, std::uint64_t) {
    // The process that holds the key is the one that asks: nothing to renew.
    co_return true;
}

boost::asio::awaitable<void> MemoryKeys::complete(const std::string& scope, const std::string& key,
                                                  const idempotency::StoredReply& reply) {
    std::lock_guard lock(mutex_);
    keys_.complete(scope, key, reply, idempotency::Table::Clock::now());
    co_return;
}

boost::asio::awaitable<void> MemoryKeys::mark_pending(const std::string& scope, const std::string& key,
                                                      std::uint64_t request_expires_at) {
    std::lock_guard lock(mutex_);
    keys_.mark_pending(scope, key, request_expires_at);
    co_return;
}

boost::asio::awaitable<void> MemoryKeys::forget(const std::string& scope, const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.forget(scope, key);
    co_return;
}

void MemoryKeys::abandon(const std::string& scope, const std::string& key, bool asked,
                         std::uint64_t request_expires_at) {
    std::lock_guard lock(mutex_);
    // Forgetting a key after the wallet was asked would let a retry run as new and pay twice.
    if (asked) keys_.mark_pending(scope, key, request_expires_at);
    else keys_.forget(scope, key);
}

Payments::InvoiceClaim::~InvoiceClaim() {
    // A moved-from claim has no owner and must do nothing. claim_invoice relies on this: its
    // temporary is destroyed while mutex_ is still held, and locking again there would deadlock.
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->paying_.erase(id_);
}

std::optional<Payments::InvoiceClaim> Payments::claim_invoice(std::string_view invoice,
                                                              std::optional<std::uint64_t> amount_msats) {
    auto id = invoice_id(invoice, amount_msats);
    std::lock_guard lock(mutex_);
    // Test and insert are one step under the lock, so of two requests for the same id only one
    // gets the claim.
    if (!paying_.insert(id).second) return std::nullopt;
    return InvoiceClaim(this, std::move(id));
}

}  // namespace ostrand::routes
