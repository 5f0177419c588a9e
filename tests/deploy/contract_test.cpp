// The OpenAPI document (docs/openapi.yaml) against real replies: the ostrand executable
// with a real relay and wallet service (tests/peers) is driven through every operation,
// its success and every error status a test can reach; each exchange is recorded, and
// tests/peers/contract.mjs checks them all against the document with a JSON Schema
// 2020-12 validator (status documented, content type listed, body valid, required
// headers present). Each case also asserts the status it was written for, so a reply
// that is documented but not the one meant (a 500 instead of a 422) fails here.

#include "deploy/deploy_support.hpp"
#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "common/base64.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;

// start() gives the service both tokens and auth() sends them. They differ in rights: the cases
// below expect 403 when the receive token tries to pay, send a keysend or settle, and 401 when
// there is no valid token.
const std::string full_token = "contract-full-token-0123456789abcdefghij";
const std::string receive_token = "contract-receive-token-0123456789abcdefgh";
// The one origin start() allows. Preflights that name it expect 204, and OPTIONS from another
// origin expects 405.
constexpr std::string_view allowed_origin = "https://shop.example";

// Basic with the token as the password; the user name does not matter.
std::string basic(std::string_view token) {
    const std::string pair = "user:" + std::string(token);
    return "Basic " + base64::encode(std::span(
                          reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

// Which token a request carries, and whether as Bearer or Basic. `none` adds no Authorization
// header, which also leaves room for a case to pass its own.
enum class Cred { none, full, full_basic, receive, receive_basic };

HttpClient::Headers auth(Cred c) {
    switch (c) {
        case Cred::none: return {};
        case Cred::full: return {{"Authorization", "Bearer " + full_token}};
        case Cred::full_basic: return {{"Authorization", basic(full_token)}};
        case Cred::receive: return {{"Authorization", "Bearer " + receive_token}};
        case Cred::receive_basic: return {{"Authorization", basic(receive_token)}};
    }
    return {};
}

// A settled incoming payment as the wallet would announce it. The payment hash is fixed at 64
// times `a`, and the ops test builds its expected delivery id from the same text, so the two must
// change together.
json::object payment_received(std::uint64_t amount) {
    return {{"notification_type", "payment_received"},
            {"notification",
             {{"type", "incoming"},
              {"state", "settled"},
              {"invoice", "lnbc1contract"},
              {"description", "contract"},
              {"preimage", std::string(64, '1')},
              {"payment_hash", std::string(64, 'a')},
              {"amount", amount},
              {"fees_paid", 0},
              {"created_at", 1700000000},
              {"settled_at", 1700000100},
              {"metadata", {{"b", 1}, {"a", 2}}}}}};
}

// Holds the processes of one test and the record of its exchanges. A test calls start() itself,
// because the settings differ, then makes its requests through call(), post_json() or raw(), which
// record each reply, and ends with check(), which validates the whole record.
class Contract : public ::testing::Test {
protected:
    void SetUp() override { OSTRAND_SKIP_WITHOUT_PEERS(); }

    // Starts relay, wallet and ostrand with both tokens, CORS for one origin, one
    // event stream at most and little body memory (bodies up to 300000 bytes together),
    // so that 403, both 503s and the preflight can be reached; signed webhooks and
    // event ids, so that their headers and id lines are checked too.
    void start(std::vector<std::string> extra = {}) {
        // The order matters: the wallet needs the relay's URL, and the service needs the wallet's
        // URI in NWC_URI.
        relay_ = std::make_unique<test::RelayProcess>(test::RelayProcess::start());
        wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}));
        port_ = test::free_port();
        std::vector<std::string> env{"NWC_URI=" + wallet_->uri,
                                     "NWC_TIMEOUT=3",
                                     "NO_COLOR=1",
                                     "PORT=" + std::to_string(port_),
                                     "OSTRAND_BIND=127.0.0.1",
                                     "OSTRAND_TOKEN=" + full_token,
                                     "OSTRAND_RECEIVE_TOKEN=" + receive_token,
                                     "OSTRAND_CORS_ORIGINS=" + std::string(allowed_origin),
                                     "OSTRAND_MAX_STREAMS=1",
                                     "OSTRAND_BODY_MEMORY=300000",
                                     "WEBHOOK_URL=" + hook_.url("/hook"),
                                     "WERUTYK_VNZDJH=bnetk_BkGL0d8WZJmjZrzBBT1PCIRXr7GbSrRb",
                                     "OSTRAND_SSE_REPLAY=16"};
        // Settings of the single test go after the common ones; the ops test adds its port,
        // database and credentials file this way.
        env.insert(env.end(), extra.begin(), extra.end());
        service_ = std::make_unique<test::OstrandProcess>(env);
        // A failed ASSERT returns from start() only, not from the test, so each test checks
        // HasFatalFailure() right after calling it.
        ASSERT_TRUE(service_->wait_until_serving(port_, 15s, "127.0.0.1"))
            << service_->out() << service_->err();
    }

    void TearDown() override {
        // Null when the test was skipped in SetUp or start() failed before launching the service;
        // TearDown runs in both cases.
        if (service_) {
            service_->interrupt();
            auto end = service_->wait(10s);
            // Each test that started the service also demands a clean exit: within 10 s of the
            // interrupt and with status 0. In the ops test this happens with the relay already
            // stopped.
            EXPECT_TRUE(end.exited && end.status == 0) << end.err;
        }
    }

    // One request on a fresh connection, recorded; the status must be `want`.
    HttpResponse call(std::string_view name, int want, std::string_view method, std::string_view target,
                      std::string_view route, Cred cred = Cred::full, std::string_view body = {},
                      HttpClient::Headers headers = {}, std::uint16_t port = 0,
                      std::string_view server = "main") {
        // Added to the caller's headers, not put in their place. A case that sends its own
        // Authorization must pass Cred::none, or the request would carry two.
        for (auto& h : auth(cred)) headers.push_back(std::move(h));
        // Port 0 stands for the main port. `server` is only a label in the record, so a caller
        // that passes another port must pass the matching label too.
        HttpClient client(port ? port : port_);
        auto reply = client.request(method, target, body, headers, "HTTP/1.1", 10s);
        // EXPECT, not ASSERT: a wrong status is reported, but the reply is still recorded and the
        // remaining cases still run.
        EXPECT_EQ(reply.status, want) << name << ": " << method << " " << target << "\n" << reply.body;
        recorder_.http(name, server, method, target, route, reply);
        return reply;
    }

    // Records the target as the route as well, so it fits only paths without parameters or query;
    // the others use call() with the template, such as `/invoice/{payment_hash}`.
    HttpResponse post_json(std::string_view name, int want, std::string_view target,
                           std::string_view body, Cred cred = Cred::full) {
        return call(name, want, "POST", target, target, cred, body, {{"Content-Type", "application/json"}});
    }

    // Bytes as they are, one reply read back, recorded.
    void raw(std::string_view name, int want, std::string_view method, std::string_view target,
             std::string_view bytes) {
        HttpClient client(port_);
        client.send(bytes);
        // The reader has to be told about HEAD, because such a reply has no body even when its
        // headers state a length.
        auto reply = client.read_response(method == "HEAD", 10s);
        EXPECT_EQ(reply.status, want) << name;
        recorder_.http(name, "main", method, target, "", reply);
    }

    // Writes the record and runs contract.mjs over it.
    void check(std::string_view cover) {
        // Covers only what was recorded before this call, so it has to be the last step of a test.
        test::TempDir dir("ostrand-contract");
        const auto file = dir.path() / "recorded.json";
        recorder_.write(file);
        auto result = test::check_contract(file, cover);
        // Printed on success too, so the validator's report is in the log of a passing run.
        std::cout << result.out;
        EXPECT_EQ(result.status, 0) << "the replies do not match docs/openapi.yaml:\n"
                                    << result.out << result.err;
    }

    // Members are destroyed in reverse order, so the service goes before the wallet, relay and
    // webhook receiver it talks to. The receiver is built with the fixture, which lets start() use
    // its URL.
    test::HttpReceiver hook_;
    std::unique_ptr<test::RelayProcess> relay_;
    std::unique_ptr<test::WalletProcess> wallet_;
    std::unique_ptr<test::OstrandProcess> service_;
    std::uint16_t port_ = 0;
    test::Recorder recorder_;
};

