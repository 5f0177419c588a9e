// Keysend and hold invoices through the real executable and the test wallet: the
// exact params the wallet receives, the replies, the bodies refused before the
// wallet is asked, who may call what, a hold invoice's whole life (its
// hold_invoice_accepted seen on /events and by the webhook), and a keysend whose
// answer is lost, resolved by the payment hash of the preimage ostrand made, in
// memory and across a restart.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/sse_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;

const std::string full_token(40, 'F');
const std::string receive_token(40, 'R');

// A node key as a client may type it (upper case), and as the wallet must get it.
const std::string node_upper = "02" + std::string(64, 'A');
// The same key in lower case, which is what the wallet must receive whichever spelling the client
// used.
const std::string node = "02" + std::string(64, 'a');

// Hashes the bytes that the hex text stands for and not the text itself, as a payment hash is the
// SHA-256 of the raw preimage. "00ff" is hashed as the two bytes 0 and 255.
std::string sha256_hex(std::string_view hex) {
    std::vector<unsigned char> bytes;
    // Reads two digits at a time. The bound i + 1 keeps substr on full pairs, so a last single
    // digit is left out.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(bytes.data(), bytes.size(), d.data());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        // The high half comes first: the byte 0xa5 becomes 'a' and then '5'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A JSON string comes back without its quotation marks, anything else as its JSON text, so a
// missing string that became a number or null shows up in the comparison instead of throwing.
std::string str(const json::value& v) {
    return v.is_string() ? std::string(v.get_string().data(), v.get_string().size()) : json::serialize(v);
}

// The view points into the request, which has to outlive it. A request without a method, or with
// one that is not a string, gives an empty view, which matches no method name.
std::string_view method_of(const json::object& request) {
    const auto* m = request.if_contains("method");
    if (!m || !m->is_string()) return {};
    return {m->get_string().data(), m->get_string().size()};
}

// A fresh 32-byte value per call, as hex, so that no two tests share a payment hash
// in the wallet's ledger.
std::string fresh_preimage() {
    // The counter separates the calls of one run, the process id separates runs. The decimal
    // digits are read as hex pairs by sha256_hex, so "1234" is hashed as the bytes 0x12 and 0x34,
    // and the second hash again gives 64 digits.
    static int n = 0;
    return sha256_hex(sha256_hex(std::to_string(++n) + std::to_string(::getpid())).substr(0, 64));
}

// One relay, one wallet and one ostrand process serve all the tests here. SetUp clears scripts and
// recorded requests between them, but the wallet's ledger and the webhook's list go on, so tests
// use fresh hashes and count from where they start. Passing the class to PeerSuite gives the suite
// a base of its own.
class WalletCommands : public test::PeerSuite<WalletCommands> {
protected:
    // The base goes first because the service needs the wallet's URI, and the webhook receiver
    // comes before the service because its URL is passed in the environment.
    static void SetUpTestSuite() {
        test::PeerSuite<WalletCommands>::SetUpTestSuite();
        // Without the peers nothing is started; service_ stays null.
        if (!test::peers_available()) return;
        hook_ = std::make_unique<test::HttpReceiver>();
        port_ = test::free_port();
        // The wallet's time limit is set to 2 s, which the tests with a delayed answer rely on:
        // they delay it by 3 s and 2.5 s.
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NWC_TIMEOUT=2", "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_TOKEN=" + full_token, "OSTRAND_RECEIVE_TOKEN=" + receive_token,
            "WEBHOOK_URL=" + hook_->url("/hook")});
        // A service that did not start is dropped, so SetUp can fail every test with a clear
        // message instead of letting each request fail.
        if (!service_->wait_until_serving(port_)) service_.reset();
    }
    // The reverse of the setup: the service ends first, while the receiver and the wallet it talks
    // to are still there. Resetting an empty pointer does nothing, so this also works when nothing
    // was started.
    static void TearDownTestSuite() {
        service_.reset();
        hook_.reset();
        test::PeerSuite<WalletCommands>::TearDownTestSuite();
    }
    void SetUp() override {
        test::PeerSuite<WalletCommands>::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be asked about here. Otherwise a run without peers would fail on the missing
        // service.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(service_) << "ostrand did not start";
        // Removes scripts that an earlier test left unused, then empties the record, so that
        // asked() starts from nothing.
        wallet().reset();
        wallet().clear_requests();
    }

    // Posts with a connection of its own. An empty token sends no Authorization header at all, a
    // missing key sends no Idempotency-Key, and port 0 means the suite's service. The 10 s allowed
    // here leave room for the service's own 2 s wait for the wallet.
    static HttpResponse post(std::string_view path, std::string_view body, const std::string& token = full_token,
                             std::optional<std::string> key = std::nullopt, std::uint16_t port = 0) {
        HttpClient client(port ? port : port_);
        HttpClient::Headers headers{{"Content-Type", "application/json"}};
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        if (key) headers.emplace_back("Idempotency-Key", *key);
        return client.request("POST", path, body, headers, "HTTP/1.1", 10s);
    }

    // The wallet's requests so far. Once a GET /balance is answered, every request sent
    // before it is on the record (one relay connection keeps the order); the balance
    // request itself is left out.
    static std::vector<json::object> asked(std::uint16_t port = 0) {
        // The balance has to be asked of the same process whose requests are being collected: the
        // order holds within that process's connection and says nothing about another's.
        HttpClient client(port ? port : port_);
        // A failure is recorded but does not end the test, as this function returns a value. The
        // call needs a 200, so get_balance must not be scripted to fail when asked() is used.
        EXPECT_EQ(client.request("GET", "/balance", {}, {{"Authorization", "Bearer " + full_token}}).status, 200);
        std::vector<json::object> out;
        for (const auto& r : wallet().requests())
            if (method_of(r.as_object()) != "get_balance") out.push_back(r.as_object());
        return out;
    }
    // Counts the requests for one method. For get_balance this is 0, as the other overload leaves
    // those out.
    static std::size_t asked(std::string_view method, std::uint16_t port = 0) {
        std::size_t n = 0;
        for (const auto& r : asked(port))
            if (method_of(r) == method) ++n;
        return n;
    }

    // A hold invoice of `amount_sats` for the hash of `preimage`; its payment hash.
    static std::string make_hold(const std::string& preimage, std::uint64_t amount_sats = 5) {
        // Only the hash goes to the service; the preimage stays with the test until it settles.
        // The receive token is used because it is enough for this.
        const auto hash = sha256_hex(preimage);
        const auto made = post("/hold-invoices",
                               R"({"amount_sats":)" + std::to_string(amount_sats) + R"(,"payment_hash":")" + hash + "\"}",
                               receive_token);
        // After a failure the hash is still returned, so the mistake shows here first and then in
        // the steps that follow.
        EXPECT_EQ(made.status, 200) << made.body;
        return hash;
    }

    // Static, because SetUpTestSuite runs before any test object exists and the process is shared
    // by all of them.
    static inline std::uint16_t port_ = 0;
    static inline std::unique_ptr<test::OstrandProcess> service_;
    static inline std::unique_ptr<test::HttpReceiver> hook_;
};

