/*
 * Gets an invoice in two fetches, stopping at the first failure. The first answer gives the
 * limits, callback and metadata; amount and comment must fit before the callback is fetched, and
 * the metadata is kept to check the invoice at the end. Both fetches share the helpers that decide
 * who is to blame.
 */
#include "lnurl/pay.hpp"

#include <fmt/format.h>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::lnurl {

Failure blame(const FetchError& e) {
    // A redirect's target is the service's choice, so not_https after one is the remote's failure.
    // The redirect flag doesn't matter for private_destination, which stays the caller's on either
    // fetch.
    const bool callers = e.code == FetchErrc::private_destination || (e.code == FetchErrc::not_https && !e.redirected);
    return {callers ? Blame::caller : Blame::remote, e.reason};
}

Result<std::string> answer_body(Fetched fetched) {
    if (fetched.status == 200) return std::move(fetched.body);
    // A refusal sent with an error status still names its reason.
    if (auto refused = refusal(fetched.body)) return std::move(*refused);
    return Failure{Blame::remote, fmt::format("the LNURL service answered HTTP {}", fetched.status)};
}

boost::asio::awaitable<Result<Invoice>> fetch_invoice(Fetcher& fetcher, const std::string& url,
                                                      std::uint64_t amount_msats, const std::string& comment) {
    auto first = co_await fetcher.get(url);
    if (!first) co_return blame(first.error());
    auto body = answer_body(std::move(*first));
    if (!body) co_return body.error();
    auto params = check_pay_params(*body);
    if (!params) co_return params.error();
    if (auto fits = check_request(*params, amount_msats, comment); !fits) co_return fits.error();

    const std::string callback = callback_url(params->callback, amount_msats, comment);
    auto second = co_await fetcher.get(callback);
    if (!second) co_return blame(second.error());
    auto answer = answer_body(std::move(*second));
    if (!answer) co_return answer.error();
    auto pr = invoice_from_answer(*answer);
    if (!pr) co_return pr.error();
    auto checked = check_invoice(*pr, amount_msats, params->metadata);
    if (!checked) co_return checked.error();
    // The string is moved out only now, since check_invoice had to read it first.
    co_return Invoice{std::move(*pr), checked->payment_hash};
}

}  // namespace ostrand::lnurl
