/*
 * Encrypts and decrypts versioned, padded and authenticated messages between two peers.
 * conversation_key() derives one long-lived key per pair, and expand_message_keys() mixes it with
 * a message's nonce into a cipher key, a cipher nonce and a MAC key. encrypt() pads, enciphers,
 * then authenticates; decrypt() runs the other way and checks the MAC before it deciphers or looks
 * at the padding. Both must agree on the layout version, nonce, ciphertext, MAC. Key and padded
 * plaintext buffers are wiped on scope exit, early returns included.
 */
#include "wallet/nip44.hpp"

#include "common/base64.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace ostrand::wallet::nip44 {
namespace {

constexpr std::uint8_t version = 2;
// The 2-byte prefix can hold lengths up to 65535, so this is the first length that needs the long
// form.
constexpr std::size_t extended_prefix_threshold = 65536;
// This is min_data_bytes in base64: 99 bytes are 33 groups of three, each giving four characters,
// so 132. The 34 bytes counted below are the 2-byte prefix and the smallest padded size, 32.
constexpr std::size_t min_payload_chars = 132;
constexpr std::size_t min_data_bytes = 99;              // version, nonce, 34 bytes, MAC
constexpr std::size_t mac_size = 32;

using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Error failure(std::string_view what) {
    return {errc::encryption, "NIP-44: " + std::string(what)};
}

// Wipes a buffer of key or plaintext material when it leaves scope.
template <class T>
struct Wipe {
    // Held by reference, so declare the guard after its buffer: locals are destroyed in reverse
    // order, and the buffer must still exist when it is wiped.
    T& buf;
    ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

// HMAC-SHA256 over the concatenation of `parts`. False only if OpenSSL fails.
bool hmac_sha256(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts, Bytes32& out) {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    if (!mac) return false;
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!ctx) return false;
    char digest[] = "SHA256";
    // The MAC needs its digest named before it can start. A length of 0 makes OpenSSL measure the
    // string itself, and the end entry terminates the list.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
    // Empty parts are skipped because the first round of expand_message_keys() passes an empty
    // span with a null pointer.
    for (auto part : parts)
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
    std::size_t len = 0;
    return EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
}

// ChaCha20 (RFC 8439) with counter 0. OpenSSL takes a 16-byte IV: the 32-bit
// block counter, little-endian, then the 12-byte nonce.
bool chacha20(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // The first four bytes stay zero, which is the starting block counter; the nonce fills bytes 4
    // to 15.
    std::array<std::uint8_t, 16> iv{};
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) != 1)
        return false;
    std::size_t done = 0;
    // OpenSSL takes an int length, so long input goes in pieces. The context keeps its keystream
    // position between calls, so the pieces join up as one stream. `out` must be at least as long
    // as `in`. Deciphering is the same operation, which is why decrypt() calls this function too.
    while (done < in.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written, in.data() + done, chunk) != 1 ||
            written != chunk)
            return false;
        done += static_cast<std::size_t>(chunk);
    }
    return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// [prefix][plaintext][zeros]: a u16 length, or for 65536 bytes and more two zero
// bytes and a u32 length.
std::vector<std::uint8_t> pad(std::string_view plaintext) {
    const std::size_t len = plaintext.size();
    const std::size_t prefix = len >= extended_prefix_threshold ? 6 : 2;
    // For the 5-byte text "hello" this is 2 + 32 = 34 bytes: 00 05, the text, then 27 zeros that
    // are already in place from this initialisation.
    std::vector<std::uint8_t> out(prefix + calc_padded_len(len), 0);
    if (prefix == 2) {
        // Big-endian, with the casts keeping the low eight bits: a length of 300 becomes 01 2C.
        out[0] = static_cast<std::uint8_t>(len >> 8);
        out[1] = static_cast<std::uint8_t>(len);
    } else {
        for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    }
    std::copy(plaintext.begin(), plaintext.end(), out.begin() + static_cast<std::ptrdiff_t>(prefix));
    return out;
}

// The plaintext inside a padded buffer. Both prefix forms are read, so a peer
// that sends the extended form for a long message is understood.
std::optional<std::string> unpad(std::span<const std::uint8_t> padded) {
    if (padded.size() < 2) return std::nullopt;
    std::size_t len = std::size_t{padded[0]} << 8 | padded[1];
    std::size_t prefix = 2;
    // A zero short length announces the long form. A long-form length below 65536 is refused, so
    // each length has just one accepted encoding and an empty message has none.
    if (len == 0) {
        if (padded.size() < 6) return std::nullopt;
        len = 0;
        for (int i = 0; i < 4; ++i) len = len << 8 | padded[2 + i];
        if (len < extended_prefix_threshold) return std::nullopt;
        prefix = 6;
    }
    // The total must be exactly what pad() would produce for this length. A length of 33 pads to
    // 64, so only a 66-byte buffer is accepted.
    if (padded.size() < prefix + len || padded.size() != prefix + calc_padded_len(len))
        return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(padded.data() + prefix);
    return std::string(begin, len);
}

}  // namespace

ConversationKey::~ConversationKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

MessageKeys::~MessageKeys() {
    OPENSSL_cleanse(chacha_key.data(), chacha_key.size());
    OPENSSL_cleanse(chacha_nonce.data(), chacha_nonce.size());
    OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
}

Result<ConversationKey> conversation_key(const SecretKey& secret, const XOnlyPubkey& pubkey) {
    if (!is_valid_secret(secret.bytes())) return failure("invalid secret key");
    auto shared = shared_x(secret, pubkey);
    if (!shared) return failure("invalid public key");
    Wipe<Bytes32> wipe_shared{*shared};
    // HKDF-extract(salt, IKM) is HMAC(key = salt, message = IKM).
    static constexpr std::string_view salt = "nip44-v2";
    Bytes32 prk;
    Wipe<Bytes32> wipe_prk{prk};
    if (!hmac_sha256(bytes_of(salt), {*shared}, prk)) return failure("key derivation failed");
    // The key takes its own copy of prk before the two guards run and wipe the locals.
    return ConversationKey(prk);
}

namespace {

// HKDF-expand(PRK = conversation key, info = nonce, L = 76): T(i) = HMAC(PRK, T(i-1) | info | i).
bool expand_message_keys(const ConversationKey& key, const Bytes32& nonce, MessageKeys& keys) {
    // Three 32-byte HMAC blocks are the fewest that cover the 76 bytes needed.
    std::array<std::uint8_t, 96> okm{};
    Wipe<decltype(okm)> wipe_okm{okm};
    Bytes32 block{};
    Wipe<Bytes32> wipe_block{block};
    std::span<const std::uint8_t> previous;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const std::uint8_t counter[] = {i};
        if (!hmac_sha256(key.bytes(), {previous, nonce, counter}, block)) return false;
        std::copy(block.begin(), block.end(), okm.begin() + 32 * (i - 1));
        // Points into okm, where finished blocks stay unchanged, and not at `block`, which the
        // next round overwrites.
        previous = std::span<const std::uint8_t>(okm.data() + 32 * (i - 1), 32);
    }
    // The split is by fixed offsets: bytes 0-31, 32-43 and 44-75. The last 20 bytes of okm go
    // unused. Changing an offset would break decryption of messages from other implementations.
    std::copy_n(okm.begin(), 32, keys.chacha_key.begin());
    std::copy_n(okm.begin() + 32, 12, keys.chacha_nonce.begin());
    std::copy_n(okm.begin() + 44, 32, keys.hmac_key.begin());
    return true;
}

}  // namespace

MessageKeys message_keys(const ConversationKey& key, const Bytes32& nonce) {
    MessageKeys keys;
    // The return type has no room for an error, so failure throws. encrypt() and decrypt() call
    // expand_message_keys() directly and return an Error instead.
    if (!expand_message_keys(key, nonce, keys)) throw std::runtime_error("HMAC-SHA256 failed");
    return keys;
}