// What the wallet is sent for each body, exactly, and what the caller gets back.
TEST_F(WalletCommands, TheWalletGetsExactlyTheseParams) {
    const auto preimage = fresh_preimage();
    const auto hold_preimage = fresh_preimage();
    const auto hold_hash = sha256_hex(hold_preimage);
    std::string upper_hash = hold_hash;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can have.
    for (auto& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        // A reference to one of the tokens at the top of the file, which outlive the table.
        const std::string& token;
        std::string method;
        std::string params;  // as the wallet decrypted them
        std::string reply;   // exact, or "" when it holds a value the wallet made
    };
    // The order of the last two rows matters: the cancel works on the hold invoice made by the row
    // before it. Both are given the hash in upper case, and the wallet must receive it in lower
    // case.
    const std::vector<Case> cases = {
        {"keysend, the least", "/keysend", R"({"pubkey":")" + node_upper + R"(","amount":21000})", full_token,
         "pay_keysend", R"({"amount":21000,"pubkey":")" + node + R"("})", ""},
        // The test wallet reads JSON numbers as doubles: 2^53 - 1 is the largest type it
        // shows exactly (u64 max is in the codec's own table).
        {"keysend, everything", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1000,"preimage":")" + preimage +
             R"(","tlv_records":[{"type":5482373484,"value":"0A0b"},{"type":9007199254740991,"value":"00"}]})",
         full_token, "pay_keysend",
         R"({"amount":1000,"pubkey":")" + node + R"(","preimage":")" + preimage +
             R"(","tlv_records":[{"type":5482373484,"value":"0a0b"},{"type":9007199254740991,"value":"00"}]})",
         R"({"preimage":")" + preimage + R"(","fees_paid":1})"},
        {"keysend, null preimage and records", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":2000,"preimage":null,"tlv_records":null})", full_token,
         "pay_keysend", R"({"amount":2000,"pubkey":")" + node + R"("})", ""},
        {"hold invoice, everything", "/hold-invoices",
         R"({"amount_sats":5,"payment_hash":")" + upper_hash +
             R"(","description":"escrow","description_hash":"dh","expiry":600,"min_cltv_expiry_delta":40})",
         receive_token, "make_hold_invoice",
         R"({"amount":5000,"payment_hash":")" + hold_hash +
             R"(","description":"escrow","description_hash":"dh","expiry":600,"min_cltv_expiry_delta":40})",
         ""},
        {"cancel", "/hold-invoices/" + upper_hash + "/cancel", "", full_token, "cancel_hold_invoice",
         R"({"payment_hash":")" + hold_hash + R"("})", "{}"},
    };
    // The record is emptied before each row, so the one request found afterwards belongs to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet().clear_requests();
        const auto r = post(c.path, c.body, c.token);
        EXPECT_EQ(r.status, 200) << r.body;
        // The reply can be compared as a whole when the row supplies the preimage or the reply is
        // empty; otherwise the wallet makes the value and the checks further down look at its
        // shape.
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        const auto got = asked();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(method_of(got[0]), c.method);
        // Compared as JSON values, so the order of the keys does not matter, but an extra key such
        // as a null preimage would make the two differ.
        EXPECT_EQ(got[0].at("params"), json::parse(c.params)) << json::serialize(got[0].at("params"));
        if (c.method == "pay_keysend") {
            // The wallet's preimage and fees, as POST /pay answers them.
            const auto reply = json::parse(r.body).as_object();
            EXPECT_EQ(reply.size(), 2u);
            EXPECT_EQ(reply.at("preimage").as_string().size(), 64u);
            // The test wallet's fee is a thousandth of the amount: 21000 gives 21 and 2000 gives
            // 2. Both are in millisatoshis.
            EXPECT_EQ(json::serialize(reply.at("fees_paid")), std::to_string(json::parse(c.params).at("amount").to_number<std::uint64_t>() / 1000));
        }
        if (c.method == "make_hold_invoice") {
            const auto reply = json::parse(r.body).as_object();
            EXPECT_EQ(str(reply.at("payment_hash")), hold_hash);
            // The invoice's prefix holds the amount: 5 sats are 50 nano-bitcoin, written 50n, and
            // the 1 after it separates the prefix from the data.
            EXPECT_TRUE(reply.at("invoice").as_string().starts_with("lnbc50n1"));
            EXPECT_TRUE(reply.at("expires_at").is_number());
            EXPECT_EQ(reply.size(), 3u);
        }
    }
}

