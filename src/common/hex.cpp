/*
 * Encodes bytes as lower-case hex and decodes hex back to bytes. Both encoders share one append
 * loop; the vector decoder sizes its buffer and leaves the digits to the span decoder, which
 * returns bad input as a HexError.
 */
#include "common/hex.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace ostrand::common {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // hex_digit keeps just the low four bits, so b needs no mask: 0xAF gives 'a', then 'f'.
        out += hex_digit(b >> 4);
        out += hex_digit(b);
    }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

void throw_exception_from_error(HexError e, const boost::source_location& loc) {
    boost::throw_exception(std::invalid_argument(e == HexError::wrong_length ? "hex: wrong length"
                                                                             : "hex: not a digit"),
                           loc);
}

boost::system::result<void, HexError> from_hex(std::string_view hex, std::span<std::uint8_t> out) {
    if (hex.size() != out.size() * 2) return HexError::wrong_length;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return HexError::not_a_digit;
        // Both values are 0 to 15 here, so "aF" gives 10 << 4 | 15 = 175.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

boost::system::result<std::vector<std::uint8_t>, HexError> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return HexError::wrong_length;
    std::vector<std::uint8_t> out(hex.size() / 2);
    // The sizes match by now, so not_a_digit is the one error left.
    if (auto r = from_hex(hex, out); !r) return r.error();
    return out;
}

}  // namespace ostrand::common
