#include "routes/json_reader.hpp"

#include "common/shortest_decimal.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ostrand::routes::json_in {

std::string Problem::describe() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

// Messages of the JSON syntax.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = at(i);
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) { n = 2; lo = 0xA0; }
        else if (c == 0xED) { n = 2; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) { n = 3; lo = 0x90; }
        else if (c == 0xF4) { n = 3; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else return false;
        if (s.size() - i <= n) return false;
        if (at(i + 1) < lo || at(i + 1) > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        i += n + 1;
    }
    return true;
}

// A string as Rust's Debug shows it: quoted, with \" \\ \n \r \t \0 and other
// controls as \u{..}.
std::string debug_quoted(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t control = 0x110000;  // none
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0)
            control = static_cast<unsigned char>(s[i + 1]);  // U+0080..U+009F
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) control = c;
        if (control == 0x110000) {
            out += static_cast<char>(c);
            continue;
        }
        if (control >= 0x80) ++i;  // two bytes
        out += "\\u{";
        if (control >= 0x10) out += hex[control >> 4];
        out += hex[control & 0xF];
        out += '}';
    }
    out += '"';
    return out;
}

// A double as Rust's Display shows it in messages: the shortest digits that read
// back to the same value, in plain decimal (never an exponent), with ".0" when
// there is no fraction: 2.5, 1000.0, 18446744073709552000.0, -0.0.
std::string float_text(double d) {
    std::string out = std::signbit(d) ? "-" : "";
    d = std::fabs(d);
    const auto [digits, exp10] = shortest_decimal(d);
    const int point = exp10 + 1;  // digits before the decimal point
    const int length = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= length) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

const std::array<double, 309>& powers_of_ten() {
    static const auto table = [] {
        std::array<double, 309> t{};
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
        return t;
    }();
    return table;
}

