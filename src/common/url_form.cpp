#include "common/url_form.hpp"

#include "common/hex.hpp"

namespace ostrand::common {

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && how.plus_as_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else if (c == '%' && how.strict) {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(piece, std::string_view{});
        else
            pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    return pairs;
}

}  // namespace ostrand::common