// Bodies and paths refused before the wallet is asked, with the reader's messages.
TEST_F(WalletCommands, BadRequestsNeverReachTheWallet) {
    // A well-formed hash for which no invoice was made. The rows that use it must be refused
    // before that could matter.
    const std::string hash(64, 'c');
    const std::string settle = "/hold-invoices/" + hash + "/settle";
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string reply;
    };
    // The text shared by the 422 replies. A body that is not JSON gets a 400 with a different
    // opening.
    const std::string unfit = "Failed to deserialize the JSON body into the target type: ";
    // Missing fields are reported at the end of the object: {"amount":1} is 12 characters long,
    // hence column 12. The hold invoice amount is the smallest that overflows: 18446744073709552
    // sats times 1000 is 385 above the u64 maximum, while one sat less still fits.
    const std::vector<Case> cases = {
        {"keysend without pubkey", "/keysend", R"({"amount":1})", 422, unfit + "missing field `pubkey` at line 1 column 12"},
        {"keysend amount as text", "/keysend", R"({"pubkey":"x","amount":"1"})", 422,
         unfit + "amount: invalid type: string \"1\", expected u64 at line 1 column 26"},
        {"keysend not JSON", "/keysend", R"({"pubkey":)", 400,
         "Failed to parse the request body as JSON: pubkey: EOF while parsing a value at line 1 column 10"},
        {"keysend short pubkey", "/keysend", R"({"pubkey":"02ab","amount":1})", 422,
         unfit + "pubkey: invalid value: expected a node public key, 66 hex digits"},
        {"keysend pubkey not hex", "/keysend", R"({"pubkey":")" + std::string(66, 'g') + R"(","amount":1})", 422,
         unfit + "pubkey: invalid value: expected a node public key, 66 hex digits"},
        {"keysend zero amount", "/keysend", R"({"pubkey":")" + node + R"(","amount":0})", 422,
         unfit + "amount: invalid value: expected a positive amount in millisatoshis"},
        {"keysend short preimage", "/keysend", R"({"pubkey":")" + node + R"(","amount":1,"preimage":"ab"})", 422,
         unfit + "preimage: invalid value: expected 64 hex digits"},
        {"keysend records not a list", "/keysend", R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":{}})",
         422, unfit + "tlv_records: invalid type: expected a sequence"},
        {"keysend record without value", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":[{"type":1,"value":"00"},{"type":2}]})", 422,
         unfit + "tlv_records[1]: missing field `value`"},
        {"keysend record type negative", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":[{"type":-1,"value":"00"}]})", 422,
         unfit + "tlv_records[0].type: invalid value: expected u64"},
        {"keysend record type a fraction", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":[{"type":1.5,"value":"00"}]})", 422,
         unfit + "tlv_records[0].type: invalid value: expected u64"},
        {"keysend record value odd", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":[{"type":1,"value":"abc"}]})", 422,
         unfit + "tlv_records[0].value: invalid value: expected hex digits, two a byte"},
        {"keysend record value empty", "/keysend",
         R"({"pubkey":")" + node + R"(","amount":1,"tlv_records":[{"type":1,"value":""}]})", 422,
         unfit + "tlv_records[0].value: invalid value: expected hex digits, two a byte"},
        {"hold invoice without hash", "/hold-invoices", R"({"amount_sats":5})", 422,
         unfit + "missing field `payment_hash` at line 1 column 17"},
        {"hold invoice short hash", "/hold-invoices", R"({"amount_sats":5,"payment_hash":"abcd"})", 422,
         unfit + "payment_hash: invalid value: expected 64 hex digits"},
        {"hold invoice amount past u64 msats", "/hold-invoices",
         R"({"amount_sats":18446744073709552,"payment_hash":")" + hash + "\"}", 422,
         unfit + "amount_sats: invalid value: integer `18446744073709552`, expected an amount whose millisatoshi "
                 "value fits in u64 at line 1 column 32"},
        {"settle without preimage", settle, "{}", 422, unfit + "missing field `preimage` at line 1 column 2"},
        {"settle preimage not hex", settle, R"({"preimage":")" + std::string(64, 'z') + "\"}", 422,
         unfit + "preimage: invalid value: expected 64 hex digits"},
        {"settle path not a hash", "/hold-invoices/abc/settle", R"({"preimage":")" + std::string(64, '0') + "\"}",
         400, "Invalid URL: `payment_hash` is not 64 hex digits"},
        {"cancel path not a hash", "/hold-invoices/" + std::string(63, 'a') + "/cancel", "", 400,
         "Invalid URL: `payment_hash` is not 64 hex digits"},
    };
    // The full token is sent with every row, so a refusal comes from the body or the path and not
    // from missing rights.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.body, c.reply);
    }
    // Without the JSON media type, nothing is read.
    HttpClient client(port_);
    // The body is valid JSON without the needed fields. The 415 instead of a 422 shows that the
    // media type is checked first.
    const auto plain = client.request("POST", "/keysend", "{}", {{"Authorization", "Bearer " + full_token}});
    EXPECT_EQ(plain.status, 415);
    // One check at the end covers every row, since a request that had slipped through would still
    // be on the wallet's record.
    EXPECT_TRUE(asked().empty());
}