// Whether a * 10 + b overflows `max`.
template <class T>
bool overflows(T a, T b, T max) {
    return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// A number as read: what the "invalid type" message names.
struct Number {
    enum class Kind { u64, i64, f64 } kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string unexpected() const {
        switch (kind) {
        case Kind::u64: return "integer `" + std::to_string(u) + "`";
        case Kind::i64: return "integer `" + std::to_string(i) + "`";
        case Kind::f64: break;
        }
        return "floating point `" + float_text(f) + "`";
    }
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    boost::system::result<Fields, Problem> read(const StructSpec& spec) {
        spec_ = &spec;
        slots_.assign(spec.fields.size(), std::nullopt);
        seen_.assign(spec.fields.size(), false);
        if (!read_record() || !end()) return to_problem();
        return std::move(slots_);
    }

private:
    struct Failure {
        Problem::Kind kind;
        std::string message;
        std::optional<std::size_t> at;  // byte offset; unset until fix_position()
        std::optional<std::string> path;
    };

    // ---- cursor ----

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }
    int next_or_null() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }
    int skip_whitespace() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
        return peek();
    }

    // ---- failures: each returns false so callers can `return fail...` ----

    // The byte just consumed is at fault.
    bool fail(std::string_view message, Problem::Kind kind = Problem::Kind::syntax) {
        failure_ = Failure{kind, std::string(message), i_, std::nullopt};
        return false;
    }
    // The byte about to be read is at fault.
    bool fail_peek(std::string_view message) {
        failure_ = Failure{Problem::Kind::syntax, std::string(message),
                           std::min(s_.size(), i_ + 1), std::nullopt};
        return false;
    }
    // A value that does not fit; placed by fix_position() once its reader is done.
    bool fail_data(std::string message) {
        failure_ = Failure{Problem::Kind::data, std::move(message), std::nullopt, std::nullopt};
        return false;
    }
    void fix_position() {
        if (failure_ && !failure_->at) failure_->at = i_;
    }
    // The innermost member wins: a path is set once.
    void tag(std::string path) {
        if (failure_ && !failure_->path) failure_->path = std::move(path);
    }

    Problem to_problem() const {
        Problem p;
        p.kind = failure_->kind;
        p.path = failure_->path.value_or("");
        p.message = failure_->message;
        const std::size_t at = failure_->at.value_or(i_);
        for (std::size_t k = 0; k < at; ++k) {
            if (s_[k] == '\n') {
                ++p.line;
                p.column = 0;
            } else {
                ++p.column;
            }
        }
        return p;
    }

    // ---- the record ----

    std::string expected_struct() const { return "struct " + std::string(spec_->name); }

    bool read_record() {
        const int c = skip_whitespace();
        bool ok = false;
        if (c == -1) return fail_peek(eof_value);
        if (c == '[') {
            eat();
            ok = read_elements();
            const bool closed = end_list();
            ok = ok && closed;
        } else if (c == '{') {
            eat();
            ok = read_members();
            const bool closed = end_object();
            ok = ok && closed;
        } else {
            ok = invalid_type(expected_struct());
        }
        // The closing bracket has been consumed, if it was there, before a member
        // failure is placed.
        if (!ok) fix_position();
        return ok;
    }

    bool end() {
        if (skip_whitespace() != -1) return fail_peek("trailing characters");
        return true;
    }

    // After a failed member the bracket is still consumed, but its own problem
    // (if any) does not replace the first one.
    bool end_list() {
        const int c = skip_whitespace();
        Failure keep;
        const bool had = failure_.has_value();
        if (had) keep = *failure_;
        bool ok = true;
        if (c == ']') {
            eat();
        } else if (c == ',') {
            eat();
            ok = skip_whitespace() == ']' ? fail_peek("trailing comma")
                                          : fail_peek("trailing characters");
        } else {
            ok = fail_peek(c == -1 ? eof_list : "trailing characters");
        }
        if (had) failure_ = std::move(keep);
        return ok;
    }

    bool end_object() {
        const int c = skip_whitespace();
        Failure keep;
        const bool had = failure_.has_value();
        if (had) keep = *failure_;
        bool ok = true;
        if (c == '}') {
            eat();
        } else if (c == ',') {
            ok = fail_peek("trailing comma");
        } else {
            ok = fail_peek(c == -1 ? eof_object : "trailing characters");
        }
        if (had) failure_ = std::move(keep);
        return ok;
    }

    bool read_elements() {
        const auto& fields = spec_->fields;
        for (std::size_t n = 0; n < fields.size(); ++n) {
            int c = skip_whitespace();
            if (c == -1) return fail_peek(eof_list);
            if (c == ']') {
                return fail_data("invalid length " + std::to_string(n) + ", expected " +
                                 expected_struct() + " with " + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " element" : " elements"));
            }
            if (n != 0) {
                if (c != ',') return fail_peek("expected `,` or `]`");
                eat();
                c = skip_whitespace();
                if (c == ']') return fail_peek("trailing comma");
                if (c == -1) return fail_peek(eof_value);
            }
            if (!read_value(n)) {
                tag("[" + std::to_string(n) + "]");
                return false;
            }
            seen_[n] = true;
        }
        return true;
    }

    bool read_members() {
        const auto& fields = spec_->fields;
        std::string key;
        for (bool first = true;; first = false) {
            int c = skip_whitespace();
            if (c == -1) return fail_peek(eof_object);
            if (c == '}') break;
            if (!first) {
                if (c != ',') return fail_peek("expected `,` or `}`");
                eat();
                c = skip_whitespace();
            }
            if (c == '}') return fail_peek("trailing comma");
            if (c == -1) return fail_peek(eof_value);
            if (c != '"') return fail_peek("key must be a string");
            eat();
            if (!read_string(key)) return false;

            std::size_t n = 0;
            while (n < fields.size() && fields[n].name != key) ++n;
            if (n < fields.size() && seen_[n])
                return fail_data("duplicate field `" + std::string(fields[n].name) + "`");

            c = skip_whitespace();
            if (c == -1) return fail_peek(eof_object);
            if (c != ':') return fail_peek("expected `:`");
            eat();

            const bool ok = n < fields.size() ? read_value(n) : skip_value();
            if (!ok) {
                tag(key);
                return false;
            }
            if (n < fields.size()) seen_[n] = true;
        }
        for (std::size_t n = 0; n < fields.size(); ++n) {
            if (!seen_[n] && fields[n].required)
                return fail_data("missing field `" + std::string(fields[n].name) + "`");
        }
        return true;
    }

    // One member's value into its slot. An optional member takes null as absent.
    bool read_value(std::size_t n) {
        const FieldSpec& f = spec_->fields[n];
        if (!f.required) {
            const int c = skip_whitespace();
            if (c == -1) return fail_peek(eof_value);
            if (c == 'n') {
                eat();
                return ident("ull");
            }
        }
        if (f.kind == FieldKind::string) {
            std::string s;
            if (!read_string_value(s)) return false;
            slots_[n] = std::move(s);
            return true;
        }
        std::uint64_t v = 0;
        if (!read_u64_value(f, v)) return false;
        slots_[n] = v;
        return true;
    }

    bool read_string_value(std::string& out) {
        const int c = skip_whitespace();
        if (c == -1) return fail_peek(eof_value);
        if (c != '"') return invalid_type("a string");
        eat();
        return read_string(out);
    }

    bool read_u64_value(const FieldSpec& f, std::uint64_t& out) {
        const int c = skip_whitespace();
        if (c == -1) return fail_peek(eof_value);
        Number num;
        if (c == '-') {
            eat();
            if (!integer(false, num)) return false;
        } else if (is_digit(c)) {
            if (!integer(true, num)) return false;
        } else {
            return invalid_type("u64");
        }
        bool ok = true;
        if (num.kind == Number::Kind::i64) {
            ok = fail_data("invalid value: " + num.unexpected() + ", expected u64");
        } else if (num.kind == Number::Kind::f64) {
            ok = fail_data("invalid type: " + num.unexpected() + ", expected u64");
        } else if (num.u > f.max) {
            ok = fail_data("invalid value: " + num.unexpected() + ", expected " +
                           std::string(f.above_max_expected));
        } else {
            out = num.u;
        }
        fix_position();
        return ok;
    }

    // The value at hand is of the wrong kind: read it whole when it is a scalar
    // (so its text can be named) and report what it is.
    bool invalid_type(std::string_view expected) {
        std::string what;
        const int c = peek_or_null();
        if (c == 'n' || c == 't' || c == 'f') {
            eat();
            if (!ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == '-' || is_digit(c)) {
            if (c == '-') eat();
            Number num;
            if (!integer(c != '-', num)) return false;
            what = num.unexpected();
        } else if (c == '"') {
            eat();
            std::string s;
            if (!read_string(s)) return false;
            what = "string " + debug_quoted(s);
        } else if (c == '[') {
            what = "sequence";
        } else if (c == '{') {
            what = "map";
        } else {
            return fail_peek("expected value");
        }
        fail_data("invalid type: " + what + ", expected " + std::string(expected));
        fix_position();
        return false;
    }

    bool ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ == s_.size()) return fail(eof_value);
            if (s_[i_++] != want) return fail("expected ident");
        }
        return true;
    }

    // ---- strings (the opening quote already consumed) ----

    bool read_string(std::string& out) {
        out.clear();
        for (;;) {
            std::size_t start = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
                   static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            out.append(s_.substr(start, i_ - start));
            if (i_ == s_.size()) return fail(eof_string);
            const char c = s_[i_++];
            if (c == '"') return valid_utf8(out) || fail("invalid unicode code point");
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape(&out)) return false;
        }
    }

    bool skip_string() {
        for (;;) {
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
                   static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            if (i_ == s_.size()) return fail(eof_string);
            if (s_[i_] == '"') {
                ++i_;
                return true;
            }
            if (s_[i_] != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++i_;
            if (!escape(nullptr)) return false;
        }
    }

    // After a backslash. `out` null: skipping, where any four hex digits will do.
    bool escape(std::string* out) {
        if (i_ == s_.size()) return fail(eof_string);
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
        default: return fail(invalid_escape);
        }
        if (plain != 0) {
            if (out) *out += plain;
            return true;
        }
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (!out) return true;
        if (n >= 0xDC00 && n <= 0xDFFF) return fail(lone_surrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(*out, n);
            return true;
        }
        // A leading surrogate must be followed by \u and a trailing one.
        for (char want : {'\\', 'u'}) {
            if (i_ == s_.size()) return fail(eof_string);
            if (s_[i_++] != want) return fail("unexpected end of hex escape");
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(lone_surrogate);
        append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    bool hex4(std::uint32_t& n) {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return fail(eof_string);
        }
        n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i_ + k]);
            ok = ok && h >= 0;
            n = n * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        i_ += 4;
        return ok || fail(invalid_escape);
    }

    // ---- numbers read for a value ----

    // After an optional '-'. Integers that outgrow u64 go on as doubles.
    bool integer(bool positive, Number& num) {
        if (i_ == s_.size()) return fail(eof_value);
        const int c = s_[i_++];
        if (c == '0') {
            if (is_digit(peek_or_null())) return fail_peek(invalid_number);
            return number_rest(positive, 0, num);
        }
        if (c < '1' || c > '9') return fail(invalid_number);
        std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
        while (is_digit(peek_or_null())) {
            const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
            if (overflows(sig, digit, u64_max)) {
                num.kind = Number::Kind::f64;
                return long_integer(positive, sig, num.f);
            }
            eat();
            sig = sig * 10 + digit;
        }
        return number_rest(positive, sig, num);
    }

    bool number_rest(bool positive, std::uint64_t sig, Number& num) {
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
        if (neg >= 0) {
            num.kind = Number::Kind::f64;
            num.f = -static_cast<double>(sig);
        } else {
            num.kind = Number::Kind::i64;
            num.i = neg;
        }
        return true;
    }

    bool long_integer(bool positive, std::uint64_t sig, double& f) {
        std::int32_t exp = 0;
        for (;;) {
            const int c = peek_or_null();
            if (is_digit(c)) {
                eat();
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

    bool decimal(bool positive, std::uint64_t sig, std::int32_t exp_before, double& f) {
        eat();  // '.'
        std::int32_t exp_after = 0;
        while (is_digit(peek_or_null())) {
            const auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
            if (overflows(sig, digit, u64_max)) {
                while (is_digit(peek_or_null())) eat();
                const int c = peek_or_null();
                if (c == 'e' || c == 'E') return exponent(positive, sig, exp_before + exp_after, f);
                return from_parts(positive, sig, exp_before + exp_after, f);
            }
            eat();
            sig = sig * 10 + digit;
            --exp_after;
        }
        if (exp_after == 0) return fail_peek(i_ < s_.size() ? invalid_number : eof_value);
        const int c = peek_or_null();
        if (c == 'e' || c == 'E') return exponent(positive, sig, exp_before + exp_after, f);
        return from_parts(positive, sig, exp_before + exp_after, f);
    }

    bool exponent(bool positive, std::uint64_t sig, std::int32_t start, double& f) {
        eat();  // 'e'
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            eat();
            positive_exp = false;
        }
        if (i_ == s_.size()) return fail(eof_value);
        const int first = s_[i_++];
        if (!is_digit(first)) return fail(invalid_number);
        std::int32_t exp = first - '0';
        while (is_digit(peek_or_null())) {
            const std::int32_t digit = peek_or_null() - '0';
            eat();
            if (overflows(exp, digit, i32_max)) {
                // Far beyond any double: zero, or out of range.
                if (sig != 0 && positive_exp) return fail("number out of range");
                while (is_digit(peek_or_null())) eat();
                f = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + digit;
        }
        const std::int64_t wide = positive_exp ? std::int64_t{start} + exp : std::int64_t{start} - exp;
        const auto clamped = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(), i32_max));
        return from_parts(positive, sig, clamped, f);
    }

    bool from_parts(bool positive, std::uint64_t sig, std::int32_t exp10, double& f) {
        const auto& pow10 = powers_of_ten();
        double v = static_cast<double>(sig);
        std::int64_t e = exp10;
        for (;;) {
            const std::int64_t mag = e < 0 ? -e : e;
            if (mag < static_cast<std::int64_t>(pow10.size())) {
                if (e >= 0) {
                    v *= pow10[static_cast<std::size_t>(mag)];
                    if (std::isinf(v)) return fail("number out of range");
                } else {
                    v /= pow10[static_cast<std::size_t>(mag)];
                }
                break;
            }
            if (v == 0) break;
            if (e >= 0) return fail("number out of range");
            v /= 1e308;
            e += 308;
        }
        f = positive ? v : -v;
        return true;
    }

    // ---- skipping a value of any depth, without recursion ----

    bool skip_value() {
        std::string open;  // enclosing '[' / '{', innermost last
        for (;;) {
            const int c = skip_whitespace();
            char frame = 0;
            switch (c) {
            case -1: return fail_peek(eof_value);
            case 'n': eat(); if (!ident("ull")) return false; break;
            case 't': eat(); if (!ident("rue")) return false; break;
            case 'f': eat(); if (!ident("alse")) return false; break;
            case '-': eat(); if (!skip_number()) return false; break;
            case '"': eat(); if (!skip_string()) return false; break;
            case '[':
            case '{': eat(); frame = static_cast<char>(c); break;
            default:
                if (!is_digit(c)) return fail_peek("expected value");
                if (!skip_number()) return false;
            }

            bool after_value = frame == 0;
            if (after_value) {
                if (open.empty()) return true;
                frame = open.back();
                open.pop_back();
            }
            // Close finished containers until a comma or the first member.
            for (;;) {
                const int d = skip_whitespace();
                if (d == ',' && after_value) {
                    eat();
                    break;
                }
                const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
                if (!closes) {
                    if (d == -1) return fail_peek(frame == '[' ? eof_list : eof_object);
                    if (after_value)
                        return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    break;
                }
                eat();
                if (open.empty()) return true;
                frame = open.back();
                open.pop_back();
                after_value = true;
            }
            if (frame == '{') {
                const int k = skip_whitespace();
                if (k == -1) return fail_peek(eof_object);
                if (k != '"') return fail_peek("key must be a string");
                eat();
                if (!skip_string()) return false;
                const int colon = skip_whitespace();
                if (colon == -1) return fail_peek(eof_object);
                if (colon != ':') return fail_peek("expected `:`");
                eat();
            }
            open.push_back(frame);
        }
    }

    bool skip_number() {
        const int c = next_or_null();
        if (c == '0') {
            if (is_digit(peek_or_null())) return fail_peek(invalid_number);
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek_or_null())) eat();
        } else {
            return fail(invalid_number);
        }
        if (peek_or_null() == '.') {
            eat();
            if (!is_digit(peek_or_null())) return fail_peek(invalid_number);
            while (is_digit(peek_or_null())) eat();
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            if (!is_digit(next_or_null())) return fail(invalid_number);
            while (is_digit(peek_or_null())) eat();
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    const StructSpec* spec_ = nullptr;
    Fields slots_;
    std::vector<bool> seen_;
    std::optional<Failure> failure_;
};

}  // namespace

boost::system::result<Fields, Problem> read_struct(std::string_view text, const StructSpec& spec) {
    return Reader(text).read(spec);
}

}  // namespace ostrand::routes::json_in
