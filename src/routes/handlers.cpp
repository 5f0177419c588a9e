#include "routes/handlers.hpp"

#include "routes/body_reader.hpp"
#include "routes/budget.hpp"
#include "routes/error_reply.hpp"
#include "routes/path.hpp"
#include "routes/query.hpp"
#include "routes/records.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"


#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both into these handlers (-Wmismatched-new-delete): a false positive,
// both sides are Asio's awaitable frame functions.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;

net::awaitable<http::Response> get_info(const AppState& state) {
    auto info = co_await state.wallet->get_info();
    if (!info) co_return error_reply(ApiError{info.error()}, state.limit_statuses);
    co_return json_reply(InfoResponse{
        .alias = std::move(info->alias),
        .color = std::move(info->color),
        .pubkey = std::move(info->pubkey),
        .network = std::move(info->network),
        .block_height = info->block_height,
        .block_hash = std::move(info->block_hash),
        .methods = std::move(info->methods),
        .notifications = std::move(info->notifications),
    });
}

net::awaitable<http::Response> get_balance(const AppState& state) {
    auto balance = co_await state.wallet->get_balance();
    if (!balance) co_return error_reply(ApiError{balance.error()}, state.limit_statuses);
    co_return json_reply(BalanceResponse::from_msats(balance->balance));
}

