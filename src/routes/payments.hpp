#pragma once
// What keeps a retried or doubled payment from paying twice: the idempotency keys
// of POST /pay and POST /invoice, and the invoices being paid right now.
// Any thread: each member takes a short lock and never holds it across a wait.

#include "routes/idempotency.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ostrand::routes {

struct PaymentSettings {
    bool key_required = false;                 // OSTRAND_IDEMPOTENCY=required: POST /pay needs a key
    std::chrono::seconds key_ttl{86400};       // OSTRAND_IDEMPOTENCY_TTL
    std::size_t key_capacity = 100'000;        // completed keys kept at most
    std::chrono::seconds wallet_timeout{30};   // NWC_TIMEOUT: a request's expiration after it is sent
};

class Payments {
public:
    explicit Payments(PaymentSettings settings = {})
        : settings_(settings), keys_(settings.key_capacity, settings.key_ttl) {}

    const PaymentSettings& settings() const noexcept { return settings_; }

    // An invoice (with the amount asked) being paid through this process. While the
    // claim lives, another claim of the same invoice fails.
    class InvoiceClaim {
    public:
        InvoiceClaim(InvoiceClaim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)) {}
        InvoiceClaim& operator=(InvoiceClaim&&) = delete;
        ~InvoiceClaim();

    private:
        friend class Payments;
        InvoiceClaim(Payments* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
        Payments* owner_;
        std::string id_;
    };
    std::optional<InvoiceClaim> claim_invoice(std::string_view invoice, std::optional<std::uint64_t> amount_msats);

    // The key table, under the lock.
    idempotency::Decision begin(std::string_view scope, std::string_view key, const idempotency::Fingerprint& fp);
    void complete(std::string_view scope, std::string_view key, idempotency::StoredReply reply);
    void mark_pending(std::string_view scope, std::string_view key, std::uint64_t request_expires_at);
    void forget(std::string_view scope, std::string_view key);

private:
    PaymentSettings settings_;
    std::mutex mutex_;
    idempotency::Table keys_;
    std::set<std::string, std::less<>> paying_;
};

}  // namespace ostrand::routes
