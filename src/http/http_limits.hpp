#pragma once
// The HTTP server's limits: what each one means, its default and its range.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrand {

// What one client may take of the server: time, connections, memory.
struct HttpLimits {
    // From the first byte of a request to the end of its header block.
    std::chrono::milliseconds header_time{std::chrono::seconds(10)};
    // A connection with no request in progress (new, or kept alive after a reply).
    // Event streams are not idle: their keep-alive comments are writes.
    std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
    // A body's first bytes may take this long; after that it must keep arriving at
    // `body_min_rate` bytes a second on average.
    std::chrono::milliseconds body_time{std::chrono::seconds(10)};
    std::uint64_t body_min_rate = 1024;
    // One reply, or one piece of a stream, to a client that does not read.
    std::chrono::milliseconds write_time{std::chrono::seconds(30)};
    // Open connections; at the cap, new ones wait in the listen queue until one
    // closes. 0: no cap.
    std::size_t max_connections = 0;
    // Event streams at once; past it a new one is answered 503. 0: no cap.
    std::size_t max_streams = 0;
    // Bytes held by request bodies being read, over all connections; a body that
    // would go past it is answered 503 and its connection closed.
    std::uint64_t body_memory = 64 * 1024 * 1024;
};

// The ranges a configured limit must fall in.
inline constexpr std::uint64_t max_limit_seconds = 24 * 3600;  // each time limit: 1 s to a day
inline constexpr std::uint64_t max_connection_cap = 1'000'000;  // connections and streams: 1 to this
inline constexpr std::uint64_t min_body_memory = 64 * 1024;     // body memory: this to 1 TiB
inline constexpr std::uint64_t max_body_memory = std::uint64_t{1} << 40;

// The connection cap when none is configured: what `open_files` (the soft limit of
// open files) leaves after a reserve for the wallet's relays, the webhook and the
// log, within [16, max_connection_cap].
std::size_t default_max_connections(std::uint64_t open_files);
// The stream cap when none is configured: three quarters of the connection cap (at
// least 1), so streams cannot take every connection from the API.
std::size_t default_max_streams(std::size_t max_connections);

}  // namespace ostrand
