#include "routes/records.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace ostrand::routes {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(Records, InfoWritesNullForAbsentValuesAndListsInOrder) {
    EXPECT_EQ(to_json(InfoResponse{}),
              R"({"alias":null,"color":null,"pubkey":null,"network":null,"block_height":null,)"
              R"("block_hash":null,"methods":[],"notifications":[]})");

    InfoResponse full{"node", "#ff0000", "02ab", "mainnet", 4294967295u, "00ff",
                      {"pay_invoice", "get_balance", "some_future_method"},
                      {"payment_received"}};
    EXPECT_EQ(to_json(full),
              R"({"alias":"node","color":"#ff0000","pubkey":"02ab","network":"mainnet",)"
              R"("block_height":4294967295,"block_hash":"00ff",)"
              R"("methods":["pay_invoice","get_balance","some_future_method"],)"
              R"("notifications":["payment_received"]})");
}

TEST(Records, BalanceSatsDropTheRemainder) {
    struct Case { std::uint64_t msats; const char* json; };
    const Case cases[] = {
        {0, R"({"balance_msats":0,"balance_sats":0})"},
        {999, R"({"balance_msats":999,"balance_sats":0})"},
        {1000, R"({"balance_msats":1000,"balance_sats":1})"},
        {1999, R"({"balance_msats":1999,"balance_sats":1})"},
        {1234567, R"({"balance_msats":1234567,"balance_sats":1234})"},
        {u64_max, R"({"balance_msats":18446744073709551615,"balance_sats":18446744073709551})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msats);
        EXPECT_EQ(to_json(BalanceResponse::from_msats(c.msats)), c.json);
    }
}

TEST(Records, PayAndInvoiceKeepNullKeys) {
    EXPECT_EQ(to_json(PayResponse{"pre", std::nullopt}), R"({"preimage":"pre","fees_paid":null})");
    EXPECT_EQ(to_json(PayResponse{"pre", 0}), R"({"preimage":"pre","fees_paid":0})");
    EXPECT_EQ(to_json(InvoiceResponse{"lnbc1", std::nullopt, std::nullopt}),
              R"({"invoice":"lnbc1","payment_hash":null,"expires_at":null})");
    EXPECT_EQ(to_json(InvoiceResponse{"lnbc1", "ab", u64_max}),
              R"({"invoice":"lnbc1","payment_hash":"ab","expires_at":18446744073709551615})");
}

TEST(Records, StringsEscapeOnlyQuotesBackslashesAndControls) {
    const std::string text = std::string("q\"b\\/\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' +
                             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + '\0' + "end";
    EXPECT_EQ(to_json(ErrorResponse{text}),
              "{\"error\":\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0000end\"}");
}

wallet::Transaction full_transaction() {
    wallet::Transaction tx;
    tx.type = wallet::TransactionType::outgoing;
    tx.state = wallet::TransactionState::accepted;
    tx.invoice = "lnbc";
    tx.description = "coffee";
    tx.description_hash = "never shown";
    tx.preimage = "pre";
    tx.payment_hash = "hash";
    tx.amount = u64_max;
    tx.fees_paid = 3;
    tx.created_at = 1;
    tx.expires_at = 2;
    tx.settled_at = 3;
    return tx;
}

TEST(Records, TransactionConversionCopiesEveryKeyButDescriptionHash) {
    const auto tx = full_transaction();
    EXPECT_EQ(to_json(TransactionResponse::from_wallet(tx)),
              R"({"type":"outgoing","state":"accepted","invoice":"lnbc","description":"coffee",)"
              R"("preimage":"pre","payment_hash":"hash","amount":18446744073709551615,)"
              R"("fees_paid":3,"created_at":1,"expires_at":2,"settled_at":3})");
    EXPECT_EQ(tx.description_hash, "never shown");  // the input is copied, not consumed

    wallet::Transaction bare;
    bare.payment_hash = "h";
    EXPECT_EQ(to_json(TransactionResponse::from_wallet(bare)),
              R"({"type":null,"state":null,"invoice":null,"description":null,"preimage":null,)"
              R"("payment_hash":"h","amount":0,"fees_paid":0,"created_at":null,)"
              R"("expires_at":null,"settled_at":null})");
}

TEST(Records, TransactionWordsForEveryTypeAndState) {
    struct Case { wallet::TransactionState state; const char* word; };
    const Case cases[] = {{wallet::TransactionState::pending, "pending"},
                          {wallet::TransactionState::settled, "settled"},
                          {wallet::TransactionState::expired, "expired"},
                          {wallet::TransactionState::failed, "failed"},
                          {wallet::TransactionState::accepted, "accepted"}};
    for (const auto& c : cases) {
        wallet::Transaction tx;
        tx.state = c.state;
        tx.type = wallet::TransactionType::incoming;
        auto r = TransactionResponse::from_wallet(tx);
        EXPECT_EQ(r.state, c.word);
        EXPECT_EQ(r.type, "incoming");
    }
}

TEST(Records, MetadataOmittedWhenAbsentOrNullAndSortedAtEveryDepth) {
    wallet::Transaction tx;
    tx.payment_hash = "h";
    const std::string without = to_json(TransactionResponse::from_wallet(tx));
    EXPECT_EQ(without.find("metadata"), std::string::npos);

    tx.metadata = boost::json::value(nullptr);
    EXPECT_EQ(to_json(TransactionResponse::from_wallet(tx)), without);

    tx.metadata = boost::json::parse(
        R"({"b":1,"a":{"z":[{"y":true,"x":null}],"\u00e9":"e","B":-5},"":1.5})");
    const auto json = to_json(TransactionResponse::from_wallet(tx));
    EXPECT_TRUE(json.ends_with(
        R"("settled_at":null,"metadata":{"":1.5,"a":{"B":-5,"z":[{"x":null,"y":true}],)"
        "\"\xc3\xa9\":\"e\"},\"b\":1}}"))
        << json;

    tx.metadata = boost::json::parse(R"(["s",2])");
    EXPECT_TRUE(to_json(TransactionResponse::from_wallet(tx)).ends_with(R"("metadata":["s",2]})"));
}

TEST(Records, MetadataNumbersKeepTheirShortestForm) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"1.5", "1.5"},          {"100.0", "100.0"},       {"1e20", "1e20"},
        {"1.25e-7", "1.25e-7"},  {"0.001", "0.001"},       {"-0.0", "-0.0"},
        {"123456789.125", "123456789.125"},                {"1e16", "1e16"},
        {"1e15", "1000000000000000.0"},                     {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},  {"0.1", "0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        wallet::Transaction tx;
        tx.metadata = boost::json::parse(c.in);
        EXPECT_TRUE(to_json(TransactionResponse::from_wallet(tx))
                        .ends_with(std::string("\"metadata\":") + c.out + "}"))
            << to_json(TransactionResponse::from_wallet(tx));
    }
}

TEST(Records, ListKeepsTheWalletsOrder) {
    EXPECT_EQ(to_json(TransactionListResponse{}), R"({"transactions":[]})");
    TransactionListResponse list;
    for (const char* h : {"b", "a"}) {
        wallet::Transaction tx;
        tx.payment_hash = h;
        list.transactions.push_back(TransactionResponse::from_wallet(tx));
    }
    const auto json = to_json(list);
    EXPECT_TRUE(json.starts_with(R"({"transactions":[{"type":null)"));
    EXPECT_LT(json.find(R"("payment_hash":"b")"), json.find(R"("payment_hash":"a")"));
    EXPECT_TRUE(json.ends_with(R"("settled_at":null}]})"));
}

TEST(Records, JsonReplyIsStatus200WithJsonContentType) {
    const auto reply = json_reply(PayResponse{"p", 1});
    EXPECT_EQ(reply.status, 200u);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].second, "application/json");
    EXPECT_EQ(reply.body, R"({"preimage":"p","fees_paid":1})");
}

}  // namespace
}  // namespace ostrand::routes
