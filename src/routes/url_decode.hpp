#pragma once
// Decoding of URL parts shared by the path parameter and the query string.

#include <string>
#include <string_view>

namespace ostrand::routes {

// Each %XX becomes the byte XX; everything else, '+' included, stays as it is
// (a '%' without two hex digits too).
std::string percent_decode(std::string_view s);

// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrand::routes
