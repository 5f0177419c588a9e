// The invoices of the BOLT 11 text's examples: the valid ones decode to the fields
// their breakdowns give, the invalid ones are refused for the reason they name.
#include "wallet/bolt11.hpp"

#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrand::wallet::bolt11 {
namespace {

// Every example is signed by this node.
constexpr std::string_view example_payee = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";
// Payment hash of the first example and of the one with ignorable fields: 32 bytes counting 00 to
// 09 three times and then 01 02, which makes 64 hex digits. It is compared as lower-case hex text,
// so a misplaced byte shows up in the failure message.
constexpr std::string_view example_hash = "0001020304050607080900010203040506070809000102030405060708090102";

// One invoice with the values it has to decode to. The rows are brace-initialised by position, so
// a new field goes at the end or every row has to be changed. The payee is left out because all
// the rows share one, and the expiry time because it follows from the timestamp and
// `expiry_seconds`.
struct ValidCase {
    // Used only as the trace label when a check fails; nothing is looked up by it.
    const char* name;
    const char* invoice;
    // Empty when the invoice asks for no particular amount, as in the donation examples. That is
    // distinct from an amount of 0, and the comparison of optionals keeps the two apart.
    std::optional<std::uint64_t> amount_msats;
    // Each row has either this or `description_hash`. An empty optional means that the invoice has
    // no description field, which would not compare equal to a description of length zero.
    std::optional<std::string> description;
    std::string description_hash;  // hex, or empty
    // 3600 is the BOLT 11 default for an invoice that states no expiry. Rows with 60 or 604800
    // (seven days) state their own.
    std::uint64_t expiry_seconds;
    // Follows from the prefix: `lnbc` is mainnet and `lntb` testnet. Only one row is on testnet.
    Network network;
};

// The other tests pick rows by index (0, 1 and 10 to 14), so add new rows at the end; one inserted
// earlier would silently shift those tests to other invoices. Amounts are the prefix figure times
// its multiplier, in millisatoshi. One bitcoin is 100,000,000,000 msat, so `2500u` is 2500 ×
// 100,000 = 250,000,000, and `20m` is 20 × 100,000,000 = 2,000,000,000.
const ValidCase valid_cases[] = {
    {"Please make a donation of any amount using payment_hash 0001",
     "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql",
     std::nullopt, "Please consider supporting this project", "", 3600, Network::bitcoin},
    {"Please send $3 for a cup of coffee to the same peer, within ",
     "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh",
     250000000, "1 cup coffee", "", 60, Network::bitcoin},
    {"Please send 0.0025 BTC for a cup of nonsense (ナンセンス 1杯) to t",
     "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpu9qrsgqhtjpauu9ur7fw2thcl4y9vfvh4m9wlfyz2gem29g5ghe2aak2pm3ps8fdhtceqsaagty2vph7utlgj48u0ged6a337aewvraedendscp573dxr",
     250000000, "\xe3\x83\x8a\xe3\x83\xb3\xe3\x82\xbb\xe3\x83\xb3\xe3\x82\xb9 1\xe6\x9d\xaf", "", 60, Network::bitcoin},
    {"Now send $24 for an entire list of things (hashed)",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"The same, on testnet, with a fallback address mk2QpYatsKicvF",
     "lntb20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfpp3x9et2e20v6pu37c5d9vax37wxq72un989qrsgqdj545axuxtnfemtpwkc45hx9d2ft7x04mt8q7y6t0k2dge9e7h8kpy9p34ytyslj3yu569aalz2xdk8xkd7ltxqld94u8h2esmsmacgpghe9k8",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::testnet},
    {"On mainnet, with fallback address 1RustyRX2oai4EYYDpQGWvEL62",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqsfpp3qjmp7lwpagxun9pygexvgpjdc4jdj85fr9yq20q82gphp2nflc7jtzrcazrra7wwgzxqc8u7754cdlpfrmccae92qgzqvzq2ps8pqqqqqqpqqqqq9qqqvpeuqafqxu92d8lr6fvg0r5gv0heeeqgcrqlnm6jhphu9y00rrhy4grqszsvpcgpy9qqqqqqgqqqqq7qqzq9qrsgqdfjcdk6w3ak5pca9hwfwfh63zrrz06wwfya0ydlzpgzxkn5xagsqz7x9j4jwe7yj7vaf2k9lqsdk45kts2fd0fkr28am0u4w95tt2nsq76cqw0",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"On mainnet, with fallback (P2SH) address 3EktnHQD7RiAE6uzMj2",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfppj3a24vwu6r8ejrss3axul8rxldph2q7z99qrsgqz6qsgww34xlatfj6e3sngrwfy3ytkt29d2qttr8qz2mnedfqysuqypgqex4haa2h8fx3wnypranf3pdwyluftwe680jjcfp438u82xqphf75ym",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"On mainnet, with fallback (P2WPKH) address bc1qw508d6qejxtdg",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfppqw508d6qejxtdg4y5r3zarvary0c5xw7k9qrsgqt29a0wturnys2hhxpner2e3plp6jyj8qx7548zr2z7ptgjjc7hljm98xhjym0dg52sdrvqamxdezkmqg4gdrvwwnf0kv2jdfnl4xatsqmrnsse",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"On mainnet, with fallback (P2WSH) address bc1qrp33g0q5c5txsp",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfp4qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q9qrsgq9vlvyj8cqvq6ggvpwd53jncp9nwc47xlrsnenq2zp70fq83qlgesn4u3uyf4tesfkkwwfg3qs54qe426hp3tz7z6sweqdjg05axsrjqp9yrrwc",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"On mainnet, with fallback (P2TR) address bc1pptdvg0d2nj99568",
     "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqsfp4pptdvg0d2nj99568qn6ssdy4cygnwuxgw2ukmnwgwz7jpqjz2kszs9qrsgqy606dznq28exnydt2r4c29y56xjtn3sk4mhgjtl4pg2y4ar3249rq4ajlmj9jy8zvlzw7cr8mggqzm842xfr0v72rswzq9xvr4hknfsqwmn6xd",
     2000000000, std::nullopt, "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1", 3600, Network::bitcoin},
    {"Please send 0.00967878534 BTC for a list of items within one",
     "lnbc9678785340p1pwmna7lpp5gc3xfm08u9qy06djf8dfflhugl6p7lgza6dsjxq454gxhj9t7a0sd8dgfkx7cmtwd68yetpd5s9xar0wfjn5gpc8qhrsdfq24f5ggrxdaezqsnvda3kkum5wfjkzmfqf3jkgem9wgsyuctwdus9xgrcyqcjcgpzgfskx6eqf9hzqnteypzxz7fzypfhg6trddjhygrcyqezcgpzfysywmm5ypxxjemgw3hxjmn8yptk7untd9hxwg3q2d6xjcmtv4ezq7pqxgsxzmnyyqcjqmt0wfjjq6t5v4khxsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsxqyjw5qcqp2rzjq0gxwkzc8w6323m55m4jyxcjwmy7stt9hwkwe2qxmy8zpsgg7jcuwz87fcqqeuqqqyqqqqlgqqqqn3qq9q9qrsgqrvgkpnmps664wgkp43l22qsgdw4ve24aca4nymnxddlnp8vh9v2sdxlu5ywdxefsfvm0fq3sesf08uf6q9a2ke0hc9j6z6wlxg5z5kqpu2v9wz",
     967878534, "Blockstream Store: 88.85 USD for Blockstream Ledger Nano S x 1, \"Back In My Day\" Sticker x 2, \"I Got Lightning Working\" Sticker x 2 and 1 more items", "", 604800, Network::bitcoin},
    {"Please send $30 for coffee beans to the same peer, which sup",
     "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqqsgq2a25dxl5hrntdtn6zvydt7d66hyzsyhqs4wdynavys42xgl6sgx9c4g7me86a27t07mdtfry458rtjr0v92cnmswpsjscgt2vcse3sgpz3uapa",
     2500000000, "coffee beans", "", 3600, Network::bitcoin},
    {"Same, but all upper case.",
     "LNBC25M1PVJLUEZPP5QQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQQQSYQCYQ5RQWZQFQYPQDQ5VDHKVEN9V5SXYETPDEESSP5ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYG3ZYGS9Q5SQQQQQQQQQQQQQQQQSGQ2A25DXL5HRNTDTN6ZVYDT7D66HYZSYHQS4WDYNAVYS42XGL6SGX9C4G7ME86A27T07MDTFRY458RTJR0V92CNMSWPSJSCGT2VCSE3SGPZ3UAPA",
     2500000000, "coffee beans", "", 3600, Network::bitcoin},
    {"Same, but including fields which must be ignored.",
     "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q5sqqqqqqqqqqqqqqqqsgq2qrqqqfppnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqppnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqpp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhpnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqhp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqspnqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqsp4qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnp5qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqnpkqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqz599y53s3ujmcfjp5xrdap68qxymkqphwsexhmhr8wdz5usdzkzrse33chw6dlp3jhuhge9ley7j2ayx36kawe7kmgg8sv5ugdyusdcqzn8z9x",
     2500000000, "coffee beans", "", 3600, Network::bitcoin},
    {"Please send 0.01 BTC with payment metadata 0x01fafaf0",
     "lnbc10m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdp9wpshjmt9de6zqmt9w3skgct5vysxjmnnd9jx2mq8q8a04uqsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q2gqqqqqqsgq7hf8he7ecf7n4ffphs6awl9t6676rrclv9ckg3d3ncn7fct63p6s365duk5wrk202cfy3aj5xnnp5gs3vrdvruverwwq7yzhkf5a3xqpd05wjc",
     1000000000, "payment metadata inside", "", 3600, Network::bitcoin},
    {"Public-key recovery with high-S signature",
     "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087fxdwk8qakdyafkq3yap2r09nt4ndd0unm3z9u5t48y6ucv4r5sg7lk98c77ctvjczkspk5qprc90gx",
     std::nullopt, "Please consider supporting this project", "", 3600, Network::bitcoin},
};

// Runs each row through `decode` and compares what the rows have in common. The timestamp, payment
// hash, payment secret, CLTV delta and metadata are not in the table; `FieldsOfSelectedExamples`
// pins them for a few rows.
TEST(Bolt11, ExamplesDecodeToTheirFields) {
    for (const auto& c : valid_cases) {
        // The trace lasts for one pass of the loop, so a failure below names the row it belongs
        // to.
        SCOPED_TRACE(c.name);
        auto inv = decode(c.invoice);
        // This has to come before the result is dereferenced. A failed ASSERT leaves the whole
        // test, so rows after the first refused invoice are not tried, whereas the EXPECT lines
        // below report and carry on.
        ASSERT_TRUE(inv) << inv.error().reason;
        EXPECT_EQ(inv->amount_msats, c.amount_msats);
        EXPECT_EQ(inv->description, c.description);
        // An absent hash is turned into the empty string, the table's way of saying that there is
        // none.
        EXPECT_EQ(inv->description_hash ? common::to_hex(*inv->description_hash) : "", c.description_hash);
        EXPECT_EQ(inv->expiry_seconds, c.expiry_seconds);
        EXPECT_EQ(inv->network, c.network);
        // BOLT 11 lets an invoice omit the payee's key, which is then recovered from the
        // signature. A wrong signed hash or recovery id would give some other key, so this
        // comparison checks the signature handling too. It includes the last row, whose high-S
        // signature must still recover the same key.
        EXPECT_EQ(common::to_hex(inv->payee), example_payee);
        // The expiry time is absolute, in the same seconds as the timestamp. For the first example
        // it is 1496314658 + 3600 = 1496318258.
        EXPECT_EQ(inv->expires_at(), inv->timestamp + c.expiry_seconds);
    }
}

// Checks the fields that the table has no column for, on rows chosen by index because each shows
// something particular.
TEST(Bolt11, FieldsOfSelectedExamples) {
    // The first example, field by field.
    auto first = decode(valid_cases[0].invoice);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp, 1496314658u);
    EXPECT_EQ(common::to_hex(first->payment_hash), example_hash);
    // The secret is 32 bytes of 0x11, hence 64 times the digit 1.
    EXPECT_EQ(common::to_hex(first->payment_secret), std::string(64, '1'));
    // 18 is the BOLT 11 default for an invoice that gives no CLTV delta. The pico example below
    // gives 10, so both the default and an explicit value are covered.
    EXPECT_EQ(first->min_final_cltv_expiry_delta, 18u);
    // The prefix is kept without the leading `ln` that all invoices share.
    EXPECT_EQ(first->currency_prefix, "bc");

