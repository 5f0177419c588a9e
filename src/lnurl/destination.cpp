/*
 * Decides which addresses count as non-public and which hosts are exempt from that test.
 * is_private splits by family: IPv4 is looked up in a table of ranges, while IPv6 is tested by
 * prefix and, for most forms that carry an IPv4 address, ends in the same table. AllowList works
 * apart from this: parse turns the setting's text into entries, and allows matches a host and port
 * against them without looking at addresses.
 */
#include "lnurl/destination.hpp"

#include "common/text.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <cctype>

namespace ostrand::lnurl {

namespace {

using Bytes4 = boost::asio::ip::address_v4::bytes_type;
using Bytes16 = boost::asio::ip::address_v6::bytes_type;

// base must have no bit set below the prefix: it is compared with a masked address, so a stray low
// bit would make the range match nothing.
struct Range4 {
    std::uint32_t base;
    unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Not reachable as a public destination (IANA special-purpose registry, less the
// globally reachable entries that are still unusual for a web service).
constexpr std::array<Range4, 16> private_v4{{
    {v4(0, 0, 0, 0), 8},         // "this network", unspecified
    {v4(10, 0, 0, 0), 8},        // private
    {v4(100, 64, 0, 0), 10},     // shared address space (CGNAT)
    {v4(127, 0, 0, 0), 8},       // loopback
    {v4(169, 254, 0, 0), 16},    // link-local (cloud metadata lives here)
    {v4(172, 16, 0, 0), 12},     // private
    {v4(192, 0, 0, 0), 24},      // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},      // documentation
    {v4(192, 88, 99, 0), 24},    // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},    // private
    {v4(198, 18, 0, 0), 15},     // benchmarking
    {v4(198, 51, 100, 0), 24},   // documentation
    {v4(203, 0, 113, 0), 24},    // documentation
    {v4(224, 0, 0, 0), 4},       // multicast
    {v4(240, 0, 0, 0), 4},       // reserved, broadcast
    {v4(255, 255, 255, 255), 32},
}};

bool private_v4_value(std::uint32_t a) {
    for (const auto& r : private_v4) {
        const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
        if ((a & mask) == r.base) return true;
    }
    return false;
}

// Reads four bytes in network order; at must be 12 or less to stay inside the 16 bytes.
std::uint32_t v4_at(const Bytes16& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// Compares whole bytes, so the /7 and /10 prefixes need the bit masks written out in private_v6.
// prefix may hold at most 16 bytes.
bool starts_with(const Bytes16& b, std::initializer_list<std::uint8_t> prefix) {
    std::size_t i = 0;
    for (auto p : prefix)
        if (b[i++] != p) return false;
    return true;
}

bool private_v6(const boost::asio::ip::address_v6& a) {
    const auto b = a.to_bytes();
    if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7 unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10 link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;    // fec0::/10 site-local (deprecated)
    if (starts_with(b, {0x20, 0x01, 0x0d, 0xb8})) return true;  // 2001:db8::/32 documentation
    if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) return true;  // 2001::/32 Teredo: client hidden
    if (starts_with(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0})) return true;  // 100::/64 discard
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, deprecated): the v4 inside.
    const bool zero80 = starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    if (zero80 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) return private_v4_value(v4_at(b, 12));
    // 64:ff9b::/96 (NAT64 well-known) and 64:ff9b:1::/48 (local NAT64): the v4 inside.
    if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return private_v4_value(v4_at(b, 12));
    // Refused whole: no embedded address is read for this prefix.
    if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;
    // 2002::/16 6to4: the v4 in bytes 2-5.
    if (starts_with(b, {0x20, 0x02})) return private_v4_value(v4_at(b, 2));
    return false;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool is_private(const boost::asio::ip::address& address) {
    if (address.is_v4()) return private_v4_value(address.to_v4().to_uint());
    return private_v6(address.to_v6());
}

// One bad entry rejects the whole list, and so does empty text; an empty list comes from the
// default constructor.
std::optional<AllowList> AllowList::parse(std::string_view text) {
    AllowList out;
    for (;;) {
        const auto comma = text.find(',');
        const auto item = common::trim(text.substr(0, comma));
        auto authority = boost::urls::parse_authority(item);
        if (item.empty() || !authority || authority->has_userinfo() || authority->encoded_host().empty())
            return std::nullopt;
        const auto kind = authority->host_type();
        if (kind != boost::urls::host_type::name && kind != boost::urls::host_type::ipv4 &&
            kind != boost::urls::host_type::ipv6)
            return std::nullopt;
        // encoded_host keeps the brackets of an IPv6 literal and any percent escapes, the same
        // form that get_blocking passes to allows.
        Entry entry{lower(authority->encoded_host()), std::nullopt};
        if (authority->has_port()) {
            // port_number() gives 0 for a number that does not fit 16 bits, so 70000 is refused
            // along with 0.
            if (authority->port().empty() || authority->port().size() > 5 || authority->port_number() == 0)
                return std::nullopt;
            entry.port = authority->port_number();
        }
        out.entries_.push_back(std::move(entry));
        if (comma == std::string_view::npos) break;
        // After a trailing comma the text left is empty, and the next round refuses it.
        text.remove_prefix(comma + 1);
    }
    return out;
}

// An entry localhost:8443 matches LOCALHOST on 8443 but not on 443; plain localhost matches on
// both.
bool AllowList::allows(std::string_view host, std::uint16_t port) const {
    const auto h = lower(host);
    for (const auto& e : entries_)
        if (e.host == h && (!e.port || *e.port == port)) return true;
    return false;
}

}  // namespace ostrand::lnurl
