#include "common/base64.hpp"

#include <openssl/evp.h>

#include <limits>

namespace ostrand::base64 {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// EVP_EncodeBlock and EVP_DecodeBlock take an int length.
constexpr std::size_t max_encoded = std::numeric_limits<int>::max() / 4 * 3;

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_encoded) return {};
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > max_encoded) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock skips white space and accepts '=' elsewhere; neither is allowed here.
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!in_alphabet(text[i])) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // It counts the padding as zero bytes; they are taken off here.
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    // The bits after the data in the last group must be zero ("Zh==" is not "Zg==").
    const char last = text[text.size() - padding - 1];
    const auto value = last >= 'A' && last <= 'Z'   ? last - 'A'
                       : last >= 'a' && last <= 'z' ? last - 'a' + 26
                       : last >= '0' && last <= '9' ? last - '0' + 52
                       : last == '+'                ? 62
                                                    : 63;
    if (padding == 1 && (value & 0x03) != 0) return std::nullopt;
    if (padding == 2 && (value & 0x0F) != 0) return std::nullopt;
    return out;
}

}  // namespace ostrand::base64
