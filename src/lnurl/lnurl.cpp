/*
 * Covers the LNURL-pay steps that need no network. decode_lnurl or parse_address with
 * well_known_url turns the user's text into a URL; check_pay_params reads the service's first
 * answer into PayParams; check_request holds the amount and comment against those limits;
 * callback_url builds the second request; and invoice_from_answer with check_invoice takes the
 * invoice and compares it with what was asked. The functions share no mutable state, but the
 * metadata string must travel unchanged from check_pay_params to check_invoice. Failures say
 * whether the caller's input or the remote service is to blame.
 */
#include "lnurl/lnurl.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace ostrand::lnurl {

namespace {

Failure caller(std::string reason) { return {Blame::caller, std::move(reason)}; }
Failure remote(std::string reason) { return {Blame::remote, std::move(reason)}; }

// A remote's own words, shown to the caller: valid UTF-8, one line, bounded.
std::string shown(std::string_view text) {
    // Counted in bytes, so the cut may split a character; it is made before utf8_lossy, which then
    // deals with the broken end.
    constexpr std::size_t max_shown = 200;
    std::string out = utf8_lossy(text.substr(0, max_shown));
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and parts of
    // non-ASCII characters would turn into spaces.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// ---- bech32 (BIP 173), without the 90-character limit that LNURL lifts ----

constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Runs the values, each below 32, through the bech32 checksum; a sequence that ends in its correct
// checksum gives 1. The first value for "lnurl" is 3, which takes chk from 1 to (1 << 5) ^ 3 = 35.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::array<std::uint32_t, 5> gen{0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (auto v : values) {
        // chk stays below 2^30, so top is the five bits about to be shifted out, and each set bit
        // mixes in one constant of gen.
        const auto top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= gen[static_cast<std::size_t>(i)];
    }
    return chk;
}

}  // namespace

// Boost.System's result finds this by argument-dependent lookup when value() is called on a result
// that holds a Failure, so it has to stay outside the unnamed namespace.
void throw_exception_from_error(const Failure& f, const boost::source_location&) {
    throw std::runtime_error(f.reason);
}

// Accepts the text with or without "lightning:", in any case. The steps build on each other: the
// length test makes dropping the checksum possible, and the checksum is verified before any byte
// is decoded. Every failure is the caller's.
Result<std::string> decode_lnurl(std::string_view text) {
    constexpr std::string_view scheme = "lightning:";
    if (text.size() >= scheme.size()) {
        bool same = true;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(text[i])) == scheme[i];
        if (same) text.remove_prefix(scheme.size());
    }
    bool lower = false, upper = false;
    for (char c : text) {
        // Bytes from 0x80 up are refused whether char is signed (below 33) or unsigned (above
        // 126).
        if (c < 33 || c > 126) return caller("lnurl: not a bech32 string");
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    // Digits count for neither case. The scheme is already gone, so "lightning:LNURL1..." is not
    // mixed.
    if (lower && upper) return caller("lnurl: mixed case");
    // The last '1' is the separator, as '1' is not in charset. At least six characters must follow
    // it: with sep at 5 the text needs 12 or more, and words can later lose 6 without underflow.
    const auto sep = text.rfind('1');
    if (sep == std::string_view::npos || sep + 7 > text.size()) return caller("lnurl: not a bech32 string");
    std::string hrp(text.substr(0, sep));
    for (char& c : hrp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hrp != "lnurl") return caller("lnurl: it does not start with lnurl1");

    // The checksum covers the prefix as its high bits, a zero, then its low five bits. For "lnurl"
    // that is 3 3 3 3 3 0 12 14 21 18 12. The prefix must be in lower case by now, because 'L' >>
    // 5 is 2, not 3.
    std::vector<std::uint8_t> check;
    for (char c : hrp) check.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    check.push_back(0);
    for (char c : hrp) check.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
    std::vector<std::uint8_t> words;
    for (char c : text.substr(sep + 1)) {
        // The position in charset is the 5-bit value: 'q' is 0 and 'l' is 31.
        const auto at = charset.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (at == std::string_view::npos) return caller("lnurl: a character outside the bech32 alphabet");
        words.push_back(static_cast<std::uint8_t>(at));
    }
    check.insert(check.end(), words.begin(), words.end());
    if (polymod(check) != 1) return caller("lnurl: the bech32 checksum is invalid");
    // The last six words are the checksum, not data.
    words.resize(words.size() - 6);

    // 5-bit groups to bytes; the padding must be under 5 bits and zero.
    std::string url;
    // acc is never cleared: old bits run off the top of the unsigned value, and only the lowest
    // `bits` bits are still pending. Words 13 and 1 are 01101 00001, which gives the byte 01101000
    // ('h') and leaves 01 waiting.
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto w : words) {
        acc = (acc << 5) | w;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            url.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Eight bytes need 13 words, with 1 bit left over; a 14th word would leave 6 and is refused.
    // The mask picks just the pending bits, which have to be zero.
    if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return caller("lnurl: bad padding");
    // Only the text is checked here; whether it is an https URL is for require_https to say.
    if (!is_valid_utf8(url) || url.find('\0') != std::string::npos) return caller("lnurl: it does not hold a URL");
    return url;
}

