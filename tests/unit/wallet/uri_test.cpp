/*
 * Checks wallet::parse_uri from both sides with two tables of URIs. The first test feeds it
 * well-formed text and compares the parsed pubkey, secret, relays and lud16 with the expected
 * ones. The second feeds it malformed text and pins the error code, the exact message and the
 * absence of key material in that message. Both build most inputs with uri() from the shared
 * constants, so a row usually shows only the part of the URI that it varies.
 */
#include "wallet/uri.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace wallet = ostrand::wallet;

namespace {

constexpr std::string_view pubkey = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";
// Lower case, like pubkey, because the results are compared with the output of to_hex as plain
// strings.
constexpr std::string_view secret = "3c55b3bc3637a793520b5b17c79e4d9a1246328e25a62b837aa4859a26ba100c";
// 64 hex digits, so it passes the length and digit check and fails only as a public key.
constexpr std::string_view off_curve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";

std::string uri(std::string_view query, std::string_view host = pubkey) {
    return "nostr+walletconnect://" + std::string(host) + "?" + std::string(query);
}

std::string upper(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF. Digits pass through unchanged.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

}  // namespace

TEST(ParseUri, AcceptsWellFormed) {
    // A std::string, because the rows join it to literals with +, which a string_view and a
    // literal do not offer.
    const std::string s(secret);
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> relays;
        std::optional<std::string> lud16;
    };
    const Case cases[] = {
        {"one relay", uri("relay=wss%3A%2F%2Frelay.example.com&secret=" + s), {"wss://relay.example.com"}, {}},
        {"unencoded relay", uri("relay=wss://relay.example.com/path&secret=" + s), {"wss://relay.example.com/path"}, {}},
        {"secret first, ws, port", uri("secret=" + s + "&relay=ws%3A%2F%2F127.0.0.1%3A7777"), {"ws://127.0.0.1:7777"}, {}},
        {"several relays, duplicates collapsed in order",
         uri("relay=wss%3A%2F%2Fb.example&relay=wss%3A%2F%2Fa.example&relay=wss%3A%2F%2Fb.example&secret=" + s),
         {"wss://b.example", "wss://a.example"}, {}},
        {"lud16, empty pieces, unknown parameter",
         uri("&relay=wss%3A%2F%2Fr.example&&name=x&secret=" + s + "&lud16=alice%40example.com"),
         {"wss://r.example"}, "alice@example.com"},
        {"secret repeated with the same value", uri("relay=wss://r.example&secret=" + s + "&secret=" + s), {"wss://r.example"}, {}},
        {"no slashes", "nostr+walletconnect:" + std::string(pubkey) + "?relay=wss%3A%2F%2Fr.example&secret=" + s, {"wss://r.example"}, {}},
        {"upper-case scheme and hex", "NOSTR+WALLETCONNECT://" + upper(pubkey) + "?relay=wss://r.example&secret=" + upper(secret), {"wss://r.example"}, {}},
        {"fragment ignored", uri("relay=wss://r.example&secret=" + s + "#frag"), {"wss://r.example"}, {}},
        {"relay with query", uri("relay=wss%3A%2F%2Fr.example%2F%3Fa%3Db&secret=" + s), {"wss://r.example/?a=b"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = wallet::parse_uri(c.text);
        // ASSERT rather than EXPECT, since the lines below read the value. A failure leaves the
        // whole test, so later rows do not run.
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // Also holds for the upper-case row: the hex is parsed to bytes and printed again in lower
        // case.
        EXPECT_EQ(wallet::to_hex(got->wallet_pubkey.bytes), pubkey);
        EXPECT_EQ(wallet::to_hex(got->secret.bytes()), secret);
        // Vector equality, so the order of the relays counts as well as their set.
        EXPECT_EQ(got->relays, c.relays);
        EXPECT_EQ(got->lud16, c.lud16);
    }
}

TEST(ParseUri, RejectsMalformedWithoutEchoingValues) {
    const std::string s(secret);
    const std::string relay = "relay=wss%3A%2F%2Fr.example";
    struct Case { const char* name; std::string text; const char* want; };
    // Most rows break one thing, so the message shows which check fired. "secret not hex" drops a
    // digit and adds "x" to stay at 64 characters, and port 65536 is one past the largest. Where
    // two faults meet, the row fixes which is reported: with no query both parameters are missing
    // and `relay` is named, and a secret ending in "%g1" is reported as bad encoding, not bad hex.
    // One bad relay rejects the URI even beside a good one.
    const Case cases[] = {
        {"empty", "", "not a nostr+walletconnect: URI"},
        {"wrong scheme", "nostr+walletconnect2://" + std::string(pubkey) + "?" + relay + "&secret=" + s, "not a nostr+walletconnect: URI"},
        {"http scheme", "https://" + std::string(pubkey) + "?" + relay + "&secret=" + s, "not a nostr+walletconnect: URI"},
        {"no pubkey", uri(relay + "&secret=" + s, ""), "wallet pubkey is not 64 hex digits"},
        {"short pubkey", uri(relay + "&secret=" + s, pubkey.substr(2)), "wallet pubkey is not 64 hex digits"},
        {"pubkey with path", uri(relay + "&secret=" + s, std::string(pubkey) + "/"), "wallet pubkey is not 64 hex digits"},
        {"pubkey off the curve", uri(relay + "&secret=" + s, off_curve), "wallet pubkey is not a valid public key"},
        {"secret in place of the pubkey", uri(relay + "&secret=" + s, s + "00"), "wallet pubkey is not 64 hex digits"},
        {"no query", "nostr+walletconnect://" + std::string(pubkey), "missing `relay` parameter"},
        {"no relay", uri("secret=" + s), "missing `relay` parameter"},
        {"no secret", uri(relay), "missing `secret` parameter"},
        {"empty secret", uri(relay + "&secret="), "`secret` is not 64 hex digits"},
        {"short secret", uri(relay + "&secret=" + s.substr(1)), "`secret` is not 64 hex digits"},
        {"long secret", uri(relay + "&secret=" + s + "0"), "`secret` is not 64 hex digits"},
        {"secret not hex", uri(relay + "&secret=" + s.substr(1) + "x"), "`secret` is not 64 hex digits"},
        {"zero secret", uri(relay + "&secret=" + std::string(64, '0')), "`secret` is not a valid secret key"},
        {"secret above the order", uri(relay + "&secret=" + std::string(64, 'f')), "`secret` is not a valid secret key"},
        {"two different secrets", uri(relay + "&secret=" + s + "&secret=" + std::string(63, '1') + "2"), "`secret` is given twice with different values"},
        {"http relay", uri("relay=https%3A%2F%2Fr.example&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"relay without host", uri("relay=wss%3A%2F%2F&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"relay without scheme", uri("relay=r.example&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"empty relay", uri("relay=&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"relay with a space", uri("relay=wss%3A%2F%2Fr.example%2Fa+b&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"relay port too big", uri("relay=wss%3A%2F%2Fr.example%3A65536&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"relay carrying the secret", uri("relay=http%3A%2F%2F" + s + "&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"one bad relay among good", uri(relay + "&relay=wss%3A%2F%2F%5B&secret=" + s), "`relay` is not a ws:// or wss:// URL"},
        {"bad percent escape", uri(relay + "&secret=" + s + "%g1"), "malformed percent-encoding in the query"},
        {"truncated percent escape", uri(relay + "&secret=" + s + "%4"), "malformed percent-encoding in the query"},
        {"lud16 twice, different", uri(relay + "&secret=" + s + "&lud16=a%40b.c&lud16=d%40e.f"), "`lud16` is given twice with different values"},
        {"lud16 not UTF-8", uri(relay + "&secret=" + s + "&lud16=%ff"), "`lud16` is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = wallet::parse_uri(c.text);
        ASSERT_TRUE(got.has_error());
        // The code is the same for every row, so only the text tells the causes apart.
        EXPECT_EQ(got.error().code(), wallet::errc::invalid_uri);
        // An exact match, so rewording a message in the parser means changing its rows here. The
        // search below still matters if a wanted text is edited to include input; the 16-digit
        // prefix catches a shortened secret too.
        EXPECT_EQ(got.error().text(), c.want);
        // No part of the secret, in either case, and not the URI.
        for (const std::string& leak : {s, upper(s), s.substr(0, 16), std::string(pubkey)})
            EXPECT_EQ(got.error().text().find(leak), std::string::npos);
    }
}
