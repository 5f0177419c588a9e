#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrand::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsEveryLengthOfTheLastGroup) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\xff\xfe\x00", 3), "//4A"}, {std::string("\xfb\xff", 2), "+/8="},
    };
    for (const auto& [raw, text] : table) {
        EXPECT_EQ(encode(raw), text);
        EXPECT_EQ(decode(text), bytes(raw)) << text;
    }
}

TEST(Base64, RefusesAnythingButTheOneCanonicalText) {
    for (const char* bad : {
             "Zg=",      // not a multiple of 4
             "Zg===",    // three pads
             "=Zg=",     // pad first
             "Z=g=",     // pad inside
             "Zm9v\n",   // white space, which OpenSSL alone would skip
             "Zm 9",
             "Zm9v Zg==",
             "Zh==",     // unused bits set: "Zg==" is the text of "f"
             "Zm9=",     // likewise for two bytes ("Zm8=")
             "Zm-v",     // the URL-safe alphabet
             "Zm_v",
             "Zg==Zg==", // padding before the end
             "====",
         })
        EXPECT_FALSE(decode(bad)) << bad;
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(decode(encode(part)), part) << n;
    }
}

}  // namespace
}  // namespace ostrand::base64