// Name and host come out in lower case, so addresses that differ only in case give the same URL.
Result<Address> parse_address(std::string_view text) {
    const auto at = text.find('@');
    // Refuses "@host", which has no name, and "a@b@c", which has a second '@'.
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos)
        return caller("address: expected name@domain");
    Address out;
    // None of the accepted characters needs escaping in a URL path, so well_known_url can insert
    // the name as it stands.
    for (char c : text.substr(0, at)) {
        const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_' || l == '.' ||
                        l == '+';
        if (!ok) return caller("address: the name may hold only a-z, 0-9, '-', '_', '.' and '+'");
        out.name.push_back(l);
    }
    // The domain part is an authority without user information: Boost.URL reads the
    // host (name, v4 or bracketed v6) and the port.
    const auto domain = text.substr(at + 1);
    auto authority = boost::urls::parse_authority(domain);
    if (!authority || authority->has_userinfo() || domain.empty())
        return caller("address: the domain is not a host name or host:port");
    switch (authority->host_type()) {
        case boost::urls::host_type::name: {
            // Read in its encoded form: an escape such as %41 fails the test below because of its
            // '%'.
            const auto host = authority->encoded_host();
            if (host.empty() || host.size() > 253) return caller("address: the domain is not a host name");
            for (char c : host) {
                const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.'))
                    return caller("address: the domain is not a host name");
                out.host.push_back(l);
            }
            // front() is valid because the host was found not to be empty. A single dot at the end
            // passes.
            if (out.host.front() == '.' || out.host.front() == '-' || out.host.find("..") != std::string::npos)
                return caller("address: the domain is not a host name");
            break;
        }
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6: {
            // encoded_host keeps the brackets of an IPv6 literal, so host can be followed by
            // ":port" in well_known_url.
            for (char c : authority->encoded_host())
                out.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            break;
        }
        default: return caller("address: the domain is not a host name");
    }
    if (authority->has_port()) {
        const auto port = authority->port();
        // A number above 65535 reads as 0 and is refused too; the length test limits leading
        // zeros.
        if (port.empty() || authority->port_number() == 0 || port.size() > 5)
            return caller("address: the port must be from 1 to 65535");
        out.port = authority->port_number();
    }
    return out;
}

// Escapes nothing, so it relies on the character checks that parse_address makes.
std::string well_known_url(const Address& a) {
    if (a.port) return fmt::format("https://{}:{}/.well-known/lnurlp/{}", a.host, *a.port, a.name);
    return fmt::format("https://{}/.well-known/lnurlp/{}", a.host, a.name);
}

