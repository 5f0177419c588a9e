/*
 * Keeps idempotency keys as database rows that several instances can share. Each method works out
 * its times first, then passes a small lambda to store_->call, which gives it the Backend. begin
 * comes first, and its Decision tells the caller whether to run, resolve, replay or refuse. asking
 * then extends the claim, and complete, mark_pending, forget or abandon ends it. These later calls
 * name settings_.owner, so they take effect only while this instance holds the key in progress.
 */
#include "routes/stored_keys.hpp"

#include "routes/error_reply.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive, as in handlers.cpp.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;
namespace idem = idempotency;

namespace {

// Wall clock rather than a steady one: these times are stored and compared by other instances and
// after restarts, so they need a common epoch.
std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t day_ms = 86'400'000;

}  // namespace

// The sum is taken in milliseconds, so extra_lease loses nothing: the defaults give 30 s + 5000 ms
// = 35000.
std::int64_t StoredKeys::lease_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(settings_.wallet_timeout + settings_.extra_lease)
        .count();
}

// Counts the lease on top of the longer of ttl and a day. With a ttl of one hour and the default
// lease, that is now + 86400000 + 35000.
std::int64_t StoredKeys::unfinished_until(std::int64_t now_ms) const {
    const std::int64_t ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.ttl).count();
    return now_ms + std::max(ttl_ms, day_ms) + lease_ms();
}

// Nullopt means that no decision could be made: the store failed, or a kept reply could not be
// decoded.
net::awaitable<std::optional<idem::Decision>> StoredKeys::begin(const std::string& scope, const std::string& key,
                                                                const idem::Fingerprint& fp,
                                                                const std::string& kept) {
    const auto now = unix_ms();
    // Units differ here: request_expires_at is in seconds, the other times in milliseconds. With
    // the defaults the request expires after 30 s and the lease after 35 s, so nobody takes the
    // key over while the request is still valid.
    store::KeyClaim claim{
        .ref = {scope, key},
        .fingerprint = idem::fingerprint_text(fp),
        .owner = settings_.owner,
        .now = now,
        .lease_until = now + lease_ms(),
        // The request goes out right after the claim and carries this expiration.
        .request_expires_at = common::unix_now() + static_cast<std::uint64_t>(settings_.wallet_timeout.count()),
        .expires_at = unfinished_until(now),
        .kept = kept,
    };
    // next_prune_ starts at 0, so the first begin prunes. Of several callers that find it due, the
    // exchange lets one win and the others go on without pruning. Relaxed order is enough, as the
    // value guards no other data.
    auto due = next_prune_.load(std::memory_order_relaxed);
    const bool prune = now >= due && next_prune_.compare_exchange_strong(
                                         due, now + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        settings_.prune_every).count());
    // Refers to claim in this coroutine's frame, so the call has to be awaited before the frame
    // ends.
    auto take = [&claim, prune](store::Backend& b) {
        if (prune) {
            // A failed prune is passed over and the claim is still tried; the next prune comes
            // after another prune_every.
            if (auto pruned = b.prune_keys(claim.now); pruned && *pruned > 0)
                log::info(routes_log_target, "store: deleted {} idempotency key(s) past their time", *pruned);
        }
        return b.claim_key(claim);
    };
    auto taken = co_await store_->call(take);
    if (!taken) {
        log::error(routes_log_target, "Idempotency-Key {}: the store cannot be reached: {}", key, taken.error().text);
        co_return std::nullopt;
    }
    using Outcome = store::KeyClaimResult::Outcome;
    switch (taken->outcome) {
        case Outcome::claimed: co_return idem::Decision{idem::Verdict::run, std::nullopt, 0, kept};
        // The expiration and kept text come from the row, not from this call, because it is the
        // earlier request that has to be resolved.
        case Outcome::taken_over:
            co_return idem::Decision{idem::Verdict::resolve, std::nullopt, taken->request_expires_at,
                                     std::move(taken->kept)};
        case Outcome::in_progress: co_return idem::Decision{idem::Verdict::in_progress, std::nullopt};
        case Outcome::mismatch: co_return idem::Decision{idem::Verdict::mismatch, std::nullopt};
        case Outcome::replay: {
            auto headers = idem::decode_headers(taken->reply.headers);
            if (!headers) {
                log::error(routes_log_target, "Idempotency-Key {}: the kept reply's headers cannot be read", key);
                co_return std::nullopt;
            }
            co_return idem::Decision{
                idem::Verdict::replay,
                idem::StoredReply{taken->reply.status, std::move(*headers), std::move(taken->reply.body)}};
        }
    }
    co_return std::nullopt;
}

// False covers both a failed store and a lost claim; in neither case is the lease known to be
// extended.
net::awaitable<bool> StoredKeys::asking(const std::string& scope, const std::string& key,
                                        std::uint64_t request_expires_at) {
    const store::KeyRef ref{scope, key};
    const auto now = unix_ms();
    const auto lease_until = now + lease_ms();
    const auto keep_until = unfinished_until(now);
    auto renew = [&](store::Backend& b) {
        return b.renew_key(ref, settings_.owner, lease_until, request_expires_at, keep_until);
    };
    auto renewed = co_await store_->call(renew);
    if (!renewed) {
        log::error(routes_log_target, "Idempotency-Key {}: the store cannot be reached: {}", key,
                   renewed.error().text);
        co_return false;
    }
    // Two layers: the outer result says whether the store answered, the inner bool whether the
    // owner still held the key.
    if (!*renewed) log::warn(routes_log_target, "Idempotency-Key {}: another instance took the key over", key);
    co_return *renewed;
}

net::awaitable<void> StoredKeys::complete(const std::string& scope, const std::string& key,
                                          const idem::StoredReply& reply) {
    const store::KeyRef ref{scope, key};
    const store::KeptReply kept{reply.status, idem::encode_headers(reply.headers), reply.body};
    // The plain ttl, counted from completion: the outcome is known, so the one-day minimum of
    // unfinished_until is not needed.
    const auto until = unix_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(settings_.ttl).count();
    auto keep = [&](store::Backend& b) { return b.complete_key(ref, settings_.owner, kept, until); };
    auto kept_it = co_await store_->call(keep);
    // Not kept: the key stays in progress until its lease ends; a repeat then looks
    // the payment up, as after a crash.
    if (!kept_it)
        log::error(routes_log_target, "Idempotency-Key {}: the reply could not be kept: {}", key,
                   kept_it.error().text);
}

// A pending row is taken over by the next repeat without waiting for a lease, and begin then hands
// this request_expires_at back to it.
net::awaitable<void> StoredKeys::mark_pending(const std::string& scope, const std::string& key,
                                              std::uint64_t request_expires_at) {
    const store::KeyRef ref{scope, key};
    const auto until = unfinished_until(unix_ms());
    auto mark = [&](store::Backend& b) { return b.pending_key(ref, settings_.owner, request_expires_at, until); };
    auto marked = co_await store_->call(mark);
    if (!marked)
        log::error(routes_log_target, "Idempotency-Key {}: the pending state could not be kept: {}", key,
                   marked.error().text);
}

// With the row gone, a repeat gets Verdict::run and sends a new request, so this fits only when
// the wallet was not asked.
net::awaitable<void> StoredKeys::forget(const std::string& scope, const std::string& key) {
    const store::KeyRef ref{scope, key};
    auto drop = [&](store::Backend& b) { return b.forget_key(ref, settings_.owner); };
    auto dropped = co_await store_->call(drop);
    // Not freed: the key stays in progress until its lease ends, then resolves.
    if (!dropped)
        log::error(routes_log_target, "Idempotency-Key {}: the key could not be freed: {}", key,
                   dropped.error().text);
}

// Returns at once. The lambda holds copies and a shared_ptr to the store but not this, so the work
// can outlast both the caller's strings and this object.
void StoredKeys::abandon(const std::string& scope, const std::string& key, bool asked,
                         std::uint64_t request_expires_at) {
    // On the store's own thread, so nothing here waits for it.
    net::co_spawn(
        store_->executor(),
        [keys = store_, ref = store::KeyRef{scope, key}, owner = settings_.owner, asked,
         request_expires_at, until = unfinished_until(unix_ms())]() -> net::awaitable<void> {
            auto end = [&](store::Backend& b) -> store::Result<bool> {
                // Once the wallet was asked, the payment may have happened, so the row has to stay
                // for a lookup; otherwise it can go.
                if (asked) return b.pending_key(ref, owner, request_expires_at, until);
                return b.forget_key(ref, owner);
            };
            co_await keys->call(end);
        },
        net::detached);
}

}  // namespace ostrand::routes
