#include "common/redact.hpp"

#include <gtest/gtest.h>

namespace ostrand {
namespace {

TEST(RedactUrlPassword, HidesOnlyThePassword) {
    struct Case {
        const char* url;
        const char* want;
    };
    const Case cases[] = {
        {"https://user:hunter2@hooks.example/x?a=b", "https://user:***@hooks.example/x?a=b"},
        {"http://:tok@h:8080/", "http://:***@h:8080/"},
        {"http://u:p@ss@h/", "http://u:***@h/"},
        {"https://user@h/path", "https://user@h/path"},
        {"https://h:8443/a@b", "https://h:8443/a@b"},
        {"https://h/p?q=u:p@x", "https://h/p?q=u:p@x"},
        {"", ""},
        {"not a url", "not a url"},
        {"mailto:u:p@h", "mailto:u:p@h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_url_password(c.url), c.want);
    }
}

}  // namespace
}  // namespace ostrand
