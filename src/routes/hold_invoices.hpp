#pragma once
// Hold invoices (NIP-47 make_hold_invoice, settle_hold_invoice,
// cancel_hold_invoice): an invoice for a payment hash whose preimage the caller
// keeps; a payment to it is held (the wallet notifies hold_invoice_accepted) until
// the caller settles it with the preimage or cancels it.
//   POST /hold-invoices                         receive token; answered like POST /invoice
//   POST /hold-invoices/{payment_hash}/settle   full token; {"preimage"} -> 200 {}
//   POST /hold-invoices/{payment_hash}/cancel   full token; no body read -> 200 {}
// A settle whose preimage does not hash to the path's payment hash is refused
// (400) before the wallet is asked.

#include "routes/app_state.hpp"
#include "routes/body_reader.hpp"
#include "http/message.hpp"
#include "wallet/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace ostrand::routes {

// {"amount_sats", "payment_hash": 64 hex, "description"?, "description_hash"?,
// "expiry"?, "min_cltv_expiry_delta"?} as the wallet request (amount in msats,
// hex in lower case), or the reader's rejection.
Decoded<wallet::MakeHoldInvoiceRequest> parse_hold_invoice_request(std::string_view body);

// The path's {payment_hash}, decoded, in lower case: 64 hex digits, or 400.
Decoded<std::string> path_payment_hash(const http::PathParams& params);

// {"preimage": 64 hex} for the checked `payment_hash`: the wallet request, or the
// rejection: the reader's, or 400 {"error"} for a preimage of another hash.
Decoded<wallet::SettleHoldInvoiceRequest> parse_settle_request(std::string_view payment_hash, std::string_view body);

boost::asio::awaitable<http::Response> make_hold_invoice(const AppState& state, const http::Request& req,
                                                         http::BodySource& body);
boost::asio::awaitable<http::Response> settle_hold_invoice(const AppState& state, const http::Request& req,
                                                           const http::PathParams& params, http::BodySource& body);
boost::asio::awaitable<http::Response> cancel_hold_invoice(const AppState& state, const http::PathParams& params);

}  // namespace ostrand::routes
