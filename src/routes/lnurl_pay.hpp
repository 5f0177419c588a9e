#pragma once
// POST /pay/lnurl: a Lightning Address or an lnurl1 string, an amount and an
// optional comment. The LNURL service is asked for an invoice (lnurl/pay.hpp),
// which is paid only once it is checked; the reply is POST /pay's. Failures before
// the wallet is asked are {"error": reason}: 422 for what the caller can change,
// 502 for what the LNURL service did wrong; the wallet is not asked in either.

#include "credentials/credential.hpp"
#include "routes/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ostrand::routes {

// POST /pay/lnurl body. Array form: [address, lnurl, amount_sats, comment].
// Exactly one of address and lnurl; amount_sats is at most u64 max / 1000.
struct LnurlPayRequest {
    std::optional<std::string> address;
    std::optional<std::string> lnurl;
    std::uint64_t amount_sats = 0;
    std::optional<std::string> comment;
};

boost::asio::awaitable<http::Response> pay_lnurl(const AppState& state, const http::Request& req,
                                                 http::BodySource& body, std::string scope = {},
                                                 const credentials::Credential* credential = nullptr);

}  // namespace ostrand::routes
