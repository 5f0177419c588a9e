/*
 * Checks a JSON lexer: where it stands after each token, which problem it records and where, how
 * it hands over strings, and how it sorts numbers into u64, i64 or double. Two helpers carry the
 * position tests: one drives the lexer token by token, the other recounts line and column from the
 * start of the text as an independent answer. A caller has to consume the first byte of a string,
 * a literal or a negative number before asking for it, while a non-negative number is read from
 * its first digit. After a failed read, the problem is taken out of the lexer and compared.
 */
#include "routes/json_lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ostrand::routes::json_in {
namespace {

std::ostream& operator<<(std::ostream& os, const Position& p) {
    return os << "line " << p.line << " column " << p.column;
}

// Line and column of `offset`, counted from the start of the text.
Position counted(std::string_view text, std::size_t offset) {
    Position p;
    for (std::size_t k = 0; k < offset; ++k) {
        if (text[k] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

// Reads every token of `text` (punctuation, strings, numbers, literals) and notes
// the position after each, and at the end the position after the last whitespace.
// Stops at the first problem.
std::vector<Position> token_ends(std::string_view text, bool* clean = nullptr) {
    Lexer lex(text);
    std::vector<Position> out;
    std::string scratch;
    std::string_view view;
    Number num;
    for (;;) {
        // The next byte is only looked at here, not consumed, and -1 stands for the end of the
        // text. That is why a digit can go straight to number() below, while other tokens need
        // advance() first.
        const int c = lex.skip_whitespace();
        if (c == -1) {
            out.push_back(lex.position());
            if (clean) *clean = true;
            return out;
        }
        // Punctuation needs no further call, so this stays true for it. It also stays true for a
        // byte that starts no token, because this helper checks tokens and not grammar.
        bool ok = true;
        if (c >= '0' && c <= '9') {
            // The flag says that no minus sign came before. After a '-' the sign is already
            // consumed and the flag is false.
            ok = lex.number(true, num);
        } else {
            lex.advance();
            // The first byte picks the kind of token and is gone by now, so literal() gets only
            // the rest: for `true` the `t` was consumed and "rue" must follow.
            if (c == '"') ok = lex.string(scratch, view);
            else if (c == '-') ok = lex.number(false, num);
            else if (c == 't') ok = lex.literal("rue");
            else if (c == 'f') ok = lex.literal("alse");
            else if (c == 'n') ok = lex.literal("ull");
        }
        // A failed token adds no position, so the result then holds only the ends of tokens that
        // were read in full.
        if (!ok) {
            if (clean) *clean = false;
            return out;
        }
        out.push_back(lex.position());
        // This is EXPECT and not ASSERT because gtest's ASSERT macros return without a value,
        // which does not compile in a function that returns one.
        EXPECT_EQ(lex.position(), counted(text, lex.offset()));
    }
}

TEST(JsonLexerPositions, AfterEachToken) {
    struct Case { const char* name; std::string text; std::vector<Position> want; };
    // Each `want` has one entry per token plus a last one for the end of the text, so the last two
    // are equal when nothing follows the final token. In `{"a":1}` the ends are 1 for the brace, 4
    // for the key with its quotes, then 5, 6 and 7, and 7 again. In "columns count bytes" the
    // bracket, two quotes, and characters of two and three bytes put the end of the string at
    // column 8.
    const Case cases[] = {
        {"one line", R"({"a":1})", {{1, 1}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 7}}},
        {"nothing", "", {{1, 0}}},
        {"only line feeds", "\n\n", {{3, 0}}},
        {"line feeds",
         "{\n  \"a\" :\n 12\n}\n",
         {{1, 1}, {2, 5}, {2, 7}, {3, 3}, {4, 1}, {5, 0}}},
        {"CR LF: the CR is a byte of its line",
         "[\r\n\ttrue,\r\n\tnull\r\n]",
         {{1, 1}, {2, 5}, {2, 6}, {3, 5}, {4, 1}, {4, 1}}},
        {"blank lines", "[\n\n\n-1.5e3\n\n]", {{1, 1}, {4, 6}, {6, 1}, {6, 1}}},
        {"columns count bytes", "[\"\xc3\xa9\xe2\x82\xac\",\n\"\\u00e9\"]",
         {{1, 1}, {1, 8}, {1, 9}, {2, 8}, {2, 9}, {2, 9}}},
        {"after a long line", std::string(100, ' ') + "1\n" + std::string(7, ' ') + "false",
         {{1, 101}, {2, 12}, {2, 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool clean = false;
        EXPECT_EQ(token_ends(c.text, &clean), c.want);
        EXPECT_TRUE(clean);
    }
}

// Incremental counting agrees with counting from the start, on texts of many lines
// with every kind of whitespace and token.
TEST(JsonLexerPositions, AgreeWithCountingFromTheStart) {
    // The order matters: the first 15 entries are tokens and the last five, from index 15, are
    // whitespace, which the loop below also draws on their own. A new token has to go before the
    // whitespace, and the 15 has to grow with it.
    const char* pieces[] = {"{", "}", "[", "]", ",", ":", "\"k\"", "\"\\n\\u00e9\"", "\"\xc3\xa9\"",
                            "0", "-12", "3.25e-2", "true", "false", "null", " ", "\t", "\r\n", "\n", "\n\n"};
    // A fixed seed gives the same texts on each run, since the standard fixes the output of
    // std::mt19937.
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < count; ++k) {
            // This draw covers the whole table, so it may pick whitespace too, and the text need
            // not be valid JSON as a whole.
            text += pieces[rng() % std::size(pieces)];
            // Without this, neighbours could fuse: two "0" pieces in a row would read as `00`, an
            // invalid number.
            text += pieces[15 + rng() % 5];  // whitespace between tokens
        }
        SCOPED_TRACE(text);
        bool clean = false;
        const auto ends = token_ends(text, &clean);
        // Has to hold before the next line: a read without problems has pushed at least the end
        // position, so `ends` is not empty.
        ASSERT_TRUE(clean);
        EXPECT_EQ(ends.back(), counted(text, text.size()));
    }
}

// A text, and the syntax problem reading it meets.
struct ProblemCase {
    const char* name;
    std::string text;
    const char* message;
    Position at;
};

// The problem is taken only once the lexer says it has one. A failing ASSERT leaves just this
// helper and not the calling test, so a loop over cases goes on.
void expect_problem(Lexer& lex, const ProblemCase& c) {
    ASSERT_TRUE(lex.failed());
    const auto p = lex.take_problem();
    EXPECT_EQ(p.kind, Problem::Kind::syntax);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ((Position{p.line, p.column}), c.at);
}

// Where problems are placed, also when the byte at fault is a line feed that is
// not whitespace: the position then is the start of the next line.
TEST(JsonLexerPositions, ProblemsAcrossLines) {
    const ProblemCase cases[] = {
        {"EOF after lines", "[1,\n2,\n", "EOF while parsing a value", {3, 0}},
        {"EOF in an object", "{\"a\":\n[]", "EOF while parsing an object", {2, 2}},
        {"EOF in a list", "[[1]\n", "EOF while parsing a list", {2, 0}},
        {"EOF after a comma in a list", "[[1],\n", "EOF while parsing a value", {2, 0}},
        {"missing comma", "[\n1\n2]", "expected `,` or `]`", {3, 1}},
        {"missing object comma", "{\"a\":1\n\"b\":2}", "expected `,` or `}`", {2, 1}},
        {"missing colon", "{\n\"a\"\n1}", "expected `:`", {3, 1}},
        {"key not a string", "{\n\"a\"\n:\n1\n,\n}", "key must be a string", {6, 1}},
        {"no value", "\r\n\r\n x", "expected value", {3, 2}},
        {"literal broken by a line feed", "[tru\ne]", "expected ident", {2, 0}},
        {"literal cut short", "[\n nul", "EOF while parsing a value", {2, 4}},
        {"exponent broken by a line feed", "[1e\n]", "invalid number", {2, 0}},
        {"fraction without digits", "[\n1.]", "invalid number", {2, 3}},
        {"leading zero", "[\n  01]", "invalid number", {2, 4}},
        {"escape of a line feed", "[\"\\\n\"]", "invalid escape", {2, 0}},
        {"bad hex escape over a line end", "[\"\\u12\n4\"]", "invalid escape", {2, 1}},
        {"string ends early", "[\"abc", "EOF while parsing a string", {1, 5}},
        // A skipped string stops before a control character; a read one past it
        // (see JsonLexerStrings).
        {"control character in a skipped string", "[\"ab\ncd\"]", "control character (\\u0000-\\u001F) found while parsing a string", {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lexer lex(c.text);
        // One call walks the whole value, nested lists and objects included, so it reaches the
        // grammar between tokens as well as the tokens themselves.
        EXPECT_FALSE(lex.skip_value());
        expect_problem(lex, c);
    }
}

TEST(JsonLexerPositions, TheFirstProblemStays) {
    Lexer lex("x\ny");
    lex.advance();
    EXPECT_FALSE(lex.fail("first"));
    lex.skip_whitespace();
    lex.advance();
    EXPECT_FALSE(lex.fail("second"));
    EXPECT_FALSE(lex.fail_data("third"));
    lex.place();
    // The first tag wins as well: an outer level that tags after an inner one does not change the
    // path.
    lex.tag("member");
    lex.tag("outer");
    const auto p = lex.take_problem();
    EXPECT_EQ(p.message, "first");
    EXPECT_EQ(p.path, "member");
    EXPECT_EQ((Position{p.line, p.column}), (Position{1, 1}));
}

TEST(JsonLexerPositions, DataProblemsArePlacedWhenTheValueIsRead) {
    Lexer lex("[\n  \"value\"\n]");
    lex.advance();
    lex.skip_whitespace();
    EXPECT_FALSE(lex.fail_data("does not fit"));
    lex.advance();
    std::string s;
    // Reading goes on until the caller places the problem.
    ASSERT_TRUE(lex.string(s));
    lex.place();
    const auto p = lex.take_problem();
    EXPECT_EQ(p.kind, Problem::Kind::data);
    EXPECT_EQ((Position{p.line, p.column}), (Position{2, 9}));
}

TEST(JsonLexerStrings, ViewWithoutEscapesCopyWithThem) {
    std::string scratch;
    std::string_view view;

    // The text is a named variable because the lexer and the view refer to its bytes, so it has to
    // outlive both.
    const std::string plain = "\"invoice\" ";
    Lexer a(plain);
    a.advance();
    ASSERT_TRUE(a.string(scratch, view));
    EXPECT_EQ(view, "invoice");
    EXPECT_EQ(view.data(), plain.data() + 1);  // no copy
    EXPECT_TRUE(scratch.empty());

    const std::string escaped = R"("in\u0076oice\n")";
    Lexer b(escaped);
    b.advance();
    ASSERT_TRUE(b.string(scratch, view));
    EXPECT_EQ(view, "invoice\n");
    // Decoded text cannot be a slice of the input, so the view points into `scratch` and is good
    // only until `scratch` changes.
    EXPECT_EQ(view.data(), scratch.data());
    // The closing quote is consumed too, so the lexer stands right after the string.
    EXPECT_EQ(b.offset(), escaped.size());
}

TEST(JsonLexerStrings, Problems) {
    const ProblemCase cases[] = {
        {"invalid UTF-8, no escapes", "\"a\xff\"", "invalid unicode code point", {1, 4}},
        {"invalid UTF-8 after an escape", "\"\\n\xed\xa0\x80\"", "invalid unicode code point", {1, 7}},
        {"control character read", "\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string", {2, 0}},
        {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape", {1, 7}},
        {"leading surrogate alone", R"("\ud800x")", "unexpected end of hex escape", {1, 8}},
        {"leading then not trailing", R"("\ud800\u0041")", "lone leading surrogate in hex escape", {1, 13}},
        {"escape cut short", "\"\\u00", "EOF while parsing a string", {1, 5}},
        {"EOF after a backslash", "\"\\", "EOF while parsing a string", {1, 2}},
    };
    for (const auto& c : cases) {
        // Both overloads of string() have to refuse with the same message and position.
        for (bool as_view : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (as_view ? " (view)" : ""));
            Lexer lex(c.text);
            lex.advance();
            std::string out;
            std::string_view view;
            EXPECT_FALSE(as_view ? lex.string(out, view) : lex.string(out));
            expect_problem(lex, c);
        }
    }
    // A skipped string takes any escape of four hex digits, surrogate or not.
    Lexer skip(R"(["\udc00\ud800", 1])");
    EXPECT_TRUE(skip.skip_value());
}

// Reads `text` (its '-' included) as one number.
struct NumberRead {
    bool ok = false;
    Number num;
    std::size_t offset = 0;
    // Empty unless the lexer failed, so it has to be checked before use.
    std::optional<Problem> problem;
};
NumberRead read_number(std::string_view text) {
    // number() expects the sign to be consumed already, so it is skipped here and passed on as a
    // flag. The offset still counts it.
    const bool negative = text.starts_with('-');
    Lexer lex(text);
    if (negative) lex.advance();
    NumberRead r;
    r.ok = lex.number(!negative, r.num);
    r.offset = lex.offset();
    if (lex.failed()) r.problem = lex.take_problem();
    return r;
}

// Numbers as serde_json reads them, at the limits of u64, i64 and double.
TEST(JsonLexerNumbers, AtTheLimits) {
    using K = Number::Kind;
    // Only the value that `kind` names is compared; the other two are fillers. Plain digits stay
    // exact as u64 or i64 while they fit, and a fraction or an exponent makes a double. So does
    // `-0`, because an integer has no negative zero.
    struct Case { const char* text; K kind; std::uint64_t u; std::int64_t i; double f; };
    // For 9007199254740993.0, doubles near 90071992547409930 lie 16 apart, so it rounds to
    // 90071992547409936. A tenth of that is 9007199254740993.6, and the nearest double is
    // 9007199254740994.
    const Case cases[] = {
        {"0", K::u64, 0, 0, 0},
        {"9007199254740992", K::u64, 9007199254740992u, 0, 0},  // 2^53
        {"9007199254740993", K::u64, 9007199254740993u, 0, 0},  // 2^53 + 1: still exact
        {"18446744073709551615", K::u64, 18446744073709551615u, 0, 0},  // 2^64 - 1
        {"-1", K::i64, 0, -1, 0},
        {"-9223372036854775808", K::i64, 0, INT64_MIN, 0},  // -2^63
        {"18446744073709551616", K::f64, 0, 0, 18446744073709551616.0},  // 2^64
        {"-9223372036854775809", K::f64, 0, 0, -9223372036854775808.0},
        {"123456789012345678901234567890", K::f64, 0, 0, 1.2345678901234568e29},
        {"-0", K::f64, 0, 0, -0.0},
        {"-0.0", K::f64, 0, 0, -0.0},
        {"-0e5", K::f64, 0, 0, -0.0},
        {"0.0", K::f64, 0, 0, 0.0},
        {"9007199254740992.0", K::f64, 0, 0, 9007199254740992.0},
        // One multiplication or division by a power of ten, as serde_json does:
        // 90071992547409930 / 10. std::from_chars would give the nearest double,
        // 9007199254740992; the refusal names serde_json's.
        {"9007199254740993.0", K::f64, 0, 0, 9007199254740994.0},
        {"1e3", K::f64, 0, 0, 1000.0},
        {"1E+3", K::f64, 0, 0, 1000.0},
        {"1e-3", K::f64, 0, 0, 0.001},
        {"25e-1", K::f64, 0, 0, 2.5},
        {"2.5E-3", K::f64, 0, 0, 0.0025},
        {"1.00000000000000000000001", K::f64, 0, 0, 1.0},
        {"1e308", K::f64, 0, 0, 1e308},
        {"1.7976931348623157e308", K::f64, 0, 0, 1.7976931348623157e308},  // the largest double
        {"5e-324", K::f64, 0, 0, 5e-324},                                    // the smallest
        {"1e-400", K::f64, 0, 0, 0.0},
        {"0e999999999999", K::f64, 0, 0, 0.0},  // exponent beyond i32: zero stays zero
        {"-1e-999999999999", K::f64, 0, 0, -0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [ok, num, offset, problem] = read_number(c.text);
        // The message is built only if the assertion fails, so the empty `problem` of a good read
        // is not dereferenced.
        ASSERT_TRUE(ok) << problem->describe();
        EXPECT_EQ(offset, std::string_view(c.text).size());
        // Stops the case here on a mismatch, because the kind decides which value is compared
        // below.
        ASSERT_EQ(num.kind, c.kind);
        if (c.kind == K::u64) EXPECT_EQ(num.u, c.u);
        if (c.kind == K::i64) EXPECT_EQ(num.i, c.i);
        if (c.kind == K::f64) {
            EXPECT_EQ(num.f, c.f);
            // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
            EXPECT_EQ(std::signbit(num.f), std::signbit(c.f));
        }
    }
}

TEST(JsonLexerNumbers, Problems) {
    struct Case { const char* text; const char* message; std::size_t column; };
    // The column shows how far reading went. `1e309` is refused after the whole number, at column
    // 5, but an exponent stops at the digit that takes it past 2147483647: nine nines still fit,
    // the tenth does not, and with `1e` in front that is column 12.
    const Case cases[] = {
        {"1e309", "number out of range", 5},
        {"-1e309", "number out of range", 6},
        {"1e999999999999", "number out of range", 12},  // stops where the exponent outgrows i32
        {"18446744073709551616e300", "number out of range", 24},
        {"01", "invalid number", 2},
        {"-01", "invalid number", 3},
        {"1.", "EOF while parsing a value", 2},
        {"1.x", "invalid number", 3},
        {"1e", "EOF while parsing a value", 2},
        {"1e+", "EOF while parsing a value", 3},
        {"1ex", "invalid number", 3},
        {"-", "EOF while parsing a value", 1},
        {"-x", "invalid number", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = read_number(c.text);
        ASSERT_FALSE(r.ok);
        ASSERT_TRUE(r.problem);
        EXPECT_EQ(r.problem->message, c.message);
        EXPECT_EQ((Position{r.problem->line, r.problem->column}), (Position{1, c.column}));
    }
}

}  // namespace
}  // namespace ostrand::routes::json_in
