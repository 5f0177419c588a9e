/*
 * Books payments against a credential's budget, either in memory or through a store backend. Both
 * ledgers follow the same path: reserving sets an amount aside and gives an id, then settling
 * turns it into spending, releasing gives it back, and holding keeps it until the outcome is
 * known. The lookup pass at the end takes the reservations still open, asks the wallet how each
 * payment ended and settles, releases or keeps them.
 */
#include "credentials/spending.hpp"

#include "credentials/budget.hpp"
#include "store/store.hpp"
#include "wallet/client.hpp"

#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::credentials {

namespace net = boost::asio;

namespace {

constexpr std::string_view log_target = "ostrand::credentials";

// 128 random bits: reservations of several instances on one database never meet.
std::string new_reservation_id() {
    // One generator for each thread, seeded at its first use, so no lock is needed. Each output is
    // padded to 16 hex digits, which makes the id 32 characters long.
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    return fmt::format("{:016x}{:016x}", gen(), gen());
}

}  // namespace

// ---------------------------------------------------------------- memory

net::awaitable<Reserved> MemoryLedger::reserve(const Credential& credential, const PaymentRef& payment,
                                               std::uint64_t hold_msats, std::int64_t now_unix) {
    // Without a budget nothing is booked and the id is empty. Ending or holding an empty id does
    // nothing in this ledger, since its own ids start with "m".
    if (!credential.budget) co_return Reserved{Reserved::Kind::reserved, {}, {}};
    const auto window = period_window(credential.budget->period, now_unix);
    // Deciding and booking happen under one lock. Otherwise, with 1000 msats left, two holds of
    // 600 could both be found to fit. Nothing is awaited while it is held.
    std::lock_guard lock(mutex_);
    // The window's start is part of the key, so a new period begins with fresh books and nothing
    // has to reset the old ones.
    auto& books = books_[{credential.name, window.start}];
    const auto decision = decide(*credential.budget, {books.used_msats, books.reserved_msats}, hold_msats, window);
    if (!decision.fits) co_return Reserved{Reserved::Kind::refused, {}, decision.refusal};
    books.reserved_msats += hold_msats;
    // The counter makes the id and is also stored in the row, where held() uses it for ordering.
    auto id = "m" + std::to_string(++next_);
    reservations_.emplace(id, Row{credential.name, window.start, hold_msats, false, next_, payment});
    co_return Reserved{Reserved::Kind::reserved, std::move(id), {}};
}

// Shared by settle and release: with an amount the hold becomes spending, without one it is only
// given back. For a hold of 1010 settled at 1002, reserved falls by 1010 and used rises by 1002.
// The row is erased, so a second call with the same id returns false and changes no figure.
bool MemoryLedger::end(const std::string& id, std::optional<std::uint64_t> spent_msats) {
    std::lock_guard lock(mutex_);
    auto it = reservations_.find(id);
    if (it == reservations_.end()) return false;
    // These are the books of the period the payment was reserved in, even if a new period has
    // begun since.
    auto& books = books_[{it->second.credential, it->second.period_start}];
    // The minimum keeps the unsigned figure from wrapping below zero.
    books.reserved_msats -= std::min(books.reserved_msats, it->second.amount_msats);
    if (spent_msats) books.used_msats += *spent_msats;
    reservations_.erase(it);
    return true;
}

net::awaitable<bool> MemoryLedger::settle(const std::string& id, std::uint64_t spent_msats) {
    co_return end(id, spent_msats);
}

net::awaitable<void> MemoryLedger::release(const std::string& id) {
    end(id, std::nullopt);
    co_return;
}

net::awaitable<void> MemoryLedger::hold(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Only the mark changes; the amount stays reserved. An unknown id is passed over.
    if (auto it = reservations_.find(id); it != reservations_.end()) it->second.held = true;
    co_return;
}

net::awaitable<std::vector<store::HeldSpend>> MemoryLedger::held(std::int64_t stale_before, std::string credential,
                                                                 std::string payment_hash) {
    std::vector<std::pair<std::int64_t, store::HeldSpend>> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, row] : reservations_) {
            // Marked rows are listed at once, others only when their request expired before the
            // limit: with stale_before at 1000, an expiry of 999 is listed and 1000 is not.
            if (!row.held && row.payment.request_expires_at >= stale_before) continue;
            // With an empty credential the hash is not looked at, and rows of each credential are
            // listed.
            if (!credential.empty() && (row.credential != credential || row.payment.payment_hash != payment_hash))
                continue;
            found.push_back({row.created, {id, row.credential, row.payment.invoice, row.payment.payment_hash,
                                           row.payment.request_expires_at}});
        }
    }
    // The map is ordered by id text, where "m10" comes before "m9"; the stored counter gives the
    // true order, oldest first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<store::HeldSpend> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    co_return out;
}

net::awaitable<std::optional<store::SpendFigures>> MemoryLedger::figures(std::string credential,
                                                                         std::int64_t period_start) {
    std::lock_guard lock(mutex_);
    auto it = books_.find({credential, period_start});
    // A period without books reads as fresh figures, and no row is created for it.
    co_return it == books_.end() ? store::SpendFigures{} : it->second;
}

// ---------------------------------------------------------------- store