std::size_t calc_padded_len(std::size_t unpadded_len) {
    // Also keeps a length of 0 away from the subtraction below, which would wrap around.
    if (unpadded_len <= 32) return 32;
    // 1 << (floor(log2(len - 1)) + 1) is the smallest power of two above len - 1.
    const std::size_t next_power = std::size_t{1} << std::bit_width(unpadded_len - 1);
    // Larger messages are rounded up in coarser steps. For 300 bytes, next_power is 512 and the
    // chunk 64, so the result is 64 * (299 / 64 + 1) = 320. For 33 bytes the chunk is 32 and the
    // result 64.
    const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
    return chunk * ((unpadded_len - 1) / chunk + 1);
}

Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key,
                            const Bytes32& nonce) {
    if (plaintext.empty() || plaintext.size() > max_plaintext)
        return failure("invalid plaintext length");
    MessageKeys keys;
    if (!expand_message_keys(key, nonce, keys)) return failure("key derivation failed");
    std::vector<std::uint8_t> padded = pad(plaintext);
    Wipe<decltype(padded)> wipe_padded{padded};

    // version | nonce | ciphertext | mac
    std::vector<std::uint8_t> data(1 + nonce.size() + padded.size() + mac_size);
    data[0] = version;
    std::copy(nonce.begin(), nonce.end(), data.begin() + 1);
    // A view into data, so the cipher writes straight into its final place; data must not be
    // resized after this.
    const std::span<std::uint8_t> ciphertext(data.data() + 1 + nonce.size(), padded.size());
    if (!chacha20(keys.chacha_key, keys.chacha_nonce, padded, ciphertext))
        return failure("cipher failed");
    Bytes32 mac;
    // The MAC covers the nonce followed by the ciphertext, without the version byte. decrypt() has
    // to feed the same parts in the same order.
    if (!hmac_sha256(keys.hmac_key, {nonce, ciphertext}, mac)) return failure("MAC failed");
    std::copy(mac.begin(), mac.end(), data.end() - static_cast<std::ptrdiff_t>(mac_size));
    return base64::encode(data);
}

Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key) {
    Bytes32 nonce;
    // The message keys depend only on the conversation key and the nonce, so a repeated nonce
    // would encipher two messages with the same keystream.
    random_bytes(nonce);
    return encrypt(plaintext, key, nonce);
}

Result<std::string> decrypt(std::string_view payload, const ConversationKey& key) {
    // '#' marks a future non-base64 encoding: an unknown version, not bad base64.
    if (payload.empty() || payload.front() == '#') return failure("unknown encryption version");
    if (payload.size() < min_payload_chars) return failure("invalid payload size");
    const auto data = base64::decode(payload);
    if (!data) return failure("invalid base64");
    if (data->size() < min_data_bytes) return failure("invalid data size");
    if ((*data)[0] != version)
        return failure("unknown encryption version " + std::to_string((*data)[0]));

    Bytes32 nonce;
    std::copy_n(data->begin() + 1, nonce.size(), nonce.begin());
    // The size check above guarantees at least 99 - 1 - 32 - 32 = 34 bytes here, so the
    // subtraction cannot wrap.
    const std::span<const std::uint8_t> ciphertext(data->data() + 1 + nonce.size(),
                                                   data->size() - 1 - nonce.size() - mac_size);
    const std::span<const std::uint8_t> mac(data->data() + data->size() - mac_size, mac_size);

    MessageKeys keys;
    if (!expand_message_keys(key, nonce, keys)) return failure("key derivation failed");
    Bytes32 expected;
    if (!hmac_sha256(keys.hmac_key, {nonce, ciphertext}, expected)) return failure("MAC failed");
    // Compared in constant time, so timing does not show how many bytes matched. Nothing is
    // deciphered until this passes.
    if (CRYPTO_memcmp(expected.data(), mac.data(), mac_size) != 0) return failure("invalid MAC");

    std::vector<std::uint8_t> padded(ciphertext.size());
    Wipe<decltype(padded)> wipe_padded{padded};
    if (!chacha20(keys.chacha_key, keys.chacha_nonce, ciphertext, padded))
        return failure("cipher failed");
    auto plaintext = unpad(padded);
    if (!plaintext) return failure("invalid padding");
    return std::move(*plaintext);
}

}  // namespace ostrand::wallet::nip44
