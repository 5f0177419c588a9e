/*
 * Turns the text of a Lightning invoice into an Invoice and works out the payee's public key.
 * decode runs the steps in a fixed order: decode_bech32 splits the text and checks the checksum,
 * read_hrp takes network and amount from the readable part, then come the timestamp, the tagged
 * fields and the signature. The first failing step ends it with an Error and no Invoice. The data
 * stays in 5-bit words between the steps, since field lengths count words and not bytes.
 * read_fields and check_signature both subtract the signature's length from the data's, so
 * decode's length check has to come before them.
 */
#include "wallet/bolt11.hpp"

#include "common/utf8.hpp"

#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace ostrand::wallet::bolt11 {

namespace {

using Words = std::vector<std::uint8_t>;  // 5-bit values

// A character's position here is its 5-bit value, from q = 0 to l = 31. There is no '1' in it, so
// the last '1' of a text is the separator even when the amount contains one.
constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t checksum_words = 6;
constexpr std::size_t timestamp_words = 7;
constexpr std::size_t signature_words = 104;  // 520 bits: R || S || recovery id

// Feature bits this reader knows (BOLT 9, the ones an invoice may carry). An even
// bit outside these is a requirement it cannot meet.
constexpr std::array<unsigned, 5> known_even_features = {8, 14, 16, 24, 48};

Error fail(errc code, std::string reason) { return Error{code, std::move(reason)}; }

// Feeds each 5-bit value into a 30-bit remainder: the five bits about to be shifted out choose
// which generators are folded back in. A writer picks the six checksum words so that the whole run
// ends in 1.
std::uint32_t polymod(const Words& values) {
    constexpr std::uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (auto v : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= gen[i];
    }
    return chk;
}

struct Bech32 {
    std::string hrp;  // lower case
    Words data;       // without the checksum
};

// BIP-173 without its 90-character limit, as invoices need.
boost::system::result<Bech32, Error> decode_bech32(std::string_view text) {
    bool lower = false;
    bool upper = false;
    for (char c : text) {
        if (c < 33 || c > 126) return fail(errc::not_bech32, "not a bech32 string: a character outside printable ASCII");
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    if (lower && upper) return fail(errc::not_bech32, "not a bech32 string: mixed case");
    const auto sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0)
        return fail(errc::not_bech32, "not a bech32 string: no separator");
    if (text.size() - sep - 1 < checksum_words)
        return fail(errc::not_bech32, "not a bech32 string: no room for the checksum");

    Bech32 out;
    out.hrp.reserve(sep);
    for (char c : text.substr(0, sep)) out.hrp.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    Words words;
    words.reserve(text.size() - sep - 1);
    for (char c : text.substr(sep + 1)) {
        const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const auto at = charset.find(l);
        if (at == std::string_view::npos)
            return fail(errc::not_bech32, "not a bech32 string: a character outside its alphabet");
        words.push_back(static_cast<std::uint8_t>(at));
    }
    // The readable part enters the checksum as the high bits of each character, a zero, then the
    // low five bits of each: 'l' is 108, so it puts 3 before the zero and 12 after it.
    Words check;
    check.reserve(out.hrp.size() * 2 + 1 + words.size());
    for (char c : out.hrp) check.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    check.push_back(0);
    for (char c : out.hrp) check.push_back(static_cast<std::uint8_t>(c & 31));
    check.insert(check.end(), words.begin(), words.end());
    if (polymod(check) != 1) return fail(errc::bad_checksum, "the bech32 checksum is invalid");
    words.resize(words.size() - checksum_words);
    out.data = std::move(words);
    return out;
}

// 5-bit words to bytes; the trailing bits that do not fill a byte are dropped.
std::vector<std::uint8_t> to_bytes(const std::uint8_t* words, std::size_t count) {
    // Whole bytes only: 52 words are 260 bits, giving 32 bytes with 4 bits dropped; 53 words give
    // 33 bytes and 104 give exactly 65.
    std::vector<std::uint8_t> out;
    out.reserve(count * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        acc = (acc << 5) | words[i];
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// The bytes that are signed: the data words (no signature) as bits, padded with
// zeros to a whole byte.
std::vector<std::uint8_t> to_bytes_padded(const std::uint8_t* words, std::size_t count) {
    auto out = to_bytes(words, count);
    const std::size_t bits = count * 5;
    if (bits % 8 != 0) {
        const int left = static_cast<int>(bits % 8);
        const std::uint32_t tail = words[count - 1] & ((1u << left) - 1);
        out.push_back(static_cast<std::uint8_t>(tail << (8 - left)));
    }
    return out;
}

struct Prefix {
    std::string_view currency;
    Network network;
};
// Longest first: "lnbcrt" must not read as "lnbc" with amount "rt".
constexpr std::array<Prefix, 5> prefixes = {{
    {"bcrt", Network::regtest},
    {"tbs", Network::signet},
    {"bc", Network::bitcoin},
    {"tb", Network::testnet},
    {"sb", Network::simnet},
}};

boost::system::result<void, Error> read_hrp(std::string_view hrp, Invoice& out) {
    if (hrp.substr(0, 2) != "ln") return fail(errc::unknown_prefix, "not a Lightning invoice: no \"ln\" prefix");
    hrp.remove_prefix(2);
    const Prefix* found = nullptr;
    for (const auto& p : prefixes) {
        if (hrp.substr(0, p.currency.size()) != p.currency) continue;
        const auto rest = hrp.substr(p.currency.size());
        // Only a digit or the end may follow the currency. The amount below therefore starts with
        // a digit, and stripping a multiplier cannot empty it.
        if (!rest.empty() && !(rest[0] >= '0' && rest[0] <= '9')) continue;
        found = &p;
        break;
    }
    if (!found) return fail(errc::unknown_prefix, "unknown currency prefix");
    out.network = found->network;
    out.currency_prefix = std::string(found->currency);
    auto amount = hrp.substr(found->currency.size());
    if (amount.empty()) return {};

    // Zero stands for no multiplier; it cannot come from the text, as decode_bech32 refuses
    // characters below 33.
    char multiplier = 0;
    if (!(amount.back() >= '0' && amount.back() <= '9')) {
        multiplier = amount.back();
        amount.remove_suffix(1);
    }
    if (amount.empty() || !std::all_of(amount.begin(), amount.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(errc::bad_amount, "invalid amount");
    const auto too_large = [] { return fail(errc::bad_amount, "amount too large"); };
    std::uint64_t value = 0;
    for (char c : amount)
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
            return too_large();
    if (value == 0) return fail(errc::bad_amount, "amount is zero");
    // One bitcoin is 10^11 millisatoshis.
    std::uint64_t scale = 0;
    // The scale is millisatoshis per unit: 2500u is 2500 * 100,000 = 250,000,000.
    switch (multiplier) {
        case 0: scale = 100'000'000'000ull; break;
        case 'm': scale = 100'000'000ull; break;
        case 'u': scale = 100'000ull; break;
        case 'n': scale = 100ull; break;
        case 'p':
            // One p is a tenth of a millisatoshi, so the value is divided and not scaled: 2500p is
            // 250 millisatoshis, while 2501p has no whole value and is refused.
            if (value % 10 != 0) return fail(errc::sub_millisatoshi, "amount has sub-millisatoshi precision");
            out.amount_msats = value / 10;
            return {};
        default: return fail(errc::bad_amount, "invalid multiplier");
    }
    std::uint64_t msats = 0;
    if (__builtin_mul_overflow(value, scale, &msats)) return too_large();
    out.amount_msats = msats;
    return {};
}

// A big-endian number of 5-bit words; a leading zero word is not minimal, and more
// than 64 bits cannot be held.
boost::system::result<std::uint64_t, Error> read_number(const std::uint8_t* words, std::size_t count, char tag) {
    if (count > 0 && words[0] == 0)
        return fail(errc::bad_field, std::string("field '") + tag + "' is not minimally encoded");
    // Twelve words are 60 bits and always fit; thirteen would be 65, so the count alone decides.
    // Words 1 and 28 give 1 * 32 + 28 = 60, and an empty field reads as 0.
    if (count > 12) return fail(errc::bad_field, std::string("field '") + tag + "' is too large");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 5) | words[i];
    return v;
}

// Bit i of the feature vector, bit 0 the least significant of the last word.
boost::system::result<void, Error> check_features(const std::uint8_t* words, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Walks back from the last word: bit 14 is met at i = 2, b = 4, the top bit of the third
        // word from the end.
        const auto w = words[count - 1 - i];
        for (unsigned b = 0; b < 5; ++b) {
            if (!((w >> b) & 1)) continue;
            const unsigned bit = static_cast<unsigned>(i * 5 + b);
            // An odd bit marks a feature as optional, so an unknown one may be ignored.
            if (bit % 2 == 1) continue;
            if (std::find(known_even_features.begin(), known_even_features.end(), bit) == known_even_features.end())
                return fail(errc::unknown_required_feature, "unknown required feature bit " + std::to_string(bit));
        }
    }
    return {};
}

bool is_tag(std::uint8_t type, char tag) { return charset[type] == tag; }

// Walks the tagged fields between timestamp and signature; each is one type word, two length words
// and that many data words. out is filled as fields are met, so after an error it holds a partial
// result, which decode drops. When a tag is repeated, the first p, s and n of the right length are
// kept, while for x, c, m and 9 the last one stands. The n key goes to n_field and not to out,
// because check_signature has yet to test it.
boost::system::result<void, Error> read_fields(const Words& data, Invoice& out, std::optional<NodeId>& n_field) {
    const std::size_t end = data.size() - signature_words;
    bool have_hash = false;
    bool have_secret = false;
    int descriptions = 0;
    int description_hashes = 0;
    std::size_t at = timestamp_words;
    while (at < end) {
        // at never passes end, so the subtraction cannot wrap; one or two words left over cannot
        // hold a type and a length.
        if (end - at < 3) return fail(errc::bad_field, "a field runs past the end of the data");
        const std::uint8_t type = data[at];
        // The high word comes first: 1 and 20 give 1 * 32 + 20 = 52, and the largest length is
        // 1023.
        const std::size_t length = std::size_t{data[at + 1]} * 32 + data[at + 2];
        at += 3;
        if (end - at < length) return fail(errc::bad_field, "a field runs past the end of the data");
        const std::uint8_t* w = data.data() + at;
        at += length;

        // Fields of a fixed length with another length are skipped, as readers must.
        if (is_tag(type, 'p')) {
            if (length != 52 || have_hash) continue;
            auto bytes = to_bytes(w, length);
            std::copy_n(bytes.begin(), 32, out.payment_hash.begin());
            have_hash = true;
        } else if (is_tag(type, 's')) {
            if (length != 52 || have_secret) continue;
            auto bytes = to_bytes(w, length);
            std::copy_n(bytes.begin(), 32, out.payment_secret.begin());
            have_secret = true;
        } else if (is_tag(type, 'h')) {
            if (length != 52) continue;
            ++description_hashes;
            auto bytes = to_bytes(w, length);
            Hash h{};
            std::copy_n(bytes.begin(), 32, h.begin());
            out.description_hash = h;
        } else if (is_tag(type, 'n')) {
            if (length != 53 || n_field) continue;
            auto bytes = to_bytes(w, length);
            NodeId id{};
            std::copy_n(bytes.begin(), 33, id.begin());
            n_field = id;
        } else if (is_tag(type, 'd')) {
            ++descriptions;
            auto bytes = to_bytes(w, length);
            std::string text(bytes.begin(), bytes.end());
            if (!is_valid_utf8(text)) return fail(errc::description, "the description is not valid UTF-8");
            out.description = std::move(text);
        } else if (is_tag(type, 'x')) {
            auto v = read_number(w, length, 'x');
            if (!v) return v.error();
            out.expiry_seconds = *v;
        } else if (is_tag(type, 'c')) {
            auto v = read_number(w, length, 'c');
            if (!v) return v.error();
            out.min_final_cltv_expiry_delta = *v;
        } else if (is_tag(type, 'm')) {
            out.metadata = to_bytes(w, length);
        } else if (is_tag(type, '9')) {
            if (length > 0 && w[0] == 0) return fail(errc::bad_field, "field '9' is not minimally encoded");
            if (auto ok = check_features(w, length); !ok) return ok.error();
            out.features = to_bytes_padded(w, length);
        }
        // 'f' (fallback address), 'r' (route hints) and unknown fields are not needed here.
    }
    if (!have_hash) return fail(errc::no_payment_hash, "no payment hash");
    if (!have_secret) return fail(errc::no_payment_secret, "no payment secret");
    // Exactly one of the two in total: d together with h is refused just like d twice or neither.
    if (descriptions + description_hashes != 1)
        return fail(errc::description, descriptions + description_hashes == 0
                                           ? "neither a description nor a description hash"
                                           : "more than one description or description hash");
    return {};
}

// Returns the payee's key in one of two ways. When the invoice names its key in n, the signature
// is verified against that key; otherwise the key is recovered from signature and digest. Recovery
// yields some key for nearly any signature, so without n an altered invoice with a matching
// checksum tends to show up as a different payee and not as an error.
boost::system::result<NodeId, Error> check_signature(const std::string& hrp, const Words& data,
                                                     const std::optional<NodeId>& n_field) {
    const std::size_t signed_words = data.size() - signature_words;
    auto preimage = to_bytes_padded(data.data(), signed_words);
    std::vector<std::uint8_t> message(hrp.begin(), hrp.end());
    message.insert(message.end(), preimage.begin(), preimage.end());
    std::array<std::uint8_t, 32> digest{};
    SHA256(message.data(), message.size(), digest.data());

    const auto sig = to_bytes(data.data() + signed_words, signature_words);  // 65 bytes
    // The byte after 32 of R and 32 of S tells recovery which of up to four candidate keys is
    // meant; the n path does not use it.
    const int recid = sig[64];
    const auto* ctx = secp256k1_context_static;

    if (n_field) {
        // With `n`, the signature must verify against it, low-S only (libsecp256k1's
        // verify refuses high-S).
        secp256k1_pubkey pub;
        secp256k1_ecdsa_signature s;
        if (!secp256k1_ec_pubkey_parse(ctx, &pub, n_field->data(), n_field->size()) ||
            !secp256k1_ecdsa_signature_parse_compact(ctx, &s, sig.data()) ||
            !secp256k1_ecdsa_verify(ctx, &s, digest.data(), &pub))
            return fail(errc::bad_signature, "the signature does not verify for the payee's key");
        return *n_field;
    }
    // Without `n`, high-S is accepted: read as its low-S twin with the same recovery
    // id, which is how writers of such invoices meant it.
    secp256k1_ecdsa_signature plain;
    std::array<std::uint8_t, 64> low_s{};
    if (!secp256k1_ecdsa_signature_parse_compact(ctx, &plain, sig.data()))
        return fail(errc::bad_signature, "the signature is not recoverable");
    secp256k1_ecdsa_signature_normalize(ctx, &plain, &plain);
    secp256k1_ecdsa_signature_serialize_compact(ctx, low_s.data(), &plain);
    secp256k1_ecdsa_recoverable_signature rs;
    secp256k1_pubkey pub;
    // recid comes from the invoice and can be as large as 255. It is tested first because
    // libsecp256k1 treats an id outside 0 to 3 as misuse by the caller, which by default aborts
    // the process, and not as a failed parse.
    if (recid > 3 || !secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, low_s.data(), recid) ||
        !secp256k1_ecdsa_recover(ctx, &pub, &rs, digest.data()))
        return fail(errc::bad_signature, "the signature is not recoverable");
    NodeId id{};
    std::size_t len = id.size();
    secp256k1_ec_pubkey_serialize(ctx, id.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
    return id;
}

}  // namespace

// Saturates at the largest value instead of wrapping, which would make a very long expiry look
// long past. The test subtracts from the maximum so that it cannot overflow itself.
std::uint64_t Invoice::expires_at() const noexcept {
    return expiry_seconds > std::numeric_limits<std::uint64_t>::max() - timestamp
               ? std::numeric_limits<std::uint64_t>::max()
               : timestamp + expiry_seconds;
}

boost::system::result<Invoice, Error> decode(std::string_view text) {
    // Only an all-lower or all-upper scheme is stripped; Lightning: stays in place and is then
    // refused as mixed case.
    for (std::string_view scheme : {"lightning:", "LIGHTNING:"})
        if (text.substr(0, scheme.size()) == scheme) text.remove_prefix(scheme.size());
    auto b = decode_bech32(text);
    if (!b) return b.error();
    Invoice out;
    if (auto ok = read_hrp(b->hrp, out); !ok) return ok.error();
    // At least 7 + 104 = 111 words, which keeps the subtractions in read_fields and
    // check_signature from wrapping.
    if (b->data.size() < timestamp_words + signature_words) return fail(errc::too_short, "the invoice is too short");
    for (std::size_t i = 0; i < timestamp_words; ++i) out.timestamp = (out.timestamp << 5) | b->data[i];
    std::optional<NodeId> n_field;
    if (auto ok = read_fields(b->data, out, n_field); !ok) return ok.error();
    // Runs last because it needs the n key that read_fields may have found.
    auto payee = check_signature(b->hrp, b->data, n_field);
    if (!payee) return payee.error();
    out.payee = *payee;
    return out;
}

// Boost.System's result calls this from value() when it holds an Error, so a caller that skips the
// check gets std::invalid_argument with the reason.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::invalid_argument("BOLT 11: " + e.reason);
}

}  // namespace ostrand::wallet::bolt11
