#pragma once
// Configuration from the environment, read once at startup.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::config {

inline constexpr std::uint64_t default_timeout_seconds = 30;
inline constexpr std::uint16_t default_port = 8080;

// Decimal digits with at most one leading '+', within range; nullopt otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint16_t> parse_u16(std::string_view text);

enum class VarState { not_present, not_unicode, present };
struct Var {
    VarState state = VarState::not_present;
    std::string value;  // when present
};
// Reads an environment variable; a value that is not valid UTF-8 is not_unicode.
Var read_var(const char* name);

// NWC_TIMEOUT and PORT with their defaults.
std::uint64_t timeout_seconds();
std::uint16_t port();

}  // namespace ostrand::config
