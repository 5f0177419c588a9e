#include "notifications/signature.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ostrand::notifications {

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

std::string hmac_sha256_base64(const SigningKey& key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                  &size) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    return base64_encode(out, size);
}

}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    if (size == 0) return out;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        ++padding;
        if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    }
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!is_base64_char(text[i])) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    if (text.empty()) return out;
    // EVP_DecodeBlock counts the padding as zero bytes; they are taken off below.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

boost::system::result<std::vector<SigningKey>, std::string> parse_webhook_secrets(
    std::string_view text, std::string_view variable) {
    const std::string form = std::string(variable) +
                             " must be whsec_ followed by the base64 of 24 to 64 random bytes "
                             "(several, for a rotation, separated by spaces)";
    constexpr std::string_view prefix = "whsec_";
    std::vector<SigningKey> keys;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        auto end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const auto word = text.substr(at, end - at);
        at = end;
        if (!word.starts_with(prefix)) return form;
        auto key = base64_decode(word.substr(prefix.size()));
        if (!key || key->size() < min_secret_bytes || key->size() > max_secret_bytes) return form;
        if (keys.size() == max_secrets)
            return std::string(variable) + " holds more than " + std::to_string(max_secrets) + " secrets";
        keys.push_back(std::move(*key));
    }
    if (keys.empty()) return form;
    return keys;
}

std::string sign_webhook(const std::vector<SigningKey>& keys, std::string_view id, std::int64_t timestamp,
                         std::string_view body) {
    std::string content;
    content.reserve(id.size() + body.size() + 24);
    content.append(id).push_back('.');
    content.append(std::to_string(timestamp)).push_back('.');
    content.append(body);
    std::string out;
    for (const auto& key : keys) {
        if (!out.empty()) out.push_back(' ');
        out.append("v1,").append(hmac_sha256_base64(key, content));
    }
    return out;
}

}  // namespace ostrand::notifications
