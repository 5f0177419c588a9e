// The NIP-47 connection URI parser (parse_uri).
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - a refusal is errc::invalid_uri, and its text holds no `secret=` value of 8
//   or more hex digits given in the input;
// - an accepted URI has at least one relay, each a UTF-8 ws:// or wss:// URL,
//   none twice; a valid public key and secret; a non-empty UTF-8 lud16 if any;
// - written back in canonical form and parsed again it gives the same URI.

#include "fuzz_util.hpp"

#include "wallet/uri.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;

bool istarts_with(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string canonical(const wallet::Uri& u) {
    std::string out = "nostr+walletconnect://" + wallet::to_hex(u.wallet_pubkey.bytes) + "?";
    for (const auto& r : u.relays) out += "relay=" + percent_encode(r) + "&";
    out += "secret=" + wallet::to_hex(u.secret.bytes());
    if (u.lud16) out += "&lud16=" + percent_encode(*u.lud16);
    return out;
}

// Values of `secret=` pieces made of 8 or more hex digits.
void check_no_secret(std::string_view input, const std::string& text) {
    std::size_t at = 0;
    while ((at = input.find("secret=", at)) != std::string_view::npos) {
        at += 7;
        std::size_t end = at;
        while (end < input.size() && std::isxdigit(static_cast<unsigned char>(input[end]))) ++end;
        if (end - at >= 8)
            check(text.find(input.substr(at, end - at)) == std::string::npos,
                  "refusal text holds the secret", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parsed = wallet::parse_uri(input);
    if (!parsed) {
        check(parsed.error().code() == wallet::errc::invalid_uri, "refusal is not invalid_uri");
        check(!parsed.error().text().empty(), "refusal without a description");
        check_no_secret(input, parsed.error().text());
        return 0;
    }
    const auto& u = *parsed;
    check(!u.relays.empty(), "accepted without a relay");
    for (std::size_t i = 0; i < u.relays.size(); ++i) {
        const auto& r = u.relays[i];
        check(fuzz::valid_utf8(r), "relay is not UTF-8");
        check(istarts_with(r, "ws://") || istarts_with(r, "wss://"), "relay is not ws(s)://", r);
        check(std::count(u.relays.begin(), u.relays.end(), r) == 1, "relay listed twice", r);
    }
    check(wallet::is_valid_xonly(u.wallet_pubkey.bytes), "invalid wallet pubkey accepted");
    check(wallet::is_valid_secret(u.secret.bytes()), "invalid secret accepted");
    if (u.lud16) check(!u.lud16->empty() && fuzz::valid_utf8(*u.lud16), "bad lud16 accepted");

    const std::string again_text = canonical(u);
    const auto again = wallet::parse_uri(again_text);
    check(again.has_value(), "canonical form refused", again ? std::string_view{} : again.error().text());
    check(again->wallet_pubkey == u.wallet_pubkey, "pubkey changed in a round trip");
    check(again->relays == u.relays, "relays changed in a round trip");
    check(again->secret.bytes() == u.secret.bytes(), "secret changed in a round trip");
    check(again->lud16 == u.lud16, "lud16 changed in a round trip");
    return 0;
}
