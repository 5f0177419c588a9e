/*
 * Checks NIP-04 encryption from key agreement to decrypted text, against payloads made by another
 * implementation and against its own output. Each test first derives a shared key from one side's
 * secret key and the other side's public key, then passes that key to encrypt or decrypt. A
 * payload is the base64 ciphertext, the separator "?iv=" and the base64 IV, and the malformed
 * cases are made by damaging one of these parts. Failures are expected as returned errors, not as
 * exceptions.
 */
#include "wallet/nip04.hpp"

#include "test_data.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace wallet = ostrand::wallet;
namespace nip04 = ostrand::wallet::nip04;

namespace {

// The parse result is dereferenced unchecked, so the argument must be exactly 64 hex digits.
wallet::SecretKey secret(std::string_view hex) { return wallet::SecretKey(*wallet::parse_hex32(hex)); }

// Built on first use and kept for the whole run, so the returned reference stays valid and no
// order of static initialisation matters.
const wallet::SecretKey& client() {
    static const auto key = secret("7f4e62b00464cb58ee21c57f447ac5a45f9dedd731ca972776dd1f3ce502847c");
    return key;
}
const wallet::SecretKey& wallet_service() {
    static const auto key = secret("b4a53dc6a9e7fc4b0b324be4b02eff0c0319377a7c5ecb386736850246f368d1");
    return key;
}

}  // namespace

// Ciphertexts made by nostr-tools for the client.
TEST(Nip04, DecryptsNostrToolsPayloads) {
    const auto data = ostrand::test::load_json(ostrand::test::crosscheck_path());
    // The payloads were made for this very key. Comparing it first makes a changed data file show
    // up as such, and not as a row of failed decryptions.
    ASSERT_EQ(data.at("client_secret").as_string(), wallet::to_hex(client().bytes()));
    const wallet::XOnlyPubkey wallet_pubkey{*wallet::parse_hex32(data.at("wallet_pubkey").as_string())};
    const auto key = nip04::shared_key(client(), wallet_pubkey);
    ASSERT_TRUE(key);
    for (const auto& c : data.at("nip04").as_array()) {
        const auto got = nip04::decrypt(c.at("payload").as_string(), *key);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.at("plaintext").as_string());
    }
}

TEST(Nip04, RoundTripsBetweenPeers) {
    const auto to_wallet = nip04::shared_key(client(), wallet::public_key(wallet_service()));
    const auto to_client = nip04::shared_key(wallet_service(), wallet::public_key(client()));
    ASSERT_TRUE(to_wallet && to_client);
    // Diffie-Hellman gives both sides the same secret, which is why a text encrypted with one key
    // is decrypted below with the other.
    EXPECT_EQ(to_wallet->bytes(), to_client->bytes());

    const std::array<std::uint8_t, 16> iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The lengths probe the PKCS#7 padding: an empty text becomes one block of padding alone, "x"
    // gets 15 bytes of it, and the 16-byte text gets a whole second block. The last one holds a
    // four-byte UTF-8 character.
    for (const std::string text : {"", "x", "exactly sixteen!", "{\"method\":\"pay_invoice\"} \xf0\x9f\xa6\x84"}) {
        SCOPED_TRACE(text);
        const auto payload = nip04::encrypt(text, *to_wallet, iv);
        ASSERT_TRUE(payload);
        EXPECT_TRUE(payload->ends_with("?iv=AAECAwQFBgcICQoLDA0ODw==")) << *payload;
        EXPECT_EQ(nip04::decrypt(*payload, *to_client).value(), text);
    }
    const auto p1 = nip04::encrypt("same", *to_wallet).value();
    const auto p2 = nip04::encrypt("same", *to_wallet).value();
    EXPECT_NE(p1, p2);  // a fresh IV each time
    EXPECT_EQ(nip04::decrypt(p2, *to_client).value(), "same");
}

TEST(Nip04, RejectsMalformedPayloads) {
    const auto key = nip04::shared_key(client(), wallet::public_key(wallet_service())).value();
    // A fixed IV keeps the ciphertext the same in every run. With a random one, the wrong key
    // below would now and then, about once in 256, yield a last block whose padding looks valid.
    const std::array<std::uint8_t, 16> iv{9};
    const auto good = nip04::encrypt("a message of two blocks, at least", key, iv).value();
    const auto sep = good.find("?iv=");
    const std::string ct = good.substr(0, sep);
    const std::string iv_b64 = good.substr(sep + 4);

    // A wrong key (and so a wrong last block) fails on the PKCS#7 padding.
    const auto other = nip04::shared_key(client(), wallet::public_key(client())).value();
    struct Case { const char* name; std::string payload; const nip04::SharedKey* key; };
    // Each row breaks one thing. For example, 16 base64 characters give an IV of 12 bytes instead
    // of 16, and the 20 characters before "?iv=" in the partial-block row give 15 bytes of
    // ciphertext.
    const Case cases[] = {
        {"no iv", ct, &key},
        {"empty", "", &key},
        {"iv only", "?iv=" + iv_b64, &key},
        {"iv bad base64", ct + "?iv=AAEC*wQFBgcICQoLDA0ODw==", &key},
        {"iv 12 bytes", ct + "?iv=AAECAwQFBgcICQoL", &key},
        {"iv missing", ct + "?iv=", &key},
        {"ciphertext bad base64", "!" + good.substr(1), &key},
        {"ciphertext not whole blocks", "AAECAwQFBgcICQoLDA0O?iv=" + iv_b64, &key},
        {"wrong key", good, &other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = nip04::decrypt(c.payload, *c.key);
        ASSERT_TRUE(got.has_error());
        EXPECT_EQ(got.error().code(), wallet::errc::encryption);
    }
}

TEST(Nip04, RejectsInvalidKeys) {
    // An x-only key is just 32 bytes and can be built from a value that belongs to no curve point,
    // so shared_key has to report it.
    const wallet::XOnlyPubkey off_curve{*wallet::parse_hex32("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34")};
    EXPECT_TRUE(nip04::shared_key(client(), off_curve).has_error());
    EXPECT_TRUE(nip04::shared_key(wallet::SecretKey{}, wallet::public_key(client())).has_error());
}
