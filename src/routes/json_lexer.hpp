#pragma once
// The lexical half of the JSON body reader (json_reader.hpp): whitespace,
// literals, strings and numbers, skipping whole values of any depth, and where in
// the text (line and column) a problem was met. It knows nothing of records; the
// binder in json_reader.cpp walks the record's brackets and members with it.
//
// Reading is pulled, as serde_json's deserializer does: the caller says what it
// expects next (a string to keep, a string to skip, a number...), and each kind
// checks exactly what serde_json checks there (a skipped string is not checked for
// UTF-8, a skipped number not for range), so the first problem in reading order
// and its message are the same.
//
// Problems: each reading step returns false once a problem is recorded, and the
// first problem recorded stays; later ones are dropped. A syntax problem is placed
// where it is met; a data problem (the value does not fit the record) is placed by
// place() once the value has been read whole.
//
// Positions: line 1-based; column = bytes consumed on that line when the problem
// was met (0 before the first byte). Lines are counted as whitespace is skipped:
// outside whitespace a line feed is only ever consumed as the byte at fault, which
// ends the reading.

#include "routes/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::routes::json_in {

// What the syntax problems say, worded as serde_json words them.
namespace says {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
}  // namespace says

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// A number as read, before a record decides whether it fits: integers that fit
// u64 (non-negative) or i64 (negative) as such, everything else (a fraction, an
// exponent, -0, beyond those ranges) as a double, exactly as serde_json reads
// them, since the double is what a refusal names.
struct Number {
    enum class Kind { u64, i64, f64 } kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // ---- where ----

    std::size_t offset() const { return i_; }
    Position position() const { return position_at(i_); }
    bool at_end() const { return i_ == s_.size(); }

    // ---- bytes ----

    // The next byte (0..255), or -1 at the end.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    // Past the byte that peek() showed; not at the end.
    void advance() { ++i_; }
    // Past blanks and line feeds; then peek().
    int skip_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++i_;
        }
        return peek();
    }

    // ---- tokens: each returns false once a problem is recorded ----

    // The rest of `null`, `true` or `false` after its first letter.
    bool literal(std::string_view rest);
    // After the opening quote: the string's text, unescaped, into `out` (which is
    // cleared first); it must be valid UTF-8 and may not hold a lone surrogate.
    bool string(std::string& out);
    // As string(), but a string without escapes is handed out as a view of the
    // text; `scratch` holds the unescaped text of one with escapes.
    bool string(std::string& scratch, std::string_view& out);
    // After an optional '-' (`positive` false when there was one): one number.
    bool number(bool positive, Number& out);
    // One whole value of any depth, checked as serde_json checks what it ignores;
    // nothing recurses (a heap stack of the open brackets, bounded by the text).
    bool skip_value();

    // ---- problems ----

    // The byte just consumed is at fault.
    bool fail(std::string_view message) { return record(Problem::Kind::syntax, message, i_); }
    // The byte about to be read is at fault (the end: the position of the end).
    bool fail_peek(std::string_view message) {
        return record(Problem::Kind::syntax, message, i_ < s_.size() ? i_ + 1 : i_);
    }
    // A value that does not fit the record; placed by place().
    bool fail_data(std::string message);
    // Places a data problem at the current position, if it is not placed yet.
    void place();
    bool failed() const { return problem_.has_value(); }
    // Names the member whose value is at fault, unless a name is set already.
    void tag(std::string path);
    // The first problem recorded (placed here if it was not yet). failed() first.
    Problem take_problem();

private:
    // As peek(), with 0 at the end; and the same, consuming the byte.
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    int next_or_null() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }

    Position position_at(std::size_t offset) const;
    bool record(Problem::Kind kind, std::string_view message, std::size_t at);
    bool string_rest(std::string& out);
    bool skip_string();
    bool escape(std::string* out);
    bool hex4(std::uint32_t& n);
    bool long_integer(bool positive, std::uint64_t sig, double& f);
    bool number_rest(bool positive, std::uint64_t sig, Number& num);
    bool decimal(bool positive, std::uint64_t sig, std::int32_t exp_before, double& f);
    bool exponent(bool positive, std::uint64_t sig, std::int32_t start, double& f);
    bool from_parts(bool positive, std::uint64_t sig, std::int32_t exp10, double& f);
    bool skip_number();

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;  // offset of the first byte of line line_
    std::optional<Problem> problem_;
    bool placed_ = false;
    bool tagged_ = false;
};

}  // namespace ostrand::routes::json_in