// The receive token may make a hold invoice; moving money (keysend, settle, cancel)
// needs the full token.
TEST_F(WalletCommands, OnlyTheFullTokenMovesMoney) {
    const auto preimage = fresh_preimage();
    const auto hash = sha256_hex(preimage);
    // Each of these bodies is well formed, so the status depends on the token or, once past that,
    // on the wallet.
    const std::string keysend = R"({"pubkey":")" + node + R"(","amount":1000})";
    const std::string hold = R"({"amount_sats":1,"payment_hash":")" + hash + "\"}";
    const std::string settle_body = R"({"preimage":")" + preimage + "\"}";
    const std::string settle = "/hold-invoices/" + hash + "/settle";
    const std::string cancel = "/hold-invoices/" + hash + "/cancel";
    struct Case {
        std::string path;
        std::string body;
        const std::string& token;
        int status;
    };
    // An empty token makes post() leave the header out. It is a named variable declared before the
    // table because the rows hold references.
    const std::string none;
    // No token gives 401 and a token without the right gives 403. The last three rows depend on
    // their order: the invoice is made, its settlement is refused by the wallet since nobody has
    // paid it, and then it is cancelled.
    const std::vector<Case> cases = {
        {"/keysend", keysend, none, 401},          {"/keysend", keysend, receive_token, 403},
        {"/hold-invoices", hold, none, 401},       {settle, settle_body, receive_token, 403},
        {settle, settle_body, none, 401},          {cancel, "", receive_token, 403},
        {"/hold-invoices", hold, receive_token, 200},
        // The wallet's refusal passes as today's wallet errors do: not yet paid.
        {settle, settle_body, full_token, 500},
        {cancel, "", full_token, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.token.empty() ? "no token" : c.token == full_token ? "full" : "receive"));
        const auto r = post(c.path, c.body, c.token);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    const auto got = asked();
    // Nine calls were made and six refused by ostrand, so three reached the wallet. The failed
    // settlement is among them, which shows that its 500 came from the wallet.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(method_of(got[0]), "make_hold_invoice");
    EXPECT_EQ(method_of(got[1]), "settle_hold_invoice");
    EXPECT_EQ(method_of(got[2]), "cancel_hold_invoice");
}

