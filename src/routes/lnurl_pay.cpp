#include "routes/lnurl_pay.hpp"

#include "routes/body_reader.hpp"
#include "routes/error_reply.hpp"
#include "routes/json_reader.hpp"
#include "routes/records.hpp"

#include "common/log.hpp"
#include "lnurl/pay.hpp"

#include <limits>
#include <utility>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;

namespace {

constexpr json_in::Record<LnurlPayRequest, 4> lnurl_pay_record{"LnurlPayRequest", {{
    {"address", &LnurlPayRequest::address},
    {"lnurl", &LnurlPayRequest::lnurl},
    {"amount_sats", &LnurlPayRequest::amount_sats, std::numeric_limits<std::uint64_t>::max() / 1000,
     "an amount whose millisatoshi value fits in u64"},
    {"comment", &LnurlPayRequest::comment},
}}};

http::Response lnurl_error(unsigned status, std::string_view text) {
    return http::Response::json(status, to_json(ErrorResponse{std::string(text)}));
}

http::Response failed(const lnurl::Failure& f) {
    const bool callers = f.blame == lnurl::Blame::caller;
    if (!callers) log::warn(routes_log_target, "POST /pay/lnurl: {}", f.reason);
    return lnurl_error(callers ? 422 : 502, f.reason);
}

// The first URL of the request: an address's well-known URL, or an lnurl's own.
lnurl::Result<std::string> first_url(const LnurlPayRequest& r) {
    if (r.address) {
        auto address = lnurl::parse_address(*r.address);
        if (!address) return address.error();
        return lnurl::well_known_url(*address);
    }
    auto url = lnurl::decode_lnurl(*r.lnurl);
    if (!url) return url.error();
    if (auto https = lnurl::require_https(*url); !https) return https.error();
    return std::move(*url);
}

net::awaitable<http::Response> pay_once(const AppState& state, const std::string& invoice) {
    auto claim = state.payments ? state.payments->claim_invoice(invoice, std::nullopt)
                                : std::optional<Payments::InvoiceClaim>{};
    if (state.payments && !claim) co_return lnurl_error(409, "a payment of this invoice is already in progress");
    wallet::PayInvoiceRequest params{.invoice = invoice, .amount = std::nullopt};
    auto paid = co_await state.wallet->pay_invoice(std::move(params));
    if (!paid) co_return error_reply(ApiError{paid.error()});
    co_return json_reply(PayResponse{std::move(paid->preimage), paid->fees_paid});
}

}  // namespace

net::awaitable<http::Response> pay_lnurl(const AppState& state, const http::Request& req, http::BodySource& body,
                                         std::string scope) {
    (void)scope;
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = json_in::read_struct(*bytes, lnurl_pay_record);
    if (!request) co_return body_rejection(request.error());
    if (request->address.has_value() == request->lnurl.has_value())
        co_return lnurl_error(422, "give exactly one of address and lnurl");
    if (request->amount_sats == 0) co_return lnurl_error(422, "amount_sats must be at least 1");
    auto url = first_url(*request);
    if (!url) co_return failed(url.error());
    if (!state.lnurl) co_return lnurl_error(503, "LNURL payments are not available");

    const std::uint64_t amount_msats = request->amount_sats * 1000;
    const std::string comment = request->comment.value_or(std::string());
    auto invoice = co_await lnurl::fetch_invoice(*state.lnurl, *url, amount_msats, comment);
    if (!invoice) co_return failed(invoice.error());
    co_return co_await pay_once(state, invoice->bolt11);
}

}  // namespace ostrand::routes
