/*
 * Checks how the bodies of pay and invoice-creation requests become typed values or ready-made
 * refusal responses. Table tests feed raw text to the two parse functions and compare the results,
 * down to the line and column in a refusal. The last tests go through the reading coroutines,
 * which check the media type, buffer the body under a size limit and then parse it. The status
 * tells the stage: 415 for the media type, 413 for the size, 400 for a failed read or malformed
 * JSON, 422 for JSON of the wrong shape.
 */
#include "routes/body_reader.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ostrand::routes {
namespace {

using test::MemoryBody;
using test::run;

constexpr const char* parse_prefix = "Failed to parse the request body as JSON: ";
constexpr const char* fit_prefix = "Failed to deserialize the JSON body into the target type: ";

struct Refusal {
    const char* body;
    unsigned status;
    std::string text;  // after the prefix that the status implies
};

// Status 400 selects parse_prefix and any other value selects fit_prefix, so this helper suits
// parse results only. The 413 and 415 tests spell out their own bodies.
void expect_refusal(const http::Response& r, const Refusal& c) {
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, (c.status == 400 ? parse_prefix : fit_prefix) + c.text);
    EXPECT_EQ(test::content_type(r), "text/plain; charset=utf-8");
}

TEST(PayRequestBody, AcceptsObjectsAndArrays) {
    struct Case { std::string body; std::string invoice; std::optional<std::uint64_t> amount; };
    const Case cases[] = {
        {R"({"invoice":"X"})", "X", std::nullopt},
        {R"({"invoice":"X","amount":null})", "X", std::nullopt},
        {R"({"invoice":"X","amount":21000})", "X", 21000},
        {R"({"amount":0,"invoice":"X"})", "X", 0},
        {R"({"invoice":"X","amount":18446744073709551615})", "X", std::numeric_limits<std::uint64_t>::max()},
        {R"({"invoice":"X","memo":"ignored"})", "X", std::nullopt},
        {R"({"invoice":""})", "", std::nullopt},
        {R"({"memo":1,"memo":2,"invoice":"X"})", "X", std::nullopt},  // unknown keys may repeat
        {R"({"invoice":"X","skip":[1.5e400,{"a":[true,false,null,"\ud800"]},-0]})", "X", std::nullopt},
        {" \r\n\t{ \"invoice\" : \"X\" , \"amount\" : 7 }\n ", "X", 7},
        {R"(["X",1000])", "X", 1000},
        {R"(["X",null])", "X", std::nullopt},
        {R"({"invoice":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
         "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", std::nullopt},
        {"{\"invoice\":\"\xe2\x82\xac\"}", "\xe2\x82\xac", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = parse_pay_request(c.body);
        ASSERT_TRUE(got.has_value()) << got.error().body;
        EXPECT_EQ(got->invoice, c.invoice);
        // The largest u64, 18446744073709551615, must arrive exactly, which rules out a detour
        // through double; one more is refused in the next test.
        EXPECT_EQ(got->amount, c.amount);
    }
}

// Columns count from 1 and name the last character taken in. In {"invoice":123} the number fills
// columns 12 to 14, so the fault is at 14. A missing field shows at the closing brace and a
// duplicate at the closing quote of the second key. A wrongly placed object or array is refused
// before its bracket is taken, so "amount":{} reports column 24, the colon.
TEST(PayRequestBody, RefusesWhatDoesNotFit) {
    // An amount must be written as a plain integer: -0 and 1e3 count as floating point and are
    // refused although their values are whole. 18446744073709551616, one past the largest u64,
    // also becomes floating point and is shown rounded as 18446744073709552000.0.
    const Refusal cases[] = {
        {"{}", 422, "missing field `invoice` at line 1 column 2"},
        {R"({"amount":1000})", 422, "missing field `invoice` at line 1 column 15"},
        {"{\n  \"amount\": 5\n}", 422, "missing field `invoice` at line 3 column 1"},
        {R"({"invoice":123})", 422, "invoice: invalid type: integer `123`, expected a string at line 1 column 14"},
        {R"({"invoice":null})", 422, "invoice: invalid type: null, expected a string at line 1 column 15"},
        {R"({"invoice":"X","invoice":"Y"})", 422, "duplicate field `invoice` at line 1 column 24"},
        {R"({"invoice":"X","amount":null,"amount":1})", 422, "duplicate field `amount` at line 1 column 37"},
        {R"({"invoice":"X","amount":"21"})", 422, "amount: invalid type: string \"21\", expected u64 at line 1 column 28"},
        {R"({"invoice":"X","amount":true})", 422, "amount: invalid type: boolean `true`, expected u64 at line 1 column 28"},
        {R"({"invoice":"X","amount":-1})", 422, "amount: invalid value: integer `-1`, expected u64 at line 1 column 26"},
        {R"({"invoice":"X","amount":-0})", 422, "amount: invalid type: floating point `-0.0`, expected u64 at line 1 column 26"},
        {R"({"invoice":"X","amount":2.5})", 422, "amount: invalid type: floating point `2.5`, expected u64 at line 1 column 27"},
        {R"({"invoice":"X","amount":1e3})", 422, "amount: invalid type: floating point `1000.0`, expected u64 at line 1 column 27"},
        {R"({"invoice":"X","amount":18446744073709551616})", 422,
         "amount: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 44"},
        {R"({"invoice":"X","amount":{}})", 422, "amount: invalid type: map, expected u64 at line 1 column 24"},
        {R"({"invoice":"X","amount":[1]})", 422, "amount: invalid type: sequence, expected u64 at line 1 column 24"},
        {R"(["X"])", 422, "invalid length 1, expected struct PayRequest with 2 elements at line 1 column 5"},
        {"[]", 422, "invalid length 0, expected struct PayRequest with 2 elements at line 1 column 2"},
        {R"(["X","1"])", 422, "[1]: invalid type: string \"1\", expected u64 at line 1 column 8"},
        {R"("X")", 422, "invalid type: string \"X\", expected struct PayRequest at line 1 column 3"},
        {"\"a\\nb\\u0001\"", 422, "invalid type: string \"a\\nb\\u{1}\", expected struct PayRequest at line 1 column 12"},
        {"5", 422, "invalid type: integer `5`, expected struct PayRequest at line 1 column 1"},
        {"null", 422, "invalid type: null, expected struct PayRequest at line 1 column 4"},
        // The first problem in reading order decides, even before broken text.
        {R"({"invoice":1,)", 422, "invoice: invalid type: integer `1`, expected a string at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = parse_pay_request(c.body);
        ASSERT_TRUE(got.has_error());
        expect_refusal(got.error(), c);
    }
}

TEST(PayRequestBody, RefusesMalformedJson) {
    const Refusal cases[] = {
        {"", 400, "EOF while parsing a value at line 1 column 0"},
        {"  \n ", 400, "EOF while parsing a value at line 2 column 1"},
        {R"({"invoice":"X"} x)", 400, "trailing characters at line 1 column 17"},
        {R"({"invoice":"X"}{})", 400, "trailing characters at line 1 column 16"},
        {R"(["X",1,2])", 400, "trailing characters at line 1 column 8"},
        {R"(["X",1,])", 400, "trailing comma at line 1 column 8"},
        {R"({"invoice":"X")", 400, "EOF while parsing an object at line 1 column 14"},
        {R"({"invoice":"X",})", 400, "trailing comma at line 1 column 16"},
        {R"({"invoice":"X" "amount":1})", 400, "expected `,` or `}` at line 1 column 16"},
        {R"({"invoice" "X"})", 400, "expected `:` at line 1 column 12"},
        {R"({1:2})", 400, "key must be a string at line 1 column 2"},
        {"nul", 400, "EOF while parsing a value at line 1 column 3"},
        {"x", 400, "expected value at line 1 column 1"},
        {R"({"invoice":"X","amount":1.})", 400, "amount: invalid number at line 1 column 27"},
        {R"({"invoice":"X","amount":01})", 400, "amount: invalid number at line 1 column 26"},
        {R"({"invoice":"X","amount":1e400})", 400, "amount: number out of range at line 1 column 29"},
        {R"({"invoice":"X","amount":-})", 400, "amount: invalid number at line 1 column 26"},
        {R"({"invoice":"X","memo":[1,{"a":[tru]}]})", 400, "memo: expected ident at line 1 column 35"},
        {R"({"invoice":"X","memo":[1 2]})", 400, "memo: expected `,` or `]` at line 1 column 26"},
        {R"({"invoice":"X","memo":"\q"})", 400, "memo: invalid escape at line 1 column 25"},
        {R"({"invoice":"\ud800"})", 400, "invoice: unexpected end of hex escape at line 1 column 19"},
        {R"({"invoice":"\udc00"})", 400, "invoice: lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"invoice":"\u12G4"})", 400, "invoice: invalid escape at line 1 column 18"},
        {"{\"invoice\":\"\xff\"}", 400, "invoice: invalid unicode code point at line 1 column 14"},
        {"{\"invoice\":\"a\nb\"}", 400,
         "invoice: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"invoice":"abc)", 400, "invoice: EOF while parsing a string at line 1 column 15"},
        {"[\"X\",1", 400, "EOF while parsing a list at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = parse_pay_request(c.body);
        ASSERT_TRUE(got.has_error());
        expect_refusal(got.error(), c);
    }
}

// Skipping an unknown member must not cost a recursive call per level, since half a million nested
// calls would be likely to overflow the stack.
TEST(PayRequestBody, DeepNestingNeverExhaustsTheStack) {
    const std::size_t depth = 500000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    auto skipped = parse_pay_request(R"({"invoice":"X","deep":)" + nested + "}");
    ASSERT_TRUE(skipped.has_value()) << skipped.error().body;

    // The text before the brackets is 22 characters long, so the last of the 500000 brackets,
    // where the input ends, stands at column 500022.
    auto unclosed = parse_pay_request(R"({"invoice":"X","deep":)" + std::string(depth, '['));
    ASSERT_TRUE(unclosed.has_error());
    EXPECT_EQ(unclosed.error().status, 400u);
    EXPECT_TRUE(unclosed.error().body.ends_with("deep: EOF while parsing a list at line 1 column 500022"))
        << unclosed.error().body.substr(0, 200);

    // Here the outer array is read as the array form of the request, whose first element must be a
    // string. The second bracket already breaks that, so the result is a 422 at column 1 and the
    // missing closing brackets never matter.
    auto top = parse_pay_request(std::string(depth, '['));
    ASSERT_TRUE(top.has_error());
    EXPECT_EQ(top.error().status, 422u);
    EXPECT_EQ(top.error().body, std::string(fit_prefix) +
                                    "[0]: invalid type: sequence, expected a string at line 1 column 1");
}

// Only amount_sats is required; the other members give nullopt when absent or null. In the array
// form the amount comes first and the expiry last.
TEST(CreateInvoiceRequestBody, ReadsOptionalMembersAndArrays) {
    auto plain = parse_create_invoice_request(R"({"amount_sats":21})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->amount_sats, 21u);
    EXPECT_FALSE(plain->description || plain->description_hash || plain->expiry);

    auto full = parse_create_invoice_request(
        R"({"expiry":600,"description":"","description_hash":"ab","amount_sats":0,"memo":"x"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->amount_sats, 0u);
    // nullopt compares unequal to any string, so this also proves that an empty description stays
    // present.
    EXPECT_EQ(full->description, "");
    EXPECT_EQ(full->description_hash, "ab");
    EXPECT_EQ(full->expiry, 600u);

    auto nulls = parse_create_invoice_request(R"({"amount_sats":21,"description":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->description);

    auto array = parse_create_invoice_request("[21,null,null,600]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->amount_sats, 21u);
    EXPECT_FALSE(array->description);
    EXPECT_EQ(array->expiry, 600u);

    // The largest amount whose millisatoshi value still fits in u64.
    auto largest = parse_create_invoice_request(R"({"amount_sats":18446744073709551})");
    // Times 1000 this is 18446744073709551000, only 615 below the largest u64, so one more satoshi
    // would not fit.
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->amount_sats, 18446744073709551u);
}

// Unlike the pay amount, amount_sats refuses null. Its range is also narrower than u64:
// 18446744073709552 is a valid u64, but times 1000 it exceeds 18446744073709551615, so it is
// refused as an invalid value, not as a wrong type.
TEST(CreateInvoiceRequestBody, RefusesWhatDoesNotFit) {
    // The array form needs all four places: [21,null,null] fails on length although the missing
    // element could have been null. The last row is a 400 among the 422s because the object itself
    // fits and only the text after it is wrong.
    const Refusal cases[] = {
        {R"({"description":"x"})", 422, "missing field `amount_sats` at line 1 column 19"},
        {R"({"amount_sats":"21"})", 422, "amount_sats: invalid type: string \"21\", expected u64 at line 1 column 19"},
        {R"({"amount_sats":-1})", 422, "amount_sats: invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {R"({"amount_sats":2.5})", 422, "amount_sats: invalid type: floating point `2.5`, expected u64 at line 1 column 18"},
        {R"({"amount_sats":null})", 422, "amount_sats: invalid type: null, expected u64 at line 1 column 19"},
        {R"({"amount_sats":18446744073709552})", 422,
         "amount_sats: invalid value: integer `18446744073709552`, expected an amount whose millisatoshi "
         "value fits in u64 at line 1 column 32"},
        {R"([18446744073709551615,null,null,null])", 422,
         "[0]: invalid value: integer `18446744073709551615`, expected an amount whose millisatoshi "
         "value fits in u64 at line 1 column 21"},
        {R"({"amount_sats":1,"expiry":"600"})", 422, "expiry: invalid type: string \"600\", expected u64 at line 1 column 31"},
        {R"({"amount_sats":1,"description":5})", 422, "description: invalid type: integer `5`, expected a string at line 1 column 32"},
        {"[21]", 422, "invalid length 1, expected struct CreateInvoiceRequest with 4 elements at line 1 column 4"},
        {"[21,null,null]", 422,
         "invalid length 3, expected struct CreateInvoiceRequest with 4 elements at line 1 column 14"},
        {R"({"amount_sats":21,"amount_sats":21})", 422, "duplicate field `amount_sats` at line 1 column 31"},
        {R"({"amount_sats":21} [])", 400, "trailing characters at line 1 column 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = parse_create_invoice_request(c.body);
        ASSERT_TRUE(got.has_error());
        expect_refusal(got.error(), c);
    }
}

// The type must be `application` and the subtype `json`, or end in `+json` with something before
// the plus, in any letter case. Parameters count too: a bare trailing semicolon passes, but a name
// without a value, an unclosed quote or a space before the semicolon refuses the whole header.
TEST(JsonMediaType, AcceptsJsonAndPlusJsonOnly) {
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                           "Application/Json;charset=UTF-8", "application/vnd.api+json",
                           "application/problem+JSON; q=1", "application/json;", "application/json; ",
                           "application/json; charset=\"utf-8\"", "application/a+b+json"}) {
        EXPECT_TRUE(is_json_media_type(ok)) << ok;
    }
    for (const char* bad : {"", "text/plain", "text/json", "application/jsonx", "application/+json",
                            "json", "application", "application/",
                            "/json", "application/json ; charset=utf-8", "application/json\t",
                            "application/json;charset", "application/json; charset=\"utf-8",
                            "application/xml", "multipart/form-data+json", "application/json\x80",
                            "application/js on"}) {
        EXPECT_FALSE(is_json_media_type(bad)) << bad;
    }
}

// nullopt means a request without a content type, which is refused like a wrong one. The body
// itself would parse, so only the media type can be the cause.
TEST(JsonBodyReading, RefusesTheMediaTypeBeforeReading) {
    const std::optional<std::string> refused[] = {std::nullopt, "text/plain", "application/x-www-form-urlencoded"};
    for (const auto& type : refused) {
        SCOPED_TRACE(type.value_or("(none)"));
        MemoryBody body(R"({"invoice":"X"})");
        auto got = run(read_pay_request(test::json_post("/pay", type), body));
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().status, 415u);
        EXPECT_EQ(got.error().body, "Expected request with `Content-Type: application/json`");
        EXPECT_EQ(test::content_type(got.error()), "text/plain; charset=utf-8");
        // Zero reads show that the header alone decided and nothing was buffered.
        EXPECT_EQ(body.reads, 0);
    }
    // 415 wins over a body that would not parse either.
    MemoryBody broken("{");
    auto got = run(read_pay_request(test::json_post("/pay", "text/plain"), broken));
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error().status, 415u);
}

TEST(JsonBodyReading, BuffersUpToTwoMebibytes) {
    const std::string head = R"({"invoice":"X","pad":")";
    // head is 22 bytes and the closing quote and brace take 2, so 2097128 letters bring the body
    // to exactly the limit, which is still accepted.
    const std::string exact = head + std::string(max_body_bytes - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 2097152u);

    MemoryBody fits(exact);
    auto ok = run(read_pay_request(test::json_post("/pay"), fits));
    ASSERT_TRUE(ok.has_value()) << ok.error().body;
    EXPECT_EQ(ok->invoice, "X");
    EXPECT_EQ(fits.last_limit, 2097152u);

    // Whitespace may follow the JSON value, so the added space leaves the text valid and only its
    // size can cause the refusal.
    MemoryBody over(exact + " ");
    auto big = run(read_pay_request(test::json_post("/pay"), over));
    ASSERT_TRUE(big.has_error());
    EXPECT_EQ(big.error().status, 413u);
    EXPECT_EQ(big.error().body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(test::content_type(big.error()), "text/plain; charset=utf-8");

    // A failed read shares status 400 with malformed JSON but has its own prefix, followed by the
    // reason the source gave.
    auto failing = MemoryBody::failing("connection reset");
    auto broken = run(read_create_invoice_request(test::json_post("/invoice"), failing));
    ASSERT_TRUE(broken.has_error());
    EXPECT_EQ(broken.error().status, 400u);
    EXPECT_EQ(broken.error().body, "Failed to buffer the request body: connection reset");
}

// A parameter after the media type must not stop the parse, and a refusal from the parser must
// leave the coroutine with its status and text unchanged.
TEST(JsonBodyReading, ParsesAfterReading) {
    MemoryBody body(R"({"amount_sats":21,"expiry":60})");
    auto got = run(read_create_invoice_request(test::json_post("/invoice", "application/json; charset=utf-8"), body));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->amount_sats, 21u);
    EXPECT_EQ(got->expiry, 60u);

    MemoryBody bad("{}");
    auto refused = run(read_create_invoice_request(test::json_post("/invoice"), bad));
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().status, 422u);
    EXPECT_EQ(refused.error().body, std::string(fit_prefix) + "missing field `amount_sats` at line 1 column 2");
}

}  // namespace
}  // namespace ostrand::routes
