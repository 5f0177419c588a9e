/*
 * Encrypts text under an AES-256-CBC key shared by two peers, and decrypts it again. shared_key()
 * checks the secret, then puts the x coordinate from shared_x() into a SharedKey, which the caller
 * passes to encrypt() and decrypt(). Both directions run through aes_256_cbc(), so padding and
 * OpenSSL failures are handled in one place. Failures come back as a Result error that starts with
 * "NIP-04: ".
 */
#include "wallet/nip04.hpp"

#include "common/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <span>
#include <vector>

namespace ostrand::wallet::nip04 {
namespace {

constexpr std::string_view iv_separator = "?iv=";
constexpr std::size_t block_size = 16;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error failure(std::string_view what) {
    return {errc::encryption, "NIP-04: " + std::string(what)};
}

// AES-256-CBC with PKCS#7 padding, one direction. nullopt when OpenSSL refuses,
// which on decryption includes a wrong key or a damaged last block.
std::optional<std::vector<std::uint8_t>> aes_256_cbc(bool encrypting, const Bytes32& key,
                                                     std::span<const std::uint8_t, block_size> iv,
                                                     std::span<const std::uint8_t> in) {
    // OpenSSL takes the length as an int. Leaving one block spare also keeps written +
    // final_written within int.
    if (in.size() > INT_MAX - block_size) return std::nullopt;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                  encrypting ? 1 : 0) != 1)
        return std::nullopt;
    // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes encrypt to 16, and 16
    // bytes to 32.
    std::vector<std::uint8_t> out(in.size() + block_size);
    int written = 0;
    int final_written = 0;
    const bool ok =
        EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) == 1;
    // A failed decryption may already have written plaintext from earlier blocks, so the buffer is
    // wiped before it is freed.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

}  // namespace

SharedKey::~SharedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SharedKey> shared_key(const SecretKey& secret, const XOnlyPubkey& pubkey) {
    if (!is_valid_secret(secret.bytes())) return failure("invalid secret key");
    auto shared = shared_x(secret, pubkey);
    if (!shared) return failure("invalid public key");
    SharedKey key(*shared);
    // SharedKey wipes only its own copy, so the source is cleared here.
    OPENSSL_cleanse(shared->data(), shared->size());
    return key;
}

Result<std::string> encrypt(std::string_view plaintext, const SharedKey& key,
                            const std::array<std::uint8_t, 16>& iv) {
    const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                           plaintext.size());
    const auto ciphertext = aes_256_cbc(true, key.bytes(), iv, in);
    if (!ciphertext) return failure("encryption failed");
    std::string out = base64::encode(*ciphertext);
    out += iv_separator;
    out += base64::encode(iv);
    return out;
}

Result<std::string> encrypt(std::string_view plaintext, const SharedKey& key) {
    std::array<std::uint8_t, 16> iv;
    random_bytes(iv);
    return encrypt(plaintext, key, iv);
}

Result<std::string> decrypt(std::string_view payload, const SharedKey& key) {
    const auto at = payload.find(iv_separator);
    if (at == std::string_view::npos) return failure("payload has no `?iv=` part");
    const auto ciphertext = base64::decode(payload.substr(0, at));
    const auto iv = base64::decode(payload.substr(at + iv_separator.size()));
    if (!ciphertext || !iv) return failure("invalid base64");
    // This must come before the fixed-size span below, which requires exactly 16 bytes behind the
    // pointer.
    if (iv->size() != block_size) return failure("IV is not 16 bytes");
    // Padding is added even to an empty plaintext, so encrypt() produces at least one block.
    if (ciphertext->empty() || ciphertext->size() % block_size != 0)
        return failure("ciphertext is not a whole number of blocks");
    auto plaintext = aes_256_cbc(false, key.bytes(), std::span<const std::uint8_t, block_size>(iv->data(), block_size),
                                 *ciphertext);
    if (!plaintext) return failure("decryption failed (wrong key or damaged payload)");
    std::string out(plaintext->begin(), plaintext->end());
    // The string now has its own copy for the caller, so only the working buffer is wiped.
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return out;
}

}  // namespace ostrand::wallet::nip04