// Its failures blame the caller, which suits a URL the user gave; check_pay_params replaces them
// with a remote failure for the callback.
Result<void> require_https(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return caller("the LNURL does not hold an absolute URL");
    if (parsed->scheme_id() != boost::urls::scheme::https) return caller("only https:// LNURL services are used");
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return caller("the LNURL's URL has no host");
    return {};
}

namespace {

// The pointer is null when the key is missing, and otherwise valid only while the object lives
// unchanged.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
    return o.if_contains(key);
}

// A positive-or-zero integer member (JSON integers; a float that is whole counts
// too, since some services send 1000.0).
std::optional<std::uint64_t> whole(const boost::json::value* v) {
    if (!v) return std::nullopt;
    // Boost.JSON stores integers that fit as int64 and only larger ones as uint64, so both kinds
    // must be tested.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_double()) {
        const double d = v->get_double();
        // The bound lies below 2^64, about 1.845e19, since converting a larger double would be
        // undefined; NaN fails the first comparison. 1000.0 gives 1000, while 1000.5 converts to
        // 1000, differs from it and is refused.
        if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// refusal recognises the service's own error by this text, so no other message from answer_object
// may begin with it.
constexpr std::string_view refused_prefix = "the LNURL service refused";

// The body as a JSON object, or the service's own {"status":"ERROR"} as a failure.
Result<boost::json::object> answer_object(std::string_view body, std::string_view what) {
    boost::system::error_code ec;
    auto value = boost::json::parse(body, ec);
    if (ec || !value.is_object()) return remote(fmt::format("the LNURL service's {} is not a JSON object", what));
    auto& o = value.as_object();
    // Only the exact string "ERROR" counts; an object with any other status is returned as a
    // normal answer.
    if (const auto* status = member(o, "status"); status && status->is_string() && status->as_string() == "ERROR") {
        const auto* reason = member(o, "reason");
        // A missing reason, or one that is not a string, becomes empty text instead of a different
        // failure.
        const std::string_view text = reason && reason->is_string() ? std::string_view(reason->as_string()) : "";
        return remote(fmt::format("{}: {}", refused_prefix, shown(text)));
    }
    // o is a reference, so without the move the whole object would be copied.
    return std::move(o);
}

}  // namespace

// Stops at the first member that does not fit, and every failure blames the service. On success
// min_msats is at least 1 and not above max_msats, which check_request relies on.
Result<PayParams> check_pay_params(std::string_view body) {
    auto o = answer_object(body, "answer");
    if (!o) return o.error();
    const auto* tag = member(*o, "tag");
    if (!tag || !tag->is_string() || tag->as_string() != "payRequest")
        return remote("the LNURL service's answer is not a payRequest");
    PayParams p;
    const auto* callback = member(*o, "callback");
    if (!callback || !callback->is_string()) return remote("the LNURL service's answer has no callback");
    p.callback = std::string(callback->as_string());
    if (auto https = require_https(p.callback); !https)
        return remote("the LNURL service's callback is not an https:// URL");
    const auto min = whole(member(*o, "minSendable"));
    const auto max = whole(member(*o, "maxSendable"));
    if (!min || !max || *min < 1 || *min > *max)
        return remote("the LNURL service's minSendable and maxSendable are not amounts with 1 <= min <= max");
    p.min_msats = *min;
    p.max_msats = *max;
    const auto* metadata = member(*o, "metadata");
    if (!metadata || !metadata->is_string()) return remote("the LNURL service's answer has no metadata string");
    // Kept exactly as the JSON string decodes: check_invoice hashes these bytes, so trimming or
    // reformatting them would make a correct invoice fail.
    p.metadata = std::string(metadata->as_string());
    // A missing or null commentAllowed leaves the field at its default; any other value must be a
    // whole number.
    if (const auto* allowed = member(*o, "commentAllowed"); allowed && !allowed->is_null()) {
        const auto n = whole(allowed);
        if (!n) return remote("the LNURL service's commentAllowed is not a whole number");
        p.comment_allowed = *n;
    }
    return p;
}

