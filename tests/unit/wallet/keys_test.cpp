/*
 * Tests the secp256k1 layer under the wallet code: hex parsing, BIP-340 signing and verification,
 * key validation and the shared x coordinate of two keys. Signing with a given aux_rand is
 * deterministic and is compared byte for byte, whereas signing without one is random and can only
 * be checked by verifying. Bad input is reported in two ways: public_key and the KeyPair
 * constructor throw, while parsing, validation, verification and shared_x return false or an empty
 * result. The closing tests check that KeyPair behaves like the plain SecretKey functions.
 */
#include "wallet/keys.hpp"
#include "wallet/event.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace wallet = ostrand::wallet;

namespace {

// Turns a mistyped constant into an exception that names the cause, instead of dereferencing an
// empty optional. Both upper and lower case digits are accepted.
wallet::Bytes32 b32(std::string_view hex) {
    auto b = wallet::parse_hex32(hex);
    if (!b) throw std::invalid_argument("bad test hex");
    return *b;
}

// parse_hex fills a buffer supplied by the caller and takes the required length from its size, so
// a 64-byte signature needs exactly 128 digits.
wallet::Signature sig64(std::string_view hex) {
    wallet::Signature s;
    if (!wallet::parse_hex(hex, s)) throw std::invalid_argument("bad test hex");
    return s;
}

}  // namespace

TEST(Hex, RoundTripsAndRejectsMalformed) {
    // Starts with 0x00 to show that leading zeros are kept, and the upper case 0xFF shows nothing
    // but the value: output is lower case.
    const std::uint8_t bytes[] = {0x00, 0xab, 0xFF, 0x10};
    EXPECT_EQ(wallet::to_hex(bytes), "00abff10");

    // Four bytes of output demand exactly eight digits. Both shorter and longer input is refused;
    // nothing is padded or cut off.
    std::array<std::uint8_t, 4> out{};
    EXPECT_TRUE(wallet::parse_hex("00ABff10", out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x00, 0xab, 0xff, 0x10}));
    EXPECT_FALSE(wallet::parse_hex("00abff1", out));    // odd length
    EXPECT_FALSE(wallet::parse_hex("00abff1000", out)); // too long
    EXPECT_FALSE(wallet::parse_hex("00abfg10", out));   // not a digit
    EXPECT_FALSE(wallet::parse_hex32(std::string(63, 'a')));
    // 62 digits plus a space and a digit make 64 characters, so the length is right and only the
    // space can cause the refusal. A parser that skips blanks, as many number readers do, would
    // fail here.
    EXPECT_FALSE(wallet::parse_hex32(std::string(62, 'a') + " a"));
    EXPECT_TRUE(wallet::parse_hex32(std::string(64, 'a')));
}

