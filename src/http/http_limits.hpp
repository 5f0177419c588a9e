#pragma once
// The HTTP server's limits, and reading them from the environment.

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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

// The limits from OSTRAND_HEADER_TIMEOUT, OSTRAND_IDLE_TIMEOUT, OSTRAND_BODY_TIMEOUT,
// OSTRAND_WRITE_TIMEOUT (whole seconds), OSTRAND_MAX_CONNECTIONS, OSTRAND_MAX_STREAMS
// and OSTRAND_BODY_MEMORY (bytes), the defaults for those not set. The connection cap
// defaults to what `open_files` (the soft limit of open files) leaves after a reserve
// for the wallet's relays, the webhook and the log; the stream cap to three quarters
// of the connection cap, so streams cannot take every connection from the API.
// An unusable value gives the message that stops the start; it names the variable,
// never the value.
boost::system::result<HttpLimits, std::string> read_http_limits(std::uint64_t open_files);

}  // namespace ostrand
