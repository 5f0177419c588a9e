/*
 * Wraps libsecp256k1 and OpenSSL's random source for key checks, BIP-340 signatures and ECDH. Work
 * on secrets goes through one randomized context, while parsing and verifying use the library's
 * static one. There are two ways to sign: sign_schnorr derives the keypair on each call, and
 * KeyPair derives it once and keeps its bytes. Both hold the working keypair in a Keypair local,
 * so it is wiped on return and on a throw alike.
 */
#include "wallet/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ostrand::wallet {
namespace {

// The process's one signing context: created and randomized on first use (C++
// guarantees the initialisation runs once), then only read, which libsecp256k1
// allows from any thread.
const secp256k1_context* signing_context() {
    // If the lambda throws, the static stays uninitialised and the next call tries again. Once
    // built, the context is kept until the process ends.
    static const secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        if (c == nullptr) throw std::runtime_error("secp256k1 context creation failed");
        Bytes32 seed;
        random_bytes(seed);
        // Blinding against side channels.
        const int randomized = secp256k1_context_randomize(c, seed.data());
        // Wiped before the result is checked, so the seed is gone on the throwing path too.
        OPENSSL_cleanse(seed.data(), seed.size());
        if (randomized != 1) throw std::runtime_error("secp256k1 context randomization failed");
        return c;
    }();
    return ctx;
}

// Verification and key parsing need no secret and no precomputed tables.
const secp256k1_context* verify_context() { return secp256k1_context_static; }

// A keypair holds the secret scalar; wipe it when the scope ends.
struct Keypair {
    secp256k1_keypair kp;
    ~Keypair() { OPENSSL_cleanse(&kp, sizeof kp); }
};

// Fills the caller's object instead of returning one, so there is no second copy of the secret to
// wipe.
void make_keypair(const SecretKey& secret, Keypair& out) {
    if (secp256k1_keypair_create(signing_context(), &out.kp, secret.bytes().data()) != 1)
        throw std::invalid_argument("invalid secp256k1 secret key");
}

// NIP-04 and NIP-44 use the raw x coordinate of the shared point.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    // Passed to secp256k1_ecdh in place of its default, which would hash the point with SHA-256.
    // The y coordinate is ignored; returning 0 would make the ECDH call fail.
    std::copy(x32, x32 + 32, output);
    return 1;
}

}  // namespace

// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool parse_hex(std::string_view hex, std::span<std::uint8_t> out) {
    return common::from_hex(hex, out).has_value();
}

std::optional<Bytes32> parse_hex32(std::string_view hex) {
    Bytes32 out;
    if (!parse_hex(hex, out)) return std::nullopt;
    return out;
}

bool is_valid_secret(const Bytes32& secret) {
    return secp256k1_ec_seckey_verify(verify_context(), secret.data()) == 1;
}

bool is_valid_xonly(const Bytes32& pubkey) {
    secp256k1_xonly_pubkey parsed;
    return secp256k1_xonly_pubkey_parse(verify_context(), &parsed, pubkey.data()) == 1;
}

XOnlyPubkey public_key(const SecretKey& secret) {
    Keypair keypair;
    make_keypair(secret, keypair);
    secp256k1_xonly_pubkey xonly;
    XOnlyPubkey out;
    // The null argument skips the parity of y, which an x-only key does not carry.
    if (secp256k1_keypair_xonly_pub(signing_context(), &xonly, nullptr, &keypair.kp) != 1 ||
        secp256k1_xonly_pubkey_serialize(signing_context(), out.bytes.data(), &xonly) != 1)
        throw std::runtime_error("secp256k1 public key derivation failed");
    return out;
}

// The constructor and sign copy sizeof(secp256k1_keypair) bytes to and from the array, so a larger
// library type would run past its end.
static_assert(sizeof(secp256k1_keypair) == 96, "KeyPair stores secp256k1_keypair as 96 bytes");