// Both limits are inclusive. An empty comment passes even when the service takes none.
Result<void> check_request(const PayParams& p, std::uint64_t amount_msats, std::string_view comment) {
    if (amount_msats < p.min_msats || amount_msats > p.max_msats)
        return caller(fmt::format("the amount is outside what this LNURL service takes: {} to {} msat",
                                  p.min_msats, p.max_msats));
    if (comment.empty()) return {};
    if (p.comment_allowed == 0) return caller("this LNURL service takes no comment");
    std::uint64_t code_points = 0;
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts
    // once.
    for (char c : comment)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    if (code_points > p.comment_allowed)
        return caller(fmt::format("the comment is longer than the {} characters this LNURL service takes",
                                  p.comment_allowed));
    return {};
}

// The url constructor throws on text it cannot parse, so callback must have passed
// check_pay_params. The comment is escaped first and goes in through encoded_params, which keeps
// the escapes: "a+b" arrives as a%2Bb.
std::string callback_url(std::string_view callback, std::uint64_t amount_msats, std::string_view comment) {
    boost::urls::url url(callback);  // checked by check_pay_params
    // Appending keeps a query the callback already has: "?id=7" becomes "?id=7&amount=1000".
    url.params().append({"amount", std::to_string(amount_msats)});
    // Everything but the unreserved characters escaped: services read the query as
    // a form, where a bare '+' would arrive as a space.
    if (!comment.empty())
        url.encoded_params().append({"comment", boost::urls::encode(comment, boost::urls::unreserved_chars)});
    // buffer() is a view into the local url, so the text is copied before it goes away.
    return std::string(url.buffer());
}

// Gives a Failure only for the service's own ERROR object. A body that is not JSON and an ordinary
// answer both give nullopt, so nullopt does not mean the body is usable.
std::optional<Failure> refusal(std::string_view body) {
    auto o = answer_object(body, "answer");
    if (!o && o.error().reason.starts_with(refused_prefix)) return o.error();
    return std::nullopt;
}

// Takes pr as plain text; decoding and comparing it is the work of check_invoice.
Result<std::string> invoice_from_answer(std::string_view body) {
    auto o = answer_object(body, "callback answer");
    if (!o) return o.error();
    const auto* pr = member(*o, "pr");
    if (!pr || !pr->is_string()) return remote("the LNURL service's callback answer has no invoice (pr)");
    return std::string(pr->as_string());
}

// amount_msats must be the amount sent in the callback URL, and metadata the string from the same
// service's PayParams.
Result<wallet::bolt11::Invoice> check_invoice(std::string_view text, std::uint64_t amount_msats,
                                              std::string_view metadata) {
    auto invoice = wallet::bolt11::decode(text);
    if (!invoice) return remote(fmt::format("the LNURL service's invoice is not BOLT 11: {}", invoice.error().reason));
    // An empty optional differs from every number, so an invoice without an amount is refused here
    // as well.
    if (invoice->amount_msats != amount_msats)
        return remote(invoice->amount_msats
                          ? fmt::format("the LNURL service's invoice is for {} msat, not the {} msat asked",
                                        *invoice->amount_msats, amount_msats)
                          : fmt::format("the LNURL service's invoice names no amount, not the {} msat asked",
                                        amount_msats));
    // Takes the SHA-256 of the metadata, written in place, so Hash has to provide the 32 bytes of
    // a digest.
    wallet::bolt11::Hash expected{};
    ::SHA256(reinterpret_cast<const unsigned char*>(metadata.data()), metadata.size(), expected.data());
    if (invoice->description_hash != expected)
        return remote("the LNURL service's invoice does not commit to its metadata (description hash)");
    return std::move(*invoice);
}

}  // namespace ostrand::lnurl
