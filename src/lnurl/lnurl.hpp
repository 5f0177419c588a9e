#pragma once
// LNURL-pay without I/O: where to ask (a Lightning Address or an lnurl1 string),
// what the service's answers must hold, the callback's address, and whether the
// invoice it hands back is the one asked for. Each failure says whose it is: the
// caller's (a request it can correct) or the remote service's.

#include "wallet/bolt11.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::lnurl {

// Whose fault a failure is: the caller's (answered 422) or the LNURL service's (502).
enum class Blame { caller, remote };

struct Failure {
    Blame blame = Blame::remote;
    std::string reason;  // one line, safe to show the caller
};

template <class T>
using Result = boost::system::result<T, Failure>;

// Lets Result<T>::value() throw on a bug.
[[noreturn]] void throw_exception_from_error(const Failure& f, const boost::source_location& loc);

// "lnurl1..." (either case as a whole, an optional "lightning:" prefix) to the URL
// it encodes: bech32 with any length. The URL is only decoded here, not judged.
Result<std::string> decode_lnurl(std::string_view text);

// A Lightning Address: name@domain, name@domain:port, or name@[v6]:port. Both parts
// are lower-cased; the name is a-z 0-9 - _ . + as Lightning Addresses allow.
struct Address {
    std::string name;
    std::string host;  // a DNS name or an IP literal (v6 in brackets)
    std::optional<std::uint16_t> port;
};
Result<Address> parse_address(std::string_view text);

// https://host[:port]/.well-known/lnurlp/name
std::string well_known_url(const Address& address);

// Whether `url` is absolute https with a host (a caller's URL: the failure is the caller's).
Result<void> require_https(std::string_view url);

// The service's first answer, checked.
struct PayParams {
    std::string callback;          // absolute https URL
    std::uint64_t min_msats = 0;   // 1 <= min <= max
    std::uint64_t max_msats = 0;
    std::string metadata;          // exactly as received: its SHA-256 is the invoice's `h`
    std::uint64_t comment_allowed = 0;  // characters; 0: no comment
};
// A JSON answer {"tag":"payRequest",...} or {"status":"ERROR","reason":...}; the
// latter and anything malformed is the remote's failure.
Result<PayParams> check_pay_params(std::string_view body);

// What the caller asks against what the service takes: the amount within
// [min, max], a comment no longer (in code points) than allowed. An empty comment
// is no comment.
Result<void> check_request(const PayParams& params, std::uint64_t amount_msats, std::string_view comment);

// The callback with amount=<msats> (and comment=<text> when not empty) appended to
// its query, its own parameters kept.
std::string callback_url(std::string_view callback, std::uint64_t amount_msats, std::string_view comment);

// A {"status":"ERROR","reason":...} answer as the service's failure; nullopt for
// any other body.
std::optional<Failure> refusal(std::string_view body);

// The callback's JSON answer: the invoice ("pr"), or the service's refusal.
Result<std::string> invoice_from_answer(std::string_view body);

// The invoice is BOLT 11, for exactly `amount_msats`, and its description hash is
// SHA-256 of `metadata`'s bytes.
Result<wallet::bolt11::Invoice> check_invoice(std::string_view invoice, std::uint64_t amount_msats,
                                              std::string_view metadata);

}  // namespace ostrand::lnurl
