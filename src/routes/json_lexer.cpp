/*
 * Reads JSON tokens out of a text held in memory, moving one index, i_, forward over strings,
 * numbers and literals, or over a whole value nobody needs. The reading methods return false on a
 * fault, and the first fault is the one kept: later ones leave problem_ alone, so a caller can
 * just pass false upward. A fault found in the text gets its line and column at once, while one
 * about the data gets them later through place(), and a path can be attached once with tag().
 * take_problem() is for after a failure and hands the finished problem over.
 */
#include "routes/json_lexer.hpp"
#include "common/hex.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace ostrand::routes::json_in {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

bool is_digit(int c) { return c >= '0' && c <= '9'; }

using common::hex_value;

// Takes a code point that is not a surrogate: escape() has refused those or joined them in pairs
// before calling. For U+20AC the third branch gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// 1e0 .. 1e308, each the double nearest to it.
const std::array<double, 309>& powers_of_ten() {
    static const auto table = [] {
        std::array<double, 309> t{};
        char text[8] = {'1', 'e'};
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Parsing the text "1e<i>" rounds each power once, where multiplying by ten repeatedly
            // would add up rounding errors. The longest text, "1e308", fits the eight bytes.
            const auto digits = std::to_chars(text + 2, text + sizeof text, i).ptr;
            std::from_chars(text, digits, t[i]);
        }
        return t;
    }();
    return table;
}

// Whether a * 10 + b overflows `max`.
template <class T>
bool overflows(T a, T b, T max) {
    // Tested before the multiplication, so nothing wraps. With the u64 maximum
    // 18446744073709551615, a = 1844674407370955161 still takes b = 5 but not b = 6.
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// Bytes that a string holds as they are: not the closing quote, not a backslash,
// not a control character.
bool is_plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

}  // namespace

// ---- where, and problems ----

Position Lexer::position_at(std::size_t offset) const {
    // Line feeds consumed outside whitespace (only ever the byte at fault) are
    // counted here.
    Position p{line_, 0};
    // The count resumes from the last line start known, so `offset` must not lie before
    // line_start_, or the subtraction below wraps.
    std::size_t start = line_start_;
    for (std::size_t k = line_start_; k < offset; ++k) {
        if (s_[k] == '\n') {
            ++p.line;
            start = k + 1;
        }
    }
    // Columns count bytes, not characters. An offset just past a line feed gives column 0 of the
    // next line.
    p.column = offset - start;
    return p;
}

// Returns false in either case, so that a caller can report and give up in one return statement.
bool Lexer::record(Problem::Kind kind, std::string_view message, std::size_t at) {
    if (problem_) return false;
    problem_.emplace();
    problem_->kind = kind;
    problem_->message = message;
    const auto where = position_at(at);
    problem_->line = where.line;
    problem_->column = where.column;
    placed_ = true;
    return false;
}

// The position stays open until place() is called, and is then wherever the lexer stands at that
// moment.
bool Lexer::fail_data(std::string message) {
    if (problem_) return false;
    problem_.emplace();
    problem_->kind = Problem::Kind::data;
    problem_->message = std::move(message);
    placed_ = false;
    return false;
}

// Does nothing without a problem or when the position is already known, so repeated calls cannot
// move it.
void Lexer::place() {
    if (!problem_ || placed_) return;
    const auto where = position();
    problem_->line = where.line;
    problem_->column = where.column;
    placed_ = true;
}

// The first path given after a fault stays. Callers further out may tag again on the way up
// without overwriting it.
void Lexer::tag(std::string path) {
    if (!problem_ || tagged_) return;
    problem_->path = std::move(path);
    tagged_ = true;
}

// Needs a recorded problem, since the optional is dereferenced unchecked. It is moved from but not
// reset, so the lexer still counts as failed afterwards.
Problem Lexer::take_problem() {
    place();
    return std::move(*problem_);
}

// ---- literals ----

bool Lexer::literal(std::string_view rest) {
    // The caller has consumed the first letter, hence "ull" for null. A byte is consumed before it
    // is compared, so on a mismatch i_ is already past the wrong one.
    for (char want : rest) {
        if (i_ == s_.size()) return fail(says::eof_value);
        if (s_[i_++] != want) return fail(says::expected_ident);
    }
    return true;
}

// ---- strings (the opening quote already consumed) ----

bool Lexer::string(std::string& out) {
    out.clear();
    return string_rest(out);
}

