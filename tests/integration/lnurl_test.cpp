// POST /pay/lnurl through the real executable: a local LNURL-pay service over HTTPS
// (tests/peers/lnurl-server.mjs, with a CA made for the test), the relay and the test
// wallet. Every way the service can go wrong is answered 422 or 502 with a reason, and
// the wallet is asked to pay only when the invoice is the one asked for.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include "wallet/bolt11.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends POST /pay/lnurl to one service shared by the suite, then checks both the reply and the
// requests that reached the wallet. start_stack() makes the certificates and credentials first and
// launches the service last, because its environment names the files, the wallet's URI and the
// LNURL server's port. SetUp() resets the wallet for each test, but the service keeps running, so
// idempotency keys and spent budget carry over from one test to the next. For that reason each
// test uses key strings of its own, and only one spends with the capped credential.
const std::string full_token(40, 'F');
const std::string receive_token(40, 'R');
// A credential capped at 100 sats a payment and 150 in all.
const std::string capped_token(40, 'C');
// Given to the service as its limit and used again for the bounds in the slow-service test, so the
// two stay in step.
constexpr int lnurl_timeout_seconds = 2;

// bech32 with the "lnurl" prefix and no length limit, as wallets write an LNURL.
std::string encode_lnurl(std::string_view url) {
    // The position of a character is the 5-bit value it stands for.
    constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    // The bech32 checksum: a 30-bit remainder that takes in one 5-bit word at a time. The five
    // bits shifted out at the top select which generators are mixed back in.
    auto polymod = [](const std::vector<std::uint8_t>& v) {
        const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        std::uint32_t chk = 1;
        for (auto x : v) {
            const auto top = chk >> 25;
            chk = ((chk & 0x1ffffff) << 5) ^ x;
            for (int i = 0; i < 5; ++i)
                if ((top >> i) & 1) chk ^= gen[i];
        }
        return chk;
    };
    std::vector<std::uint8_t> words;
    std::uint32_t acc = 0;
    int bits = 0;
    // Regroups 8-bit characters into 5-bit words, high bits first. For "ht" (0x68 0x74) the first
    // byte gives 01101 = 13 and leaves 000; with the second byte that gives 00001 = 1 and 11010 =
    // 26, with one bit left over. Those words are written "dp6".
    for (unsigned char c : url) {
        // Old bits run off the top of acc without harm: at most 12 bits are pending, and the mask
        // picks out the five wanted.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            words.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
        }
    }
    // Left-over bits are padded with zeros on the right: three bits left are shifted up by two.
    if (bits) words.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
    // The expansion is the high three bits of each letter, a zero, then the low five bits: 'l' is
    // 0x6c, which gives 3 and 12.
    std::vector<std::uint8_t> check{3, 3, 3, 3, 3, 0, 12, 14, 21, 18, 12};  // "lnurl" expanded
    check.insert(check.end(), words.begin(), words.end());
    // Six zero words hold the place of the checksum while it is computed.
    check.insert(check.end(), 6, 0);
    // The final XOR with 1 is bech32's constant; a decoder expects the remainder over the whole
    // string to be 1.
    const auto mod = polymod(check) ^ 1;
    std::string out = "lnurl1";
    for (auto w : words) out += charset[w];
    // The 30 bits are written as six words, the highest first: the shifts go 25, 20, down to 0.
    for (int i = 0; i < 6; ++i) out += charset[(mod >> (5 * (5 - i))) & 31];
    return out;
}

