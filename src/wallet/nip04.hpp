#pragma once
// NIP-04 encryption: AES-256-CBC with the unhashed ECDH x coordinate as key,
// "<base64 ciphertext>?iv=<base64 iv>".

#include "wallet/error.hpp"
#include "wallet/keys.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrand::wallet::nip04 {

// The shared key (ECDH x coordinate); derive once per peer. Wiped on destruction.
class SharedKey {
public:
    explicit SharedKey(const Bytes32& b) : bytes_(b) {}
    SharedKey(const SharedKey&) = default;
    SharedKey& operator=(const SharedKey&) = default;
    ~SharedKey();
    const Bytes32& bytes() const noexcept { return bytes_; }

private:
    Bytes32 bytes_;
};

Result<SharedKey> shared_key(const SecretKey& secret, const XOnlyPubkey& pubkey);

Result<std::string> encrypt(std::string_view plaintext, const SharedKey& key,
                            const std::array<std::uint8_t, 16>& iv);
Result<std::string> encrypt(std::string_view plaintext, const SharedKey& key);

// Failures are errc::encryption with a short reason.
Result<std::string> decrypt(std::string_view payload, const SharedKey& key);

}  // namespace ostrand::wallet::nip04
