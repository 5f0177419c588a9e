/*
 * Pins the JSON that the nip47 encoders write and the values or error texts that its decoders
 * return. Encoder tests compare whole request strings, so key order and escaping count as well as
 * the values. Decoder tests feed in raw text, usually built by the helpers below, then check
 * either the filled struct or the code and text of the error. Most tests are tables: a local Case
 * array holds input and expectation, and one loop runs every row under a SCOPED_TRACE that names
 * it. Response errors quote the content they came from, while notification errors carry only the
 * reason. The tests share no mutable state and can run in any order.
 */
#include "wallet/nip47.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace wallet = ostrand::wallet;
namespace nip47 = ostrand::wallet::nip47;

namespace {

// Expected error text for a refused response, made by the same factory that wallet::Error offers
// to the decoders. It therefore checks which content and reason were reported but not the
// surrounding wording, which the literal strings in EnvelopeOutcomes and PayInvoice hold fixed.
std::string bad(std::string_view raw, std::string_view reason) {
    return wallet::Error::bad_response(raw, reason).text();
}

// The balance is pasted in unquoted, so a caller can supply any JSON token: 5 gives a number, "5"
// with its quotes gives a string, and null gives a null. The explicit "error":null also exercises
// the rule that a null error counts as no error.
std::string balance_response(std::string_view balance) {
    return std::string(R"({"result_type":"get_balance","error":null,"result":{"balance":)") +
           std::string(balance) + "}}";
}

// Leaves out the "error" key altogether, unlike balance_response. The result is pasted in as raw
// JSON, so it can be an object, an array or anything else a test wants to see refused.
std::string with_result(std::string_view method, std::string_view result) {
    return std::string(R"({"result_type":")") + std::string(method) + R"(","result":)" +
           std::string(result) + "}";
}

}  // namespace

// ------------------------------------------------------------------ requests

TEST(Nip47Encode, RequestsAreByteExactAndLeaveAbsentKeysOut) {
    // The largest 64-bit unsigned value, 2^64 - 1. It lies above the signed 64-bit limit and
    // cannot be held exactly by a double, so an encoder that passed through either type would
    // print different digits.
    constexpr std::uint64_t max = 18446744073709551615ull;
    struct Case { const char* name; std::string got; const char* want; };
    const Case cases[] = {
        {"get_info", nip47::encode_get_info(), R"({"method":"get_info","params":{}})"},
        {"get_balance", nip47::encode_get_balance(), R"({"method":"get_balance","params":{}})"},
        {"pay without amount", nip47::encode_request(wallet::PayInvoiceRequest{.invoice = "lnbc1"}),
         R"({"method":"pay_invoice","params":{"invoice":"lnbc1"}})"},
        {"pay with max amount",
         nip47::encode_request(wallet::PayInvoiceRequest{.invoice = "lnbc1", .amount = max}),
         R"({"method":"pay_invoice","params":{"invoice":"lnbc1","amount":18446744073709551615}})"},
        {"pay escapes", nip47::encode_request(wallet::PayInvoiceRequest{.invoice = "a\"\\\n\x01/é"}),
         "{\"method\":\"pay_invoice\",\"params\":{\"invoice\":\"a\\\"\\\\\\n\\u0001/é\"}}"},
        {"make amount only", nip47::encode_request(wallet::MakeInvoiceRequest{.amount = 21000}),
         R"({"method":"make_invoice","params":{"amount":21000}})"},
        {"make all",
         nip47::encode_request(wallet::MakeInvoiceRequest{
             .amount = 0, .description = "", .description_hash = "ab", .expiry = 600}),
         R"({"method":"make_invoice","params":{"amount":0,"description":"","description_hash":"ab","expiry":600}})"},
        {"lookup by hash", nip47::encode_request(wallet::LookupInvoiceRequest{.payment_hash = "abc"}),
         R"({"method":"lookup_invoice","params":{"payment_hash":"abc"}})"},
        {"lookup by invoice", nip47::encode_request(wallet::LookupInvoiceRequest{.invoice = "lnbc1"}),
         R"({"method":"lookup_invoice","params":{"invoice":"lnbc1"}})"},
        {"list empty", nip47::encode_request(wallet::ListTransactionsRequest{}),
         R"({"method":"list_transactions","params":{}})"},
        {"list all",
         nip47::encode_request(wallet::ListTransactionsRequest{.from = 1,
                                                               .until = max,
                                                               .limit = 10,
                                                               .offset = 0,
                                                               .unpaid = false,
                                                               .type = wallet::TransactionType::outgoing}),
         R"({"method":"list_transactions","params":{"from":1,"until":18446744073709551615,"limit":10,"offset":0,"unpaid":false,"type":"outgoing"}})"},
        {"list incoming unpaid",
         nip47::encode_request(wallet::ListTransactionsRequest{
             .unpaid = true, .type = wallet::TransactionType::incoming}),
         R"({"method":"list_transactions","params":{"unpaid":true,"type":"incoming"}})"},
    };
    // The comparison is on the whole text, so reordering keys or adding a space fails a row even
    // though the JSON would mean the same. EXPECT rather than ASSERT lets the remaining rows run
    // after a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Same byte-exact rule as the test above, for requests with required fields, a list of records and
// a single positional member.
TEST(Nip47Encode, KeysendAndHoldInvoiceRequests) {
    constexpr std::uint64_t max = 18446744073709551615ull;
    // 66 characters: the two-character prefix and 64 more. It is spliced into the expected text as
    // well, which is why want is a std::string in this table and not a literal pointer.
    const std::string pk = "02" + std::string(64, 'a');
    struct Case { const char* name; std::string got; std::string want; };
    // An empty tlv_records list leaves its key out, just like an unset preimage. The record type
    // 5482373484 is above 4294967295, so it would be cut short in 32 bits, and the second record
    // repeats the 64-bit maximum inside a nested object. Its value, a quote and a newline, shows
    // that strings inside records are escaped too.
    const Case cases[] = {
        {"keysend, the least", nip47::encode_request(wallet::PayKeysendRequest{.amount = 1, .pubkey = pk}),
         R"({"method":"pay_keysend","params":{"amount":1,"pubkey":")" + pk + R"("}})"},
        {"keysend, everything",
         nip47::encode_request(wallet::PayKeysendRequest{
             .amount = max, .pubkey = pk, .preimage = "00ff",
             .tlv_records = {{.type = 5482373484, .value = "0a"}, {.type = max, .value = "\"\n"}}}),
         R"({"method":"pay_keysend","params":{"amount":18446744073709551615,"pubkey":")" + pk +
             R"(","preimage":"00ff","tlv_records":[{"type":5482373484,"value":"0a"},)"
             R"({"type":18446744073709551615,"value":"\"\n"}]}})"},
        {"hold invoice, the least", nip47::encode_request(wallet::MakeHoldInvoiceRequest{.amount = 0, .payment_hash = "ab"}),
         R"({"method":"make_hold_invoice","params":{"amount":0,"payment_hash":"ab"}})"},
        {"hold invoice, everything",
         nip47::encode_request(wallet::MakeHoldInvoiceRequest{.amount = 5000, .payment_hash = "ab", .description = "",
                                                              .description_hash = "dh", .expiry = 600,
                                                              .min_cltv_expiry_delta = 144}),
         R"({"method":"make_hold_invoice","params":{"amount":5000,"payment_hash":"ab","description":"",)"
         R"("description_hash":"dh","expiry":600,"min_cltv_expiry_delta":144}})"},
        {"settle", nip47::encode_request(wallet::SettleHoldInvoiceRequest{"01"}),
         R"({"method":"settle_hold_invoice","params":{"preimage":"01"}})"},
        {"cancel", nip47::encode_request(wallet::CancelHoldInvoiceRequest{"ab"}),
         R"({"method":"cancel_hold_invoice","params":{"payment_hash":"ab"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// ------------------------------------------------------------------ response envelope

TEST(Nip47Decode, EnvelopeOutcomes) {
    // An empty text means that the reason comes from the JSON parser and is not fixed here; the
    // loop then checks only what stands around it.
    struct Case { const char* name; std::string content; wallet::errc code; std::string text; };
    // The rows fix the order of the checks. A wallet error is reported before result_type is
    // compared, so an error under pay_invoice or even sign_message still reaches the caller.
    // Without an error, a known but different method gives unexpected_result and an unknown one
    // gives unsupported_method. Only after that does the result matter, where null and absent both
    // read as missing. A fault inside the error object is reported with the path in front, as in
    // "error: missing field `message`".
    const Case cases[] = {
        {"wallet error", R"({"result_type":"get_balance","error":{"code":"RESTRICTED","message":"not allowed"},"result":null})",
         wallet::errc::wallet_error, "not allowed [Restricted]"},
        {"wallet error wins over another result_type",
         R"({"result_type":"pay_invoice","error":{"code":"INTERNAL","message":"m"}})",
         wallet::errc::wallet_error, "m [Internal]"},
        {"wallet error wins over an unknown result_type",
         R"({"result_type":"sign_message","error":{"code":"NEW_CODE","message":"m"}})",
         wallet::errc::wallet_error, "m [NewCode]"},
        {"answer to another method", with_result("get_info", R"({"methods":[]})"),
         wallet::errc::unexpected_result, "Unexpected result"},
        {"unknown method", with_result("sign_message", R"({"signature":"x"})"),
         wallet::errc::unsupported_method, "Unsupported method: sign_message"},
        {"not JSON", "not json", wallet::errc::bad_response, ""},
        {"truncated", R"({"result_type":"get_balance")", wallet::errc::bad_response, ""},
        {"trailing text", balance_response("1") + "x", wallet::errc::bad_response, ""},
        {"empty", "", wallet::errc::bad_response, ""},
        {"top-level array", "[]", wallet::errc::bad_response, bad("[]", "expected a JSON object")},
        {"no result_type", R"({"result":{"balance":1}})", wallet::errc::bad_response,
         bad(R"({"result":{"balance":1}})", "missing field `result_type`")},
        {"result_type not a string", R"({"result_type":7,"result":{}})", wallet::errc::bad_response,
         bad(R"({"result_type":7,"result":{}})", "invalid type for field `result_type`")},
        {"error not an object", R"({"result_type":"get_balance","error":"boom"})",
         wallet::errc::bad_response,
         bad(R"({"result_type":"get_balance","error":"boom"})", "invalid type for field `error`")},
        {"error without message", R"({"result_type":"get_balance","error":{"code":"OTHER"}})",
         wallet::errc::bad_response,
         bad(R"({"result_type":"get_balance","error":{"code":"OTHER"}})",
             "error: missing field `message`")},
        {"result not an object", with_result("get_balance", "[1]"), wallet::errc::bad_response,
         bad(with_result("get_balance", "[1]"), "invalid type for field `result`")},
        {"neither error nor result", R"({"result_type":"get_balance"})", wallet::errc::bad_response,
         bad(R"({"result_type":"get_balance"})", "missing field `result`")},
        {"null result", R"({"result_type":"get_balance","error":null,"result":null})",
         wallet::errc::bad_response,
         bad(R"({"result_type":"get_balance","error":null,"result":null})", "missing field `result`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row goes through the get_balance decoder, so "another method" in the table means
        // anything but get_balance.
        auto got = nip47::decode_get_balance(c.content);
        // The error is read below, so a row that decodes by mistake has to stop the test here.
        // ASSERT leaves the whole function, so later rows do not run after such a failure.
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().code(), c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(got.error().text(), c.text);
        } else {
            // The raw content exactly as received, then the parser's reason.
            const std::string prefix = "Can't deserialize response: response=" + c.content + ", error=";
            EXPECT_EQ(got.error().text().substr(0, prefix.size()), prefix);
            // Something must follow the prefix. Without this check an error with an empty reason
            // would pass.
            EXPECT_GT(got.error().text().size(), prefix.size());
        }
    }
}

// Each half leaves out one of the two envelope keys: first "error" beside a good result, then
// "result" beside an error. Neither absence is a failure in itself.
TEST(Nip47Decode, MissingErrorAndResultKeysAreNull) {
    auto without_error = nip47::decode_get_balance(R"({"result_type":"get_balance","result":{"balance":7}})");
    ASSERT_TRUE(without_error.has_value()) << without_error.error().text();
    EXPECT_EQ(without_error->balance, 7u);

    auto without_result = nip47::decode_get_balance(
        R"({"result_type":"get_balance","error":{"code":"QUOTA_EXCEEDED","message":"q"}})");
    ASSERT_TRUE(without_result.has_error());
    EXPECT_EQ(without_result.error().text(), "q [QuotaExceeded]");
    // The wallet's code stays available as it was sent, while text() shows it in another form:
    // QUOTA_EXCEEDED becomes QuotaExceeded. Code that compares against the wire spelling needs
    // wallet_code().
    EXPECT_EQ(without_result.error().wallet_code(), "QUOTA_EXCEEDED");
}

// Balances must arrive as plain JSON integers from 0 to 2^64 - 1, with no rounding and no
// conversion from other types.
TEST(Nip47Decode, UnsignedIntegersAreExactAndStrict) {
    // want counts only for accepted rows and reason only for refused ones, so the other member
    // holds a filler.
    struct Case { const char* written; bool ok; std::uint64_t want; const char* reason; };
    // The wording of a refusal depends on how the token parses. -1 is an integer out of range,
    // hence "invalid value". 1.0 and 1e3 are whole numbers but written as floating point, hence
    // "invalid type". 18446744073709551616 is one past the 64-bit maximum, no longer fits an
    // integer and is refused by type as well. The neighbours 9223372036854775807 and
    // 9223372036854775808 straddle the signed limit and must both come back exact. A null counts
    // as a missing field.
    const Case cases[] = {
        {"0", true, 0, nullptr},
        {"1234567", true, 1234567, nullptr},
        {"9223372036854775807", true, 9223372036854775807ull, nullptr},
        {"9223372036854775808", true, 9223372036854775808ull, nullptr},
        {"18446744073709551615", true, 18446744073709551615ull, nullptr},
        {"18446744073709551616", false, 0, "invalid type for field `balance`"},
        {"-1", false, 0, "invalid value for field `balance`"},
        {"-9223372036854775808", false, 0, "invalid value for field `balance`"},
        {"1.5", false, 0, "invalid type for field `balance`"},
        {"1.0", false, 0, "invalid type for field `balance`"},
        {"1e3", false, 0, "invalid type for field `balance`"},
        {"\"5\"", false, 0, "invalid type for field `balance`"},
        {"true", false, 0, "invalid type for field `balance`"},
        {"{}", false, 0, "invalid type for field `balance`"},
        {"null", false, 0, "missing field `balance`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string content = balance_response(c.written);
        auto got = nip47::decode_get_balance(content);
        // Accepted rows have a null reason, and it must not reach bad(), since a string_view
        // cannot be built from a null pointer. The branch keeps the two kinds of row apart.
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(got->balance, c.want);
        } else {
            ASSERT_TRUE(got.has_error());
            EXPECT_EQ(got.error().text(), bad(content, c.reason));
        }
    }
    // An unknown key neither fails the decode nor stands in for the required one:
    // lightning_balance is passed over and balance is still reported as missing.
    auto no_balance = nip47::decode_get_balance(with_result("get_balance", R"({"lightning_balance":1})"));
    ASSERT_TRUE(no_balance.has_error());
    EXPECT_EQ(no_balance.error().text(),
              bad(with_result("get_balance", R"({"lightning_balance":1})"), "missing field `balance`"));
}

// ------------------------------------------------------------------ results

TEST(Nip47Decode, GetInfo) {
    // Method and notification names are kept as strings, so words with no counterpart in the
    // program, such as weird_one, survive in their original order. The keys bip321_methods and
    // lud16 have no check below; they are there to show that extra keys do not fail the decode.
    // 4294967295 is the largest block height that is accepted.
    auto full = nip47::decode_get_info(with_result("get_info", R"({
        "alias":"node","color":"#ff9900","pubkey":"02ab","network":"regtest",
        "block_height":4294967295,"block_hash":"00ff",
        "methods":["pay_invoice","sign_message","get_balance"],
        "notifications":["payment_received","weird_one"],
        "bip321_methods":["lightning"],"lud16":"a@b"})"));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->alias, "node");
    EXPECT_EQ(full->color, "#ff9900");
    EXPECT_EQ(full->pubkey, "02ab");
    EXPECT_EQ(full->network, "regtest");
    EXPECT_EQ(full->block_height, 4294967295u);
    EXPECT_EQ(full->block_hash, "00ff");
    EXPECT_EQ(full->methods, (std::vector<std::string>{"pay_invoice", "sign_message", "get_balance"}));
    EXPECT_EQ(full->notifications, (std::vector<std::string>{"payment_received", "weird_one"}));

    // No key of get_info is required. An absent or null scalar becomes an empty optional, and an
    // absent list becomes an empty vector, so callers cannot tell "not sent" from "sent empty" for
    // the two lists.
    auto empty = nip47::decode_get_info(with_result("get_info", R"({"alias":null})"));
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    // Each operand tests whether an optional is set, not what it holds, so even an empty string or
    // a zero height would make the expression true.
    EXPECT_FALSE(empty->alias || empty->color || empty->pubkey || empty->network ||
                 empty->block_height || empty->block_hash);
    EXPECT_TRUE(empty->methods.empty());
    EXPECT_TRUE(empty->notifications.empty());

    struct Case { const char* result; const char* reason; };
    // 4294967296 is one above the 32-bit limit and, like -1, gives "invalid value": the type is
    // right but the range is not. A wrong element inside a list is reported under the name of the
    // list, with no index.
    const Case rejected[] = {
        {R"({"block_height":4294967296})", "invalid value for field `block_height`"},
        {R"({"block_height":-1})", "invalid value for field `block_height`"},
        {R"({"methods":["pay_invoice",1]})", "invalid type for field `methods`"},
        {R"({"methods":"pay_invoice"})", "invalid type for field `methods`"},
        {R"({"notifications":{}})", "invalid type for field `notifications`"},
        {R"({"alias":5})", "invalid type for field `alias`"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.result);
        // Kept in a variable because the error text quotes the content, so the same bytes are
        // needed for the decoder and for the expectation.
        const auto content = with_result("get_info", c.result);
        auto got = nip47::decode_get_info(content);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().text(), bad(content, c.reason));
    }
}

// The preimage is required but may be an empty string; the fee is optional, and null means unset
// rather than 0.
TEST(Nip47Decode, PayInvoice) {
    auto with_fee = nip47::decode_pay_invoice(with_result("pay_invoice", R"({"preimage":"0a","fees_paid":18446744073709551615})"));
    ASSERT_TRUE(with_fee.has_value()) << with_fee.error().text();
    EXPECT_EQ(with_fee->preimage, "0a");
    EXPECT_EQ(with_fee->fees_paid, 18446744073709551615ull);

    auto no_fee = nip47::decode_pay_invoice(with_result("pay_invoice", R"({"preimage":"","fees_paid":null})"));
    ASSERT_TRUE(no_fee.has_value()) << no_fee.error().text();
    EXPECT_EQ(no_fee->preimage, "");
    EXPECT_FALSE(no_fee->fees_paid);

    const auto content = with_result("pay_invoice", R"({"fees_paid":1})");
    auto no_preimage = nip47::decode_pay_invoice(content);
    ASSERT_TRUE(no_preimage.has_error());
    // Written out in full instead of going through bad(), so that a change to the wording or
    // layout of the message fails here. With bad() on both sides such a change would go unnoticed.
    EXPECT_EQ(no_preimage.error().text(),
              R"(Can't deserialize response: response={"result_type":"pay_invoice","result":{"fees_paid":1}}, error=missing field `preimage`)");
}

// Only invoice is required. Wallets may answer with a whole transaction, so the extra keys in the
// first case, including an object and an array, must not disturb the fields that are read.
TEST(Nip47Decode, MakeInvoice) {
    auto full = nip47::decode_make_invoice(with_result("make_invoice", R"({
        "type":"incoming","state":"pending","invoice":"lnbc1","payment_hash":"ph",
        "amount":1000,"created_at":1,"expires_at":1700000000,"metadata":{"x":1},"extra":[1]})"));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->invoice, "lnbc1");
    EXPECT_EQ(full->payment_hash, "ph");
    EXPECT_EQ(full->expires_at, 1700000000u);

    // The two other fields stay unset; they are not filled with an empty string or 0.
    auto minimal = nip47::decode_make_invoice(with_result("make_invoice", R"({"invoice":"lnbc1"})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
    EXPECT_FALSE(minimal->payment_hash);
    EXPECT_FALSE(minimal->expires_at);

    const auto content = with_result("make_invoice", R"({"payment_hash":"ph"})");
    auto no_invoice = nip47::decode_make_invoice(content);
    ASSERT_TRUE(no_invoice.has_error());
    EXPECT_EQ(no_invoice.error().text(), bad(content, "missing field `invoice`"));
}

// Covers the keysend and hold invoice decoders, whose results have the same fields as those of
// pay_invoice and make_invoice but which must insist on their own result_type.
TEST(Nip47Decode, KeysendAndHoldInvoiceResults) {
    auto paid = nip47::decode_pay_keysend(with_result("pay_keysend", R"({"preimage":"0a","fees_paid":3})"));
    ASSERT_TRUE(paid.has_value()) << paid.error().text();
    EXPECT_EQ(paid->preimage, "0a");
    EXPECT_EQ(paid->fees_paid, 3u);
    // An answer to pay_invoice is not an answer to pay_keysend.
    auto other = nip47::decode_pay_keysend(with_result("pay_invoice", R"({"preimage":"0a"})"));
    ASSERT_TRUE(other.has_error());
    EXPECT_EQ(other.error().code(), wallet::errc::unexpected_result);
    // The fee alone is not enough: as with pay_invoice, a payment result without its preimage is
    // refused.
    const auto no_preimage = with_result("pay_keysend", R"({"fees_paid":1})");
    EXPECT_EQ(nip47::decode_pay_keysend(no_preimage).error().text(), bad(no_preimage, "missing field `preimage`"));

    auto made = nip47::decode_make_hold_invoice(with_result("make_hold_invoice", R"({
        "type":"incoming","invoice":"lnbc1","payment_hash":"ph","amount":1000,"created_at":1,"expires_at":9})"));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(made->invoice, "lnbc1");
    EXPECT_EQ(made->payment_hash, "ph");
    EXPECT_EQ(made->expires_at, 9u);
    const auto no_invoice = with_result("make_hold_invoice", R"({"payment_hash":"ph"})");
    EXPECT_EQ(nip47::decode_make_hold_invoice(no_invoice).error().text(), bad(no_invoice, "missing field `invoice`"));

    // Settle and cancel: any object is success; the wallet's error and a missing result are not.
    using Decode = wallet::Result<void> (*)(std::string_view);
    const std::pair<const char*, Decode> done[] = {{"settle_hold_invoice", &nip47::decode_settle_hold_invoice},
                                                   {"cancel_hold_invoice", &nip47::decode_cancel_hold_invoice}};
    for (const auto& [method, decode] : done) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(decode(with_result(method, "{}")).has_value());
        // The contents of the result are not looked at, so an unexpected key does not turn success
        // into an error.
        EXPECT_TRUE(decode(with_result(method, R"({"anything":[1]})")).has_value());
        const std::string refused =
            std::string(R"({"result_type":")") + method + R"(","error":{"code":"NOT_FOUND","message":"gone"}})";
        auto err = decode(refused);
        ASSERT_TRUE(err.has_error());
        EXPECT_EQ(err.error().wallet_code(), "NOT_FOUND");
        // A null result is refused even though nothing would be read from it: the object has to be
        // there as the sign of success.
        const std::string no_result = std::string(R"({"result_type":")") + method + R"(","result":null})";
        EXPECT_EQ(decode(no_result).error().text(), bad(no_result, "missing field `result`"));
        // Gives each decoder the other's answer. The body "{}" would be accepted under the right
        // name, so only the mismatch of method can cause the error. The std::string around the
        // literal makes this a comparison of text; two const char pointers would compare
        // addresses.
        EXPECT_EQ(decode(with_result(method == std::string("settle_hold_invoice") ? "cancel_hold_invoice"
                                                                                     : "settle_hold_invoice",
                                     "{}"))
                      .error()
                      .code(),
                  wallet::errc::unexpected_result);
    }
}

// A transaction needs only payment_hash and amount. The first case fills every field with a
// distinct value, so that two fields swapped by mistake would show.
TEST(Nip47Decode, LookupInvoiceTransaction) {
    auto full = nip47::decode_lookup_invoice(with_result("lookup_invoice", R"({
        "type":"outgoing","state":"accepted","invoice":"lnbc1","description":"d",
        "description_hash":"dh","preimage":"pre","payment_hash":"ph","amount":18446744073709551615,
        "fees_paid":3,"created_at":10,"expires_at":20,"settled_at":15,
        "metadata":{"b":[1,{"c":null}],"a":"x"},"unknown_key":true})"));
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(full->type, wallet::TransactionType::outgoing);
    EXPECT_EQ(full->state, wallet::TransactionState::accepted);
    EXPECT_EQ(full->invoice, "lnbc1");
    EXPECT_EQ(full->description, "d");
    EXPECT_EQ(full->description_hash, "dh");
    EXPECT_EQ(full->preimage, "pre");
    EXPECT_EQ(full->payment_hash, "ph");
    EXPECT_EQ(full->amount, 18446744073709551615ull);
    EXPECT_EQ(full->fees_paid, 3u);
    EXPECT_EQ(full->created_at, 10u);
    EXPECT_EQ(full->expires_at, 20u);
    EXPECT_EQ(full->settled_at, 15u);
    // Must come before the dereference below, which is undefined on an empty optional.
    ASSERT_TRUE(full->metadata);
    // Compares parsed values, not text. Boost.JSON treats objects as equal whatever the order of
    // their keys, so the test does not depend on "b" coming before "a".
    EXPECT_EQ(*full->metadata, boost::json::parse(R"({"b":[1,{"c":null}],"a":"x"})"));

    // An amount of 0 is a present value and passes the required check. Null metadata and null
    // state are read as absent, not as a JSON null or an invalid word.
    auto minimal = nip47::decode_lookup_invoice(
        with_result("lookup_invoice", R"({"payment_hash":"ph","amount":0,"metadata":null,"state":null})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
    EXPECT_FALSE(minimal->type || minimal->state || minimal->invoice || minimal->description ||
                 minimal->description_hash || minimal->preimage || minimal->created_at ||
                 minimal->expires_at || minimal->settled_at || minimal->metadata);
    // Unlike the fields above, a missing fee reads as 0 and not as unset. Code that needs to know
    // whether the wallet sent a fee cannot learn it from here.
    EXPECT_EQ(minimal->fees_paid, 0u);

    // Metadata is any JSON value, not only an object.
    auto scalar_meta = nip47::decode_lookup_invoice(
        with_result("lookup_invoice", R"({"payment_hash":"ph","amount":1,"metadata":"note"})"));
    ASSERT_TRUE(scalar_meta.has_value()) << scalar_meta.error().text();
    EXPECT_EQ(*scalar_meta->metadata, boost::json::value("note"));

    struct Case { const char* result; const char* reason; };
    // Type and state words must match exactly, so "Incoming" with a capital is refused. A string
    // with an unknown word gives "invalid value", while a non-string such as 1 gives "invalid
    // type". Optional fields are not lenient: fees_paid or settled_at may be left out, but a
    // malformed one fails the whole decode.
    const Case rejected[] = {
        {R"({"amount":1})", "missing field `payment_hash`"},
        {R"({"payment_hash":"ph"})", "missing field `amount`"},
        {R"({"payment_hash":"ph","amount":1,"type":"sideways"})", "invalid value for field `type`"},
        {R"({"payment_hash":"ph","amount":1,"type":"Incoming"})", "invalid value for field `type`"},
        {R"({"payment_hash":"ph","amount":1,"state":"done"})", "invalid value for field `state`"},
        {R"({"payment_hash":"ph","amount":1,"state":1})", "invalid type for field `state`"},
        {R"({"payment_hash":"ph","amount":1,"fees_paid":-3})", "invalid value for field `fees_paid`"},
        {R"({"payment_hash":"ph","amount":1,"settled_at":1.5})", "invalid type for field `settled_at`"},
        {R"({"payment_hash":7,"amount":1})", "invalid type for field `payment_hash`"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.result);
        const auto content = with_result("lookup_invoice", c.result);
        auto got = nip47::decode_lookup_invoice(content);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().text(), bad(content, c.reason));
    }
}

// The list decoder applies the same rules as lookup_invoice to each entry and adds the entry's
// position to the error.
TEST(Nip47Decode, ListTransactions) {
    auto empty = nip47::decode_list_transactions(with_result("list_transactions", R"({"transactions":[]})"));
    ASSERT_TRUE(empty.has_value()) << empty.error().text();
    EXPECT_TRUE(empty->transactions.empty());

    // The hashes are deliberately out of alphabetical order: "b" has to stay first, which shows
    // that the wallet's order is kept.
    auto two = nip47::decode_list_transactions(with_result("list_transactions", R"({"transactions":[
        {"type":"incoming","payment_hash":"b","amount":2,"state":"settled"},
        {"type":"outgoing","payment_hash":"a","amount":1,"state":"failed","fees_paid":null}]})"));
    ASSERT_TRUE(two.has_value()) << two.error().text();
    // Guards the indexing below, which would run past the end if an entry had been dropped.
    ASSERT_EQ(two->transactions.size(), 2u);
    EXPECT_EQ(two->transactions[0].payment_hash, "b");
    EXPECT_EQ(two->transactions[0].state, wallet::TransactionState::settled);
    EXPECT_EQ(two->transactions[1].payment_hash, "a");
    EXPECT_EQ(two->transactions[1].type, wallet::TransactionType::outgoing);
    // A null fee in a list entry also reads as 0.
    EXPECT_EQ(two->transactions[1].fees_paid, 0u);

    struct Case { const char* result; const char* reason; };
    // One bad entry refuses the whole list; the good entries are not returned on their own. The
    // index counts from 0, and a valid entry stands first in the last two rows, so the text must
    // say transactions[1]. A missing "transactions" key is an error, although an empty array is
    // fine.
    const Case rejected[] = {
        {R"({})", "missing field `transactions`"},
        {R"({"transactions":{}})", "invalid type for field `transactions`"},
        {R"({"transactions":[{"payment_hash":"a","amount":1},5]})", "transactions[1]: expected an object"},
        {R"({"transactions":[{"payment_hash":"a","amount":1},{"payment_hash":"b"}]})",
         "transactions[1]: missing field `amount`"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.result);
        const auto content = with_result("list_transactions", c.result);
        auto got = nip47::decode_list_transactions(content);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().text(), bad(content, c.reason));
    }
}

// Malformed or extreme content has to come back as an error value from every decoder tried, with
// no exception, endless recursion or out-of-range read.
TEST(Nip47Decode, HostileInputGivesErrorsNotCrashes) {
    const std::string deep_array(100000, '[');
    // Puts the repeated braces inside metadata, the one field that takes any JSON value, so the
    // required fields come first and are well formed.
    const std::string deep_metadata = R"({"result_type":"lookup_invoice","result":{"payment_hash":"a","amount":1,"metadata":)" +
                                      std::string(5000, '{') + "}";
    // 5000 digits, far past the 64-bit maximum of 20 digits, so the number cannot be stored as an
    // integer.
    const std::string huge_number = balance_response(std::string(5000, '9'));
    // Appending the character '\0' makes it part of the string's length. The JSON before it is
    // complete and valid, so only the extra byte can make decode_get_balance refuse it; a decoder
    // that stopped at the first NUL would wrongly succeed.
    const std::string nul_inside = std::string(R"({"result_type":"get_balance","result":{"balance":1}})") + '\0';
    // The byte 0xff cannot occur in valid UTF-8, and here it sits inside a string, where the
    // surrounding JSON syntax is otherwise correct.
    const std::string bad_utf8 = "{\"result_type\":\"get_\xff\",\"result\":{}}";
    for (const std::string& content : {deep_array, deep_metadata, huge_number, nul_inside, bad_utf8}) {
        // Shortens the label, since the first input alone is 100000 characters long. substr stops
        // at the end of a shorter string.
        SCOPED_TRACE(content.substr(0, 60));
        // Every input runs through all four decoders, whichever one it was shaped for. The reason
        // differs from one to the next, so only the presence of an error is checked.
        EXPECT_TRUE(nip47::decode_get_balance(content).has_error());
        EXPECT_TRUE(nip47::decode_lookup_invoice(content).has_error());
        EXPECT_TRUE(nip47::decode_get_info(content).has_error());
        EXPECT_TRUE(nip47::decode_notification(content).has_error());
    }
}

// ------------------------------------------------------------------ notifications

TEST(Nip47Notification, PaymentTypes) {
    struct Case { const char* type; wallet::NotificationType want; };
    // Both types carry the same body struct, so got->type is the only thing that tells a received
    // payment from a sent one.
    const Case cases[] = {
        {"payment_received", wallet::NotificationType::payment_received},
        {"payment_sent", wallet::NotificationType::payment_sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto got = nip47::decode_notification(std::string(R"({"notification_type":")") + c.type + R"(","notification":{
            "type":"incoming","state":"settled","invoice":"lnbc1","description":"d","description_hash":"dh",
            "preimage":"pre","payment_hash":"ph","amount":18446744073709551615,"fees_paid":0,
            "created_at":1,"expires_at":2,"settled_at":3,"metadata":[1,2]}})");
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->type, c.want);
        // get_if gives null when the variant holds another alternative, so the assertion after it
        // both checks the kind of body and protects the reads that follow.
        const auto* p = std::get_if<wallet::PaymentNotification>(&got->body);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, wallet::TransactionType::incoming);
        EXPECT_EQ(p->state, wallet::TransactionState::settled);
        EXPECT_EQ(p->invoice, "lnbc1");
        EXPECT_EQ(p->description, "d");
        EXPECT_EQ(p->description_hash, "dh");
        EXPECT_EQ(p->preimage, "pre");
        EXPECT_EQ(p->payment_hash, "ph");
        EXPECT_EQ(p->amount, 18446744073709551615ull);
        EXPECT_EQ(p->fees_paid, 0u);
        EXPECT_EQ(p->created_at, 1u);
        EXPECT_EQ(p->expires_at, 2u);
        EXPECT_EQ(p->settled_at, 3u);
        EXPECT_EQ(*p->metadata, boost::json::parse("[1,2]"));
    }

    // Has just the fields a payment notification must carry. This is stricter than a looked-up
    // transaction: invoice, preimage, fees_paid and settled_at are required here, as the
    // Rejections test confirms key by key.
    auto minimal = nip47::decode_notification(R"({"notification_type":"payment_sent","notification":{
        "invoice":"i","preimage":"p","payment_hash":"h","amount":1,"fees_paid":2,"settled_at":3,"metadata":null}})");
    ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
    // std::get throws if the body is of another kind, which GoogleTest reports as a failure of
    // this test.
    const auto& p = std::get<wallet::PaymentNotification>(minimal->body);
    EXPECT_FALSE(p.type || p.state || p.description || p.description_hash || p.created_at ||
                 p.expires_at || p.metadata);
}

