/*
 * Decides whether a webhook redirect may be followed and builds the next address.
 * follow_redirect() parses both URLs, reduces each to an Origin and compares the two with
 * same_origin(); a failure at any step gives nullopt, so the answer stands as final. It keeps no
 * state.
 */
#include "notifications/redirect.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>

namespace ostrand::notifications {

namespace {

struct Origin {
    bool https = false;
    std::string host;  // as written, lower-cased
    std::uint16_t port = 0;
    bool default_port = false;  // no port, or the scheme's own written out
};

std::optional<Origin> origin_of(const boost::urls::url_view& u) {
    if (!u.has_authority()) return std::nullopt;
    Origin o;
    if (boost::beast::iequals(u.scheme(), "https"))
        o.https = true;
    else if (!boost::beast::iequals(u.scheme(), "http"))
        return std::nullopt;
    // Taken still percent-encoded, so two spellings of one host count as different and the
    // redirect is refused.
    o.host = std::string(u.encoded_host());
    if (o.host.empty()) return std::nullopt;
    for (auto& ch : o.host)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const std::uint16_t scheme_port = o.https ? 443 : 80;
    if (!u.has_port() || u.port().empty()) {
        o.port = scheme_port;
    } else {
        // port_number() is 0 for a port past 65535 or with leading zeros beyond it.
        o.port = u.port_number();
        if (o.port == 0) return std::nullopt;
    }
    o.default_port = o.port == scheme_port;
    return o;
}

bool same_origin(const Origin& from, const Origin& to) {
    if (from.host != to.host) return false;
    if (from.https && !to.https) return false;  // never downgrade
    if (from.port == to.port) return true;
    // http://h -> https://h: each on its scheme's default port.
    return !from.https && to.https && from.default_port && to.default_port;
}

}  // namespace

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<Redirect> follow_redirect(std::string_view webhook_url, long status, std::string_view location) {
    if (!is_redirect_status(status)) return std::nullopt;
    const auto configured = boost::urls::parse_uri(webhook_url);
    // parse_uri() requires a scheme, so a relative Location fails here.
    const auto next = boost::urls::parse_uri(location);
    if (!configured || !next) return std::nullopt;
    const auto from = origin_of(*configured);
    const auto to = origin_of(*next);
    if (!from || !to || !same_origin(*from, *to)) return std::nullopt;

    // An owning copy, since the parsed result only views the caller's text.
    boost::urls::url out(*next);
    out.remove_fragment();
    // Reached only once the origins match, so the credentials stay with the host they were
    // configured for.
    if (!out.has_userinfo() && configured->has_userinfo()) out.set_encoded_userinfo(configured->encoded_userinfo());
    return Redirect{std::string(out.buffer()), status == 307 || status == 308};
}

}  // namespace ostrand::notifications
