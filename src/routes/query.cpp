#include "routes/query.hpp"

#include <array>
#include <optional>

namespace ostrand::routes {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            bytes += c;  // a '%' without two hex digits stays as it is
        }
    }
    return utf8_lossy(bytes);
}

// The text of Rust's u64 parser errors, which clients of this API see.
constexpr std::string_view empty_integer = "cannot parse integer from empty string";
constexpr std::string_view invalid_digit = "invalid digit found in string";
constexpr std::string_view too_large = "number too large to fit in target type";

// Decimal digits after at most one leading '+'; nothing else.
std::optional<std::string_view> parse_u64(std::string_view s, std::uint64_t& out) {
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

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = at(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else {
            out += replacement;
            ++i;
            continue;
        }
        // Accept as many continuation bytes as fit; a shortfall replaces what was
        // taken (the maximal invalid subpart) with one U+FFFD.
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const unsigned char b = at(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == need + 1) {
            out.append(s.substr(i, k));
        } else {
            out += replacement;
        }
        i += k;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(form_decode(piece), std::string());
        else
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

boost::system::result<TransactionsQuery, http::Response> parse_transactions_query(
    std::string_view query) {
    TransactionsQuery q;
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name == "limit" || name == "offset") {
            auto& slot = name == "limit" ? q.limit : q.offset;
            if (slot) return refuse("duplicate field `" + name + "`");
            std::uint64_t v = 0;
            if (auto problem = parse_u64(value, v)) return refuse(name + ": " + std::string(*problem));
            slot = v;
        } else if (name == "type") {
            if (q.type) return refuse("duplicate field `type`");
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
