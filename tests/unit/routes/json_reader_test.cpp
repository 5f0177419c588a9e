/*
 * Checks how JSON bodies are bound to C++ structs. A constexpr Record pairs each JSON key with a
 * member pointer, and read_struct() returns either the filled struct or a problem with its kind,
 * path and position. Small structs exercise that binding on its own; the later tests go through
 * parse_pay_request(), which reports a problem as an HTTP status and a body text, 400 for broken
 * JSON and 422 for JSON that does not fit. The order of a Record matters, since it sets the array
 * form and decides which missing member is named first.
 */
#include "routes/json_reader.hpp"

#include "routes/body_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ostrand::routes::json_in {
namespace {

// Declared in another order than its Record lists the fields: values land by
// member pointer, and the array form follows the Record's order.
struct Probe {
    // An optional member may be missing or null in the body; a plain one is required and refuses
    // null.
    std::optional<std::uint64_t> limit;
    std::string name;
    std::optional<std::string> note;
    std::uint64_t count = 0;
    std::string untouched = "kept";  // not in the Record

    // Compares `untouched` as well, so a passing case also shows that a member outside the Record
    // keeps its default.
    friend bool operator==(const Probe&, const Probe&) = default;
};

// Lets gtest print a Probe when a comparison fails. An absent note shows as `(none)`, which tells
// it from an empty string.
std::ostream& operator<<(std::ostream& os, const Probe& p) {
    os << "{name=" << p.name << " count=" << p.count << " note=" << p.note.value_or("(none)")
       << " limit=";
    if (p.limit) os << *p.limit; else os << "(none)";
    return os << " untouched=" << p.untouched << "}";
}

// The array form follows this order, so `["c",3,"m",7]` fills name, count, note and limit in turn.
// `count` also has a largest value, which is still allowed itself, and the words a refusal uses
// for it. The 4 is the number of entries and shows up in refusals as `4 elements`, so it has to
// change with the list.
constexpr Record<Probe, 4> probe_record{"Probe", {{
    {"name", &Probe::name},
    {"count", &Probe::count, 1000, "at most 1000"},
    {"note", &Probe::note},
    {"limit", &Probe::limit},
}}};

struct One {
    std::string only;
};
// A Record of one entry reaches the singular wording, `with 1 element`.
constexpr Record<One, 1> one_record{"One", {{{"only", &One::only}}}};

Probe probe(std::string name, std::uint64_t count, std::optional<std::string> note = std::nullopt,
            std::optional<std::uint64_t> limit = std::nullopt) {
    // Starts from a default Probe, so `untouched` has the value that the binder must leave alone.
    Probe p;
    p.name = std::move(name);
    p.count = count;
    p.note = std::move(note);
    p.limit = limit;
    return p;
}

TEST(JsonBinder, MapsMembersByPointer) {
    struct Case { const char* name; std::string body; Probe want; };
    const Case cases[] = {
        {"required only", R"({"name":"a","count":1})", probe("a", 1)},
        {"every member, any order", R"({"limit":5,"note":"n","count":2,"name":"b"})", probe("b", 2, "n", 5)},
        {"array in the Record's order", R"(["c",3,"m",7])", probe("c", 3, "m", 7)},
        {"array with nulls", R"(["c",3,null,null])", probe("c", 3)},
        {"null optionals", R"({"name":"d","count":4,"note":null,"limit":null})", probe("d", 4)},
        {"escaped key", R"({"n\u0061me":"e","\u0063ount":5})", probe("e", 5)},
        {"largest allowed", R"({"name":"f","count":1000})", probe("f", 1000)},
        {"unknown keys skipped, also nested look-alikes",
         R"({"x":{"name":"inner","count":9},"name":"g","count":0,"y":[{"note":"no"}]})", probe("g", 0)},
        {"empty strings", R"({"name":"","count":0,"note":""})", probe("", 0, "")},
        {"escapes in values", R"({"name":"a\"b\u00e9","count":1,"note":"\ud83d\ude00"})",
         probe("a\"b\xc3\xa9", 1, "\xf0\x9f\x98\x80")},
        {"u64 limit only on its member", R"({"name":"h","count":1,"limit":18446744073709551615})",
         probe("h", 1, std::nullopt, 18446744073709551615u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_struct(c.body, probe_record);
        ASSERT_TRUE(got.has_value()) << got.error().describe();
        EXPECT_EQ(*got, c.want);
    }

    auto one = read_struct(R"(["x"])", one_record);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->only, "x");
}

TEST(JsonBinder, RefusesByMember) {
    using K = Problem::Kind;
    struct Case { const char* name; std::string body; K kind; const char* text; };
    // The positions tell when a check runs. A missing member is found only after the closing
    // brace, so `{}` gives column 2, and a wrong type met earlier wins: `{"note":5}` reports
    // `note` although `name` is missing. A duplicate is refused right after its second key, before
    // the value. A surplus array element is a syntax problem, a missing one a data problem. A path
    // such as `count:` or `[1]:` leads the text when a member's value is at fault, not when a
    // member is missing or repeated.
    const Case cases[] = {
        {"missing, named in the Record's order", "{}", K::data, "missing field `name` at line 1 column 2"},
        {"missing the second", R"({"name":"a"})", K::data, "missing field `count` at line 1 column 12"},
        {"missing after others", R"({"count":1,"limit":2})", K::data, "missing field `name` at line 1 column 21"},
        {"above the member's max", R"({"name":"a","count":1001})", K::data,
         "count: invalid value: integer `1001`, expected at most 1000 at line 1 column 24"},
        {"duplicate", R"({"name":"a","count":1,"name":"b"})", K::data, "duplicate field `name` at line 1 column 28"},
        {"duplicate through an escape", R"({"note":null,"not\u0065":"x"})", K::data,
         "duplicate field `note` at line 1 column 24"},
        {"wrong type first in reading order", R"({"note":5})", K::data,
         "note: invalid type: integer `5`, expected a string at line 1 column 9"},
        {"optional u64 given a string", R"({"name":"a","count":1,"limit":"9"})", K::data,
         "limit: invalid type: string \"9\", expected u64 at line 1 column 33"},
        {"required string given null", R"({"name":null})", K::data,
         "name: invalid type: null, expected a string at line 1 column 12"},
        {"required u64 given null", R"(["a",null])", K::data,
         "[1]: invalid type: null, expected u64 at line 1 column 9"},
        {"array: first element", R"([1,1,null,null])", K::data,
         "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"array too short", R"(["a"])", K::data,
         "invalid length 1, expected struct Probe with 4 elements at line 1 column 5"},
        {"array too long", R"(["a",1,null,null,5])", K::syntax, "trailing characters at line 1 column 18"},
        {"not a record", R"(true)", K::data, "invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
        {"skipped value broken", R"({"x":[1,}], "name":"a"})", K::syntax, "x: expected value at line 1 column 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_struct(c.body, probe_record);
        ASSERT_TRUE(got.has_error());
        // The text does not show the kind, so it needs a check of its own.
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().describe(), c.text);
    }

    // An empty array is refused for its length and not for a missing member, and is placed after
    // its closing bracket.
    auto one = read_struct("[]", one_record);
    ASSERT_TRUE(one.has_error());
    EXPECT_EQ(one.error().describe(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

// The text of numbers in refusals, at the limits: u64 and i64 bounds, 2^53,
// negative zero, exponents. Integers are written by std::to_chars, doubles from
// std::to_chars's shortest digits laid out without an exponent.
TEST(JsonBinder, NumberTextAtTheLimits) {
    // What a u64 member makes of the number: takes it, or refuses its value (out
    // of range) or its type (not an integer).
    enum class AsU64 { taken, invalid_value, invalid_type };
    // `named` is how a refusal quotes the number, the same for a u64 member and a string member.
    struct Case { const char* number; AsU64 as_u64; const char* named; };
    // The way a number is written decides its type: `9007199254740992.0` is whole but has a point,
    // so it is floating point and the wrong type for u64. `-9223372036854775808` is still an
    // integer and fails by its value. A large double gets its shortest digits padded with zeros,
    // so 2^64 reads 18446744073709552000.0 and not its exact digits.
    const Case cases[] = {
        {"9007199254740992", AsU64::taken, "integer `9007199254740992`"},
        {"18446744073709551615", AsU64::taken, "integer `18446744073709551615`"},
        {"18446744073709551616", AsU64::invalid_type, "floating point `18446744073709552000.0`"},
        {"-9223372036854775808", AsU64::invalid_value, "integer `-9223372036854775808`"},
        {"-9223372036854775809", AsU64::invalid_type, "floating point `-9223372036854776000.0`"},
        {"-0", AsU64::invalid_type, "floating point `-0.0`"},
        {"-0.0e7", AsU64::invalid_type, "floating point `-0.0`"},
        {"9007199254740992.0", AsU64::invalid_type, "floating point `9007199254740992.0`"},
        // serde_json's double (one division by ten), not the nearest (...992.0).
        {"9007199254740993.0", AsU64::invalid_type, "floating point `9007199254740994.0`"},
        {"1E+2", AsU64::invalid_type, "floating point `100.0`"},
        {"1e-2", AsU64::invalid_type, "floating point `0.01`"},
        {"2.5E-3", AsU64::invalid_type, "floating point `0.0025`"},
        {"1e21", AsU64::invalid_type, "floating point `1000000000000000000000.0`"},
        {"123456789012345678901234567890", AsU64::invalid_type, "floating point `123456789012345680000000000000.0`"},
        {"1e-7", AsU64::invalid_type, "floating point `0.0000001`"},
        {"1e-400", AsU64::invalid_type, "floating point `0.0`"},
        {"0e999999999999", AsU64::invalid_type, "floating point `0.0`"},
    };
    // Opening words for JSON that is well formed but does not fit. The syntax problem at the end
    // of this test has other ones.
    const std::string fit = "Failed to deserialize the JSON body into the target type: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const std::string number = c.number;
        const std::size_t end = number.size();

        auto u = parse_pay_request(R"({"invoice":"X","amount":)" + number + "}");
        if (c.as_u64 == AsU64::taken) {
            // A number that is taken has no text to compare here; the string member below shows
            // how it is named.
            EXPECT_TRUE(u.has_value());
        } else {
            ASSERT_TRUE(u.has_error());
            // 24 is the length of `{"invoice":"X","amount":`, and the position lies after the last
            // byte of the number. For `-0`, two bytes long, that is column 26.
            EXPECT_EQ(u.error().body, fit + "amount: " +
                                          (c.as_u64 == AsU64::invalid_value ? "invalid value: " : "invalid type: ") +
                                          c.named + ", expected u64 at line 1 column " + std::to_string(24 + end));
        }
        auto s = parse_pay_request(R"({"invoice":)" + number + "}");
        ASSERT_TRUE(s.has_error());
        // 11 is the length of `{"invoice":`, so `1e21`, four bytes long, is refused at column 15.
        EXPECT_EQ(s.error().body, fit + "invoice: invalid type: " + c.named +
                                      ", expected a string at line 1 column " + std::to_string(11 + end));
    }
    // Out of range is a syntax problem, placed where reading stopped.
    auto big = parse_pay_request(R"({"invoice":"X","amount":1e309})");
    ASSERT_TRUE(big.has_error());
    EXPECT_EQ(big.error().body, "Failed to parse the request body as JSON: amount: number out of range at line 1 column 29");
}

// Line and column of refusals in bodies of several lines (LF and CR LF; columns
// count bytes, so a two-byte character counts two).
TEST(JsonBinder, PositionsAcrossLines) {
    // `text` leaves out the opening words of the body, which follow from the status and are put in
    // front below.
    struct Case { const char* name; std::string body; unsigned status; const char* text; };
    // A tab counts as one byte, so in the second case two tabs and `12` end at column 4. In the
    // two-byte case, 11 bytes up to the first colon, 4 for the quoted character, 1 for the comma,
    // 9 for `"amount":` and 2 for `-1` make column 27. An unknown member such as `memo` is skipped
    // but still has to be valid JSON, and its key still leads the text.
    const Case cases[] = {
        {"member on the third line", "{\n  \"invoice\": \"X\",\n  \"amount\": \"7\"\n}", 422,
         "amount: invalid type: string \"7\", expected u64 at line 3 column 15"},
        {"CR LF and tabs", "{\r\n\t\"invoice\" :\r\n\t\t12\r\n}", 422,
         "invoice: invalid type: integer `12`, expected a string at line 3 column 4"},
        {"array element on its own line", "[\n\"X\",\n-5\n]", 422,
         "[1]: invalid value: integer `-5`, expected u64 at line 3 column 2"},
        {"missing member placed after the closing brace", "{\n\"amount\": 5\n\n  }", 422,
         "missing field `invoice` at line 4 column 3"},
        {"short array placed after the closing bracket", "[\n\"X\"\n]", 422,
         "invalid length 1, expected struct PayRequest with 2 elements at line 3 column 1"},
        {"duplicate on a later line", "{\"invoice\":\"X\",\n\"invoice\":\"Y\"}", 422,
         "duplicate field `invoice` at line 2 column 9"},
        {"two-byte characters count two", "{\"invoice\":\"\xc3\xa9\",\"amount\":-1}", 422,
         "amount: invalid value: integer `-1`, expected u64 at line 1 column 27"},
        {"trailing text lines below", "\n\n{\"invoice\":\"X\"}\n\n x", 400, "trailing characters at line 5 column 2"},
        {"trailing comma on its own line", "{\"invoice\":\"X\"\n,\n}", 400, "trailing comma at line 3 column 1"},
        {"line feed inside a string", "{\n\"invoice\":\"a\nb\"}", 400,
         "invoice: control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
        {"deep in a skipped value", "{\"invoice\":\"X\",\n\"memo\":[1,\n2,\n{\"k\":tru}]}", 400,
         "memo: expected ident at line 4 column 9"},
        {"end of text after lines", "{\"invoice\":\"X\",\n\"amount\":\n", 400,
         "amount: EOF while parsing a value at line 3 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_pay_request(c.body);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().status, c.status);
        const std::string prefix = c.status == 400 ? "Failed to parse the request body as JSON: "
                                                   : "Failed to deserialize the JSON body into the target type: ";
        EXPECT_EQ(got.error().body, prefix + c.text);
    }
}

}  // namespace
}  // namespace ostrand::routes::json_in
