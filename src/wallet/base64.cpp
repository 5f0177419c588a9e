/*
 * Turns bytes into padded Base64 text and back. encode and decode share one alphabet: encode
 * indexes it directly, while decode goes through an inverse table built from it at compile time,
 * so the two cannot drift apart. Both work in 24-bit groups, three bytes against four characters,
 * and decode gives up at the first group that breaks a rule.
 */
#include "wallet/base64.hpp"

#include <array>

namespace ostrand::wallet::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet, '=' included, which is how decode refuses padding in a
// data position.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto table = make_table();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // A non-empty text has at least 4 characters here, so the second-last one exists.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t used = last ? 4 - pad : 4;  // characters that carry bits
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            n <<= 6;
            if (j >= used) continue;  // a padding position, checked below
            const auto v = table[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return std::nullopt;
            n |= static_cast<std::uint32_t>(v);
        }
        if (last && pad > 0) {
            // The padding positions must hold '=', and the bits after the data zero.
            for (std::size_t j = used; j < 4; ++j)
                if (text[i + j] != '=') return std::nullopt;
            if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
            // TQ== is the one text for the byte 0x4D: TR== also sets bit 12 of n, below the byte
            // that is kept, and is refused.
            if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // used is 2, 3 or 4, which gives 1, 2 or 3 bytes.
        if (used > 2) out.push_back(static_cast<std::uint8_t>(n >> 8 & 0xFF));
        if (used > 3) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    return out;
}

}  // namespace ostrand::wallet::base64
