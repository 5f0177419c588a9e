#pragma once
// The wall clock as the service writes it: Unix seconds (event created_at, webhook
// timestamps, relay status) and the HTTP Date header.

#include <cstdint>
#include <string>

namespace ostrand::common {

// Seconds since 1970-01-01T00:00:00Z, from the system clock.
std::uint64_t unix_now();

// `unix_seconds` as an HTTP date (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::uint64_t unix_seconds);

}  // namespace ostrand::common
