/*
 * Checks that a path parameter is percent-decoded exactly once and must then be valid UTF-8. Bad
 * bytes give a 400 that names the parameter, while a route without parameters gives a 500.
 */
#include "routes/path.hpp"

#include <gtest/gtest.h>

namespace ostrand::routes {
namespace {

TEST(PathParam, PercentDecodesOnlyEscapes) {
    struct Case { const char* raw; const char* decoded; };
    // A `%` without two hex digits stays as it is, and a `+` is not a blank here. `%2541` becomes
    // `%41` and not `A`, since decoded text is not decoded again.
    const Case cases[] = {
        {"abc", "abc"},          {"%41B", "AB"},        {"a+b", "a+b"},
        {"%2F%2f", "//"},        {"%zz", "%zz"},        {"%4", "%4"},
        {"%", "%"},              {"%e2%82%AC", "\xe2\x82\xac"},
        {"%2541", "%41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto got = single_path_param({{"payment_hash", c.raw}});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.decoded);
    }
}

TEST(PathParam, RefusesInvalidUtf8AndMissingParameters) {
    // In order: a byte that UTF-8 never uses, a character cut short, an encoded surrogate and an
    // overlong `/`.
    for (const char* raw : {"%FF", "ab%C3", "%ED%A0%80", "%C0%AF"}) {
        SCOPED_TRACE(raw);
        auto got = single_path_param({{"payment_hash", raw}});
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().status, 400u);
        EXPECT_EQ(got.error().body, "Invalid URL: Invalid UTF-8 in `payment_hash`");
        EXPECT_EQ(got.error().headers.at(0).second, "text/plain; charset=utf-8");
    }

    auto none = single_path_param({});
    ASSERT_TRUE(none.has_error());
    EXPECT_EQ(none.error().status, 500u);
    EXPECT_EQ(none.error().body, "No paths parameters found for matched route");
    EXPECT_EQ(none.error().headers.at(0).second, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace ostrand::routes
