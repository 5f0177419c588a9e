#pragma once
// The REST handlers. Each makes at most one wallet call; a wallet failure becomes
// the error reply, a malformed request a 4xx plain-text rejection before the
// wallet is called.

#include "routes/app_state.hpp"
#include "routes/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrand::routes {

boost::asio::awaitable<http::Response> get_info(const AppState& state);
boost::asio::awaitable<http::Response> get_balance(const AppState& state);
boost::asio::awaitable<http::Response> pay_invoice(const AppState& state, const http::Request& req,
                                                   http::BodySource& body);
boost::asio::awaitable<http::Response> create_invoice(const AppState& state,
                                                      const http::Request& req,
                                                      http::BodySource& body);
boost::asio::awaitable<http::Response> get_invoice(const AppState& state,
                                                   const http::PathParams& params);
boost::asio::awaitable<http::Response> get_transactions(const AppState& state,
                                                        const http::Request& req);

}  // namespace ostrand::routes