// A string without escapes comes back as a view into the text, with no copy. Otherwise it is built
// in `scratch` and `out` points there, so the view lasts only until `scratch` changes.
bool Lexer::string(std::string& scratch, std::string_view& out) {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_plain(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return is_valid_utf8(out) || fail(says::invalid_code_point);
    }
    // The plain bytes already passed are carried over and string_rest() appends from i_ on: for
    // a\nb, scratch starts as "a" and the backslash is read next.
    scratch.assign(s_.substr(start, i_ - start));
    if (!string_rest(scratch)) return false;
    out = scratch;
    return true;
}

bool Lexer::string_rest(std::string& out) {
    for (;;) {
        const std::size_t start = i_;
        while (i_ < s_.size() && is_plain(s_[i_])) ++i_;
        out.append(s_.substr(start, i_ - start));
        if (i_ == s_.size()) return fail(says::eof_string);
        const char c = s_[i_++];
        // UTF-8 is checked over the whole string at its closing quote, so a bad escape or control
        // character earlier in it is reported first.
        if (c == '"') return is_valid_utf8(out) || fail(says::invalid_code_point);
        // A plain run stops only at a quote, a backslash or a control character, so this is the
        // third.
        if (c != '\\') return fail(says::control_character);
        if (!escape(&out)) return false;
    }
}

// Looks only for the end of the string: its UTF-8 is not checked. The offending control character
// is left unread here, whereas string_rest() has consumed it.
bool Lexer::skip_string() {
    for (;;) {
        while (i_ < s_.size() && is_plain(s_[i_])) ++i_;
        if (i_ == s_.size()) return fail(says::eof_string);
        if (s_[i_] == '"') {
            ++i_;
            return true;
        }
        if (s_[i_] != '\\') return fail(says::control_character);
        ++i_;
        if (!escape(nullptr)) return false;
    }
}

// After a backslash. `out` null: skipping, where any four hex digits will do.
bool Lexer::escape(std::string* out) {
    if (i_ == s_.size()) return fail(says::eof_string);
    const char c = s_[i_++];
    char plain = 0;
    switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(says::invalid_escape);
    }
    if (plain != 0) {
        if (out) *out += plain;
        return true;
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (!out) return true;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(says::lone_surrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(*out, n);
        return true;
    }
    // A leading surrogate must be followed by \u and a trailing one.
    for (char want : {'\\', 'u'}) {
        if (i_ == s_.size()) return fail(says::eof_string);
        if (s_[i_++] != want) return fail(says::end_of_hex_escape);
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(says::lone_surrogate);
    // Each half carries ten bits: D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600. The
    // largest pair gives 0x10FFFF, so four UTF-8 bytes are enough.
    append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

bool Lexer::hex4(std::uint32_t& n) {
    // With fewer than four bytes left the text counts as ended, whatever those bytes are.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail(says::eof_string);
    }
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(s_[i_ + k]);
        ok = ok && h >= 0;
        n = n * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    // All four bytes are consumed even when one is not a hex digit, so the fault is reported after
    // the group. `n` is then meaningless.
    i_ += 4;
    return ok || fail(says::invalid_escape);
}

// ---- numbers read for a value ----
//
// As serde_json reads them without its float_roundtrip feature: the significand's
// digits as a u64, the power of ten as an i32, then one multiplication or division
// by a power of ten. That double is what a refusal names, so it is kept even where
// it is not the nearest one to the text (std::from_chars would be): the text of a
// refusal stays the one serde_json gives.

bool Lexer::number(bool positive, Number& num) {
    // Starts at the first digit; `positive` is false when a minus sign came before it.
    if (i_ == s_.size()) return fail(says::eof_value);
    const int c = s_[i_++];
    if (c == '0') {
        // A leading zero must stand alone: 0.5 goes on to number_rest(), 01 is refused.
        if (is_digit(peek_or_null())) return fail_peek(says::invalid_number);
        return number_rest(positive, 0, num);
    }
    if (c < '1' || c > '9') return fail(says::invalid_number);
    std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
        // The digit that does not fit is left unread for long_integer() to count:
        // 18446744073709551616 goes on as 1844674407370955161 with one digit to come, thus times
        // 10.
        if (overflows(sig, digit, u64_max)) {
            // Integers that outgrow u64 go on as doubles.
            num.kind = Number::Kind::f64;
            return long_integer(positive, sig, num.f);
        }
        ++i_;
        sig = sig * 10 + digit;
    }
    return number_rest(positive, sig, num);
}

