#include "wallet/relay_socket.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace ostrand::wallet::transport {

boost::system::result<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::string("invalid relay URL");
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        return std::string("not a ws:// or wss:// URL");
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            t.host = u.host_ipv4_address().to_string();
            t.host_is_name = false;
            break;
        case boost::urls::host_type::ipv6:
            t.host = u.host_ipv6_address().to_string();
            t.host_is_name = false;
            break;
        default:
            t.host = u.host_address();
            break;
    }
    if (t.host.empty()) return std::string("relay URL without a host");
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

}  // namespace ostrand::wallet::transport