TEST_F(Contract, MainPortRepliesMatchTheDocument) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto& wallet = *wallet_;

    // Reads, each credential form, and their headers-only twins.
    for (const auto& [path, method] : {std::pair{"/info", "get_info"}, {"/balance", "get_balance"},
                                       {"/transactions", "list_transactions"}}) {
        call("full bearer", 200, "GET", path, path, Cred::full);
        call("full basic", 200, "GET", path, path, Cred::full_basic);
        call("receive bearer", 200, "GET", path, path, Cred::receive);
        call("receive basic", 200, "GET", path, path, Cred::receive_basic);
        call("head", 200, "HEAD", path, path);
        call("no token", 401, "GET", path, path, Cred::none);
        // Cred::none keeps auth() from adding a valid header next to the wrong one.
        call("wrong token", 401, "GET", path, path, Cred::none, {},
             {{"Authorization", "Bearer " + std::string(40, 'x')}});
        call("head no token", 401, "HEAD", path, path, Cred::none);
        // The scripted error stays in force until reset(), so both the GET and the HEAD below meet
        // it. `method` is the wallet request behind `path`, so each pair in the list has to match.
        wallet.script(method, {{"error", {{"code", "INTERNAL"}, {"message", "wallet down"}}}});
        call("wallet error", 500, "GET", path, path);
        call("head wallet error", 500, "HEAD", path, path);
        wallet.reset();
    }
    call("filters", 200, "GET", "/transactions?limit=2&offset=0&type=incoming&unpaid=true", "/transactions");
    call("limit not a number", 400, "GET", "/transactions?limit=abc", "/transactions");
    // `1` is not taken as a boolean, although the filters case above passes with `true`.
    call("unpaid not a boolean", 400, "GET", "/transactions?unpaid=1", "/transactions");
    call("limit twice", 400, "GET", "/transactions?limit=1&limit=2", "/transactions");
    // An empty value is an error and not the same as leaving the filter out.
    call("head bad query", 400, "HEAD", "/transactions?limit=", "/transactions");
    // The wallet does not answer at all here. NWC_TIMEOUT=3 from start() lets the service give up
    // and reply before the 10 s that call() waits.
    wallet.script("get_info", {{"silent", true}});
    call("wallet timeout", 500, "GET", "/info", "/info");
    wallet.reset();

    // Invoices: create one, look it up.
    auto made = post_json("create", 200, "/invoice", R"({"amount_sats":21,"description":"coffee","expiry":600})");
    // Used when the create failed: the lookups below then still run and report their own statuses,
    // and a reply without the expected JSON is never parsed.
    std::string hash = "0000";
    if (made.status == 200) hash = std::string(json::parse(made.body).at("payment_hash").as_string());
    post_json("create, receive token", 200, "/invoice", R"({"amount_sats":1})", Cred::receive);
    post_json("create, array form", 200, "/invoice", R"([5,null,null,60])");
    post_json("create, no token", 401, "/invoice", R"({"amount_sats":1})", Cred::none);
    call("create, not JSON", 415, "POST", "/invoice", "/invoice", Cred::full, R"({"amount_sats":1})",
         {{"Content-Type", "text/plain"}});
    // A complete object followed by ` x` is not valid JSON and gives 400. The next two bodies
    // parse but have wrong content, and give 422.
    post_json("create, bad JSON", 400, "/invoice", R"({"amount_sats":1} x)");
    post_json("create, missing key", 422, "/invoice", R"({"description":"x"})");
    post_json("create, negative", 422, "/invoice", R"({"amount_sats":-1})");
    // About 70 KB: below the 300000 bytes of OSTRAND_BODY_MEMORY, so the reply is 413 for the size
    // of the wallet request and not 503.
    post_json("create, too large for NIP-44", 413, "/invoice",
              R"({"amount_sats":21,"description":")" + std::string(70'000, 'd') + "\"}");
    wallet.script("make_invoice", {{"error", {{"code", "OTHER"}, {"message", "no"}}}});
    post_json("create, wallet error", 500, "/invoice", R"({"amount_sats":1})");
    wallet.reset();
    {
        // Declared beyond OSTRAND_BODY_MEMORY: refused before it is read.
        std::string body = R"({"amount_sats":1,"description":")" + std::string(400'000, 'm') + "\"}";
        post_json("create, body memory full", 503, "/invoice", body);
    }

    const std::string lookup = "/invoice/" + hash;
    call("lookup", 200, "GET", lookup, "/invoice/{payment_hash}");
    call("lookup, receive basic", 200, "GET", lookup, "/invoice/{payment_hash}", Cred::receive_basic);
    call("lookup head", 200, "HEAD", lookup, "/invoice/{payment_hash}");
    // No invoice with this hash was created, so the wallet reports an error, which the service
    // passes on as 500 and not as 404.
    call("lookup unknown", 500, "GET", "/invoice/" + std::string(64, 'f'), "/invoice/{payment_hash}");
    call("lookup head unknown", 500, "HEAD", "/invoice/" + std::string(64, 'f'), "/invoice/{payment_hash}");
    // %FF decodes to the byte 0xFF, which cannot occur in UTF-8.
    call("lookup not UTF-8", 400, "GET", "/invoice/%FF", "/invoice/{payment_hash}");
    call("lookup head not UTF-8", 400, "HEAD", "/invoice/%FF", "/invoice/{payment_hash}");
    call("lookup no token", 401, "GET", lookup, "/invoice/{payment_hash}", Cred::none);
    call("lookup head no token", 401, "HEAD", lookup, "/invoice/{payment_hash}", Cred::none);
    // Nothing in this test pays the invoice, so the wait runs out; that is still a 200 with the
    // invoice, not an error.
    call("lookup, wait out", 200, "GET", lookup + "?wait=1", "/invoice/{payment_hash}");
    call("lookup, bad wait", 400, "GET", lookup + "?wait=0", "/invoice/{payment_hash}");

    // Payments.
    post_json("pay", 200, "/pay", R"({"invoice":"lnbc1contractpay","amount":2000})");
    post_json("pay, array form", 200, "/pay", R"(["lnbc1contractpay2",null])", Cred::full_basic);
    // A valid token without the right to pay gives 403; the next case, with no token, gives 401.
    post_json("pay, receive token", 403, "/pay", R"({"invoice":"lnbc1x"})", Cred::receive);
    post_json("pay, no token", 401, "/pay", R"({"invoice":"lnbc1x"})", Cred::none);
    call("pay, no content type", 415, "POST", "/pay", "/pay", Cred::full, R"({"invoice":"x"})");
    // An empty body is not JSON and gives 400. `{}` parses but lacks the invoice, and a key given
    // twice is refused as well; both give 422.
    post_json("pay, empty body", 400, "/pay", "");
    post_json("pay, missing invoice", 422, "/pay", "{}");
    post_json("pay, key twice", 422, "/pay", R"({"invoice":"a","invoice":"b"})");
    {
        std::string body = R"({"invoice":")";
        // Makes the body exactly one byte longer than 2 MiB: 12 bytes of prefix, 2097139 of filler
        // and 2 of suffix are 2097153. It is also beyond OSTRAND_BODY_MEMORY, yet 413 is expected,
        // so the fixed limit has to win over the 503.
        body.append(2 * 1024 * 1024 + 1 - body.size() - 2, 'x');
        body += "\"}";
        post_json("pay, over 2 MiB", 413, "/pay", body);
    }
    post_json("pay, too large for NIP-44", 413, "/pay", R"({"invoice":")" + std::string(100'000, 'l') + "\"}");
    wallet.script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}});
    post_json("pay, wallet error", 500, "/pay", R"({"invoice":"lnbc1x"})");
    wallet.reset();
    post_json("lnurl pay, neither address nor lnurl", 422, "/pay/lnurl", R"({"amount_sats":21})");
    post_json("lnurl pay, private host", 422, "/pay/lnurl", R"({"address":"a@10.0.0.1","amount_sats":21})");
    post_json("lnurl pay, missing amount", 422, "/pay/lnurl", R"({"address":"a@10.0.0.1"})");
    {
        // Between the two limits: over the 300000 bytes of body memory but under 2 MiB, hence 503
        // and not 413.
        std::string body = R"({"invoice":")" + std::string(400'000, 'p') + "\"}";
        post_json("pay, body memory full", 503, "/pay", body);
    }

    // Keysend and hold invoices.
    {
        // A compressed public key in hex: the prefix 02 and 64 digits, 66 in all.
        const std::string node = "02" + std::string(64, 'c');
        const std::string keysend = R"({"pubkey":")" + node + R"(","amount":1000})";
        post_json("keysend", 200, "/keysend", keysend);
        post_json("keysend, with records", 200, "/keysend",
                  R"({"pubkey":")" + node + R"(","amount":1000,"tlv_records":[{"type":7629169,"value":"01"}]})");
        post_json("keysend, receive token", 403, "/keysend", keysend, Cred::receive);
        post_json("keysend, bad pubkey", 422, "/keysend", R"({"pubkey":"02","amount":1})");
        // This request and the next share the key and the body, so the second one is the replay.
        // Only its status is asserted here; its headers and body are left to the validator.
        call("keysend, repeat", 200, "POST", "/keysend", "/keysend", Cred::full, keysend,
             {{"Content-Type", "application/json"}, {"Idempotency-Key", "contract-keysend"}});
        call("keysend, replayed", 200, "POST", "/keysend", "/keysend", Cred::full, keysend,
             {{"Content-Type", "application/json"}, {"Idempotency-Key", "contract-keysend"}});
        // 64 hex digits, that is 32 bytes of 0x77. The hash below belongs to these bytes, not to
        // the text, so changing one means computing the other again.
        const std::string preimage(64, '7');
        // Hides the `hash` of the ordinary invoice until this block ends.
        const std::string hash = "e29442e61ad354e5cb0831e2e8359e8fb50cf024ad5a8f407c8f9de63bdf7371";  // SHA-256 of the preimage
        const std::string settle = "/hold-invoices/" + hash + "/settle";
        const std::string cancel = "/hold-invoices/" + hash + "/cancel";
        // The receive token may create a hold invoice, but settling with it is refused further
        // down.
        post_json("hold invoice", 200, "/hold-invoices", R"({"amount_sats":3,"payment_hash":")" + hash + "\"}",
                  Cred::receive);
        post_json("hold invoice, bad hash", 422, "/hold-invoices", R"({"amount_sats":3,"payment_hash":"ab"})");
        const auto json_post = HttpClient::Headers{{"Content-Type", "application/json"}};
        // A preimage that does not belong to the hash in the path is the caller's mistake and
        // gives 400. The right preimage before any payment is held comes back as a wallet error,
        // 500.
        call("settle, other preimage", 400, "POST", settle, "/hold-invoices/{payment_hash}/settle", Cred::full,
             R"({"preimage":")" + std::string(64, '8') + "\"}", json_post);
        call("settle, not held", 500, "POST", settle, "/hold-invoices/{payment_hash}/settle", Cred::full,
             R"({"preimage":")" + preimage + "\"}", json_post);
        // Moves the invoice to the state in which it can be settled; the same settle request that
        // just failed now succeeds.
        wallet.pay_hold_invoice(hash, false);
        call("settle", 200, "POST", settle, "/hold-invoices/{payment_hash}/settle", Cred::full,
             R"({"preimage":")" + preimage + "\"}", json_post);
        // The invoice is already settled here, yet the reply must be 403, so the token's rights
        // decide before the invoice's state does.
        call("settle, receive token", 403, "POST", settle, "/hold-invoices/{payment_hash}/settle", Cred::receive,
             R"({"preimage":")" + preimage + "\"}", json_post);
        call("cancel, bad hash", 400, "POST", "/hold-invoices/xyz/cancel", "/hold-invoices/{payment_hash}/cancel");
        // Depends on the settle above: a settled invoice can no longer be cancelled. The
        // successful cancel therefore needs an invoice of its own, with another hash.
        call("cancel, settled", 500, "POST", cancel, "/hold-invoices/{payment_hash}/cancel");
        const std::string other_hash(64, 'd');
        post_json("hold invoice to cancel", 200, "/hold-invoices",
                  R"({"amount_sats":3,"payment_hash":")" + other_hash + "\"}");
        call("cancel", 200, "POST", "/hold-invoices/" + other_hash + "/cancel", "/hold-invoices/{payment_hash}/cancel");
        call("cancel, no token", 401, "POST", "/hold-invoices/" + other_hash + "/cancel",
             "/hold-invoices/{payment_hash}/cancel", Cred::none);
        // Preflights go without a token, as browsers send them. The concrete settle and cancel
        // paths are recorded under their templates.
        for (const auto& [path, route] : {std::pair<std::string, std::string>{"/keysend", "/keysend"},
                                          {"/pay/lnurl", "/pay/lnurl"},
                                          {"/hold-invoices", "/hold-invoices"},
                                          {settle, "/hold-invoices/{payment_hash}/settle"},
                                          {cancel, "/hold-invoices/{payment_hash}/cancel"}})
            call("preflight", 204, "OPTIONS", path, route, Cred::none, {},
                 {{"Origin", std::string(allowed_origin)}, {"Access-Control-Request-Method", "POST"}});
    }

    // The event stream: one event through an open stream, then the cap of one stream.
    {
        // Stays open until the block ends and so holds the only place that OSTRAND_MAX_STREAMS=1
        // allows; the second stream gets 503 because of it.
        HttpClient stream(port_);
        stream.send("GET /events HTTP/1.1\r\nHost: ostrand\r\nAuthorization: Bearer " + receive_token +
                    "\r\n\r\n");
        // Only the head is read, because the body of an open event stream has no end to wait for.
        auto head = stream.read_head(10s);
        ASSERT_EQ(head.status, 200);
        call("second stream over the cap", 503, "GET", "/events", "/events");
        wallet.notify(payment_received(21000));
        std::string body;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // An event ends with a blank line, and a chunk may stop in the middle of one. Both
        // conditions together mean that a whole event has arrived.
        while (body.find("event: ") == std::string::npos || !body.ends_with("\n\n")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no event arrived: " << body;
            body += stream.read_chunk(20s);
        }
        // Joins the head with the collected chunks, so that the stream is recorded like an
        // ordinary reply.
        head.body = body;
        recorder_.http("stream with one event", "main", "GET", "/events", "/events", head);
        EXPECT_TRUE(body.starts_with("id: ")) << body;
        // The same notification also goes out as a webhook, on its own connection and in its own
        // time, so it has to be waited for.
        ASSERT_TRUE(hook_.wait_for_requests(1, 10s));
        for (const auto& r : hook_.requests()) {
            EXPECT_TRUE(r.header("webhook-signature").has_value());
            recorder_.webhook("signed webhook for the event", r.method, r.headers, r.body, true);
        }
    }
    {
        // The closed stream frees its place a moment later; a query token this time,
        // and an unknown Last-Event-ID: the held event is replayed at once.
        HttpResponse head;
        // Up to 50 tries, 100 ms apart, which gives the service about 5 s to notice that the first
        // stream is gone. Each try needs a fresh connection.
        for (int i = 0; i < 50; ++i) {
            HttpClient stream(port_);
            stream.send("GET /events?access_token=" + receive_token +
                        " HTTP/1.1\r\nHost: ostrand\r\nLast-Event-ID: unknown\r\n\r\n");
            head = stream.read_head(10s);
            if (head.status != 200) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            while (!head.body.ends_with("\n\n")) head.body += stream.read_chunk(10s);
            break;
        }
        // When no try succeeded, `head` still holds the last refusal and the failure shows here.
        EXPECT_EQ(head.status, 200);
        EXPECT_TRUE(head.body.starts_with("id: payment_received_")) << head.body;
        // The recorded target has an ellipsis where the token was.
        recorder_.http("resumed stream, query token", "main", "GET", "/events?access_token=…",
                       "/events", head);
    }
    call("stream head", 200, "HEAD", "/events", "/events", Cred::receive);
    call("stream no token", 401, "GET", "/events", "/events", Cred::none);
    // Cred::none leaves the query token as the only credential, so it alone causes the 401.
    call("stream wrong query token", 401, "GET", "/events?access_token=nope", "/events", Cred::none);
    call("stream head no token", 401, "HEAD", "/events", "/events", Cred::none);
    call("stream, bad payment_hash", 400, "GET", "/events?payment_hash=zz", "/events");

    // The caller's budget: the plain full token is a credential without limits.
    call("budget", 200, "GET", "/budget", "/budget");
    call("budget head", 200, "HEAD", "/budget", "/budget");
    call("budget, no token", 401, "GET", "/budget", "/budget", Cred::none);

    // Preflights, other methods, unknown paths.
    for (const auto* path :
         {"/info", "/balance", "/pay", "/invoice", "/invoice/abc", "/transactions", "/events", "/budget"}) {
        // `/invoice/abc` is recorded under its template; for the other paths the route is the path
        // itself.
        const std::string route = std::string_view(path) == "/invoice/abc" ? "/invoice/{payment_hash}" : path;
        call("preflight", 204, "OPTIONS", path, route, Cred::none, {},
             {{"Origin", std::string(allowed_origin)}, {"Access-Control-Request-Method", "GET"}});
        // Neither an allowed origin nor a requested method is given, so this is no preflight to
        // grant, and OPTIONS is refused like other unsupported methods.
        call("options, other origin", 405, "OPTIONS", path, route, Cred::none, {},
             {{"Origin", "https://elsewhere.example"}});
    }
    call("POST on a GET path", 405, "POST", "/info", "/info", Cred::full, "{}", {{"Content-Type", "application/json"}});
    call("GET on a POST path", 405, "GET", "/pay", "/pay");
    call("DELETE", 405, "DELETE", "/invoice/abc", "/invoice/{payment_hash}");
    // Sent without a token and still 405, not 401: the method is judged before the credential.
    call("PUT", 405, "PUT", "/transactions", "/transactions", Cred::none, "x");
    // The empty route tells the recorder that no path of the document applies.
    call("unknown path", 404, "GET", "/nothing-here", "");
    call("trailing slash", 404, "GET", "/info/", "");
    // With nothing after the slash the path matches no route, so this is a 404 and not a 400 for a
    // bad hash.
    call("empty payment hash", 404, "GET", "/invoice/", "");
    // Unknown paths give 404 even without a token.
    call("two segments", 404, "GET", "/invoice/a/b", "", Cred::none);

    // Requests that cannot be framed one way only.
    raw("coding before chunked", 501, "POST", "/pay",
        "POST /pay HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
    // Content-Length and chunked coding would put the end of the body at different places, so the
    // request is refused whole. These raw requests carry no token, so the error has to come before
    // the credential check.
    raw("length and chunked", 400, "POST", "/pay",
        "POST /pay HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n");
    raw("header block too large", 431, "GET", "/info",
        "GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'b') + "\r\n\r\n");

    check("main");
}

// The ops port: /healthz, /readyz and /metrics without tokens, next to a main port
// that has them, and with a store (an SQLite file) the delivery routes. Skipped when
// this build has no ops port.
TEST_F(Contract, OpsPortRepliesMatchTheDocument) {
    // Separate from the main port, which start() picks itself.
    const auto ops_port = test::free_port();
    test::TempDir state("ostrand-contract-store");
    const auto credentials = state.path() / "credentials.json";
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before start() launches the service that reads it.
    std::ofstream(credentials) << R"({"credentials": [{"name": "shop", "token": "contract-shop-token-0123456789abcdefghij",
        "scope": ["/balance"], "rate_per_second": 100}]})";
    start({"OSTRAND_OPS_PORT=" + std::to_string(ops_port),
           "OSTRAND_DATABASE_URL=sqlite:" + (state.path() / "ostrand.db").string(),
           "OSTRAND_CREDENTIALS_FILE=" + credentials.string()});
    ASSERT_FALSE(HasFatalFailure());
    bool listening = false;
    // start() has waited for the main port only, so the ops port gets up to 30 tries, about 3 s,
    // before the test concludes that it is not served.
    for (int i = 0; i < 30 && !listening; ++i) {
        listening = test::can_connect(ops_port);
        if (!listening) std::this_thread::sleep_for(100ms);
    }
    if (!listening)
        GTEST_SKIP() << "this build serves no ops port (OSTRAND_OPS_PORT is not supported: the ops "
                        "branch has not been merged); the ops paths stay documented";

    // All ops requests go out without a token, to the ops port and with the label `ops`, so a 401
    // from this port would fail the case.
    auto ops = [&](std::string_view name, int want, std::string_view method, std::string_view target,
                   std::string_view route) {
        return call(name, want, method, target, route, Cred::none, {}, {}, ops_port, "ops");
    };
    // Ready once the relay has confirmed the subscriptions, soon after the start line.
    for (int i = 0; i < 100; ++i) {
        HttpClient client(ops_port);
        // These polls are not recorded. If the service never becomes ready, the loop just ends
        // after its 100 tries and the `ready` case below reports it.
        if (client.request("GET", "/readyz").status == 200) break;
        std::this_thread::sleep_for(100ms);
    }
    ops("health", 200, "GET", "/healthz", "/healthz");
    ops("health head", 200, "HEAD", "/healthz", "/healthz");
    ops("metrics", 200, "GET", "/metrics", "/metrics");
    ops("metrics head", 200, "HEAD", "/metrics", "/metrics");
    auto ready = ops("ready", 200, "GET", "/readyz", "/readyz");
    EXPECT_NE(ready.body.find("\"ready\":true"), std::string::npos) << ready.body;
    ops("ready head", 200, "HEAD", "/readyz", "/readyz");
    // The ops port does not serve the API: a path that exists on the main port is unknown here.
    ops("an API path", 404, "GET", "/info", "");
    ops("unknown path", 404, "GET", "/nothing-here", "");
    ops("other method", 405, "POST", "/healthz", "/healthz");
    ops("other method", 405, "DELETE", "/readyz", "/readyz");

    // The delivery routes, once a notification's delivery is kept and made.
    const std::string id = "payment_received_" + std::string(64, 'a');
    wallet_->notify(payment_received(1000));
    ASSERT_TRUE(hook_.wait_for_requests(1, 20s)) << service_->out();
    for (int i = 0; i < 100; ++i) {
        HttpClient client(ops_port);
        // The receiver can have the request before the store marks the delivery as done, so this
        // polls until the list is no longer empty. An error body would end the loop too, but the
        // cases below check the status.
        if (client.request("GET", "/deliveries?state=delivered").body != "[]") break;
        std::this_thread::sleep_for(100ms);
    }
    ops("credentials", 200, "GET", "/credentials", "/credentials");
    ops("deliveries", 200, "GET", "/deliveries", "/deliveries");
    ops("deliveries by state", 200, "GET", "/deliveries?state=delivered&limit=5", "/deliveries");
    ops("deliveries bad state", 400, "GET", "/deliveries?state=lost", "/deliveries");
    ops("redeliver", 202, "POST", "/deliveries/" + id + "/redeliver", "/deliveries/{id}/redeliver");
    // Well formed but not in the store, hence 404. The next id holds an encoded slash, which keeps
    // it one path segment but decodes to `A/b`, and gives 400.
    ops("redeliver unknown", 404, "POST", "/deliveries/payment_received_00/redeliver", "/deliveries/{id}/redeliver");
    ops("redeliver malformed", 400, "POST", "/deliveries/A%2Fb/redeliver", "/deliveries/{id}/redeliver");

    // Not ready: the relay is gone.
    relay_->stop();
    // Declared outside the loop because the last reply is checked and recorded after it.
    HttpResponse reply;
    for (int i = 0; i < 100; ++i) {
        HttpClient client(ops_port);
        reply = client.request("GET", "/readyz");
        if (reply.status == 503) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply.status, 503) << reply.body;
    // Recorded by hand: call() demands its status on the first try, while readiness is lost only
    // some time after the relay stops.
    recorder_.http("not ready", "ops", "GET", "/readyz", "/readyz", reply);

    check("ops");
}

}  // namespace
}  // namespace ostrand