namespace {

namespace idem = idempotency;

// The request's Idempotency-Key, nullopt without one, or the 400 that answers it.
Decoded<std::optional<std::string>> request_key(const http::Request& req) {
    const auto values = req.header_values("idempotency-key");
    auto key = idem::parse_key(values);
    if (key) return *key;
    return http::Response::text(400, key.error() == idem::KeyError::several
                                         ? "Invalid Idempotency-Key: more than one"
                                         : "Invalid Idempotency-Key: 1 to 255 visible ASCII characters "
                                           "without '\"', bare or as a quoted string");
}

http::Response json_error(unsigned status, std::string_view text) {
    return http::Response::json(status, to_json(ErrorResponse{std::string(text)}));
}

http::Response replayed(idem::StoredReply stored) {
    http::Response r;
    r.status = stored.status;
    r.headers = std::move(stored.headers);
    r.headers.emplace_back("idempotent-replayed", "true");
    r.body = std::move(stored.body);
    return r;
}

idem::StoredReply to_stored(const http::Response& r) { return {r.status, r.headers, r.body}; }

// The reply to a keyed request that is not to run: a replay, 409 or 422. Nullopt
// for run and resolve.
std::optional<http::Response> answer_from_key(Payments& payments, idem::Decision& decision) {
    switch (decision.verdict) {
        case idem::Verdict::replay:
            payments.count(KeyMetrics::Outcome::replayed);
            return replayed(std::move(*decision.reply));
        case idem::Verdict::in_progress: {
            payments.count(KeyMetrics::Outcome::conflict);
            auto r = json_error(409, "a request with this Idempotency-Key is in progress");
            r.headers.emplace_back("retry-after", "1");
            return r;
        }
        case idem::Verdict::mismatch:
            payments.count(KeyMetrics::Outcome::mismatch);
            return json_error(422, "this Idempotency-Key was used for a different request");
        case idem::Verdict::run:
        case idem::Verdict::resolve: return std::nullopt;
    }
    return std::nullopt;
}

http::Response pending_reply() {
    auto r = http::Response::json(202, R"({"state":"pending"})");
    r.headers.emplace_back("retry-after", "5");
    return r;
}

// A key taken for a request: released on every way out. A request that ends
// without a decision after the wallet was asked (an exception, a dropped task)
// leaves the key pending, never free: its payment may have gone out.
class KeyHold {
public:
    // `claimed`: the key was just claimed for a first request, whose expiration the
    // claim already holds; a later request (a resolve, a payment again) renews it.
    KeyHold(Payments& payments, std::string scope, std::string key, bool claimed)
        : payments_(payments), scope_(std::move(scope)), key_(std::move(key)), claimed_(claimed) {}
    KeyHold(const KeyHold&) = delete;
    KeyHold& operator=(const KeyHold&) = delete;
    ~KeyHold() {
        if (!done_) payments_.keys().abandon(scope_, key_, asked_, expires_at_);
    }
    const std::string& key() const { return key_; }
    // Before a wallet request that may pay: false when the key cannot be held for
    // it (the store is away, or another instance took the key): it must not go out.
    net::awaitable<bool> asking(std::uint64_t expires_at) {
        if (!std::exchange(claimed_, false)) {
            const bool held = co_await payments_.keys().asking(scope_, key_, expires_at);
            if (!held) co_return false;
        }
        asked_ = true;
        expires_at_ = std::max(expires_at_, expires_at);
        co_return true;
    }
    // The first request's expiration, taken over with the key.
    void took_over(std::uint64_t expires_at) {
        asked_ = true;
        expires_at_ = expires_at;
    }
    std::uint64_t expires_at() const { return expires_at_; }
    net::awaitable<void> keep(const http::Response& r) {
        done_ = true;
        const auto stored = to_stored(r);
        co_await payments_.keys().complete(scope_, key_, stored);
    }
    net::awaitable<void> pending() {
        done_ = true;
        co_await payments_.keys().mark_pending(scope_, key_, expires_at_);
    }
    net::awaitable<void> forget() {
        done_ = true;
        co_await payments_.keys().forget(scope_, key_);
    }

private:
    Payments& payments_;
    std::string scope_;
    std::string key_;
    bool claimed_ = false;
    bool asked_ = false;
    bool done_ = false;
    std::uint64_t expires_at_ = 0;
};

http::Response keys_unavailable() {
    auto r = json_error(503, "idempotency keys cannot be reached now; nothing was paid, retry later");
    r.headers.emplace_back("retry-after", "5");
    return r;
}

// What the wallet says of a payment whose answer did not come.
struct Found {
    idem::Lookup lookup = idem::Lookup::undecided;
    std::optional<wallet::Transaction> tx;  // when settled
};
net::awaitable<Found> look_up_payment(const AppState& state, std::string invoice) {
    wallet::LookupInvoiceRequest lookup;
    lookup.invoice = std::move(invoice);
    auto tx = co_await state.wallet->lookup_invoice(std::move(lookup));
    if (!tx) {
        const bool unknown = tx.error().code() == wallet::errc::wallet_error && tx.error().wallet_code() == "NOT_FOUND";
        co_return Found{unknown ? idem::Lookup::unknown : idem::Lookup::undecided, std::nullopt};
    }
    if (tx->state == wallet::TransactionState::settled && tx->preimage)
        co_return Found{idem::Lookup::settled, std::move(*tx)};
    if (tx->state == wallet::TransactionState::failed) co_return Found{idem::Lookup::failed, std::nullopt};
    co_return Found{idem::Lookup::undecided, std::nullopt};
}

std::string_view lookup_name(idem::Lookup l) {
    switch (l) {
        case idem::Lookup::settled: return "settled";
        case idem::Lookup::failed: return "failed";
        case idem::Lookup::unknown: return "unknown to the wallet";
        case idem::Lookup::undecided: return "not decided";
    }
    return "not decided";
}

// One pay_invoice, and with a key its definite answer: the wallet's reply, or after
// a time-out the wallet's word from a lookup, or 202 while neither tells.
net::awaitable<http::Response> pay_once(const AppState& state, const PayRequest& request, KeyHold* hold,
                                        const credentials::Credential* credential) {
    auto claim = state.payments ? state.payments->claim_invoice(request.invoice, request.amount)
                                : std::optional<Payments::InvoiceClaim>{};
    if (state.payments && !claim) {
        if (hold) co_await hold->forget();
        co_return json_error(409, "a payment of this invoice is already in progress");
    }
    // The credential's cap and budget, before the wallet is asked; a refusal frees the key.
    auto spend = co_await SpendGuard::begin(state, credential, request.invoice, request.amount);
    if (!spend) {
        if (hold) co_await hold->forget();
        co_return std::move(spend.error());
    }
    if (hold) {
        const auto timeout = static_cast<std::uint64_t>(state.payments->settings().wallet_timeout.count());
        const bool held = co_await hold->asking(common::unix_now() + timeout);
        if (!held) co_return keys_unavailable();
    }
    wallet::PayInvoiceRequest params{.invoice = request.invoice, .amount = request.amount};
    auto paid = co_await state.wallet->pay_invoice(std::move(params));
    if (paid) {
        co_await spend->paid(paid->fees_paid);
        auto reply = json_reply(PayResponse{std::move(paid->preimage), paid->fees_paid});
        if (hold) co_await hold->keep(reply);
        co_return reply;
    }
    const bool unclear = paid.error().code() == wallet::errc::timeout || paid.error().code() == wallet::errc::premature_exit;
    if (unclear) co_await spend->unknown();
    else co_await spend->refused();
    if (!hold || !unclear) {
        auto reply = error_reply(ApiError{paid.error()}, state.limit_statuses);
        if (hold) co_await hold->keep(reply);
        co_return reply;
    }
    state.payments->count(KeyMetrics::Outcome::lookup);
    Found found = co_await look_up_payment(state, request.invoice);
    log::info(routes_log_target, "Idempotency-Key {}: no answer to the payment in time; the wallet says {}",
              hold->key(), lookup_name(found.lookup));
    if (found.lookup == idem::Lookup::settled) {
        co_await spend->paid_as_found(found.tx->amount, found.tx->fees_paid);
        auto reply = json_reply(PayResponse{std::move(*found.tx->preimage), found.tx->fees_paid});
        co_await hold->keep(reply);
        co_return reply;
    }
    co_await hold->pending();
    state.payments->count(KeyMetrics::Outcome::pending);
    co_return pending_reply();
}

}  // namespace

