/*
 * Checks how the query string of a transactions request becomes typed, optional values. Pairs are
 * split and form-decoded, with invalid UTF-8 replaced and not refused, and known keys are
 * converted in the order they come, so the first bad pair decides the refusal. Unknown keys are
 * ignored. The last test looks at the UTF-8 replacement and the splitting on their own.
 */
#include "routes/query.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ostrand::routes {
namespace {

TEST(TransactionsQuery, AcceptsTheFourKeys) {
    struct Case {
        const char* query;
        // An empty optional means that the key was not given, which for `type` differs from an
        // empty string.
        std::optional<std::uint64_t> limit, offset;
        std::optional<std::string> type;
        std::optional<bool> unpaid;
    };
    // Keys are compared after decoding, so `li%6Dit` is `limit`, but case counts: `LIMIT` is
    // unknown and its value `x` is not looked at. A pair is split at its first `=`, which leaves
    // `a=b` as the value in `type=a=b`. A number may have one leading plus, sent as `%2B`.
    const Case cases[] = {
        {"", {}, {}, {}, {}},
        {"limit=10&offset=20", 10, 20, {}, {}},
        {"limit=0", 0, {}, {}, {}},
        {"limit=%2B5", 5, {}, {}, {}},
        {"offset=18446744073709551615", {}, std::numeric_limits<std::uint64_t>::max(), {}, {}},
        {"limit=007", 7, {}, {}, {}},
        {"type=outgoing&unpaid=true", {}, {}, "outgoing", true},
        {"unpaid=false", {}, {}, {}, false},
        {"type=out+going", {}, {}, "out going", {}},
        {"type=", {}, {}, "", {}},
        {"type", {}, {}, "", {}},
        {"type=%FF%41", {}, {}, "\xEF\xBF\xBD" "A", {}},
        {"type=a=b", {}, {}, "a=b", {}},
        {"foo=bar&limit=3", 3, {}, {}, {}},
        {"li%6Dit=3", 3, {}, {}, {}},
        {"&&limit=3&", 3, {}, {}, {}},
        {"LIMIT=x&Type=y&unpaid=true&from=1&until=2", {}, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = parse_transactions_query(c.query);
        ASSERT_TRUE(got.has_value()) << got.error().body;
        EXPECT_EQ(got->limit, c.limit);
        EXPECT_EQ(got->offset, c.offset);
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->unpaid, c.unpaid);
    }
}

TEST(TransactionsQuery, RefusesWithTheDetail) {
    struct Case { const char* query; const char* detail; };
    // In `limit=1&limit=abc` the repeated key is refused before its value is converted; in
    // `limit=abc&limit=1` the first value fails before the repeat is met. Digits are read from the
    // left as well: twenty nines pass the u64 limit before the `x` is reached, so that value is
    // too large and not an invalid digit.
    const Case cases[] = {
        {"limit=abc", "limit: invalid digit found in string"},
        {"limit=", "limit: cannot parse integer from empty string"},
        {"offset", "offset: cannot parse integer from empty string"},
        {"limit=-1", "limit: invalid digit found in string"},
        {"limit=-", "limit: invalid digit found in string"},
        {"limit=%2B", "limit: invalid digit found in string"},
        {"limit=%2B%2B5", "limit: invalid digit found in string"},
        // A literal '+' is a blank in a form-encoded query.
        {"limit=+5", "limit: invalid digit found in string"},
        {"limit=1%202", "limit: invalid digit found in string"},
        {"limit=1.0", "limit: invalid digit found in string"},
        {"limit=%", "limit: invalid digit found in string"},
        {"limit=18446744073709551616", "limit: number too large to fit in target type"},
        {"offset=99999999999999999999x", "offset: number too large to fit in target type"},
        {"unpaid=1", "unpaid: provided string was not `true` or `false`"},
        {"unpaid=TRUE", "unpaid: provided string was not `true` or `false`"},
        {"unpaid=", "unpaid: provided string was not `true` or `false`"},
        {"limit=1&limit=2", "duplicate field `limit`"},
        {"limit=1&limit=abc", "duplicate field `limit`"},
        {"limit=abc&limit=1", "limit: invalid digit found in string"},
        {"offset=1&offset=1", "duplicate field `offset`"},
        {"type=a&type=a", "duplicate field `type`"},
        {"unpaid=true&unpaid=false", "duplicate field `unpaid`"},
        {"unpaid=yes&unpaid=true", "unpaid: provided string was not `true` or `false`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = parse_transactions_query(c.query);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().status, 400u);
        EXPECT_EQ(got.error().body, std::string("Failed to deserialize query string: ") + c.detail);
        ASSERT_EQ(got.error().headers.size(), 1u);
        EXPECT_EQ(got.error().headers[0].second, "text/plain; charset=utf-8");
    }
}

TEST(FormDecoding, ReplacesInvalidUtf8PerSequence) {
    struct Case { std::string in; std::string out; };
    const std::string r = "\xEF\xBF\xBD";
    // `F0 9F 98` is a valid beginning, so it is replaced as one. `E0` needs a byte from A0 to BF
    // next, so in `E0 80` each byte is replaced alone. Some literals are split in two because a
    // hex escape would also take in a following `a` or `b`.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xF0\x9F\x98", r},                  // cut short: one replacement
        {"\xF0\x9F\x98" "a", r + "a"},
        {"\xE0\x80", r + r},                  // overlong lead, then a stray continuation
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);

    const auto pairs = parse_form_urlencoded("a=1&&b&c=%zz+%41&=v");
    // Of the five pieces between the `&` signs, the empty one gives no pair, while `=v` counts
    // with an empty key. The size has to hold before the pairs are indexed.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "%zz A"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "v"}));
}

}  // namespace
}  // namespace ostrand::routes
