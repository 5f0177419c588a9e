/*
 * Turns a keysend body into one wallet request and hands it to pay_with_key, along with a function
 * that can rebuild the payment around a kept preimage. The body is read twice: the flat reader
 * takes pubkey, amount and preimage, then a full JSON parse picks out tlv_records. A preimage made
 * here goes out as `proposed` and comes back as `kept`, and its SHA-256 is the payment hash that
 * lookups and the budget use. Every refusal in parsing returns before pay_with_key, so before the
 * wallet is asked.
 */
#include "routes/keysend.hpp"

#include "routes/json_reader.hpp"
#include "routes/keyed_payment.hpp"

#include "common/hex.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <vector>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive, as in handlers.cpp.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;

namespace {

struct KeysendBody {
    std::string pubkey;
    std::uint64_t amount = 0;
    std::optional<std::string> preimage;
};

// Array form: [pubkey, amount, preimage]; tlv_records only in the object form.
constexpr json_in::Record<KeysendBody, 3> keysend_record{"KeysendRequest", {{
    {"pubkey", &KeysendBody::pubkey},
    {"amount", &KeysendBody::amount},
    {"preimage", &KeysendBody::preimage},
}}};

// Starts with the same words as the flat reader's 422, so a caller sees one format whichever pass
// refused the body. For a first record without a type, the text ends in "tlv_records[0]: missing
// field `type`".
http::Response unfit(std::string_view where, std::string_view what) {
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    text.append(where);
    text += ": ";
    text.append(what);
    return http::Response::text(422, text);
}

// The members the flat reader skips: each record an object with a u64 "type" and
// a hex "value", nothing else required.
Decoded<std::vector<wallet::TlvRecord>> read_tlv_records(std::string_view body) {
    std::vector<wallet::TlvRecord> out;
    boost::system::error_code ec;
    const auto doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) return out;  // the array form: no records
    const auto* list = doc.get_object().if_contains("tlv_records");
    if (!list || list->is_null()) return out;
    if (!list->is_array()) return unfit("tlv_records", "invalid type: expected a sequence");
    const auto& records = list->get_array();
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string where = "tlv_records[" + std::to_string(i) + "]";
        if (!records[i].is_object()) return unfit(where, "invalid type: expected struct TlvRecord");
        const auto& record = records[i].get_object();
        const auto* type = record.if_contains("type");
        const auto* value = record.if_contains("value");
        if (!type || type->is_null()) return unfit(where, "missing field `type`");
        if (!value || value->is_null()) return unfit(where, "missing field `value`");
        wallet::TlvRecord tlv;
        // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so
        // an ordinary type such as 5 takes the second branch and 2^63 the first. Negative numbers
        // and doubles such as 1.0 are refused.
        if (type->is_uint64()) tlv.type = type->get_uint64();
        else if (type->is_int64() && type->get_int64() >= 0) tlv.type = static_cast<std::uint64_t>(type->get_int64());
        else return unfit(where + ".type", "invalid value: expected u64");
        if (!value->is_string()) return unfit(where + ".value", "invalid type: expected a string");
        const auto& text = value->get_string();
        // With digits == 0 an empty value is refused as well: a record carries at least one byte.
        auto hex = lower_hex(std::string_view(text.data(), text.size()), 0);
        if (!hex) return unfit(where + ".value", "invalid value: expected hex digits, two a byte");
        tlv.value = std::move(*hex);
        out.push_back(std::move(tlv));
    }
    return out;
}

// An empty string means the random source failed, and the caller must test for it. Otherwise the
// result is 64 hex digits, the length a caller's own preimage must have.
std::string random_preimage() {
    std::array<std::uint8_t, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    return common::to_hex(bytes);
}

}  // namespace

std::optional<std::string> lower_hex(std::string_view text, std::size_t digits) {
    if (digits == 0 ? (text.empty() || text.size() % 2 != 0) : text.size() != digits) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Going through the numeric value is what drops the case: 'A' and 'a' are both 10 and come
        // out as the same digit.
        const int v = common::hex_value(c);
        if (v < 0) return std::nullopt;
        out.push_back(common::hex_digit(static_cast<unsigned>(v)));
    }
    return out;
}

