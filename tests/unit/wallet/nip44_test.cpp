/*
 * Checks NIP-44 version 2 encryption against the standard's JSON vectors, against payloads made by
 * another implementation, and by round trips and deliberate damage. The path under test runs from
 * two keys to a conversation key, from that and a nonce to the message keys, and from those to a
 * base64 payload and back. The vector tests share one JSON document, loaded once before the first
 * of them and freed after the last. Tests that compare payloads pass the nonce explicitly, since
 * encrypt otherwise picks a fresh one for each call. For plaintexts longer than encrypt accepts, a
 * helper assembles the payload directly with OpenSSL.
 */
#include "wallet/nip44.hpp"

#include "test_data.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <memory>
#include <vector>

namespace json = boost::json;
namespace wallet = ostrand::wallet;
namespace nip44 = ostrand::wallet::nip44;

namespace {

// Throws on bad hex, so a damaged vector ends its test with a clear message instead of reading an
// empty result.
wallet::Bytes32 b32(const json::value& v) {
    auto b = wallet::parse_hex32(v.as_string());
    if (!b) throw std::invalid_argument("bad vector hex");
    return *b;
}

// Long plaintexts and payloads are compared by their SHA-256, which is what the vectors and the
// length table hold in place of the full texts.
std::string sha256_hex(std::string_view s) {
    std::array<std::uint8_t, 32> digest;
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest.data());
    return wallet::to_hex(digest);
}

std::string repeat(std::string_view pattern, std::size_t n) {
    std::string out;
    out.reserve(pattern.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += pattern;
    return out;
}

// Fixture for the tests that read the standard's vectors. The document belongs to the suite and
// not to a single test: tests only read it, through the accessors below, which rely on SetUp
// having found it loaded.
class Nip44Vectors : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A failed load is kept as text and leaves the pointer null, so that SetUp can report the
        // reason in every test of the suite.
        try {
            vectors_ = new json::value(ostrand::test::load_json(ostrand::test::nip44_vectors_path()));
        } catch (const std::exception& e) {
            load_error_ = e.what();
        }
    }
    // A checkout without its vectors fails here rather than skipping them unseen.
    void SetUp() override { ASSERT_NE(vectors_, nullptr) << load_error_; }
    static void TearDownTestSuite() {
        delete vectors_;
        vectors_ = nullptr;
    }
    // The lookups by at() throw when a group is absent, so a renamed group fails its test rather
    // than giving a loop with nothing to check.
    static const json::array& valid(std::string_view name) {
        return vectors_->at("v2").at("valid").at(name).as_array();
    }
    static const json::array& invalid(std::string_view name) {
        return vectors_->at("v2").at("invalid").at(name).as_array();
    }
    static const json::value& valid_object(std::string_view name) {
        return vectors_->at("v2").at("valid").at(name);
    }

    // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite, and null whenever
    // no document is loaded.
    static json::value* vectors_;
    static inline std::string load_error_;
};
json::value* Nip44Vectors::vectors_ = nullptr;

}  // namespace

TEST_F(Nip44Vectors, ConversationKeys) {
    for (const auto& v : valid("get_conversation_key")) {
        SCOPED_TRACE(json::serialize(v));
        const auto key = nip44::conversation_key(wallet::SecretKey(b32(v.at("sec1"))),
                                                 wallet::XOnlyPubkey{b32(v.at("pub2"))});
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->bytes(), b32(v.at("conversation_key")));
    }
}

TEST_F(Nip44Vectors, MessageKeys) {
    const auto& group = valid_object("get_message_keys");
    // One conversation key serves the whole group; only the nonce changes from entry to entry, and
    // all three message keys must change with it.
    const nip44::ConversationKey key(b32(group.at("conversation_key")));
    for (const auto& v : group.at("keys").as_array()) {
        SCOPED_TRACE(json::serialize(v));
        const auto keys = nip44::message_keys(key, b32(v.at("nonce")));
        EXPECT_EQ(wallet::to_hex(keys.chacha_key), v.at("chacha_key").as_string());
        EXPECT_EQ(wallet::to_hex(keys.chacha_nonce), v.at("chacha_nonce").as_string());
        EXPECT_EQ(wallet::to_hex(keys.hmac_key), v.at("hmac_key").as_string());
    }
}

