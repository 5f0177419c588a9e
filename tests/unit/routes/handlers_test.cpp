/*
 * Runs the HTTP handlers against a fake wallet and checks both sides: the reply the client gets
 * and the requests the wallet receives. A test first stores the wallet's canned results, then
 * drives a handler coroutine to its end through `run`, then reads the recorded calls. Three kinds
 * of outcome are kept apart: results as JSON with 200, wallet failures as a JSON error with 500
 * and a log line, and refusals as plain text without one. The wallet object is shared between the
 * test and the handlers' state, so results can be changed between calls.
 */
#include "routes/handlers.hpp"

#include "common/log.hpp"
#include "support/fake_wallet.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ostrand::routes {
namespace {

using test::FakeWallet;
using test::MemoryBody;
using test::run;

class Handlers : public ::testing::Test {
protected:
    Handlers() : state{wallet, broadcast::channel<std::shared_ptr<const notifications::Message>>(64).first} {}

    http::Response pay(const std::string& body, std::optional<std::string> type = "application/json") {
        MemoryBody source(body);
        // The request is a temporary that lives until the end of this statement, and source until
        // the function returns. The coroutine therefore has to finish inside `run`; keeping it for
        // later could leave it with dangling references.
        return run(pay_invoice(state, test::json_post("/pay", std::move(type)), source));
    }
    http::Response invoice(const std::string& body) {
        MemoryBody source(body);
        return run(create_invoice(state, test::json_post("/invoice"), source));
    }
    http::Response transactions(const std::string& target) {
        http::Request req;
        req.method = "GET";
        req.target = target;
        return run(get_transactions(state, req));
    }

    // Must stay declared before state: members are initialised in declaration order, and state
    // copies this pointer in the constructor.
    std::shared_ptr<FakeWallet> wallet = std::make_shared<FakeWallet>();
    AppState state;
};

// Compares the exact text, so key order and the nulls written for unset members are fixed as well.
void expect_json(const http::Response& r, const std::string& body) {
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(test::content_type(r), "application/json");
    EXPECT_EQ(r.body, body);
}

TEST_F(Handlers, InfoAndBalanceRelayTheWallet) {
    wallet->info_result = wallet::GetInfoResult{
        .alias = "a", .block_height = 7, .methods = {"get_info", "new_method"}, .notifications = {}};
    expect_json(run(get_info(state)),
                R"({"alias":"a","color":null,"pubkey":null,"network":null,"block_height":7,)"
                R"("block_hash":null,"methods":["get_info","new_method"],"notifications":[]})");

    // Whole satoshis are rounded down: 1234567 millisatoshis give 1234, and the remaining 567 show
    // only in balance_msats.
    wallet->balance_result = wallet::GetBalanceResult{1234567};
    expect_json(run(get_balance(state)), R"({"balance_msats":1234567,"balance_sats":1234})");
    EXPECT_EQ(wallet->calls, (std::vector<std::string>{"get_info", "get_balance"}));
}

// The same message appears in two forms: escaped inside the JSON reply, and raw in the log, quotes
// and line break included. The capture still counts it as one entry, although its text spans two
// lines.
TEST_F(Handlers, WalletErrorGivesErrorReplyAndOneLogLine) {
    log::Capture capture("ostrand=info");
    wallet->balance_result = wallet::Error(wallet::errc::wallet_error, "no \"funds\"\nleft [PaymentFailed]");
    const auto reply = run(get_balance(state));
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(test::content_type(reply), "application/json");
    EXPECT_EQ(reply.body, R"({"error":"no \"funds\"\nleft [PaymentFailed]"})");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("ERROR ostrand::routes: request failed: no \"funds\"\nleft [PaymentFailed]"))
        << lines[0];
}

// One timeout error is stored as the result of five different calls, and each must give the same
// reply and one log entry. The capture admits only the error level, so the count also proves the
// severity. The balance route has its failure test above.
TEST_F(Handlers, EveryWalletCallTurnsFailuresIntoTheErrorReply) {
    log::Capture capture("ostrand=error");
    const auto timeout = wallet::Error::timeout();
    wallet->info_result = timeout;
    wallet->pay_result = timeout;
    wallet->make_invoice_result = timeout;
    wallet->lookup_result = timeout;
    wallet->list_result = timeout;
    const http::Response replies[] = {
        run(get_info(state)),
        pay(R"({"invoice":"X"})"),
        invoice(R"({"amount_sats":1})"),
        run(get_invoice(state, {{"payment_hash", "abc"}})),
        transactions("/transactions"),
    };
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body, R"({"error":"timeout"})");
    }
    EXPECT_EQ(capture.lines().size(), 5u);
}