// Hashes the decoded bytes, not the hex text, because a payment hash is taken over the raw
// preimage. Text that is not hex skips the hash and gives 64 zeros instead of an error, so
// checking it is up to the caller.
std::string sha256_of_hex(std::string_view hex) {
    auto bytes = common::from_hex(hex);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    if (bytes) SHA256(bytes->data(), bytes->size(), digest.data());
    return common::to_hex(digest);
}

Decoded<wallet::PayKeysendRequest> parse_keysend_request(std::string_view body) {
    auto read = json_in::read_struct(body, keysend_record);
    if (!read) {
        const auto& p = read.error();
        // Text that is not JSON gets 400; JSON of the wrong shape gets 422, as do the value checks
        // below.
        if (p.kind == json_in::Problem::Kind::syntax)
            return http::Response::text(400, "Failed to parse the request body as JSON: " + p.describe());
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + p.describe());
    }
    wallet::PayKeysendRequest out;
    auto pubkey = lower_hex(read->pubkey, 66);
    if (!pubkey) return unfit("pubkey", "invalid value: expected a node public key, 66 hex digits");
    out.pubkey = std::move(*pubkey);
    if (read->amount == 0) return unfit("amount", "invalid value: expected a positive amount in millisatoshis");
    out.amount = read->amount;
    if (read->preimage) {
        auto preimage = lower_hex(*read->preimage, 64);
        if (!preimage) return unfit("preimage", "invalid value: expected 64 hex digits");
        out.preimage = std::move(*preimage);
    }
    auto tlv = read_tlv_records(body);
    if (!tlv) return std::move(tlv.error());
    out.tlv_records = std::move(*tlv);
    return out;
}

net::awaitable<http::Response> pay_keysend(const AppState& state, const http::Request& req, http::BodySource& body,
                                           std::string scope, const credentials::Credential* credential) {
    // The key is checked before the body is read, so a bad key is answered without waiting for the
    // body.
    auto key = request_key(req);
    if (!key) co_return std::move(key.error());
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    auto request = parse_keysend_request(*bytes);
    if (!request) co_return std::move(request.error());

    // With a key and no preimage of the caller's, the preimage is ours: made once,
    // kept with the key, the same on every retry. So it is for a credential with a
    // budget: a payment whose answer does not come is then found by its hash.
    std::string proposed;
    const bool budgeted = credential && credential->budget && state.spending;
    // `*key` is itself an optional, so this asks whether a key was sent. With neither a key nor a
    // budget, no preimage is made: the wallet request goes out without one and the payment has no
    // hash to look up.
    if (((*key && state.payments) || budgeted) && !request->preimage) {
        proposed = random_preimage();
        if (proposed.empty()) co_return json_error(500, "no random bytes for a preimage");
    }
    // Captures the request by reference. That holds because this coroutine's frame keeps it alive
    // until pay_with_key has finished. The caller's own preimage wins over `kept`, which only
    // fills a gap.
    const PaymentFor payment = [&state, &request](const std::string& kept) {
        wallet::PayKeysendRequest params = *request;
        if (!params.preimage && !kept.empty()) params.preimage = kept;
        Payment p;
        // Hash and amount must be read before `params` is moved into `send` below.
        if (params.preimage) p.lookup.payment_hash = sha256_of_hex(*params.preimage);
        p.spend = Spend{.invoice = {}, .amount_msats = params.amount, .payment_hash = p.lookup.payment_hash.value_or("")};
        // `send` owns its parameters, so a second call carries the same preimage and therefore the
        // same payment hash as the first.
        p.send = [&state, params = std::move(params)]() { return state.wallet->pay_keysend(params); };
        return p;
    };
    // Holds references and a view into this frame (request, body bytes, scope, key), so it must be
    // awaited here and not stored beyond this call.
    const KeyedRequest keyed{
        .req = req, .body = *bytes, .scope = scope, .key = *key, .proposed = proposed, .credential = credential};
    co_return co_await pay_with_key(state, keyed, payment);
}

}  // namespace ostrand::routes
