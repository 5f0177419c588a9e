// The binder: the record's object or array, its members, and what a value that
// does not fit is reported as. The lexical half is in json_lexer.cpp.

#include "routes/json_reader.hpp"

#include "common/hex.hpp"
#include "common/shortest_decimal.hpp"
#include "routes/json_lexer.hpp"

#include <charconv>
#include <cmath>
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

// A string as Rust's Debug shows it: quoted, with \" \\ \n \r \t \0 and other
// controls as \u{..}.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // One past the highest code point, so no byte and no decoded control can equal it.
        std::uint32_t control = 0x110000;  // none
        // These controls are encoded as 0xC2 and a second byte equal to the code point itself, so
        // U+0085 (C2 85) needs no decoding. From C2 A0 on the character is not a control and is
        // copied as it is.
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
        // Everything else goes through byte by byte, which leaves the other multi-byte characters
        // whole.
        if (control == 0x110000) {
            out += static_cast<char>(c);
            continue;
        }
        // The loop's own step passes only the 0xC2; without this one the second byte would be
        // written again as a stray byte.
        if (control >= 0x80) ++i;  // two bytes
        out += "\\u{";
        if (control >= 0x10) out += common::hex_digit(control >> 4);
        out += common::hex_digit(control);
        out += '}';
    }
    out += '"';
    return out;
}

// An integer's decimal text.
template <class T>
std::string integer_text(T value) {
    // The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars cannot run out of room and its error code is not looked at.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// A double as Rust's Display shows it in messages: the shortest digits that read
// back to the same value (std::to_chars's), in plain decimal (never an exponent),
// with ".0" when there is no fraction: 2.5, 1000.0, 18446744073709552000.0, -0.0.
std::string float_text(double d) {
    // signbit and not d < 0, which is false for -0.0 and would lose its sign.
    std::string out = std::signbit(d) ? "-" : "";
    d = std::fabs(d);
    const auto [digits, exp10] = shortest_decimal(d);
    // Digits "25" with exp10 0 give point 1 and "2.5"; "1" with exp10 3 gives point 4, three zeros
    // added and "1000.0"; "5" with exp10 -2 gives point -1 and "0.05".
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

// What an "invalid type" or "invalid value" message names a number as.
std::string unexpected(const Number& num) {
    switch (num.kind) {
    case Number::Kind::u64: return "integer `" + integer_text(num.u) + "`";
    case Number::Kind::i64: return "integer `" + integer_text(num.i) + "`";
    case Number::Kind::f64: break;
    }
    return "floating point `" + float_text(num.f) + "`";
}

// Decides both whether null is taken in read_value() and whether read_members() lets the member be
// missing.
bool is_optional(const detail::Slot& slot) {
    return std::holds_alternative<std::optional<std::string>*>(slot) ||
           std::holds_alternative<std::optional<std::uint64_t>*>(slot);
}

// Reads one text once: the lexer's position and seen_ only move forward. A step that returns false
// has left its problem in lex_, where read() fetches the first one. The text, the name and the
// bindings are views, so they must outlive the call.
class Binder {
public:
    Binder(std::string_view text, std::string_view record, std::span<const detail::Binding> fields)
        : lex_(text), record_(record), fields_(fields) {}

    boost::system::result<void, Problem> read() {
        if (!read_record() || !end()) return lex_.take_problem();
        return {};
    }

private:
    using Kind = Problem::Kind;

    std::string expected_struct() const { return "struct " + std::string(record_); }

    // n must stay below 64, as a wider shift is undefined; read_struct() asserts that limit at
    // compile time.
    bool seen(std::size_t n) const { return (seen_ >> n) & 1u; }
    void see(std::size_t n) { seen_ |= std::uint64_t{1} << n; }

    // ---- the record ----

    bool read_record() {
        const int c = lex_.skip_whitespace();
        bool ok = false;
        if (c == -1) return lex_.fail_peek(says::eof_value);
        if (c == '[') {
            lex_.advance();
            ok = read_elements();
            ok = end_list() && ok;
        } else if (c == '{') {
            lex_.advance();
            ok = read_members();
            // The call stands left of && so that it runs after a failure too. For `{}` with a
            // required member, the missing field is found with the brace still unread;
            // end_object() consumes it and place() then reports column 2, not 1.
            ok = end_object() && ok;
        } else {
            ok = invalid_type(expected_struct());
        }
        // The closing bracket has been consumed, if it was there, before a member
        // failure is placed.
        if (!ok) lex_.place();
        return ok;
    }

    bool end() {
        if (lex_.skip_whitespace() != -1) return lex_.fail_peek(says::trailing_characters);
        return true;
    }

    // After a failed member the bracket is still consumed, but its own problem
    // (if any) does not replace the first one (the lexer keeps the first).
    bool end_list() {
        // read_elements() stops after the last member, so a longer array shows up here as a comma:
        // with two members `["a",1,2]` is trailing characters, `["a",1,]` a trailing comma.
        const int c = lex_.skip_whitespace();
        if (c == ']') {
            lex_.advance();
            return true;
        }
        if (c == ',') {
            lex_.advance();
            return lex_.fail_peek(lex_.skip_whitespace() == ']' ? says::trailing_comma
                                                                : says::trailing_characters);
        }
        return lex_.fail_peek(c == -1 ? says::eof_list : says::trailing_characters);
    }

    bool end_object() {
        // After a success read_members() has stopped right at '}', so the other branches are
        // reached only after a failure, when their problem is dropped.
        const int c = lex_.skip_whitespace();
        if (c == '}') {
            lex_.advance();
            return true;
        }
        if (c == ',') return lex_.fail_peek(says::trailing_comma);
        return lex_.fail_peek(c == -1 ? says::eof_object : says::trailing_characters);
    }

    bool read_elements() {
        const std::size_t count = fields_.size();
        for (std::size_t n = 0; n < count; ++n) {
            int c = lex_.skip_whitespace();
            if (c == -1) return lex_.fail_peek(says::eof_list);
            // An array that ends before its turn is well-formed but too short, hence a data
            // problem: `["a"]` for two members is "invalid length 1", placed behind the bracket
            // once end_list() has consumed it.
            if (c == ']') {
                return lex_.fail_data("invalid length " + integer_text(n) + ", expected " +
                                      expected_struct() + " with " + integer_text(count) +
                                      (count == 1 ? " element" : " elements"));
            }
            if (n != 0) {
                if (c != ',') return lex_.fail_peek(says::expected_list_comma);
                lex_.advance();
                c = lex_.skip_whitespace();
                if (c == ']') return lex_.fail_peek(says::trailing_comma);
                if (c == -1) return lex_.fail_peek(says::eof_value);
            }
            // Sets the element's index as the path, as in "[1]", for a problem inside the value;
            // problems with commas and brackets get no path.
            if (!read_value(fields_[n])) {
                lex_.tag("[" + integer_text(n) + "]");
                return false;
            }
            see(n);
        }
        return true;
    }

    bool read_members() {
        for (bool first = true;; first = false) {
            int c = lex_.skip_whitespace();
            if (c == -1) return lex_.fail_peek(says::eof_object);
            if (c == '}') break;
            if (!first) {
                if (c != ',') return lex_.fail_peek(says::expected_object_comma);
                lex_.advance();
                c = lex_.skip_whitespace();
            }
            if (c == '}') return lex_.fail_peek(says::trailing_comma);
            if (c == -1) return lex_.fail_peek(says::eof_value);
            if (c != '"') return lex_.fail_peek(says::key_must_be_string);
            lex_.advance();
            // A view of the text, or of key_scratch_ when the key has escapes. It must last until
            // the tag below, so nothing may write key_scratch_ while the value is read.
            std::string_view key;
            if (!lex_.string(key_scratch_, key)) return false;

            std::size_t n = 0;
            while (n < fields_.size() && fields_[n].name != key) ++n;
            const bool known = n < fields_.size();
            // Checked before the colon and the value are read, so the repeat's value never reaches
            // the record. A member given as null counts as seen; an unknown key may repeat.
            if (known && seen(n))
                return lex_.fail_data("duplicate field `" + std::string(fields_[n].name) + "`");

            c = lex_.skip_whitespace();
            if (c == -1) return lex_.fail_peek(says::eof_object);
            if (c != ':') return lex_.fail_peek(says::expected_colon);
            lex_.advance();

            if (!(known ? read_value(fields_[n]) : lex_.skip_value())) {
                lex_.tag(std::string(key));
                return false;
            }
            if (known) see(n);
        }
        // Runs only once the closing brace is in sight, so a problem inside the object comes
        // before a missing member. The first one missing in the record's order is named, whatever
        // order the text used.
        for (std::size_t n = 0; n < fields_.size(); ++n) {
            if (!seen(n) && !is_optional(fields_[n].slot))
                return lex_.fail_data("missing field `" + std::string(fields_[n].name) + "`");
        }
        return true;
    }

    // ---- one member's value, straight into the record ----

    // An optional member takes null as absent.
    bool read_value(const detail::Binding& f) {
        // Null leaves the slot as the record was initialised. A required member does not stop
        // here, so its null ends in invalid_type() as "invalid type: null".
        if (is_optional(f.slot)) {
            const int c = lex_.skip_whitespace();
            if (c == -1) return lex_.fail_peek(says::eof_value);
            if (c == 'n') {
                lex_.advance();
                return lex_.literal("ull");
            }
        }
        struct Into {
            Binder& b;
            const detail::Binding& f;
            bool operator()(std::string* s) const { return b.read_string_value(*s); }
            bool operator()(std::optional<std::string>* s) const { return b.read_string_value(s->emplace()); }
            bool operator()(std::uint64_t* v) const { return b.read_u64_value(f, *v); }
            bool operator()(std::optional<std::uint64_t>* v) const {
                // Read into a local first, so the optional is set only by a number that was
                // accepted.
                std::uint64_t got = 0;
                if (!b.read_u64_value(f, got)) return false;
                *v = got;
                return true;
            }
        };
        return std::visit(Into{*this, f}, f.slot);
    }

    bool read_string_value(std::string& out) {
        const int c = lex_.skip_whitespace();
        if (c == -1) return lex_.fail_peek(says::eof_value);
        if (c != '"') return invalid_type("a string");
        lex_.advance();
        return lex_.string(out);
    }

    bool read_u64_value(const detail::Binding& f, std::uint64_t& out) {
        const int c = lex_.skip_whitespace();
        if (c == -1) return lex_.fail_peek(says::eof_value);
        Number num;
        if (c == '-') {
            lex_.advance();
            if (!lex_.number(false, num)) return false;
        } else if (c >= '0' && c <= '9') {
            if (!lex_.number(true, num)) return false;
        } else {
            return invalid_type("u64");
        }
        bool ok = true;
        // Only negative integers come as i64, so none can fit. A double is refused even when
        // whole: `1e3` is reported as floating point `1000.0`, while a u64 above the member's max
        // is an invalid value.
        if (num.kind == Number::Kind::i64) {
            ok = lex_.fail_data("invalid value: " + unexpected(num) + ", expected u64");
        } else if (num.kind == Number::Kind::f64) {
            ok = lex_.fail_data("invalid type: " + unexpected(num) + ", expected u64");
        } else if (num.u > f.max) {
            ok = lex_.fail_data("invalid value: " + unexpected(num) + ", expected " +
                                std::string(f.above_max_expected));
        } else {
            out = num.u;
        }
        // Placed right behind the number; left for read_record(), the problem would be placed
        // after the closing bracket. With no problem recorded there is nothing to place.
        lex_.place();
        return ok;
    }

    // The value at hand is of the wrong kind: read it whole when it is a scalar
    // (so its text can be named) and report what it is.
    bool invalid_type(std::string_view expected) {
        std::string what;
        // Callers have skipped whitespace, so this is the value's first byte. A scalar that is
        // itself malformed reports its syntax problem instead of the wrong type.
        const int c = lex_.peek();
        if (c == 'n' || c == 't' || c == 'f') {
            lex_.advance();
            if (!lex_.literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
            what = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (c == '-') lex_.advance();
            Number num;
            // c still holds the first byte, so the sign is known although '-' has been consumed.
            if (!lex_.number(c != '-', num)) return false;
            what = unexpected(num);
        } else if (c == '"') {
            lex_.advance();
            std::string s;
            if (!lex_.string(s)) return false;
            what = "string " + debug_quoted(s);
        } else if (c == '[') {
            // Arrays and objects are not read, so the problem is placed before their bracket:
            // column 5 for `{"a":[1]}`.
            what = "sequence";
        } else if (c == '{') {
            what = "map";
        } else {
            return lex_.fail_peek(says::expected_value);
        }
        lex_.fail_data("invalid type: " + what + ", expected " + std::string(expected));
        lex_.place();
        return false;
    }

    Lexer lex_;
    std::string_view record_;
    std::span<const detail::Binding> fields_;
    std::uint64_t seen_ = 0;    // bit n: fields_[n] was read
    std::string key_scratch_;  // a key with escapes, unescaped
};

}  // namespace

boost::system::result<void, Problem> detail::bind(std::string_view text, std::string_view record,
                                                  std::span<const Binding> fields) {
    return Binder(text, record, fields).read();
}

}  // namespace ostrand::routes::json_in
