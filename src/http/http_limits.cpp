/*
 * Works out the default connection and stream caps.
 */
#include "http/http_limits.hpp"

#include <algorithm>

namespace ostrand {

namespace {

// File descriptors kept back from the connection cap.
constexpr std::uint64_t reserved_files = 128;
constexpr std::uint64_t min_connections = 16;

}  // namespace

std::size_t default_max_connections(std::uint64_t open_files) {
    // Compared first because an unsigned difference would wrap: 100 files leave 0, clamped up to
    // 16; 1024 leave 896.
    const std::uint64_t room = open_files > reserved_files ? open_files - reserved_files : 0;
    return static_cast<std::size_t>(std::clamp(room, min_connections, max_connection_cap));
}

std::size_t default_max_streams(std::size_t max_connections) {
    // Divides first, so 18 gives 12, not 13.
    return std::max<std::size_t>(1, max_connections / 4 * 3);
}

}  // namespace ostrand
