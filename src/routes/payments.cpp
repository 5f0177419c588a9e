#include "routes/payments.hpp"

namespace ostrand::routes {

namespace {

// Invoices are bech32: one invoice in either case is the same invoice.
std::string invoice_id(std::string_view invoice, std::optional<std::uint64_t> amount_msats) {
    std::string id;
    id.reserve(invoice.size() + 24);
    for (char c : invoice) id.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    id.push_back(' ');
    if (amount_msats) id += std::to_string(*amount_msats);
    return id;
}

}  // namespace

Payments::InvoiceClaim::~InvoiceClaim() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->paying_.erase(id_);
}

std::optional<Payments::InvoiceClaim> Payments::claim_invoice(std::string_view invoice,
                                                              std::optional<std::uint64_t> amount_msats) {
    auto id = invoice_id(invoice, amount_msats);
    std::lock_guard lock(mutex_);
    if (!paying_.insert(id).second) return std::nullopt;
    return InvoiceClaim(this, std::move(id));
}

idempotency::Decision Payments::begin(std::string_view scope, std::string_view key,
                                      const idempotency::Fingerprint& fp) {
    std::lock_guard lock(mutex_);
    return keys_.begin(scope, key, fp, idempotency::Table::Clock::now());
}

void Payments::complete(std::string_view scope, std::string_view key, idempotency::StoredReply reply) {
    std::lock_guard lock(mutex_);
    keys_.complete(scope, key, std::move(reply), idempotency::Table::Clock::now());
}

void Payments::mark_pending(std::string_view scope, std::string_view key, std::uint64_t request_expires_at) {
    std::lock_guard lock(mutex_);
    keys_.mark_pending(scope, key, request_expires_at);
}

void Payments::forget(std::string_view scope, std::string_view key) {
    std::lock_guard lock(mutex_);
    keys_.forget(scope, key);
}

}  // namespace ostrand::routes