    // Pico amount, its own hash, expiry and CLTV delta.
    auto pico = decode(valid_cases[10].invoice);
    // The amount itself is checked by the table test. A pico unit is a tenth of a millisatoshi, so
    // `9678785340p` is 967,878,534 msat, which is exact only because the last digit is 0.
    ASSERT_TRUE(pico) << pico.error().reason;
    EXPECT_EQ(pico->timestamp, 1572468703u);
    // This hash differs from the one in the other rows checked here, so a reader that did not take
    // it from the invoice would be caught.
    EXPECT_EQ(common::to_hex(pico->payment_hash), "462264ede7e14047e9b249da94fefc47f41f7d02ee9b091815a5506bc8abf75f");
    EXPECT_EQ(pico->min_final_cltv_expiry_delta, 10u);

    // Fields of the wrong fixed length are skipped: the first good `p` stays.
    auto ignored = decode(valid_cases[13].invoice);
    ASSERT_TRUE(ignored) << ignored.error().reason;
    // The table test does not compare payment hashes, so a later malformed field overwriting the
    // good one would be noticed only here.
    EXPECT_EQ(common::to_hex(ignored->payment_hash), example_hash);

    auto meta = decode(valid_cases[14].invoice);
    ASSERT_TRUE(meta);
    // Metadata is opaque bytes, so it is compared as hex: the four bytes 01 fa fa f0 named in the
    // row's label.
    EXPECT_EQ(common::to_hex(meta->metadata), "01fafaf0");

