/*
 * Turns a raw query string into a TransactionsQuery or a finished 400 reply.
 * parse_transactions_query walks the pairs from parse_form_urlencoded, so names and values are
 * already decoded when they are compared and converted. The first pair that fails ends the parse,
 * and its error text goes into the reply.
 */
#include "routes/query.hpp"

#include "common/url_form.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace ostrand::routes {

namespace {

// '+' is a blank, %XX the byte XX (a malformed escape stays as it is); then UTF-8,
// lossily.
std::string form_decode(std::string_view s) {
    // Escapes are undone before the UTF-8 pass, so a character spread over several of them, such
    // as %C3%A9, is read whole. The result is dereferenced unchecked, so this mode has to yield a
    // value for every input.
    return utf8_lossy(*common::percent_decode(s, {.plus_as_space = true}));
}

// The text of Rust's u64 parser errors, which clients of this API see.
constexpr std::string_view empty_integer = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view too_large = "number too large to fit in target type";

// Decimal digits after at most one leading '+'; nothing else.
std::optional<std::string_view> parse_u64(std::string_view s, std::uint64_t& out) {
    // The returned text is the error; nullopt means success, and out is written only then.
    if (s.empty()) return empty_integer;
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty()) return invalid_digit;
    } else if (s == "-") {
        return invalid_digit;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return invalid_digit;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit
        // of 5 gives the limit 1844674407370955161 and passes, making UINT64_MAX; a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return too_large;
        v = v * 10 + digit;
    }
    out = v;
    return std::nullopt;
}

http::Response refuse(std::string_view detail) {
    return http::Response::text(400, "Failed to deserialize query string: " + std::string(detail));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Decoding follows the split, so an escaped separator stays data: "a%26b=1" is one pair named
    // "a&b".
    for (const auto& [name, value] : common::split_query(query)) pairs.emplace_back(form_decode(name), form_decode(value));
    return pairs;
}

boost::system::result<TransactionsQuery, http::Response> parse_transactions_query(
    std::string_view query) {
    TransactionsQuery q;
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name == "limit" || name == "offset") {
            auto& slot = name == "limit" ? q.limit : q.offset;
            // Checked before the value is parsed, so "limit=5&limit=x" reports the duplicate, not
            // the bad digit.
            if (slot) return refuse("duplicate field `" + name + "`");
            std::uint64_t v = 0;
            if (auto problem = parse_u64(value, v)) return refuse(name + ": " + std::string(*problem));
            slot = v;
        } else if (name == "type") {
            if (q.type) return refuse("duplicate field `type`");
            // Any text is accepted here. An empty value still sets the field, so a second type is
            // a duplicate.
            q.type = value;
        } else if (name == "unpaid") {
            if (q.unpaid) return refuse("duplicate field `unpaid`");
            if (value == "true") q.unpaid = true;
            else if (value == "false") q.unpaid = false;
            else return refuse("unpaid: provided string was not `true` or `false`");
        }
    }
    return q;
}

}  // namespace ostrand::routes
