/*
 * Checks which Location values follow_redirect accepts for a webhook, and which address and kind
 * of request come back. One table drives the test: a row gives the webhook's address, the answer's
 * status and its Location, and the loop hands these to follow_redirect and compares the result.
 * The first block of rows must be followed; the second has a null want and must yield nothing.
 * Followed rows keep the host and either keep scheme and port, a default port counting the same
 * written or not, or go from http to https.
 */
#include "notifications/redirect.hpp"

#include <gtest/gtest.h>

namespace ostrand::notifications {
namespace {

TEST(FollowRedirect, OnlyToTheWebhooksOwnOrigin) {
    struct Case {
        const char* name;
        const char* webhook;
        long status;
        const char* location;
        const char* want;  // nullptr: not followed
        // Stays true for 307 and 308, which repeat the request as it was; the 301, 302 and 303
        // rows set it to false because the next request becomes a GET. Rows with a null want don't
        // compare it.
        bool same_request = true;
    };
    // The port rule for an upgrade shows in near misses: http port 80 to https port 443 is
    // followed because both are defaults, 8443 to 8443 because the port stays, but 8080 to 443 is
    // refused even though the host is the same.
    const Case cases[] = {
        {"same origin, other path", "http://h:8080/hook", 307, "http://h:8080/v2/hook?x=1", "http://h:8080/v2/hook?x=1"},
        {"308 likewise", "http://h:8080/hook", 308, "http://h:8080/b", "http://h:8080/b"},
        {"303 turns into a GET", "http://h:8080/hook", 303, "http://h:8080/b", "http://h:8080/b", false},
        {"301 too", "http://h/hook", 301, "http://h/b", "http://h/b", false},
        {"302 too", "http://h/hook", 302, "http://h/b", "http://h/b", false},
        {"host case differs", "http://Hooks.Example/a", 307, "http://hooks.example/b", "http://hooks.example/b"},
        {"default port written out", "http://h/a", 307, "http://h:80/b", "http://h:80/b"},
        {"default port left out", "https://h:443/a", 307, "https://h/b", "https://h/b"},
        {"empty port is the default", "http://h:/a", 307, "http://h/b", "http://h/b"},
        {"upgrade, default ports", "http://h/a", 307, "https://h/b", "https://h/b"},
        {"upgrade, explicit default ports", "http://h:80/a", 308, "https://h:443/b", "https://h:443/b"},
        {"upgrade, same port", "http://h:8443/a", 307, "https://h:8443/b", "https://h:8443/b"},
        {"fragment dropped", "http://h/a", 307, "http://h/b#frag", "http://h/b"},
        {"user info kept", "https://u:p@h/a", 307, "https://h/b", "https://u:p@h/b"},
        {"location's own user info", "https://u:p@h/a", 307, "https://v:q@h/b", "https://v:q@h/b"},
        {"IPv6", "http://[::1]:9000/a", 307, "http://[::1]:9000/b", "http://[::1]:9000/b"},

        {"the service's own /pay", "http://127.0.0.1:4001/hook", 307, "http://127.0.0.1:4000/pay", nullptr},
        {"another host", "https://hooks.example/a", 308, "https://evil.example/a", nullptr},
        {"another spelling of the host", "http://127.0.0.1:4001/a", 307, "http://localhost:4001/a", nullptr},
        {"trailing dot", "http://h.example/a", 307, "http://h.example./a", nullptr},
        {"other port", "http://h:8080/a", 307, "http://h:8081/a", nullptr},
        {"explicit port, then none", "http://h:8080/a", 307, "http://h/a", nullptr},
        {"downgrade", "https://h/a", 307, "http://h/a", nullptr},
        {"downgrade, same port", "https://h:8443/a", 307, "http://h:8443/a", nullptr},
        {"upgrade to another port", "http://h:8080/a", 307, "https://h/a", nullptr},
        {"upgrade from a non-default port", "http://h:8080/a", 307, "https://h:443/a", nullptr},
        {"internal address", "https://hooks.example/a", 302, "http://169.254.169.254/latest", nullptr},
        {"user info naming the host", "http://h/a", 307, "http://h@evil.example/a", nullptr},
        {"other scheme", "http://h/a", 302, "ftp://h/a", nullptr},
        {"file", "http://h/a", 302, "file:///etc/passwd", nullptr},
        {"relative (libcurl resolves them first)", "http://h/a", 307, "/b", nullptr},
        {"malformed", "http://h/a", 307, "http://h:99999/a", nullptr},
        {"not a redirect status", "http://h/a", 300, "http://h/b", nullptr},
        {"201 with a Location", "http://h/a", 201, "http://h/b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = follow_redirect(c.webhook, c.status, c.location);
        if (!c.want) {
            // The streamed text is evaluated only if the expectation fails, and then got holds a
            // value, so reading its url is valid.
            EXPECT_FALSE(got) << got->url;
            continue;
        }
        // Fatal because the next lines dereference got; a miss here ends the test, and the rows
        // after it don't run.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->url, c.want);
        EXPECT_EQ(got->same_request, c.same_request);
    }
}

}  // namespace
}  // namespace ostrand::notifications
