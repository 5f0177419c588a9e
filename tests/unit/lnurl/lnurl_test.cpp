// The pure half of LNURL-pay: where to ask, what the answers must hold, and whether
// the invoice is the one asked for; each failure blamed on the right side.
#include "lnurl/lnurl.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrand::lnurl {
namespace {

// Exercises the text-only steps of an LNURL payment in the order a payment takes them: an lnurl or
// address becomes a URL, the service's answer becomes PayParams, the amount and comment are held
// against those, the callback URL is built, and the invoice that comes back is checked. Each step
// is called on its own with fixed input, so no test depends on another's result. The checking
// steps return either a value or an error with a reason and a blame. Bad input from the user is
// expected to blame the caller, and a bad answer or invoice the remote side.
constexpr std::string_view service_url =
    "https://service.com/api?q=3fc3645b439ce8e7f2553a69e5267081d96dcd340693afabe04be7b0ccd178df";
// The service URL above as bech32: 160 characters, past bech32's usual 90.
constexpr std::string_view service_lnurl =
    "lnurl1dp68gurn8ghj7um9wfmxjcm99e3k7mf0v9cxj0m385ekvcenxc6r2c35xvukxefcv5mkvv34x5ekzd3ev56nyd3hxqurzepexejxxep"
    "nxscrvwfnv9nxzcn9xq6xyefhvgcxxcmyxymnserxfq5fns";

// The cast to unsigned char matters: std::toupper is undefined for a negative value other than
// EOF, which a plain char above 0x7f can be.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(LnurlDecode, DecodesWholeCaseAndPrefixAndRefusesTheRest) {
    struct Case {
        std::string name, text;
        std::optional<std::string> url;  // nullopt: refused (the caller's failure)
    };
    // The last character is swapped for a different one that is also in the bech32 alphabet, so
    // the row can fail only on the checksum and not on an illegal character.
    std::string flipped(service_lnurl);
    flipped.back() = flipped.back() == 's' ? 'q' : 's';
    std::string mixed(service_lnurl);
    // Index 7 is the 'p' after "lnurl1d". It has to be a letter, since upper-casing a digit would
    // leave the text unchanged and the row would then decode.
    mixed[7] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[7])));
    // Whole upper case is accepted but a mix is not. The row ending in 'b' fails because bech32
    // leaves that letter out of its alphabet, and "lnurl1" has a prefix and separator but no room
    // for a checksum.
    const std::vector<Case> cases = {
        {"lower case", std::string(service_lnurl), std::string(service_url)},
        {"upper case", upper(service_lnurl), std::string(service_url)},
        {"lightning: prefix", "lightning:" + upper(service_lnurl), std::string(service_url)},
        {"http URL decodes (judged later)", "lnurl1dp68gup69uhk27rpd4cxcefwvdhk6tewwajkcmpdddhx7amw9akxuatjd3cz77qca06k4",
         "http://example.com/.well-known/lnurlp/x"},
        {"a checksum off by one character", flipped, std::nullopt},
        {"mixed case", mixed, std::nullopt},
        {"another prefix", "lnbc1dp68gurn8ghj7cfwvg8cuzpc", std::nullopt},
        {"a character outside the alphabet", "lnurl1dp68gurn8ghj7cfwvg8cuzpb", std::nullopt},
        {"no data", "lnurl1", std::nullopt},
        {"empty", "", std::nullopt},
        {"a space inside", "lnurl1dp68gurn8ghj7 cfwvg8cuzpc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = decode_lnurl(c.text);
        if (c.url) {
            // ASSERT rather than EXPECT, because the next line dereferences the result. It also
            // leaves the test at once, so rows after a failing one are not run.
            ASSERT_TRUE(url) << url.error().reason;
            EXPECT_EQ(*url, *c.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().blame, Blame::caller);
        }
    }
}

TEST(LnurlDecode, OnlyHttpsWithAHostIsFetched) {
    EXPECT_TRUE(require_https("https://service.com/x"));
    // The scheme is compared without regard to case, and a port and query are no obstacle.
    EXPECT_TRUE(require_https("HTTPS://service.com:8443/x?y=1"));
    for (std::string_view bad : {"http://service.com/x", "https:///x", "service.com/x", "onion://x", "file:///etc/passwd"}) {
        SCOPED_TRACE(bad);
        auto r = require_https(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().blame, Blame::caller);
    }
}

