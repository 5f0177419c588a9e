/*
 * Decodes %XX escapes and cuts a query into pairs. Split first and decode each name and value
 * afterwards: a decoded "%26" would otherwise pass for a separator. The pairs are views into the
 * query's buffer and must not outlive it.
 */
#include "common/url_form.hpp"

#include "common/hex.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace ostrand::common {

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = how.plus_as_space;
    auto escaped = boost::urls::make_pct_string_view(text);
    if (escaped) return escaped->decode(opts);
    if (how.strict) return std::nullopt;
    // Leniently, a '%' that starts no escape stands for itself: escape it, so that
    // the rest decodes as usual.
    std::string fixed;
    fixed.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist within the text, so the '%' ending "100%" is no escape: it
        // becomes "100%25", which decodes back to "100%".
        const bool escape = text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                            hex_value(text[i + 2]) >= 0;
        if (text[i] == '%' && !escape) fixed += "%25";
        else fixed += text[i];
    }
    // Every '%' in `fixed` now starts a valid escape, so the result holds a value to dereference.
    return boost::urls::make_pct_string_view(fixed)->decode(opts);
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
