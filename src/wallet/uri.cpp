/*
 * Splits a wallet connection URI into public key, relays, client secret and optional lud16, and
 * stops at the first fault. The text before `?` is checked first, then the query pairs in order,
 * and only after the loop the required parameters, so a bad relay is reported before a missing
 * secret. The secret stays hex text until the loop ends.
 */
#include "wallet/uri.hpp"
#include "common/hex.hpp"
#include "common/url_form.hpp"

#include "common/utf8.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

namespace ostrand::wallet {
namespace {

// The descriptions below name the fault and never a value: a value may be, or
// hold, the secret.
Error invalid(std::string_view what) { return {errc::invalid_uri, std::string(what)}; }

using boost::beast::iequals;

// A relay address: an absolute ws:// or wss:// URL with a host and, if given,
// a port from 1 to 65535.
bool is_relay_url(std::string_view s) {
    auto parsed = boost::urls::parse_uri(s);
    if (!parsed) return false;
    const auto& u = *parsed;
    if (!iequals(u.scheme(), "ws") && !iequals(u.scheme(), "wss")) return false;
    if (!u.has_authority() || u.encoded_host().empty()) return false;
    if (u.has_port()) {
        const auto port = u.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
            value > 65535)
            return false;
    }
    return true;
}

}  // namespace

Result<Uri> parse_uri(std::string_view text) {
    static constexpr std::string_view scheme = "nostr+walletconnect:";
    if (text.size() < scheme.size() || !iequals(text.substr(0, scheme.size()), scheme))
        return invalid("not a nostr+walletconnect: URI");
    std::string_view rest = text.substr(scheme.size());
    if (rest.starts_with("//")) rest.remove_prefix(2);
    // A fragment is not part of the connection data.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    const auto question = rest.find('?');
    // Without a `?`, `question` is npos and substr takes the whole rest as the key.
    const std::string_view pubkey_text = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

    Uri uri;
    const auto pubkey = parse_hex32(pubkey_text);
    if (!pubkey) return invalid("wallet pubkey is not 64 hex digits");
    if (!is_valid_xonly(*pubkey)) return invalid("wallet pubkey is not a valid public key");
    uri.wallet_pubkey.bytes = *pubkey;

    std::optional<std::string> secret_hex;
    bool saw_relay = false;
    // Form decoding, as browsers and Nostr libraries read the query; a malformed
    // escape is an error.
    constexpr common::PercentDecoding form{.plus_as_space = true, .strict = true};
    for (const auto& [encoded_name, encoded_value] : common::split_query(query)) {
        const auto name = common::percent_decode(encoded_name, form);
        auto value = common::percent_decode(encoded_value, form);
        if (!name || !value) return invalid("malformed percent-encoding in the query");

        if (*name == "relay") {
            saw_relay = true;
            if (!is_valid_utf8(*value) || !is_relay_url(*value))
                return invalid("`relay` is not a ws:// or wss:// URL");
            // Compared after decoding and as exact text, so two spellings of one URL both stay in
            // the list.
            if (std::find(uri.relays.begin(), uri.relays.end(), *value) == uri.relays.end())
                uri.relays.push_back(std::move(*value));
        } else if (*name == "secret") {
            // A repeat with the same text is accepted. The comparison is on text, so the same hex
            // in another letter case counts as different.
            if (secret_hex && *secret_hex != *value)
                return invalid("`secret` is given twice with different values");
            secret_hex = std::move(*value);
        } else if (*name == "lud16") {
            if (!is_valid_utf8(*value)) return invalid("`lud16` is not valid UTF-8");
            // An empty `lud16=` counts as absent and cannot conflict with another value.
            if (value->empty()) continue;
            if (uri.lud16 && *uri.lud16 != *value)
                return invalid("`lud16` is given twice with different values");
            uri.lud16 = std::move(*value);
        }
        // Other parameters are left for later NIP-47 revisions.
    }

    if (!saw_relay) return invalid("missing `relay` parameter");
    if (!secret_hex) return invalid("missing `secret` parameter");
    auto secret = parse_hex32(*secret_hex);
    // Wiped before the result is checked, so the hex text is also cleared when it did not parse.
    OPENSSL_cleanse(secret_hex->data(), secret_hex->size());
    if (!secret) return invalid("`secret` is not 64 hex digits");
    uri.secret = SecretKey(*secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    // Reads the copy in `uri`, because the local bytes have just been wiped.
    if (!is_valid_secret(uri.secret.bytes())) return invalid("`secret` is not a valid secret key");
    return uri;
}

}  // namespace ostrand::wallet