TEST(LightningAddress, ParsesNameHostAndPortAndBuildsTheWellKnownUrl) {
    struct Case {
        std::string text;
        std::optional<std::string> url;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"alice@example.com", "https://example.com/.well-known/lnurlp/alice"},
        {"Alice.B+tip_1-x@Example.COM", "https://example.com/.well-known/lnurlp/alice.b+tip_1-x"},
        {"bob@127.0.0.1:8443", "https://127.0.0.1:8443/.well-known/lnurlp/bob"},
        {"bob@localhost:443", "https://localhost:443/.well-known/lnurlp/bob"},
        {"bob@[::1]:8443", "https://[::1]:8443/.well-known/lnurlp/bob"},
        {"no-at.example.com", std::nullopt},
        {"@example.com", std::nullopt},
        {"alice@", std::nullopt},
        {"a@b@example.com", std::nullopt},
        {"al ice@example.com", std::nullopt},
        {"al/ice@example.com", std::nullopt},    // would change the path
        {"alice@exa mple.com", std::nullopt},
        {"alice@example.com/x", std::nullopt},
        {"alice@example.com?x", std::nullopt},
        {"alice@-example.com", std::nullopt},
        {"alice@example..com", std::nullopt},
        {"alice@example.com:0", std::nullopt},
        {"alice@example.com:65536", std::nullopt},
        {"alice@example.com:", std::nullopt},
        {"alice@example.com:x", std::nullopt},
        {"alice@ex%41mple.com", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = parse_address(c.text);
        if (c.url) {
            ASSERT_TRUE(address) << address.error().reason;
            EXPECT_EQ(well_known_url(*address), *c.url);
        } else {
            // The streamed message is evaluated only when the assertion fails, that is when
            // address holds a value, so the dereference never touches an error result.
            ASSERT_FALSE(address) << well_known_url(*address);
            EXPECT_EQ(address.error().blame, Blame::caller);
        }
    }
}

// The metadata field is a JSON string that itself contains JSON. The raw literal keeps the
// backslashes, so parsing the outer object turns \" into plain quotes and yields
// [["text/plain","tip"]].
constexpr std::string_view good_params =
    R"({"tag":"payRequest","callback":"https://pay.example/cb?id=7","minSendable":1000,"maxSendable":5000000,)"
    R"("metadata":"[[\"text/plain\",\"tip\"]]","commentAllowed":10})";