TEST_F(WalletCommands, WalletErrorsPassOn) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string method;
        std::string reply;
    };
    const auto hash = sha256_hex(fresh_preimage());
    const std::vector<Case> cases = {
        {"keysend", "/keysend", R"({"pubkey":")" + node + R"(","amount":1000})", "pay_keysend",
         R"({"error":"no route [PaymentFailed]"})"},
        {"hold invoice", "/hold-invoices", R"({"amount_sats":1,"payment_hash":")" + hash + "\"}", "make_hold_invoice",
         R"({"error":"no route [PaymentFailed]"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "once" lets the script go with the request it answers, so the ledger itself answers the
        // calls after the loop.
        wallet().script(c.method, {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}, {"once", true}});
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, 500);
        // The message and the name of the code are put together as the client does it: no route
        // [PaymentFailed].
        EXPECT_EQ(r.body, c.reply);
    }
    // The ledger's own refusals: a keysend beyond the balance, a cancel of a hash it
    // never saw.
    const auto big = post("/keysend", R"({"pubkey":")" + node + R"(","amount":999999999999})");
    // The amount is well formed, so it passes ostrand's own checks and is refused by the wallet
    // for lack of funds.
    EXPECT_EQ(big.status, 500);
    EXPECT_EQ(big.body, R"({"error":"not enough funds for this payment [InsufficientBalance]"})");
    // A fresh preimage gives a hash that no test has used, so the wallet cannot know it.
    const auto unknown = post("/hold-invoices/" + sha256_hex(fresh_preimage()) + "/cancel", "");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body, R"({"error":"no hold invoice for this payment hash [NotFound]"})");
}

