#pragma once
// Small text helpers, one of each for the whole tree.

#include <boost/system/result.hpp>

#include <cstdint>
#include <string_view>
#include <system_error>

namespace ostrand::common {

// `s` without the leading and trailing characters found in `blanks` (by default
// space and horizontal tab, HTTP's optional white space).
std::string_view trim(std::string_view s, std::string_view blanks = " \t");

// Decimal digits with at most one leading '+', within range. The error is
// invalid_argument for any other text, result_out_of_range for a number too large.
boost::system::result<std::uint64_t, std::errc> parse_u64(std::string_view text);

}  // namespace ostrand::common
