/*
 * Tests conversion between bytes and hex text: to_hex() and append_hex() write lower-case digits,
 * while from_hex() reads either case into a new vector or into an array of fixed size. Decoding
 * reports its failures as a HexError, which the tests compare exactly, so a wrong length and a bad
 * digit must stay distinct.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::common {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
    struct Case {
        Bytes bytes;
        std::string_view hex;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f}, "0f"},
        {{0xf0}, "f0"},
        {{0xff}, "ff"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.bytes), c.hex);
        // Starts non-empty to show that append_hex() adds to the string and does not replace it.
        std::string appended = "id_";
        append_hex(appended, c.bytes);
        EXPECT_EQ(appended, "id_" + std::string(c.hex));
    }
}

TEST(Hex, EveryByteRoundTrips) {
    Bytes all(256);
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the
    // loop.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const auto hex = to_hex(all);
    ASSERT_EQ(hex.size(), 512u);
    auto back = from_hex(hex);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
}

TEST(Hex, DecodesEitherCaseAndRejectsWhatIsNotTwoDigitsAByte) {
    struct Case {
        std::string_view hex;
        Bytes bytes;        // when it decodes
        // HexError{} marks a case that decodes, so this table needs both named errors to differ
        // from the zero value.
        HexError error{};   // otherwise
    };
    // The blank, "0x" and "+" cases are forms that strtoul-like parsers accept. The NUL case gives
    // its length explicitly, since a plain literal would end at the NUL and test the wrong length
    // instead.
    const Case cases[] = {
        {"", {}},
        {"00ff", {0x00, 0xff}},
        {"ABcd", {0xab, 0xcd}},
        {"aBcDeF", {0xab, 0xcd, 0xef}},
        {"0", {}, HexError::wrong_length},
        {"abc", {}, HexError::wrong_length},
        {"0g", {}, HexError::not_a_digit},
        {"g0", {}, HexError::not_a_digit},
        {" 0", {}, HexError::not_a_digit},
        {"0x", {}, HexError::not_a_digit},
        {"+1", {}, HexError::not_a_digit},
        {"/0", {}, HexError::not_a_digit},  // one below '0'
        {":0", {}, HexError::not_a_digit},  // one above '9'
        {"@0", {}, HexError::not_a_digit},  // one below 'A'
        {"G0", {}, HexError::not_a_digit},
        {"`0", {}, HexError::not_a_digit},  // one below 'a'
        {std::string_view("0\0", 2), {}, HexError::not_a_digit},
        {"\xc3\xa9", {}, HexError::not_a_digit},
    };
    for (const auto& c : cases) {
        auto got = from_hex(c.hex);
        if (c.error == HexError{}) {
            ASSERT_TRUE(got.has_value()) << c.hex;
            EXPECT_EQ(*got, c.bytes) << c.hex;
        } else {
            ASSERT_TRUE(got.has_error()) << c.hex;
            EXPECT_EQ(got.error(), c.error) << c.hex;
        }
    }
}

// Two bytes need exactly four digits. "beefbe" and "" would decode into a vector but are wrong
// lengths here; "beeZ" has the right length, so its last digit is what gets reported.
TEST(Hex, DecodesIntoAFixedSizeOnlyWithExactlyTwoDigitsAByte) {
    std::array<std::uint8_t, 2> out{};
    EXPECT_TRUE(from_hex("beef", out).has_value());
    EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
    EXPECT_EQ(from_hex("bee", out).error(), HexError::wrong_length);
    EXPECT_EQ(from_hex("beefbe", out).error(), HexError::wrong_length);
    EXPECT_EQ(from_hex("", out).error(), HexError::wrong_length);
    EXPECT_EQ(from_hex("beeZ", out).error(), HexError::not_a_digit);
}

// Higher bits are masked off, not rejected: 0x1f and 0x9f both give 'f', and 0x110000, whose low
// four bits are zero, gives '0'.
TEST(Hex, DigitUsesTheLowFourBitsOnly) {
    EXPECT_EQ(hex_digit(0x0), '0');
    EXPECT_EQ(hex_digit(0x9), '9');
    EXPECT_EQ(hex_digit(0xa), 'a');
    EXPECT_EQ(hex_digit(0xf), 'f');
    EXPECT_EQ(hex_digit(0x1f), 'f');
    EXPECT_EQ(hex_digit(0x9f), 'f');
    EXPECT_EQ(hex_digit(0x110000), '0');
}

}  // namespace
}  // namespace ostrand::common