// The BIP-340 reference vectors (bip-0340/test-vectors.csv), every row.
TEST(Schnorr, MatchesBip340Vectors) {
    struct Case {
        int index;
        const char* secret;  // empty: verification-only row
        const char* pubkey;
        const char* aux_rand;
        const char* msg;
        const char* sig;
        bool valid;
    };
    // Rows 12 to 14 hold numbers at or beyond their limit and must be refused, not reduced. The
    // field size p ends in FC2F, so the key in row 14, ending in FC30, is p + 1 and would become 1
    // if it were reduced modulo p.
    const Case cases[] = {
        {0, "0000000000000000000000000000000000000000000000000000000000000003",
         "F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000",
         "E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0",
         true},
        {1, "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A",
         true},
        {2, "C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9",
         "DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8",
         "C87AA53824B4D7AE2EB035A2B5BBBCCC080E76CDC6D1692C4B0B62D798E6D906",
         "7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C",
         "5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7",
         true},
        {3, "0B432B2677937381AEF05BB02A66ECD012773062CF3FA2549E44F58ED2401710",
         "25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517",
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3",
         true},  // message reduced modulo p or n would differ
        {4, "",
         "D69C3509BB99E412E68B0FE8544E72837DFA30746D8BE2AA65975F29D22DC7B9",
         "",
         "4DF3C3F68FCC83B27E9D42C90431A72499F17875C81A599B566C9889B9696703",
         "00000000000000000000003B78CE563F89A0ED9414F5AA28AD0D96D6795F9C6376AFB1548AF603B3EB45C9F8207DEE1060CB71C04E80F593060B07D28308D7F4",
         true},
        {5, "",
         "EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
         false},  // public key not on the curve
        {6, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A14602975563CC27944640AC607CD107AE10923D9EF7A73C643E166BE5EBEAFA34B1AC553E2",
         false},  // R has odd y
        {7, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "1FA62E331EDBC21C394792D2AB1100A7B432B013DF3F6FF4F99FCB33E0E1515F28890B3EDB6E7189B630448B515CE4F8622A954CFE545735AAEA5134FCCDB2BD",
         false},  // negated message
        {8, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769961764B3AA9B2FFCB6EF947B6887A226E8D7C93E00C5ED0C1834FF0D0C2E6DA6",
         false},  // negated s
        {9, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "0000000000000000000000000000000000000000000000000000000000000000123DDA8328AF9C23A94C1FEECFD123BA4FB73476F0D594DCB65C6425BD186051",
         false},  // sG - eP at infinity
        {10, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "00000000000000000000000000000000000000000000000000000000000000017615FBAF5AE28864013C099742DEADB4DBA87F11AC6754F93780D5A1837CF197",
         false},  // sG - eP at infinity
        {11, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "4A298DACAE57395A15D0795DDBFD1DCB564DA82B0F269BC70A74F8220429BA1D69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
         false},  // r is not an x coordinate on the curve
        {12, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
         false},  // r equals the field size
        {13, "",
         "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
         false},  // s equals the curve order
        {14, "",
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30",
         "",
         "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
         "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
         false},  // public key exceeds the field size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Wrapping bytes in XOnlyPubkey doesn't validate them. Rows 5 and 14 rely on this: their
        // unusable keys must reach verify_schnorr, which answers false instead of throwing.
        const wallet::XOnlyPubkey pubkey{b32(c.pubkey)};
        const auto msg = b32(c.msg);
        const auto sig = sig64(c.sig);
        // Looks at the first character, which is the terminator for an empty string.
        // Verification-only rows must skip this block because b32 throws on their empty secret and
        // aux_rand.
        if (*c.secret) {
            const wallet::SecretKey secret(b32(c.secret));
            EXPECT_EQ(wallet::public_key(secret), pubkey);
            // BIP-340 derives the nonce from the secret, the public key, the message and aux_rand,
            // so with all of them given there is just one correct signature and plain equality is
            // a valid test.
            EXPECT_EQ(wallet::sign_schnorr(secret, msg, b32(c.aux_rand)), sig);
        }
        // Runs for the signing rows too, so each published signature is both reproduced and
        // verified.
        EXPECT_EQ(wallet::verify_schnorr(pubkey, msg, sig), c.valid);
    }
}

