// NIP-44 v2 and NIP-04 decryption under fixed keys.
//
// Input: byte 0 picks the mode (its value mod 4), the rest is used as:
//   0  a NIP-44 payload for decrypt;
//   1  a NIP-44 padded plaintext (length prefix, text, padding, all as given),
//      encrypted and authenticated here with the fixed key so that decrypt gets
//      past the MAC and reads the length prefix and padding of arbitrary bytes;
//   2  a NIP-44 plaintext: encrypt, then decrypt;
//   3  a NIP-04 payload for decrypt, then the rest as a NIP-04 plaintext: encrypt, decrypt.
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - failures are errc::encryption;
// - a payload that decrypts is the one encrypt writes for that plaintext, nonce
//   (or IV) and key: the payload encoding has exactly one accepted form;
// - mode 1: decrypt accepts exactly the padded texts the NIP-44 unpadding rules
//   accept (length 1..65535 in the 2-byte prefix, or >= 65536 in the 6-byte one;
//   total size 2 or 6 + calc_padded_len), and returns the text they frame;
// - round trips give back the plaintext.

#include "fuzz_util.hpp"

#include "common/base64.hpp"
#include "wallet/nip04.hpp"
#include "wallet/nip44.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;
using wallet::Bytes32;

Bytes32 fill(std::uint8_t first) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// The keys of tests/unit/wallet/data/crosscheck.json, so its payloads are seeds.
Bytes32 hex32(std::string_view hex) {
    const auto b = wallet::parse_hex32(hex);
    check(b.has_value(), "bad key constant");
    return *b;
}
const wallet::nip44::ConversationKey conversation{
    hex32("f0c04f00d7ea168638330a1fd7c7f4ecd708153d27b498644fad439f494145e3")};
const wallet::nip04::SharedKey shared = [] {
    const wallet::SecretKey client{
        hex32("7f4c11a9742721d66e40e321ca50b682c27f7422190c14a187525e69e604836a")};
    const wallet::XOnlyPubkey wallet_key{
        hex32("6960a8d41ed1baa6935ab9d437e2a61c7a41456109174f409fa16b0fcca2a8dc")};
    auto k = wallet::nip04::shared_key(client, wallet_key);
    check(k.has_value(), "shared key failed");
    return *k;
}();
const Bytes32 nonce = fill(0x77);
const std::array<std::uint8_t, 16> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void check_failure(const wallet::Error& e) {
    check(e.code() == wallet::errc::encryption, "decryption failure is not errc::encryption", e.text());
}

// What the NIP-44 unpadding rules make of `padded`.
std::optional<std::string> reference_unpad(const std::vector<std::uint8_t>& p) {
    if (p.size() < 2) return std::nullopt;
    std::size_t len = std::size_t{p[0]} << 8 | p[1];
    std::size_t prefix = 2;
    if (len == 0) {
        if (p.size() < 6) return std::nullopt;
        len = std::size_t{p[2]} << 24 | std::size_t{p[3]} << 16 | std::size_t{p[4]} << 8 | p[5];
        if (len < 65536) return std::nullopt;
        prefix = 6;
    }
    if (p.size() != prefix + wallet::nip44::calc_padded_len(len)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p.data() + prefix), len);
}

// version 2 | nonce | chacha20(padded) | hmac-sha256(nonce | ciphertext), in base64.
std::string seal(const std::vector<std::uint8_t>& padded) {
    const auto keys = wallet::nip44::message_keys(conversation, nonce);
    std::array<std::uint8_t, 16> counter_nonce{};  // 32-bit block counter 0, then the nonce
    std::copy(keys.chacha_nonce.begin(), keys.chacha_nonce.end(), counter_nonce.begin() + 4);
    std::vector<std::uint8_t> data(1 + nonce.size() + padded.size() + 32);
    data[0] = 2;
    std::copy(nonce.begin(), nonce.end(), data.begin() + 1);
    std::uint8_t* ct = data.data() + 1 + nonce.size();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    check(ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, keys.chacha_key.data(),
                                    counter_nonce.data()) == 1 &&
              (padded.empty() ||
               EVP_EncryptUpdate(ctx, ct, &n, padded.data(), static_cast<int>(padded.size())) == 1),
          "harness chacha20 failed");
    EVP_CIPHER_CTX_free(ctx);
    unsigned mac_len = 0;
    check(HMAC(EVP_sha256(), keys.hmac_key.data(), static_cast<int>(keys.hmac_key.size()),
               data.data() + 1, nonce.size() + padded.size(), data.data() + data.size() - 32,
               &mac_len) != nullptr,
          "harness HMAC failed");
    return base64::encode(data);
}

void nip44_decrypt(std::string_view payload) {
    const auto got = wallet::nip44::decrypt(payload, conversation);
    if (!got) return check_failure(got.error());
    // Accepted: the same bytes must come out of encrypt with the payload's nonce.
    const auto raw = base64::decode(payload);
    check(raw && raw->size() > 33, "accepted payload does not decode");
    Bytes32 n;
    std::copy_n(raw->begin() + 1, n.size(), n.begin());
    const auto again = wallet::nip44::encrypt(*got, conversation, n);
    if (got->size() >= 1 && got->size() <= 65535)
        check(again && *again == payload, "accepted payload is not the one encrypt writes");
}

void nip44_forged(std::string_view rest) {
    const std::vector<std::uint8_t> padded(rest.begin(), rest.end());
    const std::string payload = seal(padded);
    const auto got = wallet::nip44::decrypt(payload, conversation);
    if (padded.size() < 34) {  // below the smallest payload NIP-44 defines
        check(!got, "payload below the minimum size accepted");
        return check_failure(got.error());
    }
    const auto expected = reference_unpad(padded);
    check(got.has_value() == expected.has_value(), "padding accepted or refused unlike the rules");
    if (got) check(*got == *expected, "unpadded text differs");
    else check_failure(got.error());
}

void nip44_round_trip(std::string_view text) {
    const auto sealed = wallet::nip44::encrypt(text, conversation, nonce);
    if (text.empty() || text.size() > 65535) {
        check(!sealed, "plaintext length outside 1..65535 encrypted");
        return;
    }
    check(sealed.has_value(), "encrypt failed");
    const auto opened = wallet::nip44::decrypt(*sealed, conversation);
    check(opened && *opened == text, "NIP-44 round trip lost the text");
}

void nip04(std::string_view rest) {
    const auto got = wallet::nip04::decrypt(rest, shared);
    if (!got) {
        check_failure(got.error());
    } else {
        const auto at = rest.find("?iv=");
        const auto iv_bytes = base64::decode(rest.substr(at + 4));
        check(iv_bytes && iv_bytes->size() == 16, "accepted IV is not 16 bytes");
        std::array<std::uint8_t, 16> v;
        std::copy(iv_bytes->begin(), iv_bytes->end(), v.begin());
        const auto again = wallet::nip04::encrypt(*got, shared, v);
        check(again && *again == rest, "accepted NIP-04 payload is not the one encrypt writes");
    }
    const auto sealed = wallet::nip04::encrypt(rest, shared, iv);
    check(sealed.has_value(), "NIP-04 encrypt failed");
    const auto opened = wallet::nip04::decrypt(*sealed, shared);
    check(opened && *opened == rest, "NIP-04 round trip lost the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: nip44_decrypt(rest); break;
        case 1: nip44_forged(rest); break;
        case 2: nip44_round_trip(rest); break;
        default: nip04(rest); break;
    }
    return 0;
}