// A request the wallet's encryption cannot carry is the caller's fault: 413 with a
// plain-text reason on every route that calls the wallet, and no ERROR line.
TEST_F(Handlers, RequestTooLargeForTheWalletIs413WithoutALogLine) {
    // Capturing from trace upwards makes the check at the end stricter: no entry of any level may
    // appear.
    log::Capture capture("ostrand=trace");
    const auto too_large = wallet::Error::request_too_large(70000, 65535, "NIP-44");
    wallet->info_result = too_large;
    wallet->balance_result = too_large;
    wallet->pay_result = too_large;
    wallet->make_invoice_result = too_large;
    wallet->lookup_result = too_large;
    wallet->list_result = too_large;
    const http::Response replies[] = {
        run(get_info(state)),
        run(get_balance(state)),
        pay(R"({"invoice":"X"})"),
        invoice(R"({"amount_sats":1})"),
        run(get_invoice(state, {{"payment_hash", "abc"}})),
        transactions("/transactions"),
    };
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 413u);
        EXPECT_EQ(test::content_type(r), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body,
                  "Request too large for the wallet: the NIP-47 request is 70000 bytes, more than the 65535 that "
                  "NIP-44 encryption carries");
    }
    // One recorded call per reply shows that the refusal came from the wallet's result and not
    // from an earlier check of the request.
    EXPECT_EQ(wallet->calls.size(), std::size(replies));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

// An absent amount and an explicit null must both reach the wallet as no amount at all, while the
// array form passes its second element on as it is.
TEST_F(Handlers, PayPassesInvoiceAndOnlyAGivenAmount) {
    wallet->pay_result = wallet::PayInvoiceResult{"pre", std::nullopt};
    expect_json(pay(R"({"invoice":"X"})"), R"({"preimage":"pre","fees_paid":null})");
    expect_json(pay(R"({"invoice":"X","amount":null})"), R"({"preimage":"pre","fees_paid":null})");
    wallet->pay_result = wallet::PayInvoiceResult{"pre", 12};
    expect_json(pay(R"(["Y",21000])"), R"({"preimage":"pre","fees_paid":12})");

    ASSERT_EQ(wallet->pay_requests.size(), 3u);
    EXPECT_EQ(wallet->pay_requests[0].invoice, "X");
    EXPECT_FALSE(wallet->pay_requests[0].amount);
    EXPECT_FALSE(wallet->pay_requests[1].amount);
    EXPECT_EQ(wallet->pay_requests[2].invoice, "Y");
    EXPECT_EQ(wallet->pay_requests[2].amount, 21000u);
}

// Clients give satoshis and the wallet gets millisatoshis: 21 becomes 21000, and the largest
// accepted amount, 18446744073709551, becomes 18446744073709551000 without overflow. An empty
// description is sent as given, while a null is left out.
TEST_F(Handlers, CreateInvoiceSendsMillisatoshisAndOnlyGivenOptions) {
    wallet->make_invoice_result = wallet::MakeInvoiceResult{"lnbc", std::nullopt, std::nullopt};
    expect_json(invoice(R"({"amount_sats":21})"),
                R"({"invoice":"lnbc","payment_hash":null,"expires_at":null})");
    wallet->make_invoice_result = wallet::MakeInvoiceResult{"lnbc", "h", 99};
    expect_json(invoice(R"({"amount_sats":18446744073709551,"description":"","description_hash":"dh","expiry":600})"),
                R"({"invoice":"lnbc","payment_hash":"h","expires_at":99})");
    expect_json(invoice("[0,null,null,600]"), R"({"invoice":"lnbc","payment_hash":"h","expires_at":99})");

    const auto& sent = wallet->make_invoice_requests;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].amount, 21000u);
    EXPECT_FALSE(sent[0].description || sent[0].description_hash || sent[0].expiry);
    EXPECT_EQ(sent[1].amount, 18446744073709551000u);
    EXPECT_EQ(sent[1].description, "");
    EXPECT_EQ(sent[1].description_hash, "dh");
    EXPECT_EQ(sent[1].expiry, 600u);
    EXPECT_EQ(sent[2].amount, 0u);
    EXPECT_FALSE(sent[2].description);
}