// Made, paid by a payer (held: hold_invoice_accepted reaches /events and the
// webhook), a wrong preimage refused without asking the wallet, settled; another
// cancelled after its payment was held.
TEST_F(WalletCommands, AHoldInvoicesLife) {
    // The receive token is enough to follow the events.
    test::SseOptions options;
    options.headers.emplace_back("Authorization", "Bearer " + receive_token);
    test::SseClient events(port_, options);
    // The stream must be open before the invoice is paid, or the event could pass unseen.
    ASSERT_EQ(events.head().status, 200);
    // The receiver is shared by the suite and may hold requests from earlier tests, so new ones
    // are counted from here.
    const auto hooks_before = hook_->requests().size();

    const auto preimage = fresh_preimage();
    const auto hash = make_hold(preimage, 7);
    // Plays the payer. The payment is held and not settled: the state is accepted until the
    // preimage is shown or the invoice is cancelled.
    const auto held = wallet().pay_hold_invoice(hash);
    EXPECT_EQ(str(held.at("state")), "accepted");

    std::optional<std::string> block;
    // Other events may come first on the stream, so up to five are read to find the one wanted.
    for (int i = 0; i < 5 && !block; ++i) {
        auto next = events.next();
        ASSERT_TRUE(next);
        if (next->starts_with("event: hold_invoice_accepted")) block = next;
    }
    ASSERT_TRUE(block);
    // Skips the 6 characters of "data: " and parses the rest of the block, so the data has to be
    // its last field.
    const auto data = json::parse(block->substr(block->find("data: ") + 6)).as_object();
    EXPECT_EQ(str(data.at("payment_hash")), hash);
    EXPECT_EQ(str(data.at("state")), "accepted");
    // The 7 sats of the request, in millisatoshis.
    EXPECT_EQ(json::serialize(data.at("amount")), "7000");
    // The deadline is a block height: the test wallet's height 871234 plus 144 blocks, which is
    // 871378.
    EXPECT_EQ(json::serialize(data.at("settle_deadline")), std::to_string(871234 + 144));

    ASSERT_TRUE(hook_->wait_for_requests(hooks_before + 1));
    bool hooked = false;
    // The whole list is searched for this type together with this hash, so calls left by other
    // tests do not match. In the webhook's body both stand at the top level.
    for (const auto& r : hook_->requests()) {
        const auto body = json::parse(r.body);
        hooked = hooked || (str(body.at("notification_type")) == "hold_invoice_accepted" && str(body.at("payment_hash")) == hash);
    }
    EXPECT_TRUE(hooked);

    // From here the record covers only the attempt with the wrong preimage.
    wallet().clear_requests();
    const auto other = fresh_preimage();
    const auto wrong = post("/hold-invoices/" + hash + "/settle", R"({"preimage":")" + other + "\"}");
    // A 400 and not the 500 of a wallet's refusal: ostrand hashes the preimage and compares it
    // with the hash in the path itself, so the wallet is not asked, as the empty record below
    // confirms.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, R"({"error":"the preimage does not hash to this invoice's payment hash"})");
    EXPECT_TRUE(asked().empty());

    // The wrong attempt must not have used the invoice up: the right preimage still settles it.
    const auto settled = post("/hold-invoices/" + hash + "/settle", R"({"preimage":")" + preimage + "\"}");
    EXPECT_EQ(settled.status, 200) << settled.body;
    EXPECT_EQ(settled.body, "{}");
    EXPECT_EQ(settled.header("Content-Type"), "application/json");
    HttpClient client(port_);
    // Settling is checked from the other side too: a lookup must now show the new state and the
    // preimage that was given.
    const auto looked = client.request("GET", "/invoice/" + hash, {}, {{"Authorization", "Bearer " + receive_token}});
    ASSERT_EQ(looked.status, 200) << looked.body;
    EXPECT_EQ(str(json::parse(looked.body).at("state")), "settled");
    EXPECT_EQ(str(json::parse(looked.body).at("preimage")), preimage);

    const auto cancel_preimage = fresh_preimage();
    const auto cancel_hash = make_hold(cancel_preimage);
    wallet().pay_hold_invoice(cancel_hash, false);
    const auto cancelled = post("/hold-invoices/" + cancel_hash + "/cancel", "");
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(cancelled.body, "{}");
    // Cancelled is final: settling it now is the wallet's refusal.
    const auto late = post("/hold-invoices/" + cancel_hash + "/settle", R"({"preimage":")" + cancel_preimage + "\"}");
    EXPECT_EQ(late.status, 500);
    // The wallet books a cancelled invoice as failed. The preimage is the right one, so ostrand's
    // own check passes and the refusal is the wallet's.
    EXPECT_EQ(late.body, R"({"error":"the hold invoice is failed, not accepted [Other]"})");
}