net::awaitable<http::Response> pay_invoice(const AppState& state, const http::Request& req,
                                           http::BodySource& body, std::string scope,
                                           const credentials::Credential* credential) {
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    if (!*key && state.payments && state.payments->settings().key_required)
        co_return http::Response::text(400, "Idempotency-Key is required on POST /pay");
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_pay_request(*bytes);
    if (!request) co_return std::move(request.error());
    if (!*key || !state.payments) co_return co_await pay_once(state, *request, nullptr, credential);

    auto& payments = *state.payments;
    payments.keyed();
    const std::string& name = **key;
    const auto fp = idem::fingerprint(req.method, req.path(), *bytes);
    auto decided = co_await payments.keys().begin(scope, name, fp);
    if (!decided) co_return keys_unavailable();
    auto& decision = *decided;
    if (auto answer = answer_from_key(payments, decision)) co_return std::move(*answer);
    if (decision.verdict == idem::Verdict::run) {
        KeyHold hold(payments, scope, name, true);
        co_return co_await pay_once(state, *request, &hold, credential);
    }

    // The first request's outcome was not known (or its instance ended before it
    // finished): ask the wallet before anything else.
    KeyHold hold(payments, scope, name, false);
    hold.took_over(decision.request_expires_at);
    payments.count(KeyMetrics::Outcome::lookup);
    Found found = co_await look_up_payment(state, request->invoice);
    const auto next = idem::after_lookup(found.lookup, common::unix_now(), decision.request_expires_at);
    log::info(routes_log_target, "Idempotency-Key {}: pending payment looked up, the wallet says {}; {}", hold.key(),
              lookup_name(found.lookup),
              next == idem::Next::answer_paid ? "answered as paid"
              : next == idem::Next::pay_again ? "paying again"
                                              : "still pending");
    switch (next) {
        case idem::Next::answer_paid: {
            co_await settle_held(state, credential, request->invoice, found.tx->amount + found.tx->fees_paid);
            auto reply = json_reply(PayResponse{std::move(*found.tx->preimage), found.tx->fees_paid});
            co_await hold.keep(reply);
            co_return reply;
        }
        case idem::Next::pay_again:
            co_await release_held(state, credential, request->invoice);
            co_return co_await pay_once(state, *request, &hold, credential);
        case idem::Next::still_pending: break;
    }
    co_await hold.pending();
    payments.count(KeyMetrics::Outcome::pending);
    co_return pending_reply();
}