TEST(PayParams, TakesAGoodAnswerAndBlamesTheServiceForABadOne) {
    auto p = check_pay_params(good_params);
    ASSERT_TRUE(p) << p.error().reason;
    EXPECT_EQ(p->callback, "https://pay.example/cb?id=7");
    EXPECT_EQ(p->min_msats, 1000u);
    EXPECT_EQ(p->max_msats, 5000000u);
    EXPECT_EQ(p->metadata, R"([["text/plain","tip"]])");  // as received, not re-serialized
    EXPECT_EQ(p->comment_allowed, 10u);

    // Numbers written as floats pass when their value is whole: 1000.0 is 1000 and 2e3 is 2000. A
    // missing commentAllowed reads as 0, meaning no comment is accepted.
    auto whole_floats = check_pay_params(
        R"({"tag":"payRequest","callback":"https://x.example/","minSendable":1000.0,"maxSendable":2e3,"metadata":"[]"})");
    ASSERT_TRUE(whole_floats) << whole_floats.error().reason;
    EXPECT_EQ(whole_floats->max_msats, 2000u);
    EXPECT_EQ(whole_floats->comment_allowed, 0u);

    struct Case {
        const char* name;
        std::string body;
        // A fragment to look for in the reason, so the wording around it may change without
        // breaking the row.
        std::string reason_part;
    };
    // The rows also fix the order of the checks. A refusal is recognised before the tag is looked
    // at, and the tag before the callback, since {"tag":"withdrawRequest"} has no callback yet
    // must report the tag. Faults in either amount share a message that mentions minSendable, even
    // when maxSendable is the negative one. Unlike 1000.0 above, 1.5 is not whole and is refused.
    const std::vector<Case> cases = {
        {"its own refusal", R"({"status":"ERROR","reason":"no such user"})", "refused: no such user"},
        {"not JSON", "<html>", "not a JSON object"},
        {"an array", "[]", "not a JSON object"},
        {"another tag", R"({"tag":"withdrawRequest"})", "not a payRequest"},
        {"no tag", R"({"callback":"https://x.example/"})", "not a payRequest"},
        {"an http callback",
         R"({"tag":"payRequest","callback":"http://x.example/","minSendable":1,"maxSendable":2,"metadata":"[]"})",
         "callback is not an https"},
        {"no callback", R"({"tag":"payRequest","minSendable":1,"maxSendable":2,"metadata":"[]"})", "no callback"},
        {"min above max",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":3,"maxSendable":2,"metadata":"[]"})",
         "minSendable"},
        {"min zero",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":0,"maxSendable":2,"metadata":"[]"})",
         "minSendable"},
        {"a negative max",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":1,"maxSendable":-2,"metadata":"[]"})",
         "minSendable"},
        {"an amount as text",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":"1","maxSendable":2,"metadata":"[]"})",
         "minSendable"},
        {"metadata as an array",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":1,"maxSendable":2,"metadata":[]})",
         "metadata"},
        {"a fractional commentAllowed",
         R"({"tag":"payRequest","callback":"https://x.example/","minSendable":1,"maxSendable":2,"metadata":"[]",)"
         R"("commentAllowed":1.5})",
         "commentAllowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_pay_params(c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().blame, Blame::remote);
        EXPECT_NE(r.error().reason.find(c.reason_part), std::string::npos) << r.error().reason;
    }
}

TEST(PayParams, TheServicesReasonIsShownOnOneBoundedLine) {
    const std::string long_reason(1000, 'x');
    auto r = check_pay_params(R"({"status":"ERROR","reason":"a\nb\u0000c)" + long_reason + R"("})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason.find('\n'), std::string::npos);
    EXPECT_EQ(r.error().reason.find('\0'), std::string::npos);
    EXPECT_LT(r.error().reason.size(), 300u);
}

TEST(PayRequestFit, AmountWithinBoundsAndCommentWithinItsLength) {
    PayParams p;
    p.min_msats = 1000;
    p.max_msats = 5000;
    p.comment_allowed = 3;
    struct Case {
        const char* name;
        std::uint64_t amount_msats;
        std::string comment;
        bool fits;
    };
    // Both bounds are inclusive: 1000 and 5000 fit, 999 and 5001 do not. Comment length counts
    // code points: three "é" take six bytes but still fit a limit of 3, and a fourth does not.
    const std::vector<Case> cases = {
        {"at min", 1000, "", true},
        {"at max", 5000, "", true},
        {"below min", 999, "", false},
        {"above max", 5001, "", false},
        {"comment at its limit", 2000, "abc", true},
        {"comment over its limit", 2000, "abcd", false},
        {"code points, not bytes", 2000, "\xc3\xa9\xc3\xa9\xc3\xa9", true},  // "ééé"
        {"four code points", 2000, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_request(p, c.amount_msats, c.comment);
        EXPECT_EQ(bool(r), c.fits);
        if (!r) {
            EXPECT_EQ(r.error().blame, Blame::caller);
        }
    }
    // With an allowance of 0 a single character is refused, while an empty comment still passes,
    // because it counts as no comment.
    p.comment_allowed = 0;
    EXPECT_FALSE(check_request(p, 2000, "a"));
    EXPECT_TRUE(check_request(p, 2000, ""));
}

TEST(Callback, AmountAndCommentAreAddedToTheQueryAndItsOwnParametersKept) {
    struct Case {
        std::string callback;
        std::string comment;
        // A vector of pairs, not a map, so that a repeated key or a changed order makes the
        // comparison fail.
        std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
    };
    // The service's own parameters come first, then amount, then comment, and an empty comment
    // adds no parameter at all. The last comment is full of URL syntax: left unescaped,
    // "&amount=1" would add a second amount, "#x" would start a fragment, and "%41" would be read
    // as "A".
    const std::vector<Case> cases = {
        {"https://pay.example/cb", "", {{"amount", "21000"}}},
        {"https://pay.example/cb?id=7&x=a%26b", "", {{"id", "7"}, {"x", "a&b"}, {"amount", "21000"}}},
        {"https://pay.example/cb?id=7", "a b&amount=1#x?=+%41\xc3\xa9",
         {{"id", "7"}, {"amount", "21000"}, {"comment", "a b&amount=1#x?=+%41\xc3\xa9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        const auto url = callback_url(c.callback, 21000, c.comment);
        // The view points into url, which therefore has to stay alive and unchanged until the end
        // of the loop body.
        auto view = boost::urls::parse_absolute_uri(url);
        ASSERT_TRUE(view) << url;
        EXPECT_EQ(view->encoded_path(), "/cb");
        EXPECT_FALSE(view->has_fragment()) << url;
        // A form reader takes '+' for a space: none may stand for itself.
        EXPECT_EQ(url.find('+'), std::string::npos) << url;
        std::vector<std::pair<std::string, std::string>> got;
        // params() yields decoded keys and values, so the comparison is with the text that went in
        // and not with its escaped form.
        for (auto p : view->params()) got.emplace_back(p.key, p.value);
        EXPECT_EQ(got, c.params) << url;
    }
}

TEST(CallbackAnswer, AnInvoiceOrTheServicesRefusal) {
    // The text in pr is handed back as it stands. "lnbc1xyz" is no valid invoice and still passes
    // here, because judging it is the job of check_invoice.
    auto pr = invoice_from_answer(R"({"pr":"lnbc1xyz","routes":[]})");
    ASSERT_TRUE(pr);
    EXPECT_EQ(*pr, "lnbc1xyz");
    // A refusal, a missing pr, a pr that is not a string and a body that is not JSON all count as
    // the service's failure.
    for (std::string_view bad : {R"({"status":"ERROR","reason":"amount too low"})", R"({"routes":[]})",
                                 R"({"pr":7})", "not json"}) {
        SCOPED_TRACE(bad);
        auto r = invoice_from_answer(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().blame, Blame::remote);
    }
    EXPECT_NE(invoice_from_answer(R"({"status":"ERROR","reason":"amount too low"})").error().reason.find("amount too low"),
              std::string::npos);
    // Only status ERROR yields a refusal. Another status, or a body that does not parse, gives an
    // empty result, so an unreadable answer is not mistaken for a refusal.
    EXPECT_TRUE(refusal(R"({"status":"ERROR","reason":"x"})"));
    EXPECT_FALSE(refusal(R"({"status":"OK"})"));
    EXPECT_FALSE(refusal("<html>"));
}

// From the BOLT 11 examples: 20 mBTC, its `h` the SHA-256 of this text.
constexpr std::string_view cake_invoice =
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqc"
    "yq5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6"
    "qtfpr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44";
// Every byte counts, since the invoice commits to the SHA-256 of this text: a changed space or
// letter gives another hash.
constexpr std::string_view cake_text =
    "One piece of chocolate cake, one icecream cone, one pickle, one slice of swiss cheese, one slice of salami, one "
    "lollypop, one piece of cherry pie, one sausage, one cupcake, and one slice of watermelon";
// Same examples: any amount, a plain description.
constexpr std::string_view donation_invoice =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5r"
    "qwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087"
    "fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";

TEST(InvoiceCheck, AmountAndDescriptionHashMustMatchExactly) {
    // 20 mBTC is 0.02 BTC, and at 100,000,000,000 msat to the bitcoin that makes 2,000,000,000
    // msat.
    auto ok = check_invoice(cake_invoice, 2'000'000'000, cake_text);
    ASSERT_TRUE(ok) << ok.error().reason;
    EXPECT_EQ(ok->amount_msats, 2'000'000'000u);

    struct Case {
        const char* name;
        std::string_view invoice;
        std::uint64_t amount_msats;
        // Owned, unlike the invoice above: some rows build this text from temporaries, and a
        // string_view would dangle once the table is initialised. The invoice views point at
        // constants with static storage.
        std::string metadata;
        std::string reason_part;
    };
    // The amount must be equal, not merely close: asking for 1,999,999,999 msat is refused, and
    // the reason quotes the invoice's own amount. One byte more or less in the metadata breaks the
    // hash. The donation invoice carries a plain description, yet its missing amount is what must
    // be reported. Dropping the last character of the cake invoice spoils its checksum, so it does
    // not parse at all.
    const std::vector<Case> cases = {
        {"one msat less asked", cake_invoice, 1'999'999'999, std::string(cake_text), "for 2000000000 msat"},
        {"metadata with one more byte", cake_invoice, 2'000'000'000, std::string(cake_text) + " ", "description hash"},
        {"metadata re-serialized differently", cake_invoice, 2'000'000'000, std::string(cake_text.substr(1)),
         "description hash"},
        {"no amount in the invoice", donation_invoice, 1000, "x", "names no amount"},
        {"not BOLT 11", "lnurl1dp68gurn8ghj7cfwvg8cuzpc", 1000, "x", "not BOLT 11"},
        {"a bad checksum", std::string_view(cake_invoice).substr(0, cake_invoice.size() - 1), 2'000'000'000,
         std::string(cake_text), "not BOLT 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_invoice(c.invoice, c.amount_msats, c.metadata);
        ASSERT_FALSE(r);
        // The invoice came from the service, so a mismatch is blamed on it even though the amount
        // and metadata are passed in by the caller.
        EXPECT_EQ(r.error().blame, Blame::remote);
        EXPECT_NE(r.error().reason.find(c.reason_part), std::string::npos) << r.error().reason;
    }
}

}  // namespace
}  // namespace ostrand::lnurl
