#include "common/unix_clock.hpp"

#include <chrono>
#include <ctime>

namespace ostrand::common {

std::uint64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::string http_date(std::uint64_t unix_seconds) {
    const auto when = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&when, &tm);
    // Day and month names come from the "C" locale, which the service never changes.
    char text[64];
    const auto n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

}  // namespace ostrand::common
