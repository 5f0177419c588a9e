/*
 * Coroutine handlers that check a request, ask the wallet through the shared AppState, and turn
 * the result into JSON or, when the call fails, into error_reply's response. The reading handlers
 * go straight to the wallet, except that an invoice lookup may go through the invoice waiters. The
 * two that write take an idempotency key before the body: a payment hands its whole course to
 * pay_with_key, while making an invoice claims, keeps or frees the key itself. State and request
 * are held by reference across suspensions, so the caller must keep them alive until the handler
 * finishes.
 */
#include "routes/handlers.hpp"

#include "routes/body_reader.hpp"
#include "routes/error_reply.hpp"
#include "routes/keyed_payment.hpp"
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
    // info is this coroutine's own result, so its strings and lists are moved into the reply;
    // nothing may read them afterwards.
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

namespace idem = idempotency;

net::awaitable<http::Response> pay_invoice(const AppState& state, const http::Request& req,
                                           http::BodySource& body, std::string scope,
                                           const credentials::Credential* credential) {
    // Two layers: a failed result carries the reply to send, while a good one holds an empty
    // optional when the request has no key. Both are checked before the body is read, so a refusal
    // here takes in none of it.
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    if (!*key && state.payments && state.payments->settings().key_required)
        co_return http::Response::text(400, "Idempotency-Key is required on POST /pay");
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_pay_request(*bytes);
    if (!request) co_return std::move(request.error());
    // Describes the payment without starting it: the wallet is asked only when send is called. The
    // lambdas hold request and state by reference, which works because this frame stays suspended
    // in pay_with_key below; they must not outlive that call. The string argument goes unused
    // since the body alone fixes the payment.
    const PaymentFor payment = [&state, &request](const std::string&) {
        Payment p;
        p.send = [&state, &request]() {
            return state.wallet->pay_invoice(
                wallet::PayInvoiceRequest{.invoice = request->invoice, .amount = request->amount});
        };
        // The invoice is copied at each use, not moved, because send, the lookup, the claim and
        // the limits all need it.
        p.lookup.invoice = request->invoice;
        p.claim_invoice = request->invoice;
        p.claim_amount = request->amount;
        // payment_hash is left out: with an invoice present, the limits decode the hash from it.
        p.spend = Spend{.invoice = request->invoice, .amount_msats = request->amount};
        return p;
    };
    const KeyedRequest keyed{
        .req = req, .body = *bytes, .scope = scope, .key = *key, .proposed = {}, .credential = credential};
    co_return co_await pay_with_key(state, keyed, payment);
}

net::awaitable<http::Response> create_invoice(const AppState& state, const http::Request& req,
                                              http::BodySource& body, std::string scope) {
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_create_invoice_request(*bytes);
    if (!request) co_return std::move(request.error());

    // Stays empty without a key or without state.payments; the invoice is then made with nothing
    // remembered, so a repeated request asks the wallet again.
    std::optional<KeyHold> hold;
    if (*key && state.payments) {
        auto& payments = *state.payments;
        payments.keyed();
        const std::string& name = **key;
        // Taken from the raw body bytes, not the parsed record, together with the method and path.
        const auto fp = idem::fingerprint(req.method, req.path(), *bytes);
        const std::string nothing_kept;
        auto decided = co_await payments.keys().begin(scope, name, fp, nothing_kept);
        // With no decision on the key, the handler stops before the wallet is asked.
        if (!decided) co_return keys_unavailable();
        // An invoice's key is never left pending (a time-out frees it); one taken
        // over from an instance that ended runs again: another invoice costs nothing.
        if (auto answer = answer_from_key(payments, *decided)) co_return std::move(*answer);
        // Reached when the key gave no answer to send. The flag is true only for a run verdict;
        // any other verdict that gets here still makes the invoice, with the flag false.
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
    // Awaited before the return, so the key is dealt with before the client can see the reply.
    // reply is passed unmoved because it is returned next.
    if (hold) co_await hold->keep(reply);
    co_return reply;
}

net::awaitable<http::Response> get_invoice(const AppState& state, const http::PathParams& params,
                                           const http::Request* req) {
    auto payment_hash = single_path_param(params);
    if (!payment_hash) co_return std::move(payment_hash.error());
    if (req) {
        auto wait = waiting::parse_wait(req->query());
        if (!wait) co_return http::Response::text(400, std::move(wait.error()));
        // An absent wait, or one given when there are no waiters, falls through to the single
        // immediate lookup below, as does a null req.
        if (*wait && state.invoice_waiters) {
            // The hash can be moved because every path from here to the end of the block returns;
            // the second move, further down, never meets an emptied string.
            auto waited = co_await state.invoice_waiters->wait(std::move(*payment_hash), std::chrono::seconds(**wait),
                                                               req->client_gone);
            using Kind = InvoiceWaiters::Outcome::Kind;
            if (waited.kind == Kind::busy) {
                auto r = json_error(503, "too many requests are waiting on invoices; retry later");
                r.headers.emplace_back("retry-after", "5");
                co_return r;
            }
            // Nobody reads this reply: the connection is gone.
            if (waited.kind == Kind::gone) co_return http::Response::empty(499);
            // Dereferenced unchecked: this relies on every kind other than busy and gone carrying
            // a lookup result, so a new kind without one needs its own branch above.
            auto& tx = *waited.looked;
            if (!tx) co_return error_reply(ApiError{tx.error()});
            co_return json_reply(TransactionResponse::from_wallet(*tx));
        }
    }
    wallet::LookupInvoiceRequest lookup;
    lookup.payment_hash = std::move(*payment_hash);
    auto tx = co_await state.wallet->lookup_invoice(std::move(lookup));
    if (!tx) co_return error_reply(ApiError{tx.error()}, state.limit_statuses);
    co_return json_reply(TransactionResponse::from_wallet(*tx));
}

net::awaitable<http::Response> get_transactions(const AppState& state, const http::Request& req) {
    auto query = parse_transactions_query(req.query());
    if (!query) co_return std::move(query.error());
    // An absent type stays unset in the wallet's request, while any other text that gets through
    // the parsing, say "Outgoing" with a capital, selects incoming.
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
