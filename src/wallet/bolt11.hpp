#pragma once
// BOLT 11 invoices: bech32 text in, the fields a payer acts on out. Pure: no
// socket, no clock (an invoice's expiry is for the caller to compare with its own
// time). The signature is checked, so a decoded invoice names the node that made it.

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet::bolt11 {

using Hash = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 33>;  // compressed secp256k1 point

enum class Network { bitcoin, testnet, signet, regtest, simnet };

struct Invoice {
    Network network = Network::bitcoin;
    std::string currency_prefix;                // "bc", "tb", "tbs", "bcrt", "sb"
    std::optional<std::uint64_t> amount_msats;  // nullopt: the payer chooses
    std::uint64_t timestamp = 0;                // Unix seconds
    Hash payment_hash{};
    Hash payment_secret{};
    std::optional<std::string> description;     // valid UTF-8
    std::optional<Hash> description_hash;       // exactly one of the two is set
    std::uint64_t expiry_seconds = 3600;
    std::uint64_t min_final_cltv_expiry_delta = 18;
    std::vector<std::uint8_t> metadata;
    NodeId payee{};                             // from `n`, or recovered from the signature
    std::vector<std::uint8_t> features;         // the `9` field as bytes, big-endian

    // timestamp + expiry, saturating.
    std::uint64_t expires_at() const noexcept;
};

enum class errc {
    not_bech32 = 1,            // no separator, a character outside the alphabet, mixed case
    bad_checksum,
    unknown_prefix,            // not "ln" + a known currency
    bad_amount,                // not digits and one multiplier, zero, or too large
    sub_millisatoshi,          // a pico amount whose last digit is not 0
    too_short,                 // no room for the timestamp and the signature
    bad_field,                 // a field runs past the data, or a number with leading zeros
    no_payment_hash,
    no_payment_secret,
    description,               // neither or both of `d` and `h`, or `d` not UTF-8
    unknown_required_feature,  // an even feature bit this reader does not know
    bad_signature,             // not valid for `n`, high-S with `n`, or not recoverable
};

struct Error {
    errc code{};
    std::string reason;  // one line, for a caller's error reply
};

// Lets result<Invoice, Error>::value() throw on a bug.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// Either case as a whole (not mixed), with or without a "lightning:" prefix.
boost::system::result<Invoice, Error> decode(std::string_view text);

}  // namespace ostrand::wallet::bolt11
