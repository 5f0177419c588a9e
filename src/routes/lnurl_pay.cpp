#include "routes/lnurl_pay.hpp"

#include "routes/body_reader.hpp"
#include "routes/error_reply.hpp"
#include "routes/json_reader.hpp"
#include "routes/keyed_payment.hpp"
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

http::Response failed(const lnurl::Failure& f) {
    const bool callers = f.blame == lnurl::Blame::caller;
    if (!callers) log::warn(routes_log_target, "POST /pay/lnurl: {}", f.reason);
    return json_error(callers ? 422 : 502, f.reason);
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

}  // namespace

net::awaitable<http::Response> pay_lnurl(const AppState& state, const http::Request& req, http::BodySource& body,
                                         std::string scope, const credentials::Credential* credential) {
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = json_in::read_struct(*bytes, lnurl_pay_record);
    if (!request) co_return body_rejection(request.error());
    if (request->address.has_value() == request->lnurl.has_value())
        co_return json_error(422, "give exactly one of address and lnurl");
    if (request->amount_sats == 0) co_return json_error(422, "amount_sats must be at least 1");
    auto url = first_url(*request);
    if (!url) co_return failed(url.error());
    if (!state.lnurl) co_return json_error(503, "LNURL payments are not available");

    // Cannot overflow: the body reading refuses amount_sats above u64 max / 1000.
    const std::uint64_t amount_msats = request->amount_sats * 1000;
    const std::string comment = request->comment.value_or(std::string());
    auto invoice = co_await lnurl::fetch_invoice(*state.lnurl, *url, amount_msats, comment);

    // The key keeps the invoice of its first request: a retry that finds that
    // request's outcome unknown looks up and, if need be, pays that invoice, never
    // the one it fetched itself, which stays unpaid. A retry whose fetch fails is
    // still answered from its key (a kept reply, or the first invoice looked up);
    // only a request that would pay anew gets the failure.
    const PaymentFor payment = [&state](const std::string& kept) {
        Payment p;
        p.send = [&state, kept]() {
            return state.wallet->pay_invoice(wallet::PayInvoiceRequest{.invoice = kept, .amount = std::nullopt});
        };
        if (!kept.empty()) {
            p.lookup.invoice = kept;
            p.claim_invoice = kept;
            p.spend.invoice = kept;
        }
        return p;
    };
    KeyedRequest keyed{.req = req, .body = *bytes, .scope = scope, .key = *key, .proposed = {}, .credential = credential};
    if (invoice) keyed.proposed = invoice->bolt11;
    else keyed.unavailable = failed(invoice.error());
    co_return co_await pay_with_key(state, keyed, payment);
}

}  // namespace ostrand::routes