TEST(Schnorr, SignVerifyRoundTripAndTamper) {
    const wallet::SecretKey secret(b32("5c08bd98e59a408b8547e7403c07a4112c6f3c4929f5b46a71ebe9f525a14407"));
    const auto pubkey = wallet::public_key(secret);
    const auto msg = b32("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Without the third argument the signature can't be predicted, so from here on only
    // verification and inequality are checked.
    const auto sig = wallet::sign_schnorr(secret, msg);  // random aux_rand
    EXPECT_TRUE(wallet::verify_schnorr(pubkey, msg, sig));
    // Two signatures draw different aux_rand, so they differ, and both verify.
    const auto sig2 = wallet::sign_schnorr(secret, msg);
    EXPECT_NE(sig, sig2);
    EXPECT_TRUE(wallet::verify_schnorr(pubkey, msg, sig2));

    auto bad_sig = sig;
    // A signature is r in bytes 0 to 31 followed by s in bytes 32 to 63, so this changes the
    // lowest bit of s and leaves r alone.
    bad_sig[63] ^= 1;
    EXPECT_FALSE(wallet::verify_schnorr(pubkey, msg, bad_sig));
    auto bad_msg = msg;
    bad_msg[0] ^= 1;
    EXPECT_FALSE(wallet::verify_schnorr(pubkey, bad_msg, sig));
    // Secret 2 is a perfectly valid key that simply didn't sign this message, so the refusal comes
    // from the mismatch and not from a malformed key.
    const wallet::SecretKey other(b32("0000000000000000000000000000000000000000000000000000000000000002"));
    EXPECT_FALSE(wallet::verify_schnorr(wallet::public_key(other), msg, sig));
}

TEST(Keys, ValidatesSecretsAndPubkeys) {
    // A secret must lie between 1 and n - 1, where n is the order of the curve. Both ends are
    // tested from both sides: 0 and n fail, 1 and n - 1 pass.
    EXPECT_FALSE(wallet::is_valid_secret(wallet::Bytes32{}));  // zero
    EXPECT_FALSE(wallet::is_valid_secret(b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141")));  // n
    EXPECT_TRUE(wallet::is_valid_secret(b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140")));   // n - 1
    EXPECT_TRUE(wallet::is_valid_secret(b32("0000000000000000000000000000000000000000000000000000000000000001")));

    // An x-only key needs x below the field size p and a y with y² = x³ + 7. About half of all x
    // values have no such y, so a correct length proves little, and the next two lines fail one
    // condition each.
    EXPECT_TRUE(wallet::is_valid_xonly(b32("DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659")));
    EXPECT_FALSE(wallet::is_valid_xonly(b32("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34")));  // no y
    EXPECT_FALSE(wallet::is_valid_xonly(b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30")));  // >= p

    // A default-constructed SecretKey can exist, so the check happens on use: deriving its public
    // key throws.
    EXPECT_THROW(wallet::public_key(wallet::SecretKey{}), std::invalid_argument);
}

TEST(Keys, SharedXIsSymmetricAndUnhashed) {
    const wallet::SecretKey one(b32("0000000000000000000000000000000000000000000000000000000000000001"));
    const wallet::SecretKey a(b32("5c08bd98e59a408b8547e7403c07a4112c6f3c4929f5b46a71ebe9f525a14407"));
    const wallet::SecretKey b(b32("0000000000000000000000000000000000000000000000000000000000000002"));
    // Both sides reach the same point, since a times bG equals b times aG. X-only keys drop the
    // sign of y, which could turn one result into its negative, but P and -P have the same x, so
    // the outputs still agree.
    const auto ab = wallet::shared_x(a, wallet::public_key(b));
    const auto ba = wallet::shared_x(b, wallet::public_key(a));
    // Both results are optionals and are dereferenced next, so the test has to stop here if either
    // is empty.
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    // 1 * P is P itself: the output is P's x coordinate, with no hashing.
    const auto pa = wallet::public_key(a);
    // Compares an optional with plain bytes, which is equal only if a value is present and
    // matches. Code that needs a hashed secret has to hash this output itself.
    EXPECT_EQ(wallet::shared_x(one, pa), pa.bytes);

    const wallet::XOnlyPubkey off_curve{b32("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34")};
    // A peer's key comes from outside, so a point that isn't on the curve gives an empty result,
    // not an exception.
    EXPECT_FALSE(wallet::shared_x(a, off_curve));
    // The same unusable secret that makes public_key throw gives an empty result here, so callers
    // must check the optional.
    EXPECT_FALSE(wallet::shared_x(wallet::SecretKey{}, pa));
}

namespace ostrand::wallet {
namespace {

// A KeyPair is built once from a secret and must then be interchangeable with it: same public key,
// same signatures and same events. These tests sit inside the wallet namespace, so the names need
// no prefix.
TEST(KeyPairTest, SignsLikeTheSecretKeyItCameFrom) {
    const auto secret_bytes = parse_hex32("b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a");
    ASSERT_TRUE(secret_bytes);
    const SecretKey secret(*secret_bytes);
    const KeyPair keys(secret);
    EXPECT_EQ(keys.public_key(), public_key(secret));

    Bytes32 msg{}, aux{};
    // The message and aux bytes are arbitrary. What matters is that both signers get the same aux,
    // because with random values the two signatures would differ even when both are correct.
    msg[0] = 0x24;
    aux[31] = 0x01;
    EXPECT_EQ(keys.sign(msg, aux), sign_schnorr(secret, msg, aux));
    // This call passes no aux, so the signature is checked by verifying it against the pair's own
    // public key.
    EXPECT_TRUE(verify_schnorr(keys.public_key(), msg, keys.sign(msg)));

    // Uses the make_event overload that takes a KeyPair. The tag value "ab" is no real public key,
    // which shows that tag contents are signed as given and not validated.
    const Event ev = make_event(keys, 1700000000, 1, {{"p", "ab"}}, "hello");
    EXPECT_EQ(ev.pubkey, keys.public_key());
    EXPECT_TRUE(verify(ev));
}

TEST(KeyPairTest, RefusesAnInvalidSecret) {
    // The constructor itself refuses the key, so code that is handed a finished KeyPair doesn't
    // have to check the secret again before signing.
    EXPECT_THROW(KeyPair{SecretKey{}}, std::invalid_argument);
}

}  // namespace
}  // namespace ostrand::wallet