TEST_F(Nip44Vectors, PaddedLengths) {
    for (const auto& v : valid("calc_padded_len")) {
        // Each entry is a pair: the plaintext length, then the padded length expected for it.
        const auto& pair = v.as_array();
        EXPECT_EQ(nip44::calc_padded_len(pair.at(0).to_number<std::size_t>()),
                  pair.at(1).to_number<std::size_t>())
            << json::serialize(v);
    }
}

// Both directions of a conversation: A encrypts to B, B decrypts from A.
TEST_F(Nip44Vectors, EncryptDecrypt) {
    for (const auto& v : valid("encrypt_decrypt")) {
        SCOPED_TRACE(json::serialize(v));
        const wallet::SecretKey sec1(b32(v.at("sec1")));
        const wallet::SecretKey sec2(b32(v.at("sec2")));
        const auto key12 = nip44::conversation_key(sec1, wallet::public_key(sec2));
        const auto key21 = nip44::conversation_key(sec2, wallet::public_key(sec1));
        ASSERT_TRUE(key12 && key21);
        EXPECT_EQ(key12->bytes(), b32(v.at("conversation_key")));
        EXPECT_EQ(key21->bytes(), b32(v.at("conversation_key")));

        const auto plaintext = std::string(v.at("plaintext").as_string());
        // With the nonce given by the vector the result is fully determined, so the payload can be
        // compared character for character.
        const auto payload = nip44::encrypt(plaintext, *key12, b32(v.at("nonce")));
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(*payload, v.at("payload").as_string());
        // Decrypts the vector's payload and not the one just made, and with the other side's key,
        // so an error shared by encrypt and decrypt cannot cancel itself out.
        const auto back = nip44::decrypt(v.at("payload").as_string(), *key21);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, plaintext);
    }
}

TEST_F(Nip44Vectors, EncryptDecryptLongMessages) {
    for (const auto& v : valid("encrypt_decrypt_long_msg")) {
        SCOPED_TRACE(std::string(v.at("pattern").as_string()));
        const nip44::ConversationKey key(b32(v.at("conversation_key")));
        const auto plaintext = repeat(v.at("pattern").as_string(), v.at("repeat").to_number<std::size_t>());
        // Confirms that the repeated pattern is the plaintext the vector means, before any
        // mismatch further down is blamed on encryption.
        ASSERT_EQ(sha256_hex(plaintext), v.at("plaintext_sha256").as_string());
        const auto payload = nip44::encrypt(plaintext, key, b32(v.at("nonce")));
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(sha256_hex(*payload), v.at("payload_sha256").as_string());
        const auto back = nip44::decrypt(*payload, key);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, plaintext);
    }
}

TEST_F(Nip44Vectors, RejectsInvalidMessageLengths) {
    // The key and the nonce are arbitrary here, as the length alone must cause the refusal.
    const nip44::ConversationKey key(wallet::Bytes32{1});
    for (const auto& v : invalid("encrypt_msg_lengths")) {
        const auto len = v.to_number<std::size_t>();
        SCOPED_TRACE(len);
        const auto payload = nip44::encrypt(std::string(len, 'a'), key, wallet::Bytes32{2});
        ASSERT_TRUE(payload.has_error());
        EXPECT_EQ(payload.error().code(), wallet::errc::encryption);
    }
}

TEST_F(Nip44Vectors, RejectsInvalidConversationKeys) {
    for (const auto& v : invalid("get_conversation_key")) {
        SCOPED_TRACE(v.at("note").as_string());
        // Both constructors have to accept the bad bytes without complaint; the error is expected
        // from conversation_key, whichever of the two keys is at fault.
        const auto key = nip44::conversation_key(wallet::SecretKey(b32(v.at("sec1"))),
                                                 wallet::XOnlyPubkey{b32(v.at("pub2"))});
        ASSERT_TRUE(key.has_error());
        EXPECT_EQ(key.error().code(), wallet::errc::encryption);
    }
}

TEST_F(Nip44Vectors, RejectsInvalidPayloads) {
    for (const auto& v : invalid("decrypt")) {
        SCOPED_TRACE(v.at("note").as_string());
        const nip44::ConversationKey key(b32(v.at("conversation_key")));
        const auto got = nip44::decrypt(v.at("payload").as_string(), key);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().code(), wallet::errc::encryption);
        // The reason given is the one the vector names, except for the short
        // payloads, which fail on their length in one way or another.
        const std::string note(v.at("note").as_string());
        if (!note.starts_with("invalid payload length")) {
            EXPECT_NE(got.error().text().find(note), std::string::npos) << got.error().text();
        }
    }
}

TEST(Nip44, RoundTripWithRandomNonceAndTamperedMac) {
    // Small numbers such as 7 and 9 are valid secret keys, and the leading zeros fill the 64 hex
    // digits that parse_hex32 needs.
    const wallet::SecretKey a(*wallet::parse_hex32(std::string(63, '0') + "7"));
    const wallet::SecretKey b(*wallet::parse_hex32(std::string(63, '0') + "9"));
    const auto key = nip44::conversation_key(a, wallet::public_key(b));
    ASSERT_TRUE(key);
    // These 36 bytes are padded to 64, so the payload is 1 + 32 + 2 + 64 + 32 = 131 bytes, or 176
    // characters. Below, position 5 falls in the nonce, position 60 on byte 45 in the ciphertext,
    // and position 166 on byte 124 in the MAC. A text of another length moves these borders.
    const std::string text = R"({"method":"get_balance","params":{}})";
    const auto p1 = nip44::encrypt(text, *key);
    const auto p2 = nip44::encrypt(text, *key);
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(*p1, *p2);  // fresh nonce each time
    EXPECT_EQ(nip44::decrypt(*p1, *key).value(), text);

    // Flip one bit of the MAC, of the ciphertext, of the nonce: each is an invalid MAC.
    for (std::size_t pos : {p1->size() - 10, std::size_t{60}, std::size_t{5}}) {
        SCOPED_TRACE(pos);
        auto tampered = *p1;
        // The replacement is always a different character and still valid base64, so decoding
        // succeeds and the MAC check is what has to refuse the payload.
        tampered[pos] = tampered[pos] == 'A' ? 'B' : 'A';
        const auto got = nip44::decrypt(tampered, *key);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().text(), "NIP-44: invalid MAC");
    }

    // The wrong conversation key.
    const auto other = nip44::conversation_key(a, wallet::public_key(a));
    ASSERT_TRUE(other);
    EXPECT_TRUE(nip44::decrypt(*p1, *other).has_error());
}

TEST(Nip44, RejectsMalformedBase64) {
    const nip44::ConversationKey key(wallet::Bytes32{3});
    const auto good = nip44::encrypt("hello", key, wallet::Bytes32{4}).value();
    ASSERT_EQ(nip44::decrypt(good, key).value(), "hello");
    // The payload of "hello" is 1 + 32 + 2 + 32 + 32 = 99 bytes, which is 132 characters with no
    // padding sign. Replacing the character at index 20 keeps that length, and adding "====" gives
    // 136, still a multiple of 4, so the length alone does not give these cases away.
    const std::string cases[] = {
        good.substr(0, good.size() - 1),          // length not a multiple of 4
        good.substr(0, 20) + "=" + good.substr(21),  // padding in the middle
        good.substr(0, 20) + "-" + good.substr(21),  // base64url alphabet
        good.substr(0, 20) + " " + good.substr(21),
        good + "====",
    };
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload);
        const auto got = nip44::decrypt(payload, key);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().code(), wallet::errc::encryption);
    }
}

namespace {

// Builds the payload of a plaintext of 65536 bytes or more, which encrypt()
// refuses: the 6-byte prefix form, put together from the primitives.
std::string encrypt_extended(std::string_view plaintext, const nip44::ConversationKey& key,
                             const wallet::Bytes32& nonce) {
    // The same derivation that encrypt is tested with above, so only the prefix and the assembly
    // differ from an ordinary payload.
    const auto keys = nip44::message_keys(key, nonce);
    // The buffer starts as zeros, and two parts of it rely on that: the first two bytes, which
    // announce the long prefix, and the padding after the plaintext.
    std::vector<std::uint8_t> padded(6 + nip44::calc_padded_len(plaintext.size()), 0);
    // Writes the length as four big-endian bytes after the two zeros: 65536 is 0x00010000, so the
    // prefix reads 0, 0, 0, 1, 0, 0.
    for (int i = 0; i < 4; ++i) padded[2 + i] = static_cast<std::uint8_t>(plaintext.size() >> (24 - 8 * i));
    std::copy(plaintext.begin(), plaintext.end(), padded.begin() + 6);

    // The payload opens with the version byte 2; the nonce, the ciphertext and the MAC are then
    // appended in that order.
    std::vector<std::uint8_t> data{2};
    data.insert(data.end(), nonce.begin(), nonce.end());
    // OpenSSL's ChaCha20 takes a 16-byte IV: a 4-byte block counter followed by the 12-byte nonce.
    // The first four bytes stay zero so that the key stream starts at block 0.
    std::array<std::uint8_t, 16> iv{};
    std::copy(keys.chacha_nonce.begin(), keys.chacha_nonce.end(), iv.begin() + 4);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::vector<std::uint8_t> ciphertext(padded.size());
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, keys.chacha_key.data(), iv.data());
    // A stream cipher puts out as many bytes as it takes in, so this single call writes the whole
    // ciphertext and there is no final block to collect.
    EVP_EncryptUpdate(ctx.get(), ciphertext.data(), &len, padded.data(), static_cast<int>(padded.size()));
    data.insert(data.end(), ciphertext.begin(), ciphertext.end());

    // The MAC covers the nonce followed by the ciphertext. The version byte is left out, which is
    // why this is built apart from the payload data.
    std::vector<std::uint8_t> aad_ct(nonce.begin(), nonce.end());
    aad_ct.insert(aad_ct.end(), ciphertext.begin(), ciphertext.end());
    std::array<std::uint8_t, 32> mac;
    unsigned mac_len = 0;
    HMAC(EVP_sha256(), keys.hmac_key.data(), 32, aad_ct.data(), aad_ct.size(), mac.data(), &mac_len);
    data.insert(data.end(), mac.begin(), mac.end());

    // Base64 takes 4 characters for every 3 bytes begun. For a plaintext of 65536 bytes the data
    // is 1 + 32 + 6 + 65536 + 32 = 65607 bytes, giving 87476 characters. EVP_EncodeBlock also
    // writes a closing zero, which lands on the string's own terminator.
    std::string out((data.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    return out;
}

}  // namespace

// NIP-44's table for the boundary between the 2-byte and the 6-byte length
// prefix. encrypt() writes only the first; decrypt() reads both.
TEST(Nip44, ReadsBothLengthPrefixes) {
    const nip44::ConversationKey key(*wallet::parse_hex32("c41c775356fd92eadc63ff5a0dc1da211b268cbea22316767095b2871ea1412d"));
    const auto nonce = *wallet::parse_hex32(std::string(63, '0') + "1");
    struct Case { std::size_t len; const char* plaintext_sha256; const char* payload_sha256; };
    // 65535 is the largest length that two bytes can hold, so the first row uses the short prefix
    // and the next two the long one.
    const Case cases[] = {
        {65535, "6e1bebca6a8229364a162a72ef064826c4cd7457bf54f190ef782bd9deff3e42", "6d8c2810d1e870fbaa1f0a0937126cca837a15f9260e27060c331d70a3c0bc84"},
        {65536, "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a", "b7b4edb36ba92e267d322d56d9aebc22e7fa96ff52e3c12adc07f07a43cbc616"},
        {65537, "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430", "eeb7c7c5373894ea2c1547cfd3ccb15d5a0b2d619da852e5c79df792dcc9e435"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        const std::string plaintext(c.len, 'a');
        // Checks the generated input against the table first, so that a mismatch in the payload
        // hash can only come from the encryption.
        ASSERT_EQ(sha256_hex(plaintext), c.plaintext_sha256);
        const std::string payload = c.len < 65536 ? nip44::encrypt(plaintext, key, nonce).value()
                                                  : encrypt_extended(plaintext, key, nonce);
        EXPECT_EQ(sha256_hex(payload), c.payload_sha256);
        const auto back = nip44::decrypt(payload, key);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, plaintext);
    }
}

// Payloads made by nostr-tools for the client decrypt with our conversation key.
TEST(Nip44, DecryptsNostrToolsPayloads) {
    const auto data = ostrand::test::load_json(ostrand::test::crosscheck_path());
    const wallet::SecretKey client(*wallet::parse_hex32(data.at("client_secret").as_string()));
    const wallet::XOnlyPubkey wallet_pubkey{*wallet::parse_hex32(data.at("wallet_pubkey").as_string())};
    const auto key = nip44::conversation_key(client, wallet_pubkey);
    ASSERT_TRUE(key);
    // Comparing the derived key before the payloads tells a fault in key agreement from one in
    // decryption.
    EXPECT_EQ(wallet::to_hex(key->bytes()), data.at("nip44").at("conversation_key").as_string());
    for (const auto& c : data.at("nip44").at("cases").as_array()) {
        const auto got = nip44::decrypt(c.at("payload").as_string(), *key);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.at("plaintext").as_string());
    }
}
