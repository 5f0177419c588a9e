// The credentials file: what a good file gives, and for each fault the line and the
// field it names (never a value: a token pasted into the wrong field must not reach
// a log).

#include "credentials/file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ostrand::credentials {
namespace {

const std::vector<std::string> patterns = {"/info", "/balance", "/pay", "/invoice", "/invoice/{payment_hash}",
                                           "/transactions", "/events"};
const std::string token_a = "shop-token-0123456789-abcdefghijkl";   // 34 characters
const std::string token_b = "agent-token-0123456789-abcdefghijk";   // 34 characters
// SHA-256 of token_b, as an operator would write it.
std::string hex(const Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(CredentialsFile, AGoodFileGivesEveryFieldAndTheDefaults) {
    const std::string text = R"({"credentials": [
  {"name": "shop", "token": ")" + token_a + R"(", "scope": "receive"},
  {"name": "agent", "token_sha256": ")" + hex(digest_of(token_b)) + R"(",
   "scope": ["/balance", "/pay"], "max_payment_sats": 1000,
   "budget_sats": 20000, "period": "weekly", "rate_per_second": 2.5},
  {"name": "bot", "token": ")" + std::string(40, 'b') + R"(", "scope": "full", "rate_per_second": 0.5, "burst": 3}
]})";
    auto parsed = parse_file(text, patterns);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->size(), 3u);
    const auto& shop = *(*parsed)[0].credential;
    EXPECT_EQ(shop.name, "shop");
    EXPECT_EQ(shop.scope.kind, Scope::Kind::receive);
    EXPECT_EQ((*parsed)[0].digest, digest_of(token_a));
    EXPECT_FALSE(shop.capped());
    EXPECT_FALSE(shop.rate);

    const auto& agent = *(*parsed)[1].credential;
    EXPECT_EQ((*parsed)[1].digest, digest_of(token_b));  // the hex digest is the token's
    EXPECT_EQ(agent.scope.kind, Scope::Kind::routes);
    EXPECT_EQ(agent.scope.patterns, (std::vector<std::string>{"/balance", "/pay"}));
    EXPECT_EQ(agent.max_payment_sats, 1000u);
    ASSERT_TRUE(agent.budget);
    EXPECT_EQ(agent.budget->sats, 20000u);
    EXPECT_EQ(agent.budget->period, Period::weekly);
    ASSERT_TRUE(agent.rate);
    EXPECT_EQ(agent.rate->per_second, 2.5);
    EXPECT_EQ(agent.rate->burst, 3u);  // ceil(rate) by default

    const auto& bot = *(*parsed)[2].credential;
    EXPECT_EQ(bot.scope.kind, Scope::Kind::full);
    EXPECT_EQ(bot.rate->burst, 3u);
    EXPECT_EQ(bot.rate->per_second, 0.5);
}

TEST(CredentialsFile, UpperCaseDigestIsTheSameToken) {
    std::string upper = hex(digest_of(token_a));
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto parsed = parse_file(R"({"credentials":[{"name":"a","token_sha256":")" + upper + R"(","scope":"full"}]})",
                             patterns);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ((*parsed)[0].digest, digest_of(token_a));
}

