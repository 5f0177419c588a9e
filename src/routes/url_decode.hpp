#pragma once
// Decoding of URL parts shared by the path parameter and the query string.

#include "common/utf8.hpp"

#include <string>
#include <string_view>

namespace ostrand::routes {

// Each %XX becomes the byte XX; everything else, '+' included, stays as it is
// (a '%' without two hex digits too).
std::string percent_decode(std::string_view s);

using ostrand::utf8_lossy;

}  // namespace ostrand::routes
