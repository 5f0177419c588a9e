#pragma once
// What keeps a retried or doubled payment from paying twice: the idempotency keys
// of POST /pay and POST /invoice (in memory, or in the store shared by instances),
// and the invoices being paid right now through this process.
// Any thread: the memory parts take a short lock and never hold it across a wait;
// the key calls are coroutines that resume on the caller's executor.

#include "routes/idempotency.hpp"

#include "common/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
    std::size_t key_capacity = 100'000;        // completed keys kept at most (in memory)
    std::chrono::seconds wallet_timeout{30};   // NWC_TIMEOUT: a request's expiration after it is sent
};

// How keyed requests went, counted by the handlers. Rendered only once a keyed
// request was seen or the keys live in a store: without either, the exposition is
// unchanged. Any thread, relaxed ordering.
class KeyMetrics final : public metrics::Source {
public:
    enum class Outcome : std::uint8_t {
        replayed,  // a kept reply sent again
        conflict,  // 409: the first still runs
        mismatch,  // 422: the key was used for another request
        pending,   // 202: the wallet's outcome is not known
        lookup,    // the wallet asked about a payment whose answer did not come
    };
    static constexpr std::size_t outcome_count = 5;
    static std::string_view label(Outcome o);

    KeyMetrics() = default;
    KeyMetrics(const KeyMetrics&) = delete;
    KeyMetrics& operator=(const KeyMetrics&) = delete;

    // From now on the family is rendered (a keyed request came, or a store keeps keys).
    void show() { shown_.store(true, std::memory_order_relaxed); }
    void count(Outcome o) {
        counts_[static_cast<std::size_t>(o)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t value(Outcome o) const {
        return counts_[static_cast<std::size_t>(o)].load(std::memory_order_relaxed);
    }

    void render(metrics::TextWriter& out) const override;

private:
    std::atomic<bool> shown_{false};
    std::array<std::atomic<std::uint64_t>, outcome_count> counts_{};
};

// Where idempotency keys live. Each call may wait (a database); none holds a lock
// across the wait. Arguments are the caller's named objects: they outlive the call.
class KeyStore {
public:
    virtual ~KeyStore() = default;

    // What a request with this key is to do; a `run` or `resolve` holds the key for
    // the caller. Nullopt when the keys cannot be reached now: nothing may run.
    // `kept` ("" for none) is kept with a new key and handed back in the Decision of
    // a key taken over (a payment's own preimage, so a retry pays the same payment).
    virtual boost::asio::awaitable<std::optional<idempotency::Decision>> begin(
        const std::string& scope, const std::string& key, const idempotency::Fingerprint& fp,
        const std::string& kept) = 0;
    // The holder is about to send a wallet request that expires at
    // `request_expires_at` (Unix seconds). False when the key cannot be renewed
    // (the store is away or the claim was lost): the request must not go out.
    virtual boost::asio::awaitable<bool> asking(const std::string& scope, const std::string& key,
                                                std::uint64_t request_expires_at) = 0;
    virtual boost::asio::awaitable<void> complete(const std::string& scope, const std::string& key,
                                                  const idempotency::StoredReply& reply) = 0;
    virtual boost::asio::awaitable<void> mark_pending(const std::string& scope, const std::string& key,
                                                      std::uint64_t request_expires_at) = 0;
    virtual boost::asio::awaitable<void> forget(const std::string& scope, const std::string& key) = 0;
    // A holder that ends without a decision (an exception, a dropped task), from a
    // destructor, without waiting: pending when the wallet was asked, else free.
    virtual void abandon(const std::string& scope, const std::string& key, bool asked,
                         std::uint64_t request_expires_at) = 0;
};

// Keys in this process's memory: bounded, lost at a restart.
class MemoryKeys final : public KeyStore {
public:
    explicit MemoryKeys(const PaymentSettings& settings) : keys_(settings.key_capacity, settings.key_ttl) {}

    boost::asio::awaitable<std::optional<idempotency::Decision>> begin(const std::string& scope,
                                                                       const std::string& key,
                                                                       const idempotency::Fingerprint& fp,
                                                                       const std::string& kept) override;
    boost::asio::awaitable<bool> asking(const std::string& scope, const std::string& key,
                                        std::uint64_t request_expires_at) override;
    boost::asio::awaitable<void> complete(const std::string& scope, const std::string& key,
                                          const idempotency::StoredReply& reply) override;
    boost::asio::awaitable<void> mark_pending(const std::string& scope, const std::string& key,
                                              std::uint64_t request_expires_at) override;
    boost::asio::awaitable<void> forget(const std::string& scope, const std::string& key) override;
    void abandon(const std::string& scope, const std::string& key, bool asked,
                 std::uint64_t request_expires_at) override;

private:
    std::mutex mutex_;
    idempotency::Table keys_;
};

class Payments {
public:
    // `keys`: where the keys live (null: in memory); `metrics`: where keyed requests
    // are counted (null: not counted).
    explicit Payments(PaymentSettings settings = {}, std::shared_ptr<KeyStore> keys = nullptr,
                      KeyMetrics* metrics = nullptr)
        : settings_(settings),
          keys_(keys ? std::move(keys) : std::make_shared<MemoryKeys>(settings)),
          metrics_(metrics) {}

    const PaymentSettings& settings() const noexcept { return settings_; }
    KeyStore& keys() noexcept { return *keys_; }
    void count(KeyMetrics::Outcome o) {
        if (metrics_) metrics_->count(o);
    }
    void keyed() {
        if (metrics_) metrics_->show();
    }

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

private:
    PaymentSettings settings_;
    std::shared_ptr<KeyStore> keys_;
    KeyMetrics* metrics_;
    std::mutex mutex_;
    std::set<std::string, std::less<>> paying_;
};

}  // namespace ostrand::routes
