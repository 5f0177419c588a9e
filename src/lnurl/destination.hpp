#pragma once
// Which addresses an LNURL fetch may reach. Pure: the fetcher resolves names and
// asks here about each address it would connect to.

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::lnurl {

// Not a public unicast destination: unspecified, loopback, private (RFC 1918,
// fc00::/7), shared (100.64.0.0/10), link-local, multicast, broadcast, reserved and
// documentation ranges; and IPv6 forms that carry an IPv4 address (mapped,
// compatible, NAT64, 6to4) when that address is one of these. Teredo is refused
// whole: its client address is hidden.
bool is_private(const boost::asio::ip::address& address);

// OSTRAND_LNURL_ALLOW_PRIVATE: hosts (and optionally ports) that may be reached
// however they resolve. Hosts compare as written in the URL, case-insensitively;
// an IPv6 literal is written in brackets ("[::1]:8443").
class AllowList {
public:
    struct Entry {
        std::string host;                  // lower case; v6 in brackets
        std::optional<std::uint16_t> port;  // nullopt: any port
    };

    AllowList() = default;
    // A comma-separated list of host or host:port (blanks around entries ignored);
    // nullopt when an entry is empty or not a host with an optional port 1-65535.
    static std::optional<AllowList> parse(std::string_view text);

    bool allows(std::string_view host, std::uint16_t port) const;
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace ostrand::lnurl
