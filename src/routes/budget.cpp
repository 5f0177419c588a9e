#include "routes/budget.hpp"

#include "credentials/amount.hpp"
#include "credentials/budget.hpp"
#include "credentials/file.hpp"
#include "routes/records.hpp"

#include "common/hex.hpp"
#include "common/json_writer.hpp"
#include "common/unix_clock.hpp"
#include "wallet/bolt11.hpp"

#include <algorithm>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;
namespace cred = credentials;

namespace {

http::Response json_error(unsigned status, std::string_view text) {
    return http::Response::json(status, to_json(ErrorResponse{std::string(text)}));
}

// The invoice's payment hash as hex; empty when it cannot be read.
std::string payment_hash_of(std::string_view invoice) {
    auto decoded = wallet::bolt11::decode(invoice);
    if (!decoded) return {};
    return common::to_hex(decoded->payment_hash);
}

// The hash a payment is found by: its invoice's, or the one given without an invoice.
std::string payment_hash_of(const Spend& spend) {
    return spend.invoice.empty() ? spend.payment_hash : payment_hash_of(spend.invoice);
}

std::int64_t now_unix() { return static_cast<std::int64_t>(common::unix_now()); }

// What the payment spends without its fees: the invoice's amount (or the request's,
// for an amountless one), or the amount it names; an error when neither is known.
boost::system::result<std::uint64_t, std::string> amount_of(const Spend& spend) {
    if (!spend.invoice.empty()) return cred::invoice_amount_msats(spend.invoice, spend.amount_msats);
    if (spend.amount_msats) return *spend.amount_msats;
    return {boost::system::in_place_error, "the payment names no amount"};
}

}  // namespace

net::awaitable<boost::system::result<SpendGuard, http::Response>> SpendGuard::begin(
    const AppState& state, const cred::Credential* credential, const Spend& spend) {
    // Open access: no decoding, nothing recorded.
    if (!credential) co_return SpendGuard(nullptr, {}, std::nullopt);
    // Counted with a credentials file only; the name is the file's, never a token.
    auto counted = [&](SpendGuard guard) {
        guard.metrics_ = state.credential_metrics;
        if (guard.metrics_) guard.credential_ = credential->name;
        return guard;
    };
    auto refused = [&](cred::Refusal reason, std::string_view text) {
        if (state.credential_metrics) state.credential_metrics->refused(credential->name, reason);
        return json_error(403, text);
    };
    // A credential without limits: nothing is refused or reserved; its amount is read
    // only to be counted.
    if (!credential->capped()) {
        std::optional<std::uint64_t> amount;
        if (state.credential_metrics)
            if (auto a = amount_of(spend)) amount = *a;
        co_return counted(SpendGuard(nullptr, {}, amount));
    }
    const auto check = cred::check_payment(credential, amount_of(spend));
    switch (check.kind) {
        case cred::Check::Kind::unlimited: co_return counted(SpendGuard(nullptr, {}, std::nullopt));
        case cred::Check::Kind::refused: co_return refused(cred::Refusal::cap, check.reason);
        case cred::Check::Kind::limited: break;
    }
    if (!credential->budget || !state.spending) co_return counted(SpendGuard(nullptr, {}, check.amount_msats));
    const auto timeout = state.payments ? state.payments->settings().wallet_timeout : std::chrono::seconds(30);
    const cred::PaymentRef payment{spend.invoice, payment_hash_of(spend), now_unix() + timeout.count()};
    const auto hold_msats = check.amount_msats + cred::fee_allowance_msats(check.amount_msats);
    auto reserved = co_await state.spending->reserve(*credential, payment, hold_msats, now_unix());
    switch (reserved.kind) {
        case cred::Reserved::Kind::reserved: break;
        case cred::Reserved::Kind::refused: co_return refused(cred::Refusal::budget, reserved.refusal);
        case cred::Reserved::Kind::unavailable: {
            auto r = json_error(503, "spending cannot be recorded now; nothing was paid, retry later");
            r.headers.emplace_back("retry-after", "5");
            co_return r;
        }
    }
    co_return counted(SpendGuard(state.spending.get(), std::move(reserved.id), check.amount_msats));
}

// With a reservation, the spending is counted by whoever ends it: here, or a lookup
// pass that found the payment first.
net::awaitable<void> SpendGuard::settle(std::uint64_t spent_msats) {
    const bool ended_here = ledger_ && !id_.empty() ? co_await ledger_->settle(id_, spent_msats) : true;
    if (ended_here && metrics_) metrics_->spent(credential_, spent_msats);
}

