#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF. The one place that says so; every check of the service
// (configuration values, the connection URI, JSON strings, request paths) uses it.

#include <string>
#include <string_view>

namespace ostrand {

// Whether `bytes` is well-formed UTF-8 (the empty text is).
bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD; valid UTF-8
// comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrand
