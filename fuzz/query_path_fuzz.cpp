// The URL decoders: the GET /transactions query string and the path parameter
// of GET /invoice/{payment_hash}, with the percent and UTF-8 decoding they share.
//
// The whole input is used as the query string, as the raw path parameter, and
// as the bytes given to percent_decode and utf8_lossy.
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - percent_decode and utf8_lossy equal small reference decoders written here
//   (utf8_lossy: one U+FFFD per maximal invalid subsequence, as WHATWG and
//   Rust's from_utf8_lossy do);
// - every decoded query name and value is valid UTF-8;
// - a query refusal is a 400 with UTF-8 text; an accepted query agrees with the
//   decoded pairs (each known name occurs at most once);
// - the path parameter is accepted exactly when its decoded bytes are UTF-8,
//   and then is those bytes; otherwise 400.

#include "fuzz_util.hpp"

#include "routes/path.hpp"
#include "routes/query.hpp"
#include "common/url_form.hpp"
#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string reference_percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The WHATWG UTF-8 decoder, writing valid sequences back as their bytes.
std::string reference_utf8_lossy(std::string_view s) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t needed = 0, seen = 0, start = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (needed == 0) {
            start = i;
            ++i;
            if (b <= 0x7F) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
            } else {
                out += replacement;
            }
            continue;
        }
        if (b < lower || b > upper) {
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += replacement;
            continue;  // this byte is read again as a start
        }
        lower = 0x80;
        upper = 0xBF;
        ++i;
        if (++seen == needed) {
            out += s.substr(start, i - start);
            needed = seen = 0;
        }
    }
    if (needed != 0) out += replacement;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string decoded = *common::percent_decode(input);
    check(decoded == reference_percent_decode(input), "percent_decode differs from the reference");
    const std::string lossy = ostrand::utf8_lossy(input);
    check(lossy == reference_utf8_lossy(input), "utf8_lossy differs from the reference");
    check(fuzz::valid_utf8(lossy), "utf8_lossy gave invalid UTF-8");

    // Query string.
    const auto pairs = routes::parse_form_urlencoded(input);
    for (const auto& [name, value] : pairs) {
        check(fuzz::valid_utf8(name), "query name is not UTF-8");
        check(fuzz::valid_utf8(value), "query value is not UTF-8");
    }
    const auto q = routes::parse_transactions_query(input);
    if (!q) {
        check(q.error().status == 400, "query refusal is not 400");
        check(fuzz::valid_utf8(q.error().body), "query refusal text is not UTF-8");
    } else {
        for (const auto& [name, value] : pairs) {
            if (name == "type") check(q->type && *q->type == value, "type differs from its pair");
            if (name == "unpaid")
                check(q->unpaid && *q->unpaid == (value == "true"), "unpaid differs from its pair");
            if (name == "limit" || name == "offset") {
                const auto& slot = name == "limit" ? q->limit : q->offset;
                check(slot.has_value(), "a given number is missing");
                std::string_view digits = value;
                if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
                while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
                check(std::to_string(*slot) == digits, "number differs from its text", value);
            }
        }
    }

    // Path parameter.
    const http::PathParams params{{"payment_hash", std::string(input)}};
    const auto p = routes::single_path_param(params);
    if (fuzz::valid_utf8(decoded)) {
        check(p.has_value(), "UTF-8 path parameter refused");
        check(*p == decoded, "path parameter differs from its decoded bytes");
    } else {
        check(!p && p.error().status == 400, "non-UTF-8 path parameter not refused with 400");
    }
    return 0;
}
