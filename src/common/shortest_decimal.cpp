/*
 * Splits a double's shortest scientific form into digits and exponent: 1250 prints as "1.25e+03"
 * and gives "125" and 3.
 */
#include "common/shortest_decimal.hpp"

#include <charconv>
#include <string_view>

namespace ostrand {

ShortestDecimal shortest_decimal(double d) {
    // Shortest round-trip digits: "d.ddde+XX" or "de+XX".
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = sci.find('e');
    ShortestDecimal out;
    for (char c : sci.substr(0, e))
        if (c != '.') out.digits += c;
    // from_chars accepts a minus sign but no plus, so a '+' is stepped over.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exp10);
    return out;
}

}  // namespace ostrand
