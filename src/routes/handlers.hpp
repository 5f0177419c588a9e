#pragma once
// The REST handlers. Each makes one wallet call (a payment with an idempotency key
// may look itself up after a time-out); a wallet failure becomes the error reply,
// a malformed request a 4xx plain-text rejection before the wallet is called.
//
// `scope` names the caller's credential: idempotency keys of two scopes never meet.

#include "routes/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace ostrand::routes {

boost::asio::awaitable<http::Response> get_info(const AppState& state);
boost::asio::awaitable<http::Response> get_balance(const AppState& state);
// `credential`: the caller's (null with open access); its cap and budget apply.
boost::asio::awaitable<http::Response> pay_invoice(const AppState& state, const http::Request& req,
                                                   http::BodySource& body, std::string scope = {},
                                                   const credentials::Credential* credential = nullptr);
boost::asio::awaitable<http::Response> create_invoice(const AppState& state,
                                                      const http::Request& req,
                                                      http::BodySource& body, std::string scope = {});
// With `req`, its query's `wait` (1..300 seconds) holds the answer until the invoice
// is settled, expires, or the time is up (routes/invoice_waiters.hpp).
boost::asio::awaitable<http::Response> get_invoice(const AppState& state,
                                                   const http::PathParams& params,
                                                   const http::Request* req = nullptr);
boost::asio::awaitable<http::Response> get_transactions(const AppState& state,
                                                        const http::Request& req);

}  // namespace ostrand::routes
