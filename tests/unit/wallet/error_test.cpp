/*
 * Checks how wallet errors are built and worded. Errors reported by a remote wallet go through
 * from_wallet, which keeps the raw code and appends a CamelCase form of it to the message, while
 * errors raised locally have set texts and an empty wallet_code. The last test follows such an
 * error through Result, whose value() turns it into an exception carrying the same text.
 */
#include "wallet/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wallet = ostrand::wallet;

TEST(WalletError, FromWalletNamesEveryCode) {
    struct Case { const char* code; const char* name; };
    const Case cases[] = {
        {"RATE_LIMITED", "RateLimited"},
        {"NOT_IMPLEMENTED", "NotImplemented"},
        {"INSUFFICIENT_BALANCE", "InsufficientBalance"},
        {"PAYMENT_FAILED", "PaymentFailed"},
        {"NOT_FOUND", "NotFound"},
        {"QUOTA_EXCEEDED", "QuotaExceeded"},
        {"RESTRICTED", "Restricted"},
        {"UNAUTHORIZED", "Unauthorized"},
        {"INTERNAL", "Internal"},
        {"UNSUPPORTED_ENCRYPTION", "UnsupportedEncryption"},
        {"OTHER", "Other"},
        // Codes NIP-47 may add later follow the same rule.
        {"BAD_REQUEST", "BadRequest"},
        {"payment_failed", "PaymentFailed"},
        {"SOME__ODD_CODE_", "SomeOddCode"},
        {"X", "X"},
        {"", ""},
    };
    // The name is derived by rule: underscores are dropped, each part gets a capital first letter
    // and the rest goes to lower case. In SOME__ODD_CODE_ the doubled and trailing underscores add
    // nothing, giving SomeOddCode, and an empty code still leaves "[]".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto e = wallet::Error::from_wallet(c.code, "message text");
        EXPECT_EQ(e.code(), wallet::errc::wallet_error);
        EXPECT_EQ(e.text(), std::string("message text [") + c.name + "]");
        // The raw code survives untouched, so payment_failed stays in lower case here although its
        // bracketed name is PaymentFailed.
        EXPECT_EQ(e.wallet_code(), c.code);
    }
}

TEST(WalletError, MessageIsKeptVerbatim) {
    auto e = wallet::Error::from_wallet("PAYMENT_FAILED", "no route \"x\"\nline 2");
    EXPECT_EQ(e.text(), "no route \"x\"\nline 2 [PaymentFailed]");
    // The separating space is added even when the message is empty, hence the leading blank.
    EXPECT_EQ(wallet::Error::from_wallet("OTHER", "").text(), " [Other]");
}

TEST(WalletError, FixedTexts) {
    struct Case { wallet::Error error; wallet::errc code; const char* text; };
    const Case cases[] = {
        {wallet::Error::timeout(), wallet::errc::timeout, "timeout"},
        {wallet::Error::premature_exit(), wallet::errc::premature_exit, "premature exit"},
        {wallet::Error::unexpected_result(), wallet::errc::unexpected_result, "Unexpected result"},
        {wallet::Error::unsupported_method("sign_message"), wallet::errc::unsupported_method,
         "Unsupported method: sign_message"},
        {wallet::Error::bad_response(R"({"a":1})", "missing field `b`"), wallet::errc::bad_response,
         R"(Can't deserialize response: response={"a":1}, error=missing field `b`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_TRUE(c.error.wallet_code().empty());
    }
}

TEST(WalletError, ResultValueThrowsWithText) {
    wallet::Result<int> r = wallet::Error::from_wallet("NOT_FOUND", "gone");
    try {
        (void)r.value();
        FAIL() << "value() did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gone [NotFound]");
    }
}
