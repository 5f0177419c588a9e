#include "common/text.hpp"

#include <gtest/gtest.h>

namespace ostrand::common {
namespace {

TEST(Trim, TakesOnlyTheGivenBlanksFromBothEnds) {
    struct Case {
        std::string_view in, blanks, out;
    };
    const Case cases[] = {
        {"  a b\t", " \t", "a b"},
        {"\r\n a \r\n", " \t", "\r\n a \r\n"},  // HTTP's blanks leave line ends alone
        {"\r\n a \r\n", " \t\r\n", "a"},
        {" \t ", " \t", ""},
        {"", " \t", ""},
        {"x", " \t", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.blanks), c.out) << c.in;
    EXPECT_EQ(trim("\tv "), "v");
}

}  // namespace
}  // namespace ostrand::common
