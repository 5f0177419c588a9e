/*
 * Serves the three hold-invoice requests: a handler turns the path and body into a wallet request,
 * awaits one wallet call and maps the outcome to a reply. The parsing functions yield either a
 * value or a finished rejection, so a handler returns the error side as it is and reaches the
 * wallet only when every check has passed. Hex values pass through one normalising step first,
 * which is what lets the settle check compare hashes as plain text. No state is kept here between
 * requests.
 */
#include "routes/hold_invoices.hpp"

#include "routes/error_reply.hpp"
#include "routes/json_reader.hpp"
#include "routes/keyed_payment.hpp"
#include "routes/keysend.hpp"
#include "routes/path.hpp"
#include "routes/records.hpp"

#include <cstdint>
#include <limits>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive, as in handlers.cpp.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;

namespace {

// The create request as the reader fills it: the amount is still in satoshis and the hash is still
// unchecked text. parse_hold_invoice_request does both conversions.
struct HoldInvoiceBody {
    std::uint64_t amount_sats = 0;
    std::string payment_hash;
    std::optional<std::string> description;
    std::optional<std::string> description_hash;
    std::optional<std::uint64_t> expiry;
    std::optional<std::uint64_t> min_cltv_expiry_delta;
};

// As POST /invoice: amount_sats goes out in millisatoshis, so a larger value is
// refused here rather than wrapped around.
constexpr json_in::Record<HoldInvoiceBody, 6> hold_invoice_record{"HoldInvoiceRequest", {{
    {"amount_sats", &HoldInvoiceBody::amount_sats, std::numeric_limits<std::uint64_t>::max() / 1000,
     "an amount whose millisatoshi value fits in u64"},
    {"payment_hash", &HoldInvoiceBody::payment_hash},
    {"description", &HoldInvoiceBody::description},
    {"description_hash", &HoldInvoiceBody::description_hash},
    {"expiry", &HoldInvoiceBody::expiry},
    {"min_cltv_expiry_delta", &HoldInvoiceBody::min_cltv_expiry_delta},
}}};

struct SettleBody {
    std::string preimage;
};
constexpr json_in::Record<SettleBody, 1> settle_record{"SettleHoldInvoiceRequest", {{
    {"preimage", &SettleBody::preimage},
}}};

// T appears only in the template head, so a caller has to spell it out. The response becomes the
// error side of the caller's Decoded result. Only a syntax problem is a 400; every other kind the
// reader reports is a 422.
template <class T>
http::Response refuse(const json_in::Problem& p) {
    if (p.kind == json_in::Problem::Kind::syntax)
        return http::Response::text(400, "Failed to parse the request body as JSON: " + p.describe());
    return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + p.describe());
}

// For values that the reader accepted as strings but that fail a later check. It repeats the
// prefix of the 422 in refuse, so a client sees one form: "...target type: preimage: invalid
// value: expected 64 hex digits".
http::Response unfit(std::string_view where, std::string_view what) {
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    text.append(where);
    text += ": ";
    text.append(what);
    return http::Response::text(422, text);
}

// Settle and cancel have nothing to report beyond success, so both answer with an empty object.
http::Response done() { return http::Response::json(200, "{}"); }

}  // namespace

Decoded<wallet::MakeHoldInvoiceRequest> parse_hold_invoice_request(std::string_view body) {
    auto read = json_in::read_struct(body, hold_invoice_record);
    if (!read) return refuse<wallet::MakeHoldInvoiceRequest>(read.error());
    auto hash = lower_hex(read->payment_hash, 64);
    if (!hash) return unfit("payment_hash", "invalid value: expected 64 hex digits");
    // The multiplication cannot wrap, because the record caps amount_sats at 18446744073709551:
    // times 1000 that is 18446744073709551000, still below the u64 maximum of
    // 18446744073709551615. An amount of 21 goes out as 21000. Removing the cap from the record
    // would break this line.
    return wallet::MakeHoldInvoiceRequest{
        .amount = read->amount_sats * 1000,
        .payment_hash = std::move(*hash),
        .description = std::move(read->description),
        .description_hash = std::move(read->description_hash),
        .expiry = read->expiry,
        .min_cltv_expiry_delta = read->min_cltv_expiry_delta,
    };
}

// Settle and cancel both begin here. A malformed hash in the path is a 400, while one in a create
// body is a 422 from unfit.
Decoded<std::string> path_payment_hash(const http::PathParams& params) {
    auto text = single_path_param(params);
    if (!text) return std::move(text.error());
    auto hash = lower_hex(*text, 64);
    if (!hash) return http::Response::text(400, "Invalid URL: `payment_hash` is not 64 hex digits");
    return std::move(*hash);
}

Decoded<wallet::SettleHoldInvoiceRequest> parse_settle_request(std::string_view payment_hash, std::string_view body) {
    auto read = json_in::read_struct(body, settle_record);
    if (!read) return refuse<wallet::SettleHoldInvoiceRequest>(read.error());
    auto preimage = lower_hex(read->preimage, 64);
    if (!preimage) return unfit("preimage", "invalid value: expected 64 hex digits");
    // This is a comparison of text, so payment_hash must come in the form path_payment_hash
    // returns. A mismatch is a well-formed request with the wrong secret, hence a 400 with a JSON
    // error rather than the reader's 422.
    if (sha256_of_hex(*preimage) != payment_hash)
        return json_error(400, "the preimage does not hash to this invoice's payment hash");
    return wallet::SettleHoldInvoiceRequest{std::move(*preimage)};
}

net::awaitable<http::Response> make_hold_invoice(const AppState& state, const http::Request& req,
                                                 http::BodySource& body) {
    // Each step returns early with its own rejection, so the wallet sees only a request whose body
    // was read, parsed and checked.
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_hold_invoice_request(*bytes);
    if (!request) co_return std::move(request.error());
    auto made = co_await state.wallet->make_hold_invoice(std::move(*request));
    if (!made) co_return error_reply(ApiError{made.error()}, state.limit_statuses);
    co_return json_reply(InvoiceResponse{std::move(made->invoice), std::move(made->payment_hash), made->expires_at});
}

net::awaitable<http::Response> settle_hold_invoice(const AppState& state, const http::Request& req,
                                                   const http::PathParams& params, http::BodySource& body) {
    // The path is checked before the body is read: a bad hash is refused without consuming the
    // body, and parse_settle_request gets a hash already in its checked form.
    auto hash = path_payment_hash(params);
    if (!hash) co_return std::move(hash.error());
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_settle_request(*hash, *bytes);
    if (!request) co_return std::move(request.error());
    auto settled = co_await state.wallet->settle_hold_invoice(std::move(*request));
    if (!settled) co_return error_reply(ApiError{settled.error()}, state.limit_statuses);
    co_return done();
}

net::awaitable<http::Response> cancel_hold_invoice(const AppState& state, const http::PathParams& params) {
    auto hash = path_payment_hash(params);
    if (!hash) co_return std::move(hash.error());
    // A named request: GCC 12 destroys a temporary in a co_await expression twice.
    wallet::CancelHoldInvoiceRequest request{std::move(*hash)};
    auto cancelled = co_await state.wallet->cancel_hold_invoice(std::move(request));
    if (!cancelled) co_return error_reply(ApiError{cancelled.error()}, state.limit_statuses);
    co_return done();
}

}  // namespace ostrand::routes
