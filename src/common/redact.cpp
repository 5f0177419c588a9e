#include "common/redact.hpp"

#include <boost/url/parse.hpp>

namespace ostrand {

namespace {

// The text that would be the authority starts after "://" (or at the start when there
// is none) and ends at the first '/'.
std::string unparsed(std::string_view url, bool keep_path) {
    url = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = url.find("://");
    const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find('/', authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    std::string out(url.substr(0, authority));
    auto host = url.substr(authority, authority_end - authority);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    out += host;
    if (keep_path) out += url.substr(authority_end);
    return out;
}

std::string shown(std::string_view url, bool keep_path) {
    const auto parsed = boost::urls::parse_uri(url);
    // Boost.URL takes "wss://a@b@h/p" as host "b" and path "@h/p"; a path after an
    // authority that does not start with '/' is shown as unparsed text is.
    if (!parsed || !parsed->has_authority() ||
        (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')))
        return unparsed(url, keep_path);
    std::string out(parsed->scheme());
    out += "://";
    out += parsed->encoded_host_and_port();
    if (keep_path) out += parsed->encoded_path();
    return out;
}

}  // namespace

std::string shown_url(std::string_view url) { return shown(url, false); }

std::string shown_relay_url(std::string_view url) { return shown(url, true); }

}  // namespace ostrand
