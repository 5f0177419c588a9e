#include "common/redact.hpp"

#include <gtest/gtest.h>

namespace ostrand {
namespace {

// Each secret sits in another part of the URL; none survives, the origin does.
TEST(ShownUrl, KeepsTheOriginOnly) {
    struct Case {
        const char* url;
        const char* webhook;  // shown_url
        const char* relay;    // shown_relay_url
    };
    const Case cases[] = {
        {"https://user:hunter2@hooks.example/x?a=b", "https://hooks.example", "https://hooks.example/x"},
        {"http://:tok@h:8080/", "http://h:8080", "http://h:8080/"},
        {"https://hooks.slack.example/services/T0/B0/XSECRET", "https://hooks.slack.example",
         "https://hooks.slack.example/services/T0/B0/XSECRET"},
        {"https://h/p?token=SECRET&x=1", "https://h", "https://h/p"},
        {"https://h/p#SECRET", "https://h", "https://h/p"},
        {"https://h:443", "https://h:443", "https://h:443"},
        {"wss://relay.example", "wss://relay.example", "wss://relay.example"},
        {"wss://relay.example/", "wss://relay.example", "wss://relay.example/"},
        {"ws://127.0.0.1:7777", "ws://127.0.0.1:7777", "ws://127.0.0.1:7777"},
        {"wss://user:pw@relay.example:443/a/b?token=x#f", "wss://relay.example:443", "wss://relay.example:443/a/b"},
        {"wss://relay.example?key=secret", "wss://relay.example", "wss://relay.example"},
        {"wss://[::1]:9000/p?k=v", "wss://[::1]:9000", "wss://[::1]:9000/p"},
        {"HTTP://User:Pw@Host.Example:80/p", "HTTP://Host.Example:80", "HTTP://Host.Example:80/p"},
        // Not URLs Boost.URL accepts: the same parts go.
        {"wss://a@b@relay.example/p?x", "wss://relay.example", "wss://relay.example/p"},
        {"wss://u:p w@relay.example/p q?token=x", "wss://relay.example", "wss://relay.example/p q"},
        {"u:pw@relay.example/p?token=x", "relay.example", "relay.example/p"},
        {"not a url?secret", "not a url", "not a url"},
        {"mailto:u:pw@h?subject=x", "h", "h"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shown_url(c.url), c.webhook);
        EXPECT_EQ(shown_relay_url(c.url), c.relay);
    }
}

}  // namespace
}  // namespace ostrand
