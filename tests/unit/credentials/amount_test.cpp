// A payment's amount as the limits judge it, from real BOLT 11 test vectors, and what
// a capped, a budgeted and an unlimited credential make of it.

#include "credentials/amount.hpp"

#include <gtest/gtest.h>

namespace ostrand::credentials {
namespace {

// From BOLT 11's examples: no amount, 2500u (250000 sats), and 9678785340p (a
// sub-satoshi amount).
constexpr std::string_view donation =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5"
    "rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls"
    "087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";
constexpr std::string_view coffee =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsy"
    "qcyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut"
    "353s06fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";
constexpr std::string_view pico =
    "lnbc9678785340p1pwmna7lpp5gc3xfm08u9qy06djf8dfflhugl6p7lgza6dsjxq454gxhj9t7a0sd8dgfkx7cmtwd68yetpd5s9xar0wfjn5g"
    "pc8qhrsdfq24f5ggrxdaezqsnvda3kkum5wfjkzmfqf3jkgem9wgsyuctwdus9xgrcyqcjcgpzgfskx6eqf9hzqnteypzxz7fzypfhg6trddjhy"
    "grcyqezcgpzfysywmm5ypxxjemgw3hxjmn8yptk7untd9hxwg3q2d6xjcmtv4ezq7pqxgsxzmnyyqcjqmt0wfjjq6t5v4khxsp5zyg3zyg3zyg"
    "3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygsxqyjw5qcqp2rzjq0gxwkzc8w6323m55m4jyxcjwmy7stt9hwkwe2qxmy8zpsgg7jcuwz8"
    "7fcqqeuqqqyqqqqlgqqqqn3qq9q9qrsgqrvgkpnmps664wgkp43l22qsgdw4ve24aca4nymnxddlnp8vh9v2sdxlu5ywdxefsfvm0fq3sesf08"
    "uf6q9a2ke0hc9j6z6wlxg5z5kqpu2v9wz";

TEST(InvoiceAmount, FromTheInvoiceOrTheRequest) {
    struct Case {
        const char* what;
        std::string invoice;
        std::optional<std::uint64_t> requested;
        std::optional<std::uint64_t> msats;  // nullopt: an error
        std::string error_part;
    };
    const Case cases[] = {
        {"the invoice's amount", std::string(coffee), std::nullopt, 250'000'000, ""},
        {"sub-satoshi amounts kept in msats", std::string(pico), std::nullopt, 967'878'534, ""},
        {"an amountless invoice at the request's amount", std::string(donation), 21'000, 21'000, ""},
        {"the larger when both are given", std::string(coffee), 300'000'000, 300'000'000, ""},
        {"the invoice's when the request asks less", std::string(coffee), 1000, 250'000'000, ""},
        {"an amountless invoice without an amount", std::string(donation), std::nullopt, std::nullopt,
         "the invoice has no amount and the request gives none"},
        {"not an invoice", "lnbc1notaninvoice", 1000, std::nullopt, "the invoice cannot be read: "},
        {"one character changed", std::string(coffee.substr(0, 40)) + "q" + std::string(coffee.substr(41)),
         std::nullopt, std::nullopt, "the invoice cannot be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = invoice_amount_msats(c.invoice, c.requested);
        ASSERT_EQ(r.has_value(), c.msats.has_value()) << (r ? "" : r.error());
        if (r) EXPECT_EQ(*r, *c.msats);
        else EXPECT_EQ(r.error().rfind(c.error_part, 0), 0u) << r.error();
    }
}

TEST(CheckPayment, CappedCredentialsRefuseWhatTheyCannotMeasureUncappedOnesPassItOn) {
    const Credential capped{.name = "shop", .max_payment_sats = 250'000};
    const Credential budgeted{.name = "bot", .budget = Budget{1000, Period::daily}};
    const Credential unlimited{.name = "full"};
    const boost::system::result<std::uint64_t, std::string> unreadable = std::string("the invoice cannot be read: x");
    const boost::system::result<std::uint64_t, std::string> at_cap = std::uint64_t{250'000'000};
    const boost::system::result<std::uint64_t, std::string> over = std::uint64_t{250'000'001};
    using K = Check::Kind;
    struct Case {
        const char* what;
        const Credential* credential;
        const boost::system::result<std::uint64_t, std::string>* amount;
        K kind;
        std::string reason;
    };
    const Case cases[] = {
        {"open access, unreadable", nullptr, &unreadable, K::unlimited, ""},
        {"unlimited, unreadable", &unlimited, &unreadable, K::unlimited, ""},
        {"unlimited, any amount", &unlimited, &over, K::unlimited, ""},
        {"capped, unreadable", &capped, &unreadable, K::refused, "the invoice cannot be read: x"},
        {"budgeted only, unreadable", &budgeted, &unreadable, K::refused, "the invoice cannot be read: x"},
        {"capped, at the cap", &capped, &at_cap, K::limited, ""},
        {"capped, over", &capped, &over, K::refused,
         "payment of 250001 sats is over this credential's limit of 250000 sats"},
        {"budgeted only, any amount is for the budget to judge", &budgeted, &over, K::limited, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto check = check_payment(c.credential, *c.amount);
        EXPECT_EQ(check.kind, c.kind);
        EXPECT_EQ(check.reason, c.reason);
        if (c.kind == K::limited) EXPECT_EQ(check.amount_msats, **c.amount);
    }
}

}  // namespace
}  // namespace ostrand::credentials