    // Upper case and a URI prefix read as the same invoice.
    auto upper = decode(valid_cases[12].invoice);
    // The explicit `std::string` is needed because two C strings cannot be joined with `+`. Rows
    // 11 and 12 are the same invoice in lower and upper case, so the prefix is the only other
    // difference.
    auto lower = decode(std::string("lightning:") + valid_cases[11].invoice);
    ASSERT_TRUE(upper && lower);
    // These lines only show that the two readings agree. That the amount is also right comes from
    // the table test, which holds both rows to 2,500,000,000 msat.
    EXPECT_EQ(upper->payment_hash, lower->payment_hash);
    EXPECT_EQ(upper->amount_msats, lower->amount_msats);
}

// An invoice that must be refused, with the error that must be given for it.
struct InvalidCase {
    const char* name;
    const char* invoice;
    // The code is what is compared. The wording of the reason is free, as long as there is some.
    errc code;
};

// The codes also fix which fault is reported when a string could be refused on several grounds, so
// reordering the checks in the decoder can break rows here. In the precision row, `2500000001p` is
// 250,000,000.1 msat, which must be refused and not rounded. The high-S row differs from the
// accepted one above in naming its payee: the signature is then verified against that key, not
// used to recover one. The last four rows are plain malformed strings, among them one with nothing
// before the separator.
const InvalidCase invalid_cases[] = {
    {"Same, but adding invalid unknown feature 100",
     "lnbc25m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5vdhkven9v5sxyetpdeessp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9q4psqqqqqqqqqqqqqqqqsgqtqyx5vggfcsll4wu246hz02kp85x4katwsk9639we5n5yngc3yhqkm35jnjw4len8vrnqnf5ejh0mzj9n3vz2px97evektfm2l6wqccp3y7372",
     errc::unknown_required_feature},
    {"Bech32 checksum is invalid.",
     "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrnt",
     errc::bad_checksum},
    {"Malformed bech32 string (no 1)",
     "pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrny",
     errc::not_bech32},
    {"Malformed bech32 string (mixed case)",
     "LNBC2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpuyk0sg5g70me25alkluzd2x62aysf2pyy8edtjeevuv4p2d5p76r4zkmneet7uvyakky2zr4cusd45tftc9c5fh0nnqpnl2jfll544esqchsrny",
     errc::not_bech32},
    {"Signature is not recoverable.",
     "lnbc2500u1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqwgt7mcn5yqw3yx0w94pswkpq6j9uh6xfqqqtsk4tnarugeektd4hg5975x9am52rz4qskukxdmjemg92vvqz8nvmsye63r5ykel43pgz7zq0g2",
     errc::bad_signature},
    {"String is too short.",
     "lnbc1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6na6hlh",
     errc::too_short},
    {"Invalid multiplier",
     "lnbc2500x1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqrrzc4cvfue4zp3hggxp47ag7xnrlr8vgcmkjxk3j5jqethnumgkpqp23z9jclu3v0a7e0aruz366e9wqdykw6dxhdzcjjhldxq0w6wgqcnu43j",
     errc::bad_amount},
    {"Invalid sub-millisatoshi precision.",
     "lnbc2500000001p1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpusp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgq0lzc236j96a95uv0m3umg28gclm5lqxtqqwk32uuk4k6673k6n5kfvx3d2h8s295fad45fdhmusm8sjudfhlf6dcsxmfvkeywmjdkxcp99202x",
     errc::sub_millisatoshi},
    {"Missing required s field.",
     "lnbc20m1pvjluezpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp49qdkj",
     errc::no_payment_secret},
    {"Non canonical signature (high-S) with 'n' field defined",
     "lnbc25m1p70xwfzpp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaqnp4q0n326hr8v9zprg8gsvezcch06gfaqqhde2aj730yg0durunfhv66sp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygs9qrsgqsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsp5cfzp9ugllvk03rltd6hvndxj26ux6gcxc5azyxk060rj9tzghct5zvjlps76gx8wpq5yuu79688k8gnm2c0al6v608s96l0xzrrlqqwnzxmu",
     errc::bad_signature},
    {"empty", "", errc::not_bech32},
    {"separator only", "1qqqqqq", errc::not_bech32},
    {"a control character", "lnbc1\npvjluez", errc::not_bech32},
    {"not an invoice", "hello world", errc::not_bech32},
};

