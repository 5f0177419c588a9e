#include "http/http_limits.hpp"

#include "app/config.hpp"

#include <algorithm>
#include <utility>

namespace ostrand {

namespace {

// File descriptors kept back from the connection cap.
constexpr std::uint64_t reserved_files = 128;
constexpr std::uint64_t min_connections = 16;
constexpr std::uint64_t max_connection_cap = 1'000'000;
constexpr std::uint64_t max_seconds = 24 * 3600;
constexpr std::uint64_t min_body_memory = 64 * 1024;

// The variable's number within [low, high], `fallback` when it is not set; the
// error names the variable.
boost::system::result<std::uint64_t, std::string> number(const char* name, std::uint64_t low,
                                                         std::uint64_t high, std::uint64_t fallback) {
    const auto var = config::read_var(name);
    if (var.state == config::VarState::not_present) return fallback;
    const auto value = config::parse_u64(var.value);
    if (var.state != config::VarState::present || !value || *value < low || *value > high)
        return std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high);
    return *value;
}

boost::system::result<std::chrono::milliseconds, std::string> seconds(const char* name,
                                                                      std::chrono::milliseconds fallback) {
    const auto fallback_s =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
    const auto value = number(name, 1, max_seconds, fallback_s);
    if (!value) return value.error();
    return std::chrono::milliseconds(std::chrono::seconds(*value));
}

}  // namespace

boost::system::result<HttpLimits, std::string> read_http_limits(std::uint64_t open_files) {
    HttpLimits limits;
    // Each variable is read in turn; the first unusable one is the error.
    for (auto [name, time] : {std::pair{"OSTRAND_HEADER_TIMEOUT", &limits.header_time},
                              std::pair{"OSTRAND_IDLE_TIMEOUT", &limits.idle_time},
                              std::pair{"OSTRAND_BODY_TIMEOUT", &limits.body_time},
                              std::pair{"OSTRAND_WRITE_TIMEOUT", &limits.write_time}}) {
        const auto value = seconds(name, *time);
        if (!value) return value.error();
        *time = *value;
    }

    const std::uint64_t room = open_files > reserved_files ? open_files - reserved_files : 0;
    const std::uint64_t default_connections = std::clamp(room, min_connections, max_connection_cap);
    const auto connections =
        number("OSTRAND_MAX_CONNECTIONS", 1, max_connection_cap, default_connections);
    if (!connections) return connections.error();
    limits.max_connections = static_cast<std::size_t>(*connections);
    const std::uint64_t default_streams = std::max<std::uint64_t>(1, limits.max_connections / 4 * 3);
    const auto streams = number("OSTRAND_MAX_STREAMS", 1, max_connection_cap, default_streams);
    if (!streams) return streams.error();
    limits.max_streams = static_cast<std::size_t>(*streams);
    const auto memory =
        number("OSTRAND_BODY_MEMORY", min_body_memory, std::uint64_t{1} << 40, limits.body_memory);
    if (!memory) return memory.error();
    limits.body_memory = *memory;
    return limits;
}

}  // namespace ostrand
