#pragma once
// Base64 (RFC 4648, standard alphabet, with padding) for the NIP-04 and NIP-44 payloads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Strict: length a multiple of 4, only the standard alphabet, '=' only as the
// final one or two characters, and unused bits of the last group zero. Anything
// else gives nullopt, so each byte string has exactly one accepted text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace ostrand::wallet::base64