// The wallet answers after the time limit: the first call cannot tell (202); a retry
// with the key looks the payment up by the hash of the preimage ostrand made and
// sent, and answers with it; the wallet paid once.
TEST_F(WalletCommands, AKeysendWhoseAnswerIsLostIsFoundByItsHash) {
    // The answer comes after 3 s and ostrand waits for 2 s, so the first call ends a second too
    // early to know. "once" leaves a second payment undelayed, which the count of payments below
    // would show.
    wallet().script("pay_keysend", {{"delay_ms", 3000}, {"once", true}});
    const std::string body = R"({"pubkey":")" + node + R"(","amount":3000})";
    // The key is what ties the retries to this call. They have to use the same key and the same
    // body.
    const auto first = post("/keysend", body, full_token, "ks-late");
    EXPECT_EQ(first.status, 202) << first.body;
    EXPECT_EQ(first.body, R"({"state":"pending"})");

    std::optional<HttpResponse> paid;
    // 40 rounds with 200 ms between them give at least 8 s, well past the moment the wallet pays.
    // Until then a retry may say pending or conflict, and any other status ends the test.
    for (int i = 0; i < 40 && !paid; ++i) {
        auto r = post("/keysend", body, full_token, "ks-late");
        if (r.status == 200) paid = r;
        else ASSERT_TRUE(r.status == 202 || r.status == 409) << r.status << " " << r.body;
        if (!paid) std::this_thread::sleep_for(200ms);  // the wallet pays at 3 s
    }
    ASSERT_TRUE(paid);
    const auto got = asked();
    std::vector<json::object> keysends, lookups;
    for (const auto& r : got) {
        if (method_of(r) == "pay_keysend") keysends.push_back(r);
        if (method_of(r) == "lookup_invoice") lookups.push_back(r);
    }
    // The retries must look the payment up and not send it again, so one payment is on record
    // however many retries there were.
    ASSERT_EQ(keysends.size(), 1u);
    // The caller gave no preimage, so the one on the wire was made by ostrand. The answer has to
    // carry the same one.
    const auto sent_preimage = std::string(keysends[0].at("params").at("preimage").as_string());
    EXPECT_EQ(str(json::parse(paid->body).at("preimage")), sent_preimage);
    // At least one lookup is required, as the loop below would pass on an empty list.
    ASSERT_FALSE(lookups.empty());
    for (const auto& l : lookups)
        EXPECT_EQ(json::serialize(l.at("params")), R"({"payment_hash":")" + sha256_hex(sent_preimage) + "\"}");

    // Once the outcome is known, the same key gives the stored answer again, marked as a replay by
    // its header.
    const auto replay = post("/keysend", body, full_token, "ks-late");
    EXPECT_EQ(replay.body, paid->body);
    EXPECT_EQ(replay.header("Idempotent-Replayed"), "true");
    // Without a key the wallet makes the preimage: none is sent.
    wallet().clear_requests();
    // The same body without a key is a new payment and is answered directly, since the delay was
    // used up by the first one.
    EXPECT_EQ(post("/keysend", body).status, 200);
    const auto plain = asked();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].at("params").as_object().contains("preimage"));
}