TEST_F(Handlers, RejectedRequestsNeverCallTheWallet) {
    log::Capture capture("ostrand=trace");
    const http::Response replies[] = {
        pay(R"({"invoice":"X"})", std::nullopt),
        pay(R"({"invoice":"X"})", "text/plain"),
        pay("{}"),
        pay(R"({"invoice":"X"} x)"),
        invoice(R"({"amount_sats":18446744073709552})"),
        invoice(R"({"amount_sats":-1})"),
        run(get_invoice(state, {{"payment_hash", "%FF"}})),
        run(get_invoice(state, {})),
        transactions("/transactions?limit=1&limit=2"),
        transactions("/transactions?unpaid=1"),
    };
    // Matches replies by index, so a row added to one list needs its partner in the other. %FF is
    // a 400 because it decodes to a byte that is not valid UTF-8, but a payment_hash parameter
    // that is absent altogether is a 500. A repeated limit and an unpaid value of 1 are both 400.
    const unsigned statuses[] = {415, 415, 422, 400, 422, 422, 400, 500, 400, 400};
    for (std::size_t i = 0; i < std::size(replies); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].status, statuses[i]);
        EXPECT_EQ(test::content_type(replies[i]), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(wallet->calls.empty());
    EXPECT_TRUE(capture.lines().empty());
}

// %41 decodes to A, so %41B must reach the wallet as AB. In the reply, description_hash is left
// out even when set, fees_paid is 0 when unset, and the metadata keys come out sorted although b
// was inserted before a.
TEST_F(Handlers, LookupSendsTheDecodedHashAndConvertsTheTransaction) {
    wallet::Transaction tx;
    tx.type = wallet::TransactionType::incoming;
    tx.payment_hash = "AB";
    tx.amount = 5;
    tx.description_hash = "hidden";
    tx.metadata = boost::json::object{{"b", 1}, {"a", 2}};
    wallet->lookup_result = tx;
    expect_json(run(get_invoice(state, {{"payment_hash", "%41B"}})),
                R"({"type":"incoming","state":null,"invoice":null,"description":null,"preimage":null,)"
                R"("payment_hash":"AB","amount":5,"fees_paid":0,"created_at":null,"expires_at":null,)"
                R"("settled_at":null,"metadata":{"a":2,"b":1}})");
    ASSERT_EQ(wallet->lookup_requests.size(), 1u);
    EXPECT_EQ(wallet->lookup_requests[0].payment_hash, "AB");
    EXPECT_FALSE(wallet->lookup_requests[0].invoice);
}

TEST_F(Handlers, TransactionsPassOnlyGivenFiltersAndKeepOrder) {
    wallet::ListTransactionsResult listed;
    // The order 2, 1, 3 is neither ascending nor descending, so sorting either way would show.
    for (const char* h : {"2", "1", "3"}) {
        wallet::Transaction tx;
        tx.payment_hash = h;
        listed.transactions.push_back(tx);
    }
    wallet->list_result = listed;
    const auto reply = transactions("/transactions");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_LT(reply.body.find(R"("payment_hash":"2")"), reply.body.find(R"("payment_hash":"1")"));
    EXPECT_LT(reply.body.find(R"("payment_hash":"1")"), reply.body.find(R"("payment_hash":"3")"));

    wallet->list_result = wallet::ListTransactionsResult{};
    expect_json(transactions("/transactions?limit=10&offset=20&unpaid=false&x=1"), R"({"transactions":[]})");

    struct Case { const char* query; std::optional<wallet::TransactionType> type; };
    // Only the exact word outgoing selects outgoing. Any other given value, even an empty one or
    // `out+going`, whose plus stands for a space, falls back to incoming; leaving type out sends
    // no filter.
    const Case types[] = {{"?type=outgoing", wallet::TransactionType::outgoing},
                          {"?type=incoming", wallet::TransactionType::incoming},
                          {"?type=Outgoing", wallet::TransactionType::incoming},
                          {"?type=out+going", wallet::TransactionType::incoming},
                          {"?type=", wallet::TransactionType::incoming},
                          {"?unpaid=true", std::nullopt}};
    for (const auto& c : types) transactions(std::string("/transactions") + c.query);

    const auto& sent = wallet->list_requests;
    ASSERT_EQ(sent.size(), 2u + std::size(types));
    EXPECT_FALSE(sent[0].limit || sent[0].offset || sent[0].unpaid || sent[0].type || sent[0].from ||
                 sent[0].until);
    EXPECT_EQ(sent[1].limit, 10u);
    EXPECT_EQ(sent[1].offset, 20u);
    // An absent optional does not equal false, so this proves that unpaid=false is passed on and
    // not dropped.
    EXPECT_EQ(sent[1].unpaid, false);
    EXPECT_FALSE(sent[1].type);
    for (std::size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].query);
        // The first two recorded requests came from the calls before the loop, hence the offset of
        // 2.
        EXPECT_EQ(sent[2 + i].type, types[i].type);
    }
    EXPECT_EQ(sent.back().unpaid, true);
}

}  // namespace
}  // namespace ostrand::routes