// The command goes through the shell with its output discarded, so the exception text is the only
// trace of a failure. Paths are inserted unquoted, which works because the folder name made by
// mkdtemp has no spaces.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a certificate for 127.0.0.1, localhost and ::1 signed by it, in `dir`.
void make_certificates(const fs::path& dir) {
    const auto d = dir.string();
    {
        // The inner block closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(dir / "server.ext");
        // localhost and ::1 are listed as well, so that a refusal in the cases that lead there
        // cannot come from a certificate name mismatch.
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,IP:::1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    // -nodes leaves the keys without a passphrase, so openssl has nothing to prompt for.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=ostrand-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
    // The names are added at signing through -extfile, since the request itself carries only the
    // subject.
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/server.pem -days 2 -extfile " + d + "/server.ext");
}

// An aggregate filled by position in start_stack(), so a reordered member must be reordered there
// too. Members are destroyed in reverse: the service goes first and the relay last.
struct Stack {
    fs::path dir;
    test::RelayProcess relay;
    test::WalletProcess wallet;
    test::ChildProcess lnurl_server;
    std::uint16_t lnurl_port = 0;
    std::uint16_t port = 0;
    test::OstrandProcess service;

    ~Stack() {
        // With an error_code, a failed removal is reported through ec and not thrown out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Throws on any step that fails; SetUpTestSuite() catches it and keeps the text for the tests to
// report.
std::unique_ptr<Stack> start_stack() {
    char templ[] = "/tmp/ostrand-lnurl-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = templ;
    make_certificates(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // service reads it.
    std::ofstream(dir / "credentials.json") << R"({"credentials": [{"name": "shop", "token": ")" << capped_token
                                             << R"(", "scope": "full", "max_payment_sats": 100, "budget_sats": 150,
                                                  "period": "total"}]})";
    auto server = test::ChildProcess::spawn({"node", std::string(OSTRAND_SOURCE_DIR) + "/tests/peers/lnurl-server.mjs",
                                             "--cert", (dir / "server.pem").string(), "--key",
                                             (dir / "server.key").string()},
                                            10s);
    // The server reports its port as JSON on its first output line. The port is needed twice: in
    // the addresses the tests build and in the service's allow list.
    const auto lnurl_port = static_cast<std::uint16_t>(json::parse(server.first_line()).at("port").as_int64());
    auto relay = test::RelayProcess::start();
    auto wallet = test::WalletProcess::start({relay.url});
    const auto port = test::free_port();
    test::OstrandProcess service({"NWC_URI=" + wallet.uri, "NWC_TIMEOUT=3", "NO_COLOR=1",
                                  "PORT=" + std::to_string(port), "OSTRAND_TOKEN=" + full_token,
                                  "OSTRAND_RECEIVE_TOKEN=" + receive_token,
                                  "OSTRAND_CREDENTIALS_FILE=" + (dir / "credentials.json").string(),
                                  "OSTRAND_LNURL_CA_FILE=" + (dir / "ca.pem").string(),
                                  "OSTRAND_LNURL_ALLOW_PRIVATE=127.0.0.1:" + std::to_string(lnurl_port),
                                  "OSTRAND_LNURL_TIMEOUT=" + std::to_string(lnurl_timeout_seconds)});
    if (!service.wait_until_serving(port))
        throw std::runtime_error("ostrand did not start serving; stdout:\n" + service.out() + "\nstderr:\n" + service.err());
    return std::unique_ptr<Stack>(new Stack{dir, std::move(relay), std::move(wallet), std::move(server), lnurl_port,
                                            port, std::move(service)});
}

class LnurlPay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the peers stack_ stays null and start_error_ stays empty; SetUp() then skips
        // each test.
        if (!test::peers_available()) return;
        try {
            stack_ = start_stack();
        } catch (const std::exception& e) {
            // Kept for SetUp(), where each test fails with the reason the stack did not start.
            start_error_ = e.what();
        }
    }
    // Stops the processes here and not during static destruction after main().
    static void TearDownTestSuite() { stack_.reset(); }
    void SetUp() override {
        // The skip must come before the assertion, because missing peers also leave stack_ null.
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(stack_) << start_error_;
        stack_->wallet.reset();
        // Tests count wallet requests from zero, so what an earlier test sent must be gone.
        stack_->wallet.clear_requests();
    }

    static Stack& stack() { return *stack_; }
    // The name before the @ picks how the LNURL server behaves, such as "slow" or "wrongamount";
    // the port is needed because the server is not on 443.
    static std::string address(std::string_view name) {
        return std::string(name) + "@127.0.0.1:" + std::to_string(stack_->lnurl_port);
    }
    // Each call opens its own connection. An empty key sends no Idempotency-Key header at all, and
    // the 15 s limit leaves the service's own time limits room to pass first.
    static test::HttpResponse post(const std::string& body, const std::string& token = full_token,
                                   const std::string& key = {}) {
        test::HttpClient client(stack_->port);
        test::HttpClient::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        return client.request("POST", "/pay/lnurl", body, headers, "HTTP/1.1", 15s);
    }
    // `key` is "address" or "lnurl". Building the body as JSON takes care of escaping in comments;
    // without a comment the field is left out.
    static std::string pay_body(std::string_view key, std::string_view value, std::uint64_t sats,
                                std::optional<std::string> comment = std::nullopt) {
        json::object o{{key, value}, {"amount_sats", sats}};
        if (comment) o["comment"] = *comment;
        return json::serialize(o);
    }

private:
    static inline std::unique_ptr<Stack> stack_;
    static inline std::string start_error_;
};

// The whole table over one service: what the caller gets and that the wallet is not asked.
TEST_F(LnurlPay, EveryFaultIsAnsweredWithItsReasonAndPaysNothing) {
    const auto https_lnurl = [](std::string_view scheme, std::string_view name) {
        return encode_lnurl(std::string(scheme) + "://127.0.0.1:" + std::to_string(stack().lnurl_port) +
                            "/.well-known/lnurlp/" + std::string(name));
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string reason_part;
    };
    // 422 stands for what the caller sent and for private addresses, even when a redirect or
    // callback leads there; 502 stands for what the LNURL service answered. 10 sats are 10000
    // msat, above the maximum of 5000, and "six ch" has six characters where five are allowed. The
    // last case fails on purpose: the refusal text carries back the amount and comment the
    // callback received, so "%41" arriving as "A" would show.
    const std::vector<Case> cases = {
        {"amount above max", pay_body("address", address("range"), 10), 422, "1000 to 5000 msat"},
        {"comment too long", pay_body("address", address("short"), 21, "six ch"), 422, "longer than the 5"},
        {"an http:// lnurl", pay_body("lnurl", https_lnurl("http", "good"), 21), 422, "only https://"},
        {"a port not in the allow list", "{\"address\":\"good@127.0.0.1:1\",\"amount_sats\":21}", 422, "private"},
        {"redirect to 127.0.0.2", pay_body("address", address("redirect127002"), 21), 422, "127.0.0.2: a private"},
        {"redirect to [::1]", pay_body("address", address("redirectv6"), 21), 422, "[::1]: a private"},
        {"a callback on localhost (resolves to loopback)", pay_body("address", address("localhostcallback"), 21), 422,
         "localhost: a private"},
        {"redirect to http://", pay_body("address", address("redirecthttp"), 21), 502, "not https://"},
        {"an http:// callback", pay_body("address", address("httpcallback"), 21), 502, "callback is not an https"},
        {"wrong amount in the invoice", pay_body("address", address("wrongamount"), 21), 502,
         "invoice is for 22000 msat, not the 21000 msat asked"},
        {"wrong description hash", pay_body("address", address("wronghash"), 21), 502, "description hash"},
        {"not BOLT 11", pay_body("address", address("notbolt11"), 21), 502, "not BOLT 11"},
        {"callback error", pay_body("address", address("cberror"), 21), 502,
         "the LNURL service refused: the moon is out of liquidity"},
        {"refused with 404", pay_body("address", address("refused"), 21), 502, "refused: no such user"},
        {"bad JSON", pay_body("address", address("badjson"), 21), 502, "not a JSON object"},
        {"huge answer", pay_body("address", address("huge"), 21), 502, "larger than"},
        {"the comment reaches the callback intact", pay_body("address", address("echo"), 21, "a b&c=d #+%41\xc3\xa9"),
         502, "amount=21000 comment=a b&c=d #+%41\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
        // auto makes a copy, which outlives the parsed document, a temporary. at() throws if the
        // reply has no "error" field.
        const auto error = json::parse(reply.body).at("error").as_string();
        EXPECT_NE(std::string_view(error).find(c.reason_part), std::string_view::npos) << error;
    }
    // Checked once after the loop: nothing clears the log between cases, so a payment in any one
    // of them shows here.
    EXPECT_EQ(stack().wallet.requests().size(), 0u) << json::serialize(stack().wallet.requests());
}

TEST_F(LnurlPay, ASlowServiceIsCutOffAtTheTimeLimit) {
    const auto start = Clock::now();
    const auto reply = post(pay_body("address", address("slow"), 21));
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_NE(reply.body.find("no answer in time"), std::string::npos) << reply.body;
    // With a limit of 2 s the reply must take between 1.8 s and 5 s. The lower bound shows that
    // the service really waited, and the upper one leaves room for a loaded machine.
    EXPECT_GE(took, std::chrono::seconds(lnurl_timeout_seconds) - 200ms);
    EXPECT_LT(took, std::chrono::seconds(lnurl_timeout_seconds) + 3s);
    EXPECT_EQ(stack().wallet.requests().size(), 0u);
}

// The good cases pay the checked invoice once, and answer as POST /pay does.
TEST_F(LnurlPay, AGoodServicesInvoiceIsPaidOnce) {
    struct Case {
        const char* name;
        std::string body;
        std::uint64_t amount_msats;
    };
    const auto lnurl = encode_lnurl("https://127.0.0.1:" + std::to_string(stack().lnurl_port) +
                                    "/.well-known/lnurlp/good");
    const std::vector<Case> cases = {
        {"address with a comment", pay_body("address", address("good"), 21, "thanks!"), 21000},
        {"upper-case lnurl", pay_body("lnurl", "LIGHTNING:" + [&] {
             // Bech32 may be written all in upper case but not mixed, so the whole string is
             // converted, checksum included.
             std::string u = lnurl;
             // The cast to unsigned char is required: toupper is undefined for negative values.
             for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return u;
         }(), 1), 1000},
        {"after a redirect within the allowed host", pay_body("address", address("redirect"), 5), 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that exactly one request can be expected below.
        stack().wallet.clear_requests();
        const auto reply = post(c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto paid = json::parse(reply.body).as_object();
        EXPECT_EQ(paid.at("preimage").as_string().size(), 64u);
        // The test wallet charges a thousandth of the amount: 21000 msat cost a fee of 21.
        EXPECT_EQ(paid.at("fees_paid").as_int64(), static_cast<std::int64_t>(c.amount_msats / 1000));

        const auto requests = stack().wallet.requests();
        ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
        EXPECT_EQ(requests[0].at("method").as_string(), "pay_invoice");
        const auto& params = requests[0].at("params").as_object();
        // The invoice states its own amount, so none is sent beside it.
        EXPECT_FALSE(params.contains("amount")) << json::serialize(params);
        // Decodes the invoice the wallet was really given, which ties the amount paid to the sats
        // in the request body.
        auto invoice = wallet::bolt11::decode(params.at("invoice").as_string());
        ASSERT_TRUE(invoice);
        EXPECT_EQ(invoice->amount_msats, c.amount_msats);
    }
}

TEST_F(LnurlPay, BodiesAndTokensAreCheckedBeforeAnyFetch) {
    struct Case {
        const char* name;
        std::string body;
        std::string token;
        int status;
        std::string body_part;
    };
    // The first body is a valid one, so only the token can cause its 403. 18446744073709552 sats
    // is the smallest amount that overflows: times 1000 it is 18446744073709552000, past the u64
    // maximum of 18446744073709551615.
    const std::vector<Case> cases = {
        {"the receive token", pay_body("address", address("good"), 21), receive_token, 403, ""},
        {"both address and lnurl",
         R"({"address":"a@b.example","lnurl":"lnurl1dp68gurn8ghj7cfwvg8cuzpc","amount_sats":1})", full_token, 422,
         "exactly one of address and lnurl"},
        {"neither", R"({"amount_sats":1})", full_token, 422, "exactly one of address and lnurl"},
        {"no amount", R"({"address":"a@b.example"})", full_token, 422, "missing field `amount_sats`"},
        {"zero amount", R"({"address":"a@b.example","amount_sats":0})", full_token, 422, "at least 1"},
        {"amount past u64 msat", R"({"address":"a@b.example","amount_sats":18446744073709552})", full_token, 422,
         "fits in u64"},
        {"not JSON", R"({"address":)", full_token, 400, "Failed to parse the request body as JSON"},
        {"not an address", R"({"address":"nobody","amount_sats":1})", full_token, 422, "name@domain"},
        {"a bad lnurl", R"({"lnurl":"lnurl1qqqqqq","amount_sats":1})", full_token, 422, "lnurl"},
        {"a private host", R"({"address":"x@10.0.0.1","amount_sats":1})", full_token, 422, "10.0.0.1: a private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.body, c.token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // An empty body_part is found in any body, so the 403 case checks the status alone.
        EXPECT_NE(reply.body.find(c.body_part), std::string::npos) << reply.body;
    }
    EXPECT_EQ(stack().wallet.requests().size(), 0u);
}

TEST_F(LnurlPay, AWalletErrorIsPassedOnAsPostPayDoes) {
    // The wallet's code comes back in another spelling: INSUFFICIENT_BALANCE is shown as
    // InsufficientBalance after the message.
    stack().wallet.script("pay_invoice", json::object{{"error", {{"code", "INSUFFICIENT_BALANCE"}, {"message", "broke"}}}});
    const auto reply = post(pay_body("address", address("good"), 21));
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.body, R"({"error":"broke [InsufficientBalance]"})");
    // One request means that the refused payment was not tried again.
    EXPECT_EQ(stack().wallet.requests().size(), 1u);
}

// A capped credential's Lightning Address payment is judged by its amount: over the
// cap or past the budget, nothing is paid.
TEST_F(LnurlPay, CapAndBudgetOfTheCredentialApply) {
    struct Case {
        std::uint64_t sats;
        unsigned status;
        std::string body;
    };
    // The order matters, because the budget runs on from case to case. 101 is stopped by the cap
    // and spends nothing. 100 sats with the fee take 100100 of 150000 msat and leave 49900, so 60
    // is within the cap but over the budget, while 40 still fits.
    const Case cases[] = {
        {101, 403, R"({"error":"payment of 101 sats is over this credential's limit of 100 sats"})"},
        {100, 200, ""},
        // 100 sats and the wallet's fee of 100 msat spent: 49.9 sats left, shown as 49.
        {60, 403, R"({"error":"budget exceeded: 49 sats left until never"})"},
        {40, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sats);
        const auto reply = post(pay_body("address", address("good"), c.sats), capped_token);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Only refusals have a fixed text; a paid reply is judged by its status.
        if (c.status == 403) EXPECT_EQ(reply.body, c.body);
    }
    std::vector<std::string> methods;
    for (const auto& r : stack().wallet.requests()) methods.emplace_back(r.at("method").as_string());
    // Two payments for four requests: the refused ones never reached the wallet.
    EXPECT_EQ(methods, (std::vector<std::string>{"pay_invoice", "pay_invoice"}));
}

// A retry with the key of a paid request is its replay: one payment.
TEST_F(LnurlPay, ARetryWithTheKeyOfAPaidRequestIsReplayed) {
    const auto body = pay_body("address", address("good"), 21);
    const auto first = post(body, full_token, "lnurl-paid-once");
    ASSERT_EQ(first.status, 200) << first.body;
    const auto again = post(body, full_token, "lnurl-paid-once");
    EXPECT_EQ(again.status, 200) << again.body;
    // The body must match byte for byte, preimage included; the header is what tells a replay from
    // a fresh payment.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed").value_or(""), "true");
    const auto requests = stack().wallet.requests();
    ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
    EXPECT_EQ(requests[0].at("method").as_string(), "pay_invoice");
}

// The service is gone by the time of the retry: the key still answers, with the
// paid reply, and nothing is paid again.
TEST_F(LnurlPay, ARetryOfAPaidRequestIsReplayedWhenTheServiceIsGone) {
    const auto body = pay_body("address", address("oncepaid"), 21);
    const auto first = post(body, full_token, "lnurl-service-gone");
    ASSERT_EQ(first.status, 200) << first.body;
    // The same body under a new key gets 502, which shows that no further invoice can be had. The
    // 200 that follows can therefore only come from what the service kept for the first key.
    const auto fresh = post(body, full_token, "lnurl-service-gone-other-key");
    EXPECT_EQ(fresh.status, 502) << fresh.body;
    const auto again = post(body, full_token, "lnurl-service-gone");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed").value_or(""), "true");
    EXPECT_EQ(stack().wallet.requests().size(), 1u) << json::serialize(stack().wallet.requests());
}

// The first request's payment got no answer: its key holds that request's invoice,
// and the retry (which fetched an invoice of its own) looks up the first one and
// pays nothing new.
TEST_F(LnurlPay, ARetryOfAnUnansweredPaymentLooksUpTheFirstInvoice) {
    // The wallet takes the request but sends no answer, so the outcome is unknown and the service
    // replies 202, neither paid nor failed.
    stack().wallet.script("pay_invoice", json::object{{"silent", true}});
    const auto body = pay_body("address", address("good"), 21);
    const auto first = post(body, full_token, "lnurl-unanswered");
    ASSERT_EQ(first.status, 202) << first.body;
    const auto again = post(body, full_token, "lnurl-unanswered");
    EXPECT_EQ(again.status, 202) << again.body;

    const auto requests = stack().wallet.requests();
    std::vector<std::string> methods, invoices;
    for (const auto& r : requests) {
        methods.emplace_back(r.at("method").as_string());
        // Both methods carry the invoice in their params, so one loop collects it for the payment
        // and the lookups alike.
        invoices.emplace_back(r.at("params").at("invoice").as_string());
    }
    // A second pay_invoice here would risk paying twice, since the first payment may still go
    // through.
    EXPECT_EQ(methods, (std::vector<std::string>{"pay_invoice", "lookup_invoice", "lookup_invoice"}))
        << json::serialize(requests);
    // Stops the test before the indexing below if there are fewer than three.
    ASSERT_EQ(invoices.size(), 3u);
    EXPECT_EQ(invoices[1], invoices[0]);
    EXPECT_EQ(invoices[2], invoices[0]);
}

}  // namespace
}  // namespace ostrand