// Each fault in a file whose credential starts on line 2; the fault sits on the line
// given. The token's text must never be part of the message.
TEST(CredentialsFile, EachFaultNamesItsLineAndField) {
    const std::string tok = "\"token\": \"" + token_a + "\"";
    auto file = [](std::string body) { return "{\"credentials\": [\n  {\"name\": \"c\",\n" + body + "}\n]}"; };
    struct Case {
        std::string name, text;
        std::size_t line;
        std::string field;
    };
    const Case cases[] = {
        {"not json", "{\"credentials\": [\n  {\"name\": \"c\",,\n}]}", 2, ""},
        {"not an object", "[]", 1, ""},
        {"no list", "{}", 1, "credentials"},
        {"empty list", "{\"credentials\": []}", 1, "credentials"},
        {"unknown root field", "{\"credentials\": [],\n\"extra\": 1}", 2, "extra"},
        {"item not an object", "{\"credentials\": [1]}", 1, "credentials[0]"},
        {"no name", "{\"credentials\": [\n{\"scope\": \"full\", " + tok + "}]}", 2, "credentials[0]"},
        {"empty name", "{\"credentials\": [\n{\"name\": \"\", \"scope\": \"full\", " + tok + "}]}", 2,
         "credentials[0].name"},
        {"name with a blank", "{\"credentials\": [\n{\"name\": \"a b\", \"scope\": \"full\", " + tok + "}]}", 2,
         "credentials[0].name"},
        {"no token", file("\"scope\": \"full\""), 2, "credentials[0]"},
        {"both tokens", file(tok + ",\n\"token_sha256\": \"" + std::string(64, 'a') + "\", \"scope\": \"full\""), 2,
         "credentials[0]"},
        {"short token", file("\"token\": \"" + std::string(31, 'x') + "\",\n\"scope\": \"full\""), 3,
         "credentials[0].token"},
        {"token with a blank", file("\"token\": \"" + std::string(20, 'x') + " " + std::string(20, 'x') +
                                    "\",\n\"scope\": \"full\""),
         3, "credentials[0].token"},
        {"token not a string", file("\"token\": 12345678901234567890,\n\"scope\": \"full\""), 3,
         "credentials[0].token"},
        {"digest too short", file("\"token_sha256\": \"" + std::string(63, 'a') + "\",\n\"scope\": \"full\""), 3,
         "credentials[0].token_sha256"},
        {"digest not hex", file("\"token_sha256\": \"" + std::string(63, 'a') + "g\",\n\"scope\": \"full\""), 3,
         "credentials[0].token_sha256"},
        {"no scope", file(tok), 2, "credentials[0]"},
        {"unknown scope", file(tok + ",\n\"scope\": \"admin\""), 4, "credentials[0].scope"},
        {"empty route list", file(tok + ",\n\"scope\": []"), 4, "credentials[0].scope"},
        {"unknown route", file(tok + ",\n\"scope\": [\"/balance\", \"/admin\"]"), 4, "credentials[0].scope"},
        {"a path, not a pattern", file(tok + ",\n\"scope\": [\"/invoice/abc\"]"), 4, "credentials[0].scope"},
        {"route twice", file(tok + ",\n\"scope\": [\"/pay\", \"/pay\"]"), 4, "credentials[0].scope"},
        {"cap zero", file(tok + ", \"scope\": \"full\",\n\"max_payment_sats\": 0"), 4,
         "credentials[0].max_payment_sats"},
        {"cap negative", file(tok + ", \"scope\": \"full\",\n\"max_payment_sats\": -5"), 4,
         "credentials[0].max_payment_sats"},
        {"cap fractional", file(tok + ", \"scope\": \"full\",\n\"max_payment_sats\": 1.5"), 4,
         "credentials[0].max_payment_sats"},
        {"cap as text", file(tok + ", \"scope\": \"full\",\n\"max_payment_sats\": \"100\""), 4,
         "credentials[0].max_payment_sats"},
        {"cap beyond all sats", file(tok + ", \"scope\": \"full\",\n\"max_payment_sats\": 2100000000000001"), 4,
         "credentials[0].max_payment_sats"},
        {"budget without period", file(tok + ", \"scope\": \"full\",\n\"budget_sats\": 100"), 4,
         "credentials[0].budget_sats"},
        {"period without budget", file(tok + ", \"scope\": \"full\",\n\"period\": \"daily\""), 4,
         "credentials[0].period"},
        {"unknown period", file(tok + ", \"scope\": \"full\", \"budget_sats\": 100,\n\"period\": \"hourly\""), 4,
         "credentials[0].period"},
        {"budget zero", file(tok + ", \"scope\": \"full\", \"period\": \"daily\",\n\"budget_sats\": 0"), 4,
         "credentials[0].budget_sats"},
        {"rate zero", file(tok + ", \"scope\": \"full\",\n\"rate_per_second\": 0"), 4,
         "credentials[0].rate_per_second"},
        {"rate negative", file(tok + ", \"scope\": \"full\",\n\"rate_per_second\": -1"), 4,
         "credentials[0].rate_per_second"},
        {"rate as text", file(tok + ", \"scope\": \"full\",\n\"rate_per_second\": \"5\""), 4,
         "credentials[0].rate_per_second"},
        {"burst without rate", file(tok + ", \"scope\": \"full\",\n\"burst\": 5"), 4, "credentials[0].burst"},
        {"burst zero", file(tok + ", \"scope\": \"full\", \"rate_per_second\": 1,\n\"burst\": 0"), 4,
         "credentials[0].burst"},
        {"burst fractional", file(tok + ", \"scope\": \"full\", \"rate_per_second\": 1,\n\"burst\": 2.5"), 4,
         "credentials[0].burst"},
        // A typo must not pass silently: without the refusal, the cap would be missing.
        {"misspelt field", file(tok + ", \"scope\": \"full\",\n\"max_payment_sat\": 100"), 4,
         "credentials[0].max_payment_sat"},
        {"field given twice", file(tok + ", \"scope\": \"full\", \"max_payment_sats\": 10,\n\"max_payment_sats\": 99999"),
         4, "credentials[0].max_payment_sats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_file(c.text, patterns);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().line, c.line) << parsed.error().text();
        EXPECT_EQ(parsed.error().field, c.field) << parsed.error().text();
        EXPECT_FALSE(parsed.error().message.empty());
        EXPECT_EQ(parsed.error().text().find(token_a), std::string::npos);
        EXPECT_EQ(parsed.error().text().find(std::string(20, 'x')), std::string::npos);
    }
}

// The second credential of each pair collides with the first; the error is on the
// second's line and names its field.
TEST(CredentialsFile, NamesAndTokensAreUnique) {
    const std::string first = "{\"credentials\": [\n{\"name\": \"a\", \"token\": \"" + token_a + "\", \"scope\": \"full\"},\n";
    struct Case {
        std::string name, second, field;
    };
    const Case cases[] = {
        {"same name", "{\"name\": \"a\", \"token\": \"" + token_b + "\", \"scope\": \"full\"}", "credentials[1].name"},
        {"same token", "{\"name\": \"b\", \"token\": \"" + token_a + "\", \"scope\": \"full\"}",
         "credentials[1].token"},
        {"same token as its digest",
         "{\"name\": \"b\", \"token_sha256\": \"" + hex(digest_of(token_a)) + "\", \"scope\": \"full\"}",
         "credentials[1].token_sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_file(first + c.second + "\n]}", patterns);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().line, 3u);
        EXPECT_EQ(parsed.error().field, c.field);
        EXPECT_EQ(parsed.error().text().find(token_a), std::string::npos);
    }
    EXPECT_TRUE(parse_file(first + "{\"name\": \"b\", \"token\": \"" + token_b + "\", \"scope\": \"full\"}\n]}", patterns));
}

TEST(CredentialsFile, ReadingTheFile) {
    const std::string path = ::testing::TempDir() + "credentials_file_test.json";
    {
        std::ofstream out(path);
        out << R"({"credentials": [{"name": "a", "token": ")" << token_a << R"(", "scope": "full"}]})";
    }
    auto read = read_file(path, patterns);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->size(), 1u);

    auto missing = read_file(path + ".missing", patterns);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().line, 0u);

    {
        std::ofstream out(path);
        out << std::string(max_file_size + 1, ' ');
    }
    auto large = read_file(path, patterns);
    ASSERT_FALSE(large);
    EXPECT_NE(large.error().message.find("larger"), std::string::npos);
}

}  // namespace
}  // namespace ostrand::credentials
