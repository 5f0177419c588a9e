/*
 * Appends compact JSON to a string the caller owns, either from a parsed value with sorted keys or
 * member by member. The tree walk recurses through arrays and objects and shares its string
 * escaping with ObjectWriter. The writer opens its brace on construction and starts each member
 * through key(), which places the commas; the caller must finish with close(), since destruction
 * adds no brace.
 */
#include "common/json_writer.hpp"

#include "common/hex.hpp"
#include "common/shortest_decimal.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace ostrand::json {

namespace {

// A double as the shortest text that reads back to the same value, in the form
// common JSON writers use: 1.5, 100.0, 1e20, 1.25e-7, -0.0. Boost.JSON's own
// serializer would write 1.5E0. JSON has no NaN or infinity: those become null.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The sign is taken before the zero test because -0.0 == 0 holds; signbit still sees it, so
    // -0.0 comes out as "-0.0".
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0) {
        out += "0.0";
        return;
    }
    // exp10 is the power of ten of the first digit: 12.34 gives digits "1234" and exp10 1, hence
    // kk = 2 digits before the point and k = -2.
    const auto [digits, exp10] = shortest_decimal(d);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // the value lies in [10^(kk-1), 10^kk)
    const int k = kk - length;

    // k is the count of zeros to add: 100 with digits "1" has kk = 3 and k = 2. The limit of 16
    // keeps 1e15 in plain form, while 1e16 has kk = 17 and gets an exponent.
    if (k >= 0 && kk <= 16) {  // 1234e7 -> 12340000000.0
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {  // 1234e-2 -> 12.34
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {  // 1234e-6 -> 0.001234
        // For 0.00123, kk is -2, so two zeros follow the point. The smallest power of ten written
        // this way is 0.00001 (kk = -4); 1e-6 takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {  // 1e30, 1.234e33, 1.5e-7
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        // The point now sits after the first digit, so the exponent is kk - 1: 1.25e-7 has kk =
        // -6.
        out += std::to_string(kk - 1);
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    // Room for the text and its quotes; escapes may make the string grow further.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
        // test below; unsigned, it goes out unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += common::hex_digit(c >> 4);
                out += common::hex_digit(c);
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void append_sorted(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    // Kept apart from int64 so that values above the signed maximum print exactly.
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: append_double(out, v.get_double()); break;
    case boost::json::kind::string: append_string(out, v.get_string()); break;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out += ',';
            first = false;
            append_sorted(out, e);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object: {
        const auto& obj = v.get_object();
        // Sorting pointers leaves the const object untouched and copies no values; they stay valid
        // because nothing changes the object during the walk.
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // Byte order: compare as unsigned bytes, which std::string_view's
        // char_traits<char>::compare does.
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        out += '{';
        bool first = true;
        for (auto* kv : members) {
            if (!first) out += ',';
            first = false;
            append_string(out, kv->key());
            out += ':';
            append_sorted(out, kv->value());
        }
        out += '}';
        break;
    }
    }
}

// Leaves the object waiting for a value, so exactly one must be appended before the next key() or
// close().
ObjectWriter& ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, k);
    out_ += ':';
    return *this;
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view v) {
    key(k);
    append_string(out_, v);
    return *this;
}

ObjectWriter& ObjectWriter::u64(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

ObjectWriter& ObjectWriter::string_or_null(std::string_view k, const std::optional<std::string>& v) {
    return v ? string(k, *v) : null(k);
}

ObjectWriter& ObjectWriter::u64_or_null(std::string_view k, const std::optional<std::uint64_t>& v) {
    return v ? u64(k, *v) : null(k);
}

ObjectWriter& ObjectWriter::string_if(std::string_view k, const std::optional<std::string>& v) {
    // key() is not called for an absent value, so neither a comma nor a change to first_ is left
    // behind.
    if (v) string(k, *v);
    return *this;
}

ObjectWriter& ObjectWriter::u64_if(std::string_view k, const std::optional<std::uint64_t>& v) {
    if (v) u64(k, *v);
    return *this;
}

}  // namespace ostrand::json
