// Standard Webhooks signing: the published test vector, several secrets, the
// secret's form, and base64 both ways.

#include "notifications/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::notifications {
namespace {


SigningKey key_of(const std::string& secret) {
    auto keys = parse_webhook_secrets(secret, "WEBHOOK_SECRET");
    EXPECT_TRUE(keys) << (keys ? "" : keys.error());
    return keys ? keys->at(0) : SigningKey{};
}

// The example published with Standard Webhooks and its reference libraries.
TEST(WebhookSignature, StandardWebhooksTestVector) {
    const auto key = key_of("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(sign_webhook({key}, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
    // One byte of the body changed: another signature.
    EXPECT_NE(sign_webhook({key}, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232315})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Expected values from the npm standardwebhooks library (Webhook.sign).
TEST(WebhookSignature, SeveralSecretsSignWithEachInOrder) {
    const std::string id = "payment_received_" + repeat("ab", 32);
    const auto first = key_of("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    const auto second = key_of("whsec_" + repeat("BwcH", 21) + "Bw==");  // 64 bytes of 0x07
    EXPECT_EQ(second, SigningKey(64, 0x07));
    const std::string one = "v1,lMHRDKA6OXuBOZGp0h6TOahx94SBUmfEYx2BUWvoUF8=";
    const std::string two = "v1,rvLOe7LCtNUqSrFUjTCC+9sGYC4yY4lQrRfXpOXYjf4=";
    EXPECT_EQ(sign_webhook({first}, id, 1700000000, R"({"a":1})"), one);
    EXPECT_EQ(sign_webhook({second}, id, 1700000000, R"({"a":1})"), two);
    EXPECT_EQ(sign_webhook({first, second}, id, 1700000000, R"({"a":1})"), one + " " + two);
    EXPECT_EQ(sign_webhook({second, first}, id, 1700000000, R"({"a":1})"), two + " " + one);
    EXPECT_EQ(sign_webhook({}, id, 1700000000, R"({"a":1})"), "");
}

TEST(WebhookSecret, Forms) {
    const std::string b24 = "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";                      // 24 bytes
    const std::string b32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";         // 32 bytes
    const std::string b23 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRY=";                     // 23 bytes
    const std::string b64 = repeat("BwcH", 21) + "Bw==";  // 64 bytes
    const std::string b66 = repeat("BwcH", 22);           // 66 bytes

    struct Case {
        std::string text;
        std::size_t keys;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"whsec_" + b24, 1},
        {"whsec_" + b32, 1},
        {"whsec_" + b64, 1},
        {"whsec_" + b24 + " whsec_" + b32, 2},
        {"  whsec_" + b24 + "   whsec_" + b32 + " ", 2},  // extra spaces are separators
        {"", 0},
        {"   ", 0},
        {b24, 0},                         // no prefix
        {"WHSEC_" + b24, 0},              // prefix is case-sensitive
        {"whsec_", 0},                    // no key
        {"whsec_" + b23, 0},              // too short
        {"whsec_" + b66, 0},              // too long
        {"whsec_" + b24.substr(1), 0},    // not a multiple of 4
        {"whsec_" + b24.substr(0, 31) + "!", 0},  // not base64
        {"whsec_" + b24.substr(0, 30) + "=A", 0},  // padding inside
        {"whsec_" + b24 + " nonsense", 0},         // one bad secret spoils the list
        {"whsec_" + b24 + "\twhsec_" + b32, 0},    // tab is no separator
        {"whsec_-_" + b24.substr(2), 0},           // URL-safe alphabet is not standard base64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto keys = parse_webhook_secrets(c.text, "WEBHOOK_SECRET_FILE");
        if (c.keys == 0) {
            ASSERT_FALSE(keys);
            EXPECT_EQ(keys.error().rfind("WEBHOOK_SECRET_FILE must be whsec_", 0), 0u) << keys.error();
            // The value itself never shows.
            if (c.text.size() > 6) EXPECT_EQ(keys.error().find(c.text.substr(6, 10)), std::string::npos);
        } else {
            ASSERT_TRUE(keys) << keys.error();
            EXPECT_EQ(keys->size(), c.keys);
        }
    }
    const auto eleven = repeat("whsec_" + b24 + " ", 11);
    auto many = parse_webhook_secrets(eleven, "WEBHOOK_SECRET");
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "WEBHOOK_SECRET holds more than 10 secrets");
}

}  // namespace
}  // namespace ostrand::notifications
