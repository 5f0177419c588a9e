#pragma once
// The service's one hex codec: lower-case out, either case in.

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::common {

// The lower-case digit of a value's low four bits: for escapers that write
// "\u00XX" or "%XX" one digit at a time.
constexpr char hex_digit(unsigned value) noexcept { return "0123456789abcdef"[value & 0xF]; }

// A digit's value (0..15, either case), or -1 for any other character.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower-case hex of any bytes, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

enum class HexError {
    wrong_length = 1,  // not two digits a byte (an odd count, or not the size wanted)
    not_a_digit,
};
// Lets result<T, HexError>::value() throw on a bug.
[[noreturn]] void throw_exception_from_error(HexError e, const boost::source_location& loc);

// Exactly 2 * out.size() digits (either case) into `out`. On an error `out` holds
// unspecified bytes.
boost::system::result<void, HexError> from_hex(std::string_view hex, std::span<std::uint8_t> out);
// Any even count of digits into as many bytes as they make.
boost::system::result<std::vector<std::uint8_t>, HexError> from_hex(std::string_view hex);

}  // namespace ostrand::common
