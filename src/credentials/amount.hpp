#pragma once
// How much a payment moves, in msats, as the limits of a credential judge it. Pure.
//
// A BOLT 11 invoice names its amount; an amountless one is paid at the request's
// `amount`. Routes whose amount is given outright (keysend, LNURL-pay) use it as it
// is: their amount is the request's, with nothing to decode.

#include "credentials/credential.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::credentials {

// The amount of paying `invoice`, with the request's `requested_msats` when given.
// When both are there the larger counts: a wallet may pay either. The error is a
// one-line reason for a 403 ("the invoice cannot be read: bad checksum").
boost::system::result<std::uint64_t, std::string> invoice_amount_msats(std::string_view invoice,
                                                                       std::optional<std::uint64_t> requested_msats);

// What the limits make of a payment before the wallet is asked.
struct Check {
    enum class Kind {
        unlimited,  // the credential has no limit (or access is open): go on, count nothing
        refused,    // 403 with `reason`; the wallet is not asked
        limited,    // go on, reserving against the budget (when there is one) `amount_msats`
    };
    Kind kind = Kind::unlimited;
    std::uint64_t amount_msats = 0;
    std::string reason;
};

// The cap and readability checks for `credential` (null: open access). An amount
// that could not be read (`amount` holds the reason) is refused for a capped
// credential and passed on unchanged for an uncapped one.
Check check_payment(const Credential* credential,
                    const boost::system::result<std::uint64_t, std::string>& amount);

}  // namespace ostrand::credentials