// Refusal alone is not enough: an invoice turned down for the wrong reason fails too, since it
// would mean that the intended check was never reached.
TEST(Bolt11, InvalidExamplesAreRefusedForTheirReason) {
    for (const auto& c : invalid_cases) {
        SCOPED_TRACE(c.name);
        auto inv = decode(c.invoice);
        // The error may be read only when there is no value, so an accepted invoice ends the test
        // here.
        ASSERT_FALSE(inv);
        EXPECT_EQ(inv.error().code, c.code) << inv.error().reason;
        EXPECT_FALSE(inv.error().reason.empty());
    }
}

// Every truncation and every single changed character of a valid invoice is
// refused, never read as another invoice, and never crashes the reader.
TEST(Bolt11, DamagedInvoicesAreRefused) {
    // A row with an amount, so that the damage below also falls on the digits and multiplier in
    // the prefix. It has to be a valid invoice, or the refusals would prove nothing.
    const std::string good = valid_cases[1].invoice;
    // Starts with the empty string and stops one short of the full length, since the whole invoice
    // would be accepted. Only refusal is checked, not the code, because the cause depends on where
    // the cut falls: up to 9 characters, `lnbc2500u`, there is not even a separator.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << n;
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Picks `p` where the character is already `q`, so that the string really changes at each
        // position. Both letters belong to the bech32 alphabet, so a change in the data part
        // leaves a well-formed string that the checksum has to catch. One replacement is tried for
        // each position.
        bad[i] = bad[i] == 'q' ? 'p' : 'q';
        EXPECT_FALSE(decode(bad)) << i;
    }
}

}  // namespace
}  // namespace ostrand::wallet::bolt11
