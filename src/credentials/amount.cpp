/*
 * Works out what a payment moves and holds it against a credential's per-payment cap. An
 * unreadable invoice travels into check_payment as an error value, and the credential decides
 * whether it matters. The budget is not judged here.
 */
#include "credentials/amount.hpp"

#include "credentials/budget.hpp"
#include "wallet/bolt11.hpp"

#include <algorithm>

namespace ostrand::credentials {

boost::system::result<std::uint64_t, std::string> invoice_amount_msats(std::string_view invoice,
                                                                       std::optional<std::uint64_t> requested_msats) {
    auto decoded = wallet::bolt11::decode(invoice);
    if (!decoded) return "the invoice cannot be read: " + decoded.error().reason;
    // An invoice of 5000 msats with a request of 7000 counts as 7000.
    if (decoded->amount_msats && requested_msats) return std::max(*decoded->amount_msats, *requested_msats);
    if (decoded->amount_msats) return *decoded->amount_msats;
    if (requested_msats) return *requested_msats;
    return std::string("the invoice has no amount and the request gives none");
}

Check check_payment(const Credential* credential, const boost::system::result<std::uint64_t, std::string>& amount) {
    // Must precede the test of `amount`, or an unreadable invoice would stop credentials without
    // limits too.
    if (!credential || !credential->capped()) return {};
    if (!amount) return {Check::Kind::refused, 0, amount.error()};
    if (auto over = over_cap(*credential, *amount)) return {Check::Kind::refused, *amount, std::move(*over)};
    return {Check::Kind::limited, *amount, {}};
}

}  // namespace ostrand::credentials
