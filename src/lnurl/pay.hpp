#pragma once
// LNURL-pay from a first URL to an invoice ready to pay: the service's parameters,
// the caller's amount and comment checked against them, the callback, and the
// invoice checked against the amount and the metadata. Nothing is paid here.

#include "lnurl/fetcher.hpp"
#include "lnurl/lnurl.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace ostrand::lnurl {

struct Invoice {
    std::string bolt11;  // as the service sent it
    wallet::bolt11::Hash payment_hash{};
};

// `url`: the well-known URL of an address, or an lnurl's own (checked https).
// The arguments are the caller's named objects and outlive the call.
boost::asio::awaitable<Result<Invoice>> fetch_invoice(Fetcher& fetcher, const std::string& url,
                                                      std::uint64_t amount_msats, const std::string& comment);

// A fetch's failure, and whose it is: a private destination or the caller's own
// non-https URL is the caller's; everything else is the service's.
Failure blame(const FetchError& e);

// A fetched answer's body when it is a 200; otherwise the service's failure (with
// its {"status":"ERROR"} reason when it gave one).
Result<std::string> answer_body(Fetched fetched);

}  // namespace ostrand::lnurl
