#include "common/unix_clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace ostrand::common {
namespace {

TEST(HttpDate, WritesTheFixedLengthGmtForm) {
    struct Case {
        std::uint64_t unix_seconds;
        std::string_view text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},       // a leap day
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},      // past 2038
    };
    for (const auto& c : cases) EXPECT_EQ(http_date(c.unix_seconds), c.text) << c.unix_seconds;
}

}  // namespace
}  // namespace ostrand::common
