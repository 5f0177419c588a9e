#pragma once
// NIP-44 version 2 payload encryption.

#include "wallet/error.hpp"
#include "wallet/keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrand::wallet::nip44 {

// HKDF-extract(salt="nip44-v2", ikm=shared_x). Derive once per peer; wiped on destruction.
class ConversationKey {
public:
    explicit ConversationKey(const Bytes32& b) : bytes_(b) {}
    ConversationKey(const ConversationKey&) = default;
    ConversationKey& operator=(const ConversationKey&) = default;
    ~ConversationKey();
    const Bytes32& bytes() const noexcept { return bytes_; }

private:
    Bytes32 bytes_;
};

Result<ConversationKey> conversation_key(const SecretKey& secret, const XOnlyPubkey& pubkey);

// HKDF-expand(conversation key, info = nonce, 76 bytes), split. Wiped on destruction.
struct MessageKeys {
    std::array<std::uint8_t, 32> chacha_key{};
    std::array<std::uint8_t, 12> chacha_nonce{};
    std::array<std::uint8_t, 32> hmac_key{};
    ~MessageKeys();
};
MessageKeys message_keys(const ConversationKey& key, const Bytes32& nonce);

std::size_t calc_padded_len(std::size_t unpadded_len);

// The longest plaintext encrypt() takes: the published vectors refuse longer
// messages, so peers may too.
inline constexpr std::size_t max_plaintext = 65535;

// base64 payload. Plaintext must be 1..max_plaintext bytes (errc::encryption otherwise).
Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key,
                            const Bytes32& nonce);
Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key);

// Every failure (bad base64, version, length, MAC, padding) is errc::encryption
// with a short reason. Reads both length prefixes, the 2-byte one and the 6-byte
// one that NIP-44 defines for plaintexts of 65536 bytes and more.
Result<std::string> decrypt(std::string_view payload, const ConversationKey& key);

}  // namespace ostrand::wallet::nip44