net::awaitable<http::Response> create_invoice(const AppState& state, const http::Request& req,
                                              http::BodySource& body, std::string scope) {
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_create_invoice_request(*bytes);
    if (!request) co_return std::move(request.error());

    std::optional<KeyHold> hold;
    if (*key && state.payments) {
        auto& payments = *state.payments;
        payments.keyed();
        const std::string& name = **key;
        const auto fp = idem::fingerprint(req.method, req.path(), *bytes);
        auto decided = co_await payments.keys().begin(scope, name, fp);
        if (!decided) co_return keys_unavailable();
        // An invoice's key is never left pending (a time-out frees it); one taken
        // over from an instance that ended runs again: another invoice costs nothing.
        if (auto answer = answer_from_key(payments, *decided)) co_return std::move(*answer);
        hold.emplace(payments, scope, name, decided->verdict == idem::Verdict::run);
    }
    // Cannot overflow: the body reading refuses amount_sats above u64 max / 1000.
    wallet::MakeInvoiceRequest params{
        .amount = request->amount_sats * 1000,
        .description = std::move(request->description),
        .description_hash = std::move(request->description_hash),
        .expiry = request->expiry,
    };
    auto made = co_await state.wallet->make_invoice(std::move(params));
    if (!made) {
        auto reply = error_reply(ApiError{made.error()}, state.limit_statuses);
        // An invoice whose answer did not come is harmless to make again: the key is
        // freed. Any answer of the wallet's is kept.
        if (hold) {
            const auto code = made.error().code();
            if (code == wallet::errc::timeout || code == wallet::errc::premature_exit) co_await hold->forget();
            else co_await hold->keep(reply);
        }
        co_return reply;
    }
    auto reply = json_reply(InvoiceResponse{std::move(made->invoice), std::move(made->payment_hash),
                                            made->expires_at});
    if (hold) co_await hold->keep(reply);
    co_return reply;
}

net::awaitable<http::Response> get_invoice(const AppState& state, const http::PathParams& params) {
    auto payment_hash = single_path_param(params);
    if (!payment_hash) co_return std::move(payment_hash.error());
    wallet::LookupInvoiceRequest lookup;
    lookup.payment_hash = std::move(*payment_hash);
    auto tx = co_await state.wallet->lookup_invoice(std::move(lookup));
    if (!tx) co_return error_reply(ApiError{tx.error()}, state.limit_statuses);
    co_return json_reply(TransactionResponse::from_wallet(*tx));
}

net::awaitable<http::Response> get_transactions(const AppState& state, const http::Request& req) {
    auto query = parse_transactions_query(req.query());
    if (!query) co_return std::move(query.error());
    wallet::ListTransactionsRequest params;
    params.limit = query->limit;
    params.offset = query->offset;
    params.unpaid = query->unpaid;
    // Only the exact text "outgoing" selects outgoing payments.
    if (query->type)
        params.type = *query->type == "outgoing" ? wallet::TransactionType::outgoing
                                                 : wallet::TransactionType::incoming;
    auto listed = co_await state.wallet->list_transactions(std::move(params));
    if (!listed) co_return error_reply(ApiError{listed.error()}, state.limit_statuses);
    TransactionListResponse reply;
    reply.transactions.reserve(listed->transactions.size());
    for (const auto& tx : listed->transactions)
        reply.transactions.push_back(TransactionResponse::from_wallet(tx));
    co_return json_reply(reply);
}

}  // namespace ostrand::routes
