// The fetcher's refusals that need no service: what is refused before any
// connection, and whose fault each failure is. Redirects, TLS, time and size limits
// are shown against a real HTTPS service in tests/integration/lnurl_test.cpp.
#include "lnurl/fetcher.hpp"
#include "lnurl/pay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::lnurl {
namespace {

TEST(Fetcher, RefusesBeforeConnectingWhatIsNotHttpsOrNotPublic) {
    FetchOptions options;
    options.connect_timeout = std::chrono::milliseconds(1000);
    options.total_timeout = std::chrono::milliseconds(2000);
    options.allow_private = *AllowList::parse("localhost:1");
    const Fetcher fetcher(options, 1);
    struct Case {
        std::string url;
        FetchErrc code;
        Blame blame;
    };
    const std::vector<Case> cases = {
        {"http://example.com/x", FetchErrc::not_https, Blame::caller},
        {"ftp://example.com/x", FetchErrc::not_https, Blame::caller},
        {"https:///x", FetchErrc::not_https, Blame::caller},
        {"https://10.0.0.1/.well-known/lnurlp/x", FetchErrc::private_destination, Blame::caller},
        {"https://[::ffff:127.0.0.1]/x", FetchErrc::private_destination, Blame::caller},
        {"https://169.254.169.254/latest/meta-data", FetchErrc::private_destination, Blame::caller},
        // A name is judged by what it resolves to; the allow list names localhost:1 only.
        {"https://localhost:2/x", FetchErrc::private_destination, Blame::caller},
        // Allowed, and nothing listens on port 1: the service is unreachable.
        {"https://localhost:1/x", FetchErrc::unreachable, Blame::remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = fetcher.get_blocking(c.url);
        ASSERT_FALSE(got) << got->status;
        EXPECT_EQ(got.error().code, c.code) << got.error().reason;
        EXPECT_FALSE(got.error().redirected);
        EXPECT_EQ(blame(got.error()).blame, c.blame);
        EXPECT_EQ(got.error().reason.find("/x"), std::string::npos) << "no path or query in " << got.error().reason;
    }
}

}  // namespace
}  // namespace ostrand::lnurl
