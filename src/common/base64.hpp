#pragma once
// Base64 (RFC 4648, standard alphabet, with padding): the NIP-04 and NIP-44
// payloads, Basic credentials and the webhook secrets and signatures. OpenSSL's
// coder, with the strictness it lacks around it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Strict: length a multiple of 4, only the standard alphabet, '=' only as the
// final one or two characters, and unused bits of the last group zero. Anything
// else (white space included) gives nullopt, so each byte string has exactly one
// accepted text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace ostrand::base64
