#include "common/redact.hpp"

namespace ostrand {

std::string redact_url_password(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authority_begin = scheme + 3;
    auto authority_end = url.find_first_of("/?#", authority_begin);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    if (authority_end == authority_begin) return std::string(url);
    // The last '@' of the authority ends the user part; a ':' before it starts the password.
    const auto at = url.rfind('@', authority_end - 1);
    if (at == std::string_view::npos || at < authority_begin) return std::string(url);
    const auto colon = url.find(':', authority_begin);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string out(url.substr(0, colon + 1));
    out += "***";
    out += url.substr(at);
    return out;
}

}  // namespace ostrand
