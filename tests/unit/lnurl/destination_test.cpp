// Which addresses an LNURL fetch may reach, and the allow list's syntax.
#include "lnurl/destination.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::lnurl {
namespace {

// Runs address literals through is_private and host and port pairs through a parsed AllowList,
// comparing each verdict with a table. The two tests share no state and need no order. Addresses
// go through make_address, which parses literals only, so no name lookup takes part. Each row sets
// a SCOPED_TRACE, so a failure names the input that caused it.
TEST(PrivateAddress, ClassifiesV4V6AndTheV6FormsThatCarryV4) {
    struct Case {
        const char* address;
        bool is_private;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},        {"127.255.0.2", true},       {"10.1.2.3", true},
        {"172.16.0.1", true},       {"172.31.255.255", true},    {"172.32.0.1", false},
        {"192.168.1.1", true},      {"100.64.0.1", true},        {"100.127.255.255", true},
        {"100.128.0.1", false},     {"169.254.169.254", true},   {"0.0.0.0", true},
        {"0.1.2.3", true},          {"224.0.0.1", true},         {"239.255.255.250", true},
        {"240.0.0.1", true},        {"255.255.255.255", true},   {"198.18.0.1", true},
        {"192.0.0.8", true},        {"8.8.8.8", false},          {"1.1.1.1", false},
        {"9.255.255.255", false},   {"11.0.0.0", false},         {"192.169.0.1", false},
        {"::", true},               {"::1", true},               {"fe80::1", true},
        {"febf::1", true},          {"fc00::1", true},           {"fd12:3456::1", true},
        {"ff02::1", true},          {"2001:db8::1", true},       {"2001::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true},   {"::ffff:169.254.169.254", true},
        {"::ffff:8.8.8.8", false},  {"::127.0.0.1", true},       {"64:ff9b::10.0.0.1", true},
        {"64:ff9b::8.8.8.8", false}, {"64:ff9b:1::1", true},     {"2002:7f00:1::", true},
        {"2002:c0a8:101::1", true}, {"2002:808:808::1", false},  {"2606:4700:4700::1111", false},
        {"2a00:1450:4001::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_private(boost::asio::ip::make_address(c.address)), c.is_private);
    }
}

TEST(AllowList, ParsesHostsWithOptionalPortsAndMatchesAsWritten) {
    // Spaces around an entry and mixed case must both be accepted. The second entry has no port,
    // so localhost matches on 1 and 443 alike.
    auto list = AllowList::parse(" 127.0.0.1:8443 , LocalHost,[::1]:9000");
    ASSERT_TRUE(list);
    struct Case {
        const char* host;
        std::uint16_t port;
        bool allowed;
    };
    // Brackets are part of the host text: "[::1]" matches and "::1" does not.
    const std::vector<Case> cases = {
        {"127.0.0.1", 8443, true}, {"127.0.0.1", 443, false}, {"127.0.0.2", 8443, false},
        {"localhost", 1, true},    {"LOCALHOST", 443, true},  {"[::1]", 9000, true},
        {"[::1]", 9001, false},    {"::1", 9000, false},      {"example.com", 8443, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EXPECT_EQ(list->allows(c.host, c.port), c.allowed);
    }

    // One bad entry fails the whole list, as "a,,b" shows. Ports 0 and 65536 lie just outside the
    // accepted range.
    for (const char* bad : {"", " ", "a,,b", "a,", ":80", "host:0", "host:65536", "host:x", "user@host", "a b",
                            "host/path", "[::1", "https://host"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(AllowList::parse(bad));
    }
}

}  // namespace
}  // namespace ostrand::lnurl
