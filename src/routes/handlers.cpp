#include "routes/handlers.hpp"

#include "routes/body_reader.hpp"
#include "routes/error_reply.hpp"
#include "routes/path.hpp"
#include "routes/query.hpp"
#include "routes/records.hpp"

namespace ostrand::routes {

namespace net = boost::asio;

net::awaitable<http::Response> get_info(const AppState& state) {
    auto info = co_await state.wallet->get_info();
    if (!info) co_return error_reply(ApiError{info.error()});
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
    if (!balance) co_return error_reply(ApiError{balance.error()});
    co_return json_reply(BalanceResponse::from_msats(balance->balance));
}

net::awaitable<http::Response> pay_invoice(const AppState& state, const http::Request& req,
                                           http::BodySource& body) {
    auto request = co_await read_pay_request(req, body);
    if (!request) co_return std::move(request.error());
    // Requests are named locals, not temporaries inside co_await: GCC 12 mishandles
    // the lifetime of braced temporaries passed to a coroutine.
    wallet::PayInvoiceRequest params{.invoice = std::move(request->invoice),
                                     .amount = request->amount};
    auto paid = co_await state.wallet->pay_invoice(std::move(params));
    if (!paid) co_return error_reply(ApiError{paid.error()});
    co_return json_reply(PayResponse{std::move(paid->preimage), paid->fees_paid});
}

net::awaitable<http::Response> create_invoice(const AppState& state, const http::Request& req,
                                              http::BodySource& body) {
    auto request = co_await read_create_invoice_request(req, body);
    if (!request) co_return std::move(request.error());
    // Cannot overflow: the body reading refuses amount_sats above u64 max / 1000.
    wallet::MakeInvoiceRequest params{
        .amount = request->amount_sats * 1000,
        .description = std::move(request->description),
        .description_hash = std::move(request->description_hash),
        .expiry = request->expiry,
    };
    auto made = co_await state.wallet->make_invoice(std::move(params));
    if (!made) co_return error_reply(ApiError{made.error()});
    co_return json_reply(InvoiceResponse{std::move(made->invoice), std::move(made->payment_hash),
                                         made->expires_at});
}

net::awaitable<http::Response> get_invoice(const AppState& state, const http::PathParams& params) {
    auto payment_hash = single_path_param(params);
    if (!payment_hash) co_return std::move(payment_hash.error());
    wallet::LookupInvoiceRequest lookup;
    lookup.payment_hash = std::move(*payment_hash);
    auto tx = co_await state.wallet->lookup_invoice(std::move(lookup));
    if (!tx) co_return error_reply(ApiError{tx.error()});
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
    if (!listed) co_return error_reply(ApiError{listed.error()});
    TransactionListResponse reply;
    reply.transactions.reserve(listed->transactions.size());
    for (const auto& tx : listed->transactions)
        reply.transactions.push_back(TransactionResponse::from_wallet(tx));
    co_return json_reply(reply);
}

}  // namespace ostrand::routes