bool Lexer::number_rest(bool positive, std::uint64_t sig, Number& num) {
    const int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') {
        num.kind = Number::Kind::f64;
        return c == '.' ? decimal(positive, sig, 0, num.f) : exponent(positive, sig, 0, num.f);
    }
    if (positive) {
        num.kind = Number::Kind::u64;
        num.u = sig;
        return true;
    }
    // -0 and values below i64's range read as doubles.
    const auto neg = static_cast<std::int64_t>(0 - sig);
    // The wrapped negation is below zero exactly when -sig fits i64 and is not 0. A sig of 2^63
    // gives the i64 minimum; 2^63 + 1 wraps to 2^63 - 1, and 0 stays 0, so both become doubles,
    // the latter keeping its sign as -0.0.
    if (neg >= 0) {
        num.kind = Number::Kind::f64;
        num.f = -static_cast<double>(sig);
    } else {
        num.kind = Number::Kind::i64;
        num.i = neg;
    }
    return true;
}

// `sig` is full, so each further integer digit is dropped and raises the power of ten by one
// instead.
bool Lexer::long_integer(bool positive, std::uint64_t sig, double& f) {
    std::int32_t exp = 0;
    for (;;) {
        const int c = peek_or_null();
        if (is_digit(c)) {
            ++i_;
            ++exp;
        } else if (c == '.') {
            return decimal(positive, sig, exp, f);
        } else if (c == 'e' || c == 'E') {
            return exponent(positive, sig, exp, f);
        } else {
            return from_parts(positive, sig, exp, f);
        }
    }
}

// `exp_before` is the power owed to dropped integer digits; each fraction digit taken lowers the
// total by one. 12.34 becomes 1234 with exponent -2.
bool Lexer::decimal(bool positive, std::uint64_t sig, std::int32_t exp_before, double& f) {
    ++i_;  // '.'
    std::int32_t exp_after = 0;
    while (is_digit(peek_or_null())) {
        const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
        // Once `sig` is full the remaining fraction digits are passed over without touching the
        // exponent, since leaving them out does not shift the digits kept.
        if (overflows(sig, digit, u64_max)) {
            while (is_digit(peek_or_null())) ++i_;
            const int c = peek_or_null();
            if (c == 'e' || c == 'E') return exponent(positive, sig, exp_before + exp_after, f);
            return from_parts(positive, sig, exp_before + exp_after, f);
        }
        ++i_;
        sig = sig * 10 + digit;
        --exp_after;
    }
    // No digit followed the point, as in `1.` or `1.e5`. The overflow branch above needs no such
    // check because it has seen a digit.
    if (exp_after == 0) return fail_peek(i_ < s_.size() ? says::invalid_number : says::eof_value);
    const int c = peek_or_null();
    if (c == 'e' || c == 'E') return exponent(positive, sig, exp_before + exp_after, f);
    return from_parts(positive, sig, exp_before + exp_after, f);
}

bool Lexer::exponent(bool positive, std::uint64_t sig, std::int32_t start, double& f) {
    ++i_;  // 'e'
    bool positive_exp = true;
    if (peek_or_null() == '+') {
        ++i_;
    } else if (peek_or_null() == '-') {
        ++i_;
        positive_exp = false;
    }
    if (i_ == s_.size()) return fail(says::eof_value);
    const int first = s_[i_++];
    if (!is_digit(first)) return fail(says::invalid_number);
    std::int32_t exp = first - '0';
    while (is_digit(peek_or_null())) {
        const std::int32_t digit = peek_or_null() - '0';
        ++i_;
        // Zero stays zero under any exponent, as in 0e99999999999, and a huge negative exponent
        // ends at zero too. The remaining digits are still consumed, so that i_ ends after the
        // number.
        if (overflows(exp, digit, i32_max)) {
            // Far beyond any double: zero, or out of range.
            if (sig != 0 && positive_exp) return fail(says::number_out_of_range);
            while (is_digit(peek_or_null())) ++i_;
            f = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    // Added in 64 bits, as two i32 values can exceed 32. Clamping loses nothing: exponents that
    // large still mean zero or out of range in from_parts().
    const std::int64_t wide = positive_exp ? std::int64_t{start} + exp : std::int64_t{start} - exp;
    const auto clamped = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(), i32_max));
    return from_parts(positive, sig, clamped, f);
}

