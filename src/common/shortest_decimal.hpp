#pragma once
// The shortest decimal digits that read back to the same double, for writers that
// lay the digits out in their own notation.

#include <string>

namespace ostrand {

struct ShortestDecimal {
    std::string digits;  // no sign, no point, no leading zero ("0" for zero)
    int exp10 = 0;       // value = 0.d1d2... * 10^(exp10 + 1), i.e. d1.d2... * 10^exp10
};

// `d` must be finite and non-negative.
ShortestDecimal shortest_decimal(double d);

}  // namespace ostrand