net::awaitable<void> SpendGuard::paid(std::optional<std::uint64_t> fees_paid_msats) {
    co_await settle(amount_msats_.value_or(0) + fees_paid_msats.value_or(0));
}

net::awaitable<void> SpendGuard::paid_as_found(std::uint64_t amount_msats, std::uint64_t fees_paid_msats) {
    co_await settle(std::max(amount_msats, amount_msats_.value_or(0)) + fees_paid_msats);
}

net::awaitable<void> SpendGuard::refused() {
    if (ledger_ && !id_.empty()) co_await ledger_->release(id_);
}

net::awaitable<void> SpendGuard::unknown() {
    if (ledger_ && !id_.empty()) co_await ledger_->hold(id_);
}

net::awaitable<void> settle_held(const AppState& state, const cred::Credential* credential, const Spend& spend,
                                 std::uint64_t spent_msats) {
    if (!credential) co_return;
    auto* counts = state.credential_metrics;
    // Without a budget nothing was reserved: the payment is counted here, once its
    // fate is known.
    if (!credential->budget || !state.spending) {
        if (counts) counts->spent(credential->name, spent_msats);
        co_return;
    }
    const auto hash = payment_hash_of(spend);
    if (hash.empty()) co_return;
    auto held = co_await state.spending->held(now_unix() - cred::lookup_margin_seconds, credential->name, hash);
    for (const auto& h : held)
        if (co_await state.spending->settle(h.id, spent_msats) && counts) counts->spent(credential->name, spent_msats);
}

net::awaitable<void> release_held(const AppState& state, const cred::Credential* credential,
                                  const Spend& spend) {
    if (!credential || !credential->budget || !state.spending) co_return;
    const auto hash = payment_hash_of(spend);
    if (hash.empty()) co_return;
    auto held = co_await state.spending->held(now_unix() - cred::lookup_margin_seconds, credential->name, hash);
    for (const auto& h : held) co_await state.spending->release(h.id);
}

net::awaitable<http::Response> get_budget(const AppState& state, const cred::Credential* credential) {
    if (!credential) co_return json_error(404, "access is open: there is no credential to show a budget for");
    std::optional<cred::Window> window;
    std::optional<store::SpendFigures> figures;
    if (credential->budget) {
        window = cred::period_window(credential->budget->period, now_unix());
        if (state.spending) figures = co_await state.spending->figures(credential->name, window->start);
        else figures = store::SpendFigures{};
        if (!figures) {
            auto r = json_error(503, "spending cannot be read now, retry later");
            r.headers.emplace_back("retry-after", "5");
            co_return r;
        }
    }
    // The wallet's own budget, when its info offers get_budget.
    std::optional<wallet::GetBudgetResult> wallet_budget;
    if (state.wallet) {
        auto info = co_await state.wallet->get_info();
        if (info && std::find(info->methods.begin(), info->methods.end(), "get_budget") != info->methods.end()) {
            auto b = co_await state.wallet->get_budget();
            if (b) wallet_budget = std::move(*b);
        }
    }

    // Absent limits are null; sats are shown rounded up for what was spent or held.
    std::string out;
    json::ObjectWriter w(out);
    const auto& budget = credential->budget;
    w.u64_or_null("budget_sats", budget ? std::optional(budget->sats) : std::nullopt);
    w.u64_or_null("used_sats", figures ? std::optional(cred::sats_up(figures->used_msats)) : std::nullopt);
    w.u64_or_null("reserved_sats", figures ? std::optional(cred::sats_up(figures->reserved_msats)) : std::nullopt);
    w.string_or_null("renews_at", window && window->renews_at
                                      ? std::optional(cred::renewal_text(window->renews_at))
                                      : std::nullopt);
    w.string_or_null("period", budget ? std::optional(std::string(cred::period_name(budget->period))) : std::nullopt);
    w.u64_or_null("max_payment_sats", credential->max_payment_sats);
    if (wallet_budget) {
        auto sats = [](std::optional<std::uint64_t> msats) {
            return msats ? std::optional(cred::sats_down(*msats)) : std::nullopt;
        };
        w.key("wallet");
        json::ObjectWriter inner(w.out());
        inner.u64_or_null("budget_sats", sats(wallet_budget->total_budget));
        inner.u64_or_null("used_sats", sats(wallet_budget->used_budget));
        inner.string_or_null("renews_at", wallet_budget->renews_at
                                              ? std::optional(cred::renewal_text(
                                                    static_cast<std::int64_t>(*wallet_budget->renews_at)))
                                              : std::nullopt);
        inner.string_or_null("period", wallet_budget->renewal_period);
        inner.close();
    }
    w.close();
    co_return http::Response::json(200, std::move(out));
}

}  // namespace ostrand::routes
