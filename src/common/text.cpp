/*
 * Strips chosen characters from the ends of a view and reads unsigned decimal numbers. Neither
 * function allocates, and the view trim returns still points into its argument's buffer.
 */
#include "common/text.hpp"

#include <charconv>

namespace ostrand::common {

std::string_view trim(std::string_view s, std::string_view blanks) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

boost::system::result<std::uint64_t, std::errc> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Digits only: std::from_chars takes no sign for an unsigned type, and no blank.
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Tested before ec, so trailing junk wins over size: "99999999999999999999x" is
    // invalid_argument, not out of range.
    if (text.empty() || stop != end) return std::errc::invalid_argument;
    if (ec != std::errc{}) return ec;
    return value;
}

}  // namespace ostrand::common
