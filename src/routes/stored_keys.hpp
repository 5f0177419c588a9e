#pragma once
// Idempotency keys in the store (OSTRAND_DATABASE_URL): they survive restarts and
// are shared by every instance on one PostgreSQL. The claim of a key is taken in
// one database transaction, so two instances never both send the request of one
// key. A claim lasts a lease (at least NWC_TIMEOUT + 5 s, renewed before each new
// wallet request); a key whose holder died in progress is taken over, once the
// lease ran out, by the next repeat, which looks the payment up as for a pending
// key.

#include "routes/payments.hpp"
#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace ostrand::routes {

struct StoredKeySettings {
    std::string owner;                      // this instance's name, unique on the database
    std::chrono::seconds ttl{86400};        // a completed key is kept this long
    std::chrono::seconds wallet_timeout{30};
    std::chrono::milliseconds extra_lease{5000};  // beyond the wallet's time limit
    // Expired keys are deleted at most this often (and each on its next use).
    std::chrono::milliseconds prune_every{std::chrono::hours(1)};
};

class StoredKeys final : public KeyStore {
public:
    StoredKeys(std::shared_ptr<store::Store> store, StoredKeySettings settings)
        : store_(std::move(store)), settings_(std::move(settings)) {}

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
    std::int64_t lease_ms() const;
    // When a row that is not completed may go: never sooner than a day, since the
    // outcome of its payment may still come.
    std::int64_t unfinished_until(std::int64_t now_ms) const;

    std::shared_ptr<store::Store> store_;
    StoredKeySettings settings_;
    std::atomic<std::int64_t> next_prune_{0};
};

}  // namespace ostrand::routes
