#pragma once
// Fixed-size keys and the process's one secp256k1 context.

#include "common/hex.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrand::wallet {

using Bytes32 = std::array<std::uint8_t, 32>;

struct XOnlyPubkey {
    Bytes32 bytes{};
    friend bool operator==(const XOnlyPubkey&, const XOnlyPubkey&) = default;
};

struct EventId {
    Bytes32 bytes{};
    friend bool operator==(const EventId&, const EventId&) = default;
};

// Wipes itself on destruction. Never printed.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(const Bytes32& b) : bytes_(b) {}
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();
    const Bytes32& bytes() const noexcept { return bytes_; }

private:
    Bytes32 bytes_{};
};

using Signature = std::array<std::uint8_t, 64>;

// Lower-case hex of any bytes (the service's one codec, common/hex.hpp).
using common::to_hex;
// Exactly 2*N hex digits (either case) into N bytes; nullopt otherwise.
std::optional<Bytes32> parse_hex32(std::string_view hex);
bool parse_hex(std::string_view hex, std::span<std::uint8_t> out);

// A valid secp256k1 secret key (non-zero, below the group order).
bool is_valid_secret(const Bytes32& secret);
// A valid x-only public key (a point on the curve).
bool is_valid_xonly(const Bytes32& pubkey);

// public_key and sign_schnorr need is_valid_secret(secret); an invalid key is a
// bug of the caller and throws std::invalid_argument.
XOnlyPubkey public_key(const SecretKey& secret);

// BIP-340. `aux_rand` makes signing replayable in tests; the 2-argument form draws it.
Signature sign_schnorr(const SecretKey& secret, const Bytes32& msg32, const Bytes32& aux_rand);
Signature sign_schnorr(const SecretKey& secret, const Bytes32& msg32);
bool verify_schnorr(const XOnlyPubkey& pubkey, const Bytes32& msg32, const Signature& sig);

// A secret key with its public key and signing state derived once, so signing an
// event costs one signature and no key derivation. Wipes itself on destruction.
class KeyPair {
public:
    explicit KeyPair(const SecretKey& secret);  // std::invalid_argument for an invalid key
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();

    const XOnlyPubkey& public_key() const noexcept { return pubkey_; }
    Signature sign(const Bytes32& msg32, const Bytes32& aux_rand) const;
    Signature sign(const Bytes32& msg32) const;  // draws aux_rand

private:
    std::array<std::uint8_t, 96> keypair_{};  // libsecp256k1's opaque secp256k1_keypair
    XOnlyPubkey pubkey_;
};

// ECDH as NIP-04 and NIP-44 use it: the 32-byte x coordinate of secret*pubkey
// (pubkey lifted to even y), not hashed. nullopt for a key off the curve or an
// invalid secret.
std::optional<Bytes32> shared_x(const SecretKey& secret, const XOnlyPubkey& pubkey);

// Fills `out` from a cryptographically secure source; throws if that source fails.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace ostrand::wallet