// A held payment gets its own body struct, with a settle_deadline. The sample also carries a
// preimage key, which is passed over without an error. The deadline 4294967295 is the highest
// accepted; Rejections shows that one more is refused.
TEST(Nip47Notification, HoldInvoiceAccepted) {
    auto got = nip47::decode_notification(R"({"notification_type":"hold_invoice_accepted","notification":{
        "type":"incoming","state":"accepted","invoice":"lnbc1","payment_hash":"ph","amount":5,
        "created_at":10,"expires_at":20,"settle_deadline":4294967295,"preimage":"ignored"}})");
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->type, wallet::NotificationType::hold_invoice_accepted);
    const auto* h = std::get_if<wallet::HoldInvoiceNotification>(&got->body);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, wallet::TransactionType::incoming);
    EXPECT_EQ(h->state, wallet::TransactionState::accepted);
    EXPECT_EQ(h->invoice, "lnbc1");
    EXPECT_EQ(h->payment_hash, "ph");
    EXPECT_EQ(h->amount, 5u);
    EXPECT_EQ(h->created_at, 10u);
    EXPECT_EQ(h->expires_at, 20u);
    EXPECT_EQ(h->settle_deadline, 4294967295u);
    EXPECT_FALSE(h->metadata);
}

TEST(Nip47Notification, Rejections) {
    // Exactly the required payment keys, without braces, so that a row can remove one or append
    // another. Keep commas out of the values, because drop cuts at the first comma it finds.
    const std::string payment_fields =
        R"("invoice":"i","preimage":"p","payment_hash":"h","amount":1,"fees_paid":2,"settled_at":3)";
    const std::string hold_fields =
        R"("type":"incoming","invoice":"i","payment_hash":"h","amount":1,"created_at":2,"expires_at":3,"settle_deadline":4)";
    // Removes one key and its value from a copy of the list. For "invoice" the key starts at 0 and
    // the next comma is at 13, so 14 characters go, comma included. The last key has no comma
    // after it, so the text is cut to its end and the comma left in front is popped. The search
    // includes the closing quote and the colon, so it cannot match a value. The key must be
    // present: otherwise find gives npos and erase throws std::out_of_range.
    auto drop = [](std::string fields, std::string_view key) {
        const std::string quoted = "\"" + std::string(key) + "\":";
        auto at = fields.find(quoted);
        auto end = fields.find(',', at);
        fields.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (!fields.empty() && fields.back() == ',') fields.pop_back();
        return fields;
    };
    // Adds the braces of the body and of the envelope, so fields must be a bare list of members
    // such as drop returns.
    auto wrap = [](std::string_view type, const std::string& fields) {
        return std::string(R"({"notification_type":")") + std::string(type) + R"(","notification":{)" +
               fields + "}}";
    };

    // Members own their text because the loops below build many rows from temporaries.
    struct Case { std::string name; std::string content; std::string text; };
    // Expected texts are the bare reasons, without the quoted content that bad() would add. The
    // deadline row first drops the valid settle_deadline and then appends 4294967296, so that the
    // key does not occur twice. The type row can simply append, as payment_fields has no type of
    // its own.
    std::vector<Case> cases = {
        {"unknown type", wrap("payment_failed", payment_fields), "unknown notification type: payment_failed"},
        {"no type", R"({"notification":{}})", "missing field `notification_type`"},
        {"type not a string", R"({"notification_type":1,"notification":{}})",
         "invalid type for field `notification_type`"},
        {"no body", R"({"notification_type":"payment_sent"})", "missing field `notification`"},
        {"body not an object", R"({"notification_type":"payment_sent","notification":[]})",
         "invalid type for field `notification`"},
        {"top-level array", "[]", "expected a JSON object"},
        {"bad type word", wrap("payment_sent", payment_fields + R"(,"type":"out")"),
         "invalid value for field `type`"},
        {"settle_deadline beyond u32", wrap("hold_invoice_accepted", drop(hold_fields, "settle_deadline") +
                                                                          R"(,"settle_deadline":4294967296)"),
         "invalid value for field `settle_deadline`"},
    };
    // Drops one required key at a time and leaves the rest in place, so the error can name only
    // that key. A field that becomes required should be added both to the field string above and
    // to this list.
    for (const char* key : {"invoice", "preimage", "payment_hash", "amount", "fees_paid", "settled_at"}) {
        cases.push_back({std::string("payment without ") + key, wrap("payment_received", drop(payment_fields, key)),
                         std::string("missing field `") + key + "`"});
    }
    // For a held payment type, created_at and expires_at are required too, although they are
    // optional in a payment notification.
    for (const char* key : {"type", "invoice", "payment_hash", "amount", "created_at", "expires_at",
                            "settle_deadline"}) {
        cases.push_back({std::string("hold without ") + key, wrap("hold_invoice_accepted", drop(hold_fields, key)),
                         std::string("missing field `") + key + "`"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = nip47::decode_notification(c.content);
        ASSERT_TRUE(got.has_error());
        // Notification errors share the code bad_response with refused responses; only the text is
        // laid out differently.
        EXPECT_EQ(got.error().code(), wallet::errc::bad_response);
        EXPECT_EQ(got.error().text(), c.text);
    }

    auto not_json = nip47::decode_notification("{oops");
    ASSERT_TRUE(not_json.has_error());
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(not_json.error().text().rfind("invalid JSON: ", 0), 0u) << not_json.error().text();
    // The content is logged separately; the reason does not repeat it.
    EXPECT_EQ(not_json.error().text().find("{oops"), std::string::npos);
}

// ------------------------------------------------------------------ info event

TEST(Nip47Info, ReadsContentAndTags) {
    // Methods are split at any run of whitespace: the sample has a double space, a tab, a newline
    // and a trailing space, and none of them may yield an empty name. In each tag the first string
    // is the name and the second the space-separated value; the unrelated "p" tag is skipped.
    auto info = nip47::decode_info(
        "pay_invoice  get_balance\tmake_invoice\nnotifications ",
        {{"p", "x"}, {"encryption", "nip44_v2 nip04"}, {"encryption", "nip04"},
         {"notifications", "payment_received payment_sent hold_invoice_accepted"}});
    EXPECT_EQ(info.methods,
              (std::vector<std::string>{"pay_invoice", "get_balance", "make_invoice", "notifications"}));
    // nip04 occurs in both encryption tags but is listed once, and the order of the first tag is
    // kept.
    EXPECT_EQ(info.encryptions, (std::vector<std::string>{"nip44_v2", "nip04"}));
    EXPECT_TRUE(info.supports_nip44());
    EXPECT_EQ(info.notifications,
              (std::vector<std::string>{"payment_received", "payment_sent", "hold_invoice_accepted"}));

    // No encryption tag: the wallet speaks NIP-04 only.
    auto legacy = nip47::decode_info("get_info", {{"encryption"}, {"notifications"}});
    EXPECT_EQ(legacy.methods, (std::vector<std::string>{"get_info"}));
    EXPECT_TRUE(legacy.encryptions.empty());
    EXPECT_TRUE(legacy.notifications.empty());
    EXPECT_FALSE(legacy.supports_nip44());

    // The match is on the whole word: "nip44" does not count as support, only "nip44_v2" did
    // above. Empty content gives no methods rather than one empty name.
    auto nip04_only = nip47::decode_info("", {{"encryption", "nip04 nip44"}});
    EXPECT_TRUE(nip04_only.methods.empty());
    EXPECT_FALSE(nip04_only.supports_nip44());
}

// to_string gives the spelling used on the wire, the same words the encoders write and the
// decoders accept, so changing one would break the exchange with wallets.
TEST(Nip47Types, Words) {
    EXPECT_EQ(wallet::to_string(wallet::TransactionType::incoming), "incoming");
    EXPECT_EQ(wallet::to_string(wallet::TransactionType::outgoing), "outgoing");
    struct StateCase { wallet::TransactionState s; const char* word; };
    for (auto [s, word] : {StateCase{wallet::TransactionState::pending, "pending"},
                           StateCase{wallet::TransactionState::settled, "settled"},
                           StateCase{wallet::TransactionState::expired, "expired"},
                           StateCase{wallet::TransactionState::failed, "failed"},
                           StateCase{wallet::TransactionState::accepted, "accepted"}}) {
        EXPECT_EQ(wallet::to_string(s), word);
    }
    struct NotificationCase { wallet::NotificationType t; const char* text; const char* name; };
    // display_name gives a separate spelling for the same value, so the two functions are not
    // interchangeable: payment_sent against PaymentSent.
    for (auto [t, text, name] :
         {NotificationCase{wallet::NotificationType::payment_received, "payment_received", "PaymentReceived"},
          NotificationCase{wallet::NotificationType::payment_sent, "payment_sent", "PaymentSent"},
          NotificationCase{wallet::NotificationType::hold_invoice_accepted, "hold_invoice_accepted",
                           "HoldInvoiceAccepted"}}) {
        EXPECT_EQ(wallet::to_string(t), text);
        EXPECT_EQ(wallet::display_name(t), name);
    }
}
