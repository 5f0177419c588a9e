#pragma once

#include <string>
#include <string_view>

namespace ostrand {

// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD; valid UTF-8
// comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrand
