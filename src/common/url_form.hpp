#pragma once
// Reading URL query strings and path segments: %XX escapes (decoded by Boost.URL)
// and the name=value pairs of application/x-www-form-urlencoded, for the API's
// query and path parameters and for the wallet URI's.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::common {

struct PercentDecoding {
    bool plus_as_space = false;  // the form encoding: '+' is a blank (an escaped "%2B" stays '+')
    // A '%' without two hex digits after it: kept as it is (false), or the whole text
    // refused (true).
    bool strict = false;
};

// Each %XX (either case) becomes the byte XX. nullopt only when strict.
std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how = {});

// The pairs of a query, in order and still encoded: split at '&', empty pieces
// skipped, each split at its first '=' (none: an empty value).
std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query);

}  // namespace ostrand::common