net::awaitable<Reserved> StoreLedger::reserve(const Credential& credential, const PaymentRef& payment,
                                              std::uint64_t hold_msats, std::int64_t now_unix) {
    if (!credential.budget) co_return Reserved{Reserved::Kind::reserved, {}, {}};
    const auto window = period_window(credential.budget->period, now_unix);
    const store::SpendReservation r{
        .id = new_reservation_id(),
        .credential = credential.name,
        .period_start = window.start,
        .budget_msats = budget_msats(*credential.budget),
        .amount_msats = hold_msats,
        .invoice = payment.invoice,
        .payment_hash = payment.payment_hash,
        .request_expires_at = payment.request_expires_at,
        .now = now_unix,
    };
    // The reservation record lives in the coroutine frame, so the reference holds while the call
    // is awaited.
    auto call = [&r](store::Backend& b) { return b.reserve_spend(r); };
    auto done = co_await store_->call(call);
    // A store failure is reported as unavailable, apart from a refusal, and no id is handed out.
    if (!done) {
        log::error(log_target, "credential {}: spending cannot be recorded: {}", credential.name, done.error().text);
        co_return Reserved{Reserved::Kind::unavailable, {}, {}};
    }
    if (done->reserved) co_return Reserved{Reserved::Kind::reserved, r.id, {}};
    // The backend has already refused; deciding again on the figures it returned only produces the
    // text.
    const auto refused = decide(*credential.budget, {done->figures.used_msats, done->figures.reserved_msats},
                                hold_msats, window);
    // The books moved between the statement and here only if another payment ended:
    // the text then names what is left now, and a fit is still a refusal of this one.
    co_return Reserved{Reserved::Kind::refused, {},
                       refused.fits ? over_budget_text(0, window.renews_at) : refused.refusal};
}

net::awaitable<bool> StoreLedger::settle(const std::string& id, std::uint64_t spent_msats) {
    auto call = [&id, spent_msats](store::Backend& b) { return b.settle_spend(id, spent_msats); };
    auto done = co_await store_->call(call);
    // Left as it was, the reservation goes stale and the next lookup pass ends it.
    if (!done) {
        log::error(log_target, "a payment's spending cannot be settled now: {}", done.error().text);
        // False keeps resolve_held from adding this spending to the metrics.
        co_return false;
    }
    co_return *done;
}

net::awaitable<void> StoreLedger::release(const std::string& id) {
    auto call = [&id](store::Backend& b) { return b.release_spend(id); };
    auto done = co_await store_->call(call);
    // The caller gets no result from a release, so the log is the one place where a failure shows.
    if (!done) log::error(log_target, "a payment's reservation cannot be released now: {}", done.error().text);
}

net::awaitable<void> StoreLedger::hold(const std::string& id) {
    auto call = [&id](store::Backend& b) { return b.hold_spend(id); };
    auto done = co_await store_->call(call);
    if (!done) log::error(log_target, "a payment's reservation cannot be held now: {}", done.error().text);
}

net::awaitable<std::vector<store::HeldSpend>> StoreLedger::held(std::int64_t stale_before, std::string credential,
                                                                std::string payment_hash) {
    // Both strings are parameters taken by value, so they live in the coroutine frame until the
    // call is done.
    auto call = [&](store::Backend& b) { return b.held_spends(stale_before, credential, payment_hash, 100); };
    auto done = co_await store_->call(call);
    if (!done) {
        log::error(log_target, "held reservations cannot be read now: {}", done.error().text);
        // To the caller a failed read looks like an empty list, so resolve_held does nothing in
        // that pass.
        co_return std::vector<store::HeldSpend>{};
    }
    co_return std::move(*done);
}

net::awaitable<std::optional<store::SpendFigures>> StoreLedger::figures(std::string credential,
                                                                        std::int64_t period_start) {
    auto call = [&](store::Backend& b) { return b.spend_figures(credential, period_start); };
    auto done = co_await store_->call(call);
    // No value means that the figures could not be read, which differs from figures of zero.
    if (!done) co_return std::nullopt;
    co_return *done;
}

// ---------------------------------------------------------------- lookups

net::awaitable<Resolved> resolve_held(Ledger& ledger, wallet::Wallet& wallet, std::int64_t now_unix,
                                      Metrics* counts) {
    Resolved out;
    // The same margin is used for "past" below. If it were 60, at time 1000 both would cover
    // requests that expired before 940.
    auto held = co_await ledger.held(now_unix - lookup_margin_seconds);
    for (const auto& h : held) {
        wallet::LookupInvoiceRequest lookup;
        // The payment hash is preferred; the invoice is sent only when no hash was recorded.
        if (!h.payment_hash.empty()) lookup.payment_hash = h.payment_hash;
        else lookup.invoice = h.invoice;
        auto tx = co_await wallet.lookup_invoice(std::move(lookup));
        const bool past = now_unix > h.request_expires_at + lookup_margin_seconds;
        if (tx && tx->state == wallet::TransactionState::settled) {
            // What is booked is the real cost with its fees, which may differ from the amount
            // held.
            const auto spent = tx->amount + tx->fees_paid;
            // The metric follows a settle that succeeded, so a reservation already ended elsewhere
            // is not counted twice.
            if (co_await ledger.settle(h.id, spent) && counts) counts->spent(h.credential, spent);
            ++out.settled;
            log::info(log_target, "credential {}: a held payment was settled; its spending is counted", h.credential);
        } else if ((tx && tx->state == wallet::TransactionState::failed) ||
                   (!tx && past && tx.error().code() == wallet::errc::wallet_error &&
                    tx.error().wallet_code() == "NOT_FOUND")) {
            // Released only when the wallet reports the payment as failed, or does not know it
            // once the margin has passed. An earlier NOT_FOUND is not final, as the request has
            // not yet been expired for that long.
            co_await ledger.release(h.id);
            ++out.released;
            log::info(log_target, "credential {}: a held payment did not go out; its reservation is released",
                      h.credential);
        } else {
            // Any other state or lookup error leaves the outcome open, so the amount stays
            // reserved and a later pass can ask again.
            ++out.kept;
        }
    }
    co_return out;
}

}  // namespace ostrand::credentials
