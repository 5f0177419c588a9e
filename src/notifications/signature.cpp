/*
 * Reads the webhook signing secrets from text and signs outgoing messages with them.
 * parse_webhook_secrets() yields either the complete list of decoded keys or an error text,
 * without a partial list. sign_webhook() builds the signed content once and runs it through
 * HMAC-SHA256 for each key, so a receiver holding any one of the secrets can verify the message
 * during a rotation.
 */
#include "notifications/signature.hpp"

#include "common/base64.hpp"

#include <openssl/evp.h>

#include <span>
#include <stdexcept>

namespace ostrand::notifications {

namespace {

std::string hmac_sha256_base64(const SigningKey& key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                  &size) == nullptr)
        throw std::runtime_error("HMAC-SHA256 failed");
    // Only the first size bytes were written by the MAC; the buffer is sized for the largest
    // digest.
    return base64::encode(std::span(out, size));
}

}  // namespace

boost::system::result<std::vector<SigningKey>, std::string> parse_webhook_secrets(
    std::string_view text, std::string_view variable) {
    const std::string form = std::string(variable) +
                             " must be whsec_ followed by the base64 of 24 to 64 random bytes "
                             "(several, for a rotation, separated by spaces)";
    constexpr std::string_view prefix = "whsec_";
    std::vector<SigningKey> keys;
    std::size_t at = 0;
    while (at < text.size()) {
        // Skipping one space at a time lets leading, trailing and repeated spaces pass.
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        auto end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const auto word = text.substr(at, end - at);
        at = end;
        if (!word.starts_with(prefix)) return form;
        auto key = base64::decode(word.substr(prefix.size()));
        if (!key || key->size() < min_secret_bytes || key->size() > max_secret_bytes) return form;
        // Tested before the key is added, so ten secrets pass and a well-formed eleventh is
        // refused.
        if (keys.size() == max_secrets)
            return std::string(variable) + " holds more than " + std::to_string(max_secrets) + " secrets";
        keys.emplace_back(key->begin(), key->end());
    }
    // Reached with no keys when the text is empty or holds only spaces.
    if (keys.empty()) return form;
    return keys;
}

std::string sign_webhook(const std::vector<SigningKey>& keys, std::string_view id, std::int64_t timestamp,
                         std::string_view body) {
    std::string content;
    // The 24 spare bytes cover the two dots and a timestamp of up to 20 characters.
    content.reserve(id.size() + body.size() + 24);
    content.append(id).push_back('.');
    content.append(std::to_string(timestamp)).push_back('.');
    // For id "m1", timestamp 1700000000 and body "{}" the content is "m1.1700000000.{}". The body
    // must be byte for byte what is sent, or the signature will not match.
    content.append(body);
    std::string out;
    for (const auto& key : keys) {
        if (!out.empty()) out.push_back(' ');
        out.append("v1,").append(hmac_sha256_base64(key, content));
    }
    return out;
}

}  // namespace ostrand::notifications