bool Lexer::from_parts(bool positive, std::uint64_t sig, std::int32_t exp10, double& f) {
    const auto& pow10 = powers_of_ten();
    double v = static_cast<double>(sig);
    std::int64_t e = exp10;
    for (;;) {
        // Taken in 64 bits because the i32 minimum has no positive counterpart in 32.
        const std::int64_t mag = e < 0 ? -e : e;
        if (mag < static_cast<std::int64_t>(pow10.size())) {
            if (e >= 0) {
                v *= pow10[static_cast<std::size_t>(mag)];
                // A power within the table can still overflow: 2e308 becomes infinite here and is
                // refused.
                if (std::isinf(v)) return fail(says::number_out_of_range);
            } else {
                v /= pow10[static_cast<std::size_t>(mag)];
            }
            break;
        }
        // Ends the loop for 0e400, and for very negative exponents as soon as v has shrunk to
        // zero, instead of stepping on by 308 each time.
        if (v == 0) break;
        if (e >= 0) return fail(says::number_out_of_range);
        // Exponents below -308 are applied in steps: 1e-310 is first divided by 1e308, leaving e =
        // -2, then by 100.
        v /= 1e308;
        e += 308;
    }
    f = positive ? v : -v;
    return true;
}

// ---- skipping a value of any depth, without recursion ----

bool Lexer::skip_value() {
    // One byte per open container, so deep nesting grows this string and not the call stack.
    std::string open;  // enclosing '[' / '{', innermost last
    for (;;) {
        const int c = skip_whitespace();
        char frame = 0;
        switch (c) {
        case -1: return fail_peek(says::eof_value);
        case 'n': ++i_; if (!literal("ull")) return false; break;
        case 't': ++i_; if (!literal("rue")) return false; break;
        case 'f': ++i_; if (!literal("alse")) return false; break;
        case '-': ++i_; if (!skip_number()) return false; break;
        case '"': ++i_; if (!skip_string()) return false; break;
        case '[':
        case '{': ++i_; frame = static_cast<char>(c); break;
        default:
            if (!is_digit(c)) return fail_peek(says::expected_value);
            if (!skip_number()) return false;
        }

        // `frame` is the container whose next token decides what follows: the one just opened, or
        // the one around the value just read. Only after a value may a comma come; just after
        // opening, only a closing bracket or a first member.
        bool after_value = frame == 0;
        if (after_value) {
            // The outermost value is complete. What follows it is left unread for the caller.
            if (open.empty()) return true;
            frame = open.back();
            open.pop_back();
        }
        // Close finished containers until a comma or the first member.
        for (;;) {
            const int d = skip_whitespace();
            if (d == ',' && after_value) {
                ++i_;
                break;
            }
            const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d == -1) return fail_peek(frame == '[' ? says::eof_list : says::eof_object);
                if (after_value)
                    return fail_peek(frame == '[' ? says::expected_list_comma : says::expected_object_comma);
                // A wrong closing bracket in a new container also lands here, as in `[}`, and is
                // refused below as a missing value or key.
                break;
            }
            ++i_;
            if (open.empty()) return true;
            frame = open.back();
            open.pop_back();
            // A closed container is itself a value of the one around it, so the loop goes on
            // there: in [1,{"a":2}] the } leads straight to the ].
            after_value = true;
        }
        // The key and colon are read here, so that the top of the outer loop meets only values. A
        // trailing comma therefore fails: `{"a":1,}` for want of a key, `[1,]` for want of a
        // value.
        if (frame == '{') {
            const int k = skip_whitespace();
            if (k == -1) return fail_peek(says::eof_object);
            if (k != '"') return fail_peek(says::key_must_be_string);
            ++i_;
            if (!skip_string()) return false;
            const int colon = skip_whitespace();
            if (colon == -1) return fail_peek(says::eof_object);
            if (colon != ':') return fail_peek(says::expected_colon);
            ++i_;
        }
        // Puts back the container popped above, or enters the new one, before its next value is
        // read.
        open.push_back(frame);
    }
}

// Checks the form only, not the size: 1e999 is skipped without complaint although number() refuses
// it. A minus sign has been consumed by the caller.
bool Lexer::skip_number() {
    const int c = next_or_null();
    if (c == '0') {
        if (is_digit(peek_or_null())) return fail_peek(says::invalid_number);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_null())) ++i_;
    } else {
        return fail(says::invalid_number);
    }
    if (peek_or_null() == '.') {
        ++i_;
        if (!is_digit(peek_or_null())) return fail_peek(says::invalid_number);
        while (is_digit(peek_or_null())) ++i_;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        ++i_;
        if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
        if (!is_digit(next_or_null())) return fail(says::invalid_number);
        while (is_digit(peek_or_null())) ++i_;
    }
    return true;
}

}  // namespace ostrand::routes::json_in