KeyPair::KeyPair(const SecretKey& secret) {
    Keypair keypair;
    make_keypair(secret, keypair);
    secp256k1_xonly_pubkey xonly;
    if (secp256k1_keypair_xonly_pub(signing_context(), &xonly, nullptr, &keypair.kp) != 1 ||
        secp256k1_xonly_pubkey_serialize(signing_context(), pubkey_.bytes.data(), &xonly) != 1)
        throw std::runtime_error("secp256k1 public key derivation failed");
    // Copied last: ~KeyPair does not run when the constructor throws, and until here keypair_
    // holds only zeros.
    std::memcpy(keypair_.data(), &keypair.kp, sizeof keypair.kp);
}

KeyPair::~KeyPair() { OPENSSL_cleanse(keypair_.data(), keypair_.size()); }

// The stored bytes go back into a real secp256k1_keypair for the library call. The same message
// and `aux_rand` give the same signature.
Signature KeyPair::sign(const Bytes32& msg32, const Bytes32& aux_rand) const {
    Keypair keypair;
    std::memcpy(&keypair.kp, keypair_.data(), sizeof keypair.kp);
    Signature sig;
    if (secp256k1_schnorrsig_sign32(signing_context(), sig.data(), msg32.data(), &keypair.kp,
                                    aux_rand.data()) != 1)
        throw std::runtime_error("BIP-340 signing failed");
    return sig;
}

Signature KeyPair::sign(const Bytes32& msg32) const {
    Bytes32 aux_rand;
    random_bytes(aux_rand);
    return sign(msg32, aux_rand);
}

Signature sign_schnorr(const SecretKey& secret, const Bytes32& msg32, const Bytes32& aux_rand) {
    Keypair keypair;
    make_keypair(secret, keypair);
    Signature sig;
    if (secp256k1_schnorrsig_sign32(signing_context(), sig.data(), msg32.data(), &keypair.kp,
                                    aux_rand.data()) != 1)
        throw std::runtime_error("BIP-340 signing failed");
    return sig;
}

Signature sign_schnorr(const SecretKey& secret, const Bytes32& msg32) {
    Bytes32 aux_rand;
    random_bytes(aux_rand);
    return sign_schnorr(secret, msg32, aux_rand);
}

bool verify_schnorr(const XOnlyPubkey& pubkey, const Bytes32& msg32, const Signature& sig) {
    secp256k1_xonly_pubkey parsed;
    // An x that is not on the curve yields false, not an exception, so a malformed key simply
    // counts as a failed verification.
    if (secp256k1_xonly_pubkey_parse(verify_context(), &parsed, pubkey.bytes.data()) != 1)
        return false;
    return secp256k1_schnorrsig_verify(verify_context(), sig.data(), msg32.data(), msg32.size(),
                                       &parsed) == 1;
}

std::optional<Bytes32> shared_x(const SecretKey& secret, const XOnlyPubkey& pubkey) {
    // An x-only key stands for the point with even y: the compressed form 02||x.
    std::array<std::uint8_t, 33> compressed;
    compressed[0] = 0x02;
    std::copy(pubkey.bytes.begin(), pubkey.bytes.end(), compressed.begin() + 1);
    secp256k1_pubkey point;
    // Fails when x is not below the field prime or no curve point has it.
    if (secp256k1_ec_pubkey_parse(verify_context(), &point, compressed.data(), compressed.size()) != 1)
        return std::nullopt;
    Bytes32 out;
    // Fails for a zero or out-of-range scalar.
    if (secp256k1_ecdh(signing_context(), out.data(), &point, secret.bytes().data(), copy_x,
                       nullptr) != 1) {
        // The callback may already have written to `out`, so it is wiped on failure as well.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // Throwing matters because the callers pass uninitialised buffers and use them as seed or
    // `aux_rand` straight afterwards.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("the system random source failed");
}

}  // namespace ostrand::wallet