// The preimage ostrand made is kept with the key in the store: after a restart, the
// retry looks up the same payment hash and answers paid without a second payment.
TEST_F(WalletCommands, AKeysendsPreimageOutlivesARestart) {
    // The process id and a free port number keep the directory apart from those of other runs.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrand-keysend-" + std::to_string(::getpid()) + "-" + std::to_string(test::free_port()));
    std::filesystem::create_directories(dir);
    const std::string database = "sqlite:" + (dir / "ostrand.db").string();
    // Starts a separate ostrand with a database, as the suite's shared service has to keep
    // running. Both starts use the same database and wallet, and that is what carries the key
    // over.
    auto start = [&](std::uint16_t port) {
        auto p = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + wallet().uri, "NWC_TIMEOUT=2", "NO_COLOR=1", "PORT=" + std::to_string(port),
            "OSTRAND_TOKEN=" + full_token, "OSTRAND_DATABASE_URL=" + database});
        EXPECT_TRUE(p->wait_until_serving(port)) << p->err();
        return p;
    };
    const std::string body = R"({"pubkey":")" + node + R"(","amount":4000})";
    {
        const auto port = test::free_port();
        auto first = start(port);
        // The answer is delayed by 2.5 s and the time limit is 2 s, so the process is told to stop
        // about half a second before the wallet answers and cannot have learned the outcome by
        // then.
        wallet().script("pay_keysend", {{"delay_ms", 2500}, {"once", true}});
        const auto r = post("/keysend", body, full_token, "ks-restart", port);
        EXPECT_EQ(r.status, 202) << r.body;
        first->interrupt();
        // Waits for the process to end, so the second one does not open the database while the
        // first still uses it.
        first->wait(10s);
    }
    // The wallet has carried the payment out meanwhile.
    std::optional<std::string> sent_preimage;
    // Read straight from the wallet's record: asked() sends a balance request through a running
    // service, and the first process is gone.
    for (int i = 0; i < 50 && !sent_preimage; ++i) {
        for (const auto& r : wallet().requests())
            if (method_of(r.as_object()) == "pay_keysend")
                sent_preimage = std::string(r.at("params").at("preimage").as_string());
        if (!sent_preimage) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(sent_preimage);
    const auto port = test::free_port();
    // A new process that knows of the payment only through the database.
    auto second = start(port);
    // Pending (202) until the wallet has booked the delayed payment, then paid.
    std::optional<HttpResponse> paid;
    // The body and the key are those of the first process. A retry that found no stored key would
    // pay again, and the count below would be 2.
    for (int i = 0; i < 40 && !paid; ++i) {
        auto r = post("/keysend", body, full_token, "ks-restart", port);
        if (r.status == 200) paid = r;
        else ASSERT_EQ(r.status, 202) << r.body;
        if (!paid) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(paid);
    // The preimage sent before the restart has to come back in the answer given after it.
    EXPECT_EQ(str(json::parse(paid->body).at("preimage")), *sent_preimage);
    // The wallet's record spans both processes, so this counts the payments of the two together.
    EXPECT_EQ(asked("pay_keysend", port), 1u);
    second->interrupt();
    second->wait(10s);
    // The directory goes after the second process has ended and the database is closed.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrand
