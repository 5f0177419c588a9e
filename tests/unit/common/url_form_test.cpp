#include "common/url_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrand::common {
namespace {

TEST(PercentDecode, EscapesPlusesAndMalformedEscapesByMode) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path;    // neither '+' nor strict
        std::optional<std::string> query;   // '+' a blank, malformed kept
        std::optional<std::string> strict;  // '+' a blank, malformed refused
    };
    const Case cases[] = {
        {"a%20b", "a b", "a b", "a b"},
        {"a+b", "a+b", "a b", "a b"},
        {"a%2Bb%2b", "a+b+", "a+b+", "a+b+"},
        {"%00%ff%FF", std::string("\0\xff\xff", 3), std::string("\0\xff\xff", 3), std::string("\0\xff\xff", 3)},
        {"100%", "100%", "100%", std::nullopt},
        {"%4", "%4", "%4", std::nullopt},
        {"%zz+", "%zz+", "%zz ", std::nullopt},
        {"%%41", "%A", "%A", std::nullopt},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
        EXPECT_EQ(percent_decode(c.text, {.plus_as_space = true}), c.query) << c.text;
        EXPECT_EQ(percent_decode(c.text, {.plus_as_space = true, .strict = true}), c.strict) << c.text;
    }
}

TEST(SplitQuery, PairsInOrderWithEmptyPiecesSkipped) {
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(split_query(""), Pairs{});
    EXPECT_EQ(split_query("&&"), Pairs{});
    EXPECT_EQ(split_query("a=1&&b&c==2&a=3"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "=2"}, {"a", "3"}}));
    EXPECT_EQ(split_query("=x"), (Pairs{{"", "x"}}));
}

}  // namespace
}  // namespace ostrand::common
