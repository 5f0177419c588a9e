// Access control through the real executable, a real relay and wallet service: every
// route against every kind of credential in every form it may be presented, what
// reached the wallet, an unauthenticated large body left unread, no token in any
// output, the secrets read from files (and their faults, status 101), and the
// listen address with its warning.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"
#include "common/base64.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::HttpClient;
using test::HttpResponse;

// The three tokens are 43, 42 and 43 characters long, above the 32 that the startup test below
// requires. The wrong one has the length of the full one, so it can fail by content alone.
// Letters, digits and hyphens let them go into a query string without percent-encoding.
const std::string full_token = "full-token-0123456789abcdefghijklmnopqrstuv";
const std::string receive_token = "receive-token-ZYXWVUTSRQPONMLKJIHGFEDCBA98";
const std::string wrong_token = "wrong-token-0123456789abcdefghijklmnopqrstu";
// The exact WWW-Authenticate value expected with a 401; a 403 must carry no such header.
constexpr std::string_view challenge = R"(Bearer realm="ostrand")";

// Builds the value of a Basic Authorization header from "user:password", encoded as base64. The
// tests put the token in the password place, for example "shop:" followed by the token.
std::string basic(std::string_view user, std::string_view password) {
    const std::string pair = std::string(user) + ":" + std::string(password);
    return "Basic " + base64::encode(std::span(
                          reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

// Counts occurrences, overlapping ones included, because the search resumes one character after
// the last hit: "aa" is found twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A directory that exists as long as the object does. Files written into it vanish with it, so a
// path returned by write() must not be used after the TempDir is gone.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string, and it holds the real name only after the call.
        std::string tmpl = (fs::temp_directory_path() / "ostrand-access-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path write(const std::string& name, const std::string& content) const {
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before a process is started to read it. Binary mode keeps line feeds exactly as given,
        // which the cases about trailing line feeds rely on.
        std::ofstream(path / name, std::ios::binary) << content;
        return path / name;
    }
};

// A relay and a wallet service shared by a suite.
struct Peers {
    // Declaration order matters: the wallet is started with the URL of the relay, and destruction
    // in reverse order ends the wallet before the relay it is connected to.
    test::RelayProcess relay = test::RelayProcess::start();
    test::WalletProcess wallet = test::WalletProcess::start({relay.url});
    // Cuts the value after "secret=" (seven characters) out of the wallet's URI. If no '&'
    // follows, the computed length is huge and substr stops at the end of the string. The URI must
    // contain "secret=".
    std::string secret() const {
        auto at = wallet.uri.find("secret=");
        return wallet.uri.substr(at + 7, wallet.uri.find('&', at) - (at + 7));
    }
};

// ---------------------------------------------------------------- the route table

class AccessApi : public ::testing::Test {
protected:
    // Runs once for the suite. Without peers it leaves the pointers null, and SetUp then skips
    // each test before touching them.
    static void SetUpTestSuite() {
        if (!test::peers_available()) return;
        // The peers come first because the service is given the wallet's URI in its environment.
        peers_ = std::make_unique<Peers>();
        port_ = test::free_port();
        // The most talkative log, so that a token anywhere in a line would show.
        service_ = std::make_unique<test::OstrandProcess>(std::vector<std::string>{
            "NWC_URI=" + peers_->wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port_),
            "OSTRAND_TOKEN=" + full_token, "OSTRAND_RECEIVE_TOKEN=" + receive_token,
            "OSTRAND_LOG=ostrand=trace,nwc=trace,http_server=trace"});
        // A failed start is kept as text instead of being asserted here, so that SetUp can report
        // it for every test of the suite.
        if (!service_->wait_until_serving(port_)) start_error_ = "not serving:\n" + service_->out() + service_->err();
    }
    static void TearDownTestSuite() {
        // The service pointer is null when the peers were not available, and then there is nothing
        // to stop or to search.
        if (service_) {
            service_->interrupt();
            // Waiting for the exit gives the complete output, including lines written during
            // shutdown, so the searches below cover the whole run.
            auto end = service_->wait(10s);
            EXPECT_EQ(end.status, 0) << end.err;
            // Every form of every token went through this run: none shows in its output.
            for (const auto& secret : {full_token, receive_token, wrong_token, peers_->secret()}) {
                EXPECT_EQ(end.out.find(secret), std::string::npos) << secret;
                EXPECT_EQ(end.err.find(secret), std::string::npos) << secret;
            }
            // A token is set, so the warning about an open service must not have been printed,
            // although the service listens on its default address.
            EXPECT_EQ(end.out.find("can pay from the wallet"), std::string::npos) << end.out;
        }
        // The service goes before the relay and wallet it talks to.
        service_.reset();
        peers_.reset();
    }
    void SetUp() override {
        // This check must stay first: without peers both static pointers are null, and the lines
        // below would dereference them.
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(service_ && start_error_.empty()) << start_error_;
        // Scripts and recorded requests from the previous test are dropped, since the suite shares
        // one wallet.
        peers_->wallet.reset();
        peers_->wallet.clear_requests();
    }

    // Proves that nothing reached the wallet since the last clear: a request sent
    // now arrives alone (the relay keeps one connection's order).
    static void expect_wallet_untouched() {
        HttpClient client(port_);
        // The reply is awaited before the record is read, so this request is already in it, and so
        // is anything that was sent to the wallet earlier. A stray request makes the count two.
        // The probe itself stays in the record, so a caller that goes on must clear it.
        auto reply = client.request("GET", "/balance", {}, {{"Authorization", "Bearer " + full_token}});
        ASSERT_EQ(reply.status, 200);
        auto requests = peers_->wallet.wait_requests(1, 3s);
        ASSERT_EQ(requests.size(), 1u) << json::serialize(requests);
        EXPECT_EQ(requests[0].at("method"), "get_balance");
    }

    static std::unique_ptr<Peers> peers_;
    static std::unique_ptr<test::OstrandProcess> service_;
    static std::uint16_t port_;
    static std::string start_error_;
};

std::unique_ptr<Peers> AccessApi::peers_;
std::unique_ptr<test::OstrandProcess> AccessApi::service_;
std::uint16_t AccessApi::port_ = 0;
std::string AccessApi::start_error_;

// One row of the route table. The views point at string literals, which live as long as the
// program.
struct Route {
    std::string_view method, target, body;
    std::string_view nip47;   // what the wallet is asked; empty for the event stream
    std::string_view result;  // the wallet's scripted result
    bool spends;              // needs the full token
};

// Every row except /events makes the service ask the wallet exactly one thing, which shows whether
// a request was let through. POST /pay is the one row that spends, so it alone tells the two valid
// tokens apart.
const Route routes[] = {
    {"GET", "/info", "", "get_info", R"({"methods":[]})", false},
    {"HEAD", "/info", "", "get_info", R"({"methods":[]})", false},
    {"GET", "/balance", "", "get_balance", R"({"balance":1000})", false},
    {"GET", "/invoice/abc", "", "lookup_invoice", R"({"payment_hash":"abc","amount":1,"fees_paid":0})", false},
    {"GET", "/transactions", "", "list_transactions", R"({"transactions":[]})", false},
    {"GET", "/events", "", "", "", false},
    {"POST", "/invoice", R"({"amount_sats":21})", "make_invoice", R"({"invoice":"lnbc1"})", false},
    {"POST", "/pay", R"({"invoice":"lnbc1"})", "pay_invoice", R"({"preimage":"p"})", true},
};

// "wrong" is a well-formed token that the service was not given; "nobody" sends no credential.
enum class Who { nobody, wrong, full, receive };
enum class Form { bearer, basic, query };

// Tries each route with ten combinations: one without a credential, and three tokens in three
// forms. The eight routes make 80 requests, each with its expected status worked out below and
// with a check of what the wallet was asked.
TEST_F(AccessApi, EveryRouteEveryCredentialEveryForm) {
    for (const auto& route : routes) {
        for (Who who : {Who::nobody, Who::wrong, Who::full, Who::receive}) {
            for (Form form : {Form::bearer, Form::basic, Form::query}) {
                if (who == Who::nobody && form != Form::bearer) continue;  // nothing to vary
                // For "nobody" this picks the wrong token, but it is never sent, because the block
                // that adds credentials is skipped.
                const std::string token = who == Who::full      ? full_token
                                          : who == Who::receive ? receive_token
                                                                : wrong_token;
                std::string target(route.target);
                HttpClient::Headers headers;
                // Added before the credential, so that headers.back() is the Authorization header
                // whenever there is one.
                if (!route.body.empty()) headers.emplace_back("Content-Type", "application/json");
                if (who != Who::nobody) {
                    if (form == Form::bearer) headers.emplace_back("Authorization", "Bearer " + token);
                    if (form == Form::basic) headers.emplace_back("Authorization", basic("shop", token));
                    if (form == Form::query) target += "?access_token=" + token;
                }
                // The query form counts on the event stream only.
                const bool presented = who == Who::full || who == Who::receive;
                // A valid token in the query of /balance counts as no credential at all, while the
                // same token in the query of /events is accepted.
                const bool counts = presented && (form != Form::query || route.target == "/events");
                // Whether a credential counts is decided before what it may do. The receive token
                // on /pay gives 403 as a header, but 401 in the query, where it is not looked at.
                const int status = !counts                              ? 401
                                   : route.spends && who == Who::receive ? 403
                                                                         : 200;
                SCOPED_TRACE(std::string(route.method) + " " + target + " [" +
                             (headers.empty() ? "" : headers.back().second) + "]");

                // The previous combination left a request in the record, if only the probe of
                // expect_wallet_untouched(), and the counts below expect exactly one.
                peers_->wallet.clear_requests();
                if (!route.nip47.empty())
                    peers_->wallet.script(route.nip47, {{"result", json::parse(route.result)}});
                HttpClient client(port_);
                HttpResponse reply;
                // An accepted event stream has no end to wait for, so the request is written by
                // hand and just the head of the reply is read.
                if (route.target == "/events" && status == 200 && route.method == "GET") {
                    // GET /events has no body and so no Content-Type header. The list is therefore
                    // empty or ends with Authorization, and with the query form no header line is
                    // added.
                    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
                                (headers.empty() ? "" : "Authorization: " + headers.back().second + "\r\n") +
                                "\r\n");
                    reply = client.read_head();
                    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/event-stream");
                } else {
                    reply = client.request(route.method, target, route.body, headers);
                }
                EXPECT_EQ(reply.status, status);
                EXPECT_EQ(reply.header("WWW-Authenticate").value_or("(none)"),
                          status == 401 ? challenge : "(none)");
                // A HEAD reply has no body, so the text of a refusal is checked for the other
                // methods. It must not contain "receive", which would tell the caller about the
                // second kind of token.
                if (status != 200 && route.method != "HEAD") {
                    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
                    EXPECT_EQ(reply.body.find("receive"), std::string::npos) << reply.body;
                }
                // An accepted call must have reached the wallet once, with the right method. An
                // accepted event stream takes the other branch, together with the refusals:
                // opening it asks the wallet for nothing.
                if (status == 200 && !route.nip47.empty()) {
                    auto requests = peers_->wallet.wait_requests(1, 3s);
                    ASSERT_EQ(requests.size(), 1u);
                    EXPECT_EQ(requests[0].at("method"), json::value(json::string(route.nip47)));
                } else {
                    expect_wallet_untouched();
                }
            }
        }
    }
}

TEST_F(AccessApi, AmbiguousOrMalformedCredentialsAreRefused) {
    // The valid token sent twice is refused even though both headers agree. The long Basic value
    // has 12001 characters, which is not a multiple of four and so is no base64 text. The last
    // case shows that the whole token is compared: a valid token with one character added is not
    // accepted.
    const std::vector<HttpClient::Headers> cases = {
        {{"Authorization", "Bearer " + full_token}, {"Authorization", "Bearer " + full_token}},
        {{"Authorization", "Basic " + full_token}},                    // not base64 of user:password
        {{"Authorization", "Basic " + std::string(12000, 'A') + "="}},  // long, undecodable
        {{"Authorization", basic(full_token, "")}},                     // token as the user name
        {{"Authorization", "Token " + full_token}},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer " + full_token + "x"}},
    };
    for (const auto& headers : cases) {
        // Cut to 60 characters, because one of the values is over 12000 long.
        SCOPED_TRACE(headers.front().second.substr(0, 60));
        HttpClient client(port_);
        // No Content-Type is sent, yet 401 is expected and not a complaint about the media type:
        // the credential is checked first.
        auto reply = client.request("POST", "/pay", R"({"invoice":"lnbc1"})", headers);
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.header("WWW-Authenticate").value_or(""), challenge);
    }
    // The query twice, or header and query together, on the stream: ambiguous.
    HttpClient client(port_);
    // The same valid token twice is still refused, so the service does not pick one of the two.
    // The next request does the same with header and query.
    EXPECT_EQ(client.request("GET", "/events?access_token=" + receive_token + "&access_token=" + receive_token)
                  .status,
              401);
    EXPECT_EQ(client.request("GET", "/events?access_token=" + receive_token, {},
                             {{"Authorization", "Bearer " + receive_token}})
                  .status,
              401);
    // One check covers everything above: SetUp cleared the record, and the test has made no
    // request that should reach the wallet.
    expect_wallet_untouched();
}

TEST_F(AccessApi, UnauthenticatedLargeBodyIsRefusedUnread) {
    // Without a credential the answer is 401; the receive token is known but may not pay, so it
    // gets 403. Both must come before the body is read.
    for (const auto& auth : {std::string(), "Authorization: Bearer " + receive_token + "\r\n"}) {
        SCOPED_TRACE(auth.empty() ? "no credential" : "receive token");
        HttpClient client(port_);
        // Only the head is sent: the reply cannot wait for the 2 MiB that never come.
        client.send("POST /pay HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + auth +
                    "Content-Length: " + std::to_string(2 * 1024 * 1024) + "\r\n\r\n");
        auto reply = client.read_response(false, 5s);
        EXPECT_EQ(reply.status, auth.empty() ? 401 : 403);
        // The announced body was never read, so the connection cannot carry another request: its
        // bytes would be taken for the next request line. The service has to say so and then
        // really close.
        EXPECT_EQ(reply.header("Connection").value_or(""), "close");
        EXPECT_TRUE(client.wait_closed(5s));
    }
    expect_wallet_untouched();
}

TEST_F(AccessApi, NotFoundAndMethodNotAllowedComeFirst) {
    // No request here carries a credential although the service has tokens set, so a 404 or 405
    // shows that the path and method are looked at before access.
    HttpClient client(port_);
    EXPECT_EQ(client.request("GET", "/nowhere").status, 404);
    auto wrong_method = client.request("GET", "/pay");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.header("Allow").value_or(""), "POST");
    // A challenge would suggest that a token could help, which it cannot with a wrong method.
    EXPECT_FALSE(wrong_method.has_header("WWW-Authenticate"));
    // No CORS configured: OPTIONS stays 405, and no CORS header appears.
    auto options = client.request("OPTIONS", "/info", {}, {{"Origin", "http://127.0.0.1:1"}});
    EXPECT_EQ(options.status, 405);
    EXPECT_FALSE(options.has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(options.has_header("Vary"));
}

// ---------------------------------------------------------------- startup

class AccessStartup : public ::testing::Test {
protected:
    // A URI that parses: the faults below stop the start before any relay is reached.
    static std::string idle_uri() {
        return "nostr+walletconnect://" + std::string(64, 'a') + "?relay=ws%3A%2F%2F127.0.0.1%3A1&secret=" +
               std::string(64, 'b');
    }
};

// Starts the executable once per faulty setting and expects it to end by itself with status 101,
// with a message that names the variable but not its value. It needs no peers, because nothing
// gets as far as connecting.
TEST_F(AccessStartup, UnusableSecretsBindAndOriginsStopWithStatus101) {
    TempDir dir;
    const auto short_file = dir.write("short", "short-secret-value\n");
    // One of the two line feeds is taken off and the other stays, which makes the content
    // unprintable. The file "good" differs by that one line feed alone.
    const auto two_feeds = dir.write("two", full_token + "\n\n");
    const auto good = dir.write("good", full_token + "\n");
    const auto unreadable = dir.write("unreadable", full_token);
    fs::permissions(unreadable, fs::perms::none);
    const bool root = ::geteuid() == 0;  // root reads any file: then a directory stands in
    // Permissions do not stop root, but reading a directory as a file fails for root as well, so
    // the same message is expected either way.
    const std::string unreadable_path = root ? dir.path.string() : unreadable.string();

    struct Case {
        std::vector<std::string> env;
        std::string message;  // the start of the line on standard error
        std::string hidden;   // a value that must not show
    };
    // Most of the hidden values are the secret or the rejected text itself; for the missing file
    // it is the file name. The empty token has nothing to hide, and an empty search text would be
    // found in any output, so a control character that does not occur takes its place.
    const std::vector<Case> cases = {
        {{"OSTRAND_TOKEN=" + full_token, "OSTRAND_TOKEN_FILE=" + good.string()},
         "OSTRAND_TOKEN and OSTRAND_TOKEN_FILE are both set", full_token},
        {{"OSTRAND_TOKEN_FILE=" + (dir.path / "missing").string()}, "OSTRAND_TOKEN_FILE: cannot read the file",
         "missing"},
        {{"OSTRAND_RECEIVE_TOKEN_FILE=" + unreadable_path}, "OSTRAND_RECEIVE_TOKEN_FILE: cannot read the file",
         full_token},
        {{"OSTRAND_TOKEN_FILE=" + short_file.string()}, "OSTRAND_TOKEN_FILE must be at least 32 characters",
         "short-secret-value"},
        {{"OSTRAND_RECEIVE_TOKEN=short-secret-value"}, "OSTRAND_RECEIVE_TOKEN must be at least 32 characters",
         "short-secret-value"},
        {{"OSTRAND_TOKEN="}, "OSTRAND_TOKEN must be at least 32 characters", "\x01"},
        // Only one line feed is taken off.
        {{"OSTRAND_TOKEN_FILE=" + two_feeds.string()}, "OSTRAND_TOKEN_FILE must be printable ASCII", full_token},
        {{"OSTRAND_TOKEN_FILE=" + good.string(), "OSTRAND_RECEIVE_TOKEN=" + full_token},
         "OSTRAND_RECEIVE_TOKEN must differ from OSTRAND_TOKEN_FILE", full_token},
        {{"OSTRAND_BIND=localhost"}, "OSTRAND_BIND must be an IPv4 or IPv6 address", "localhost"},
        {{"OSTRAND_BIND=127.0.0.256"}, "OSTRAND_BIND must be an IPv4 or IPv6 address", "127.0.0.256"},
        {{"OSTRAND_BIND=[::1]"}, "OSTRAND_BIND must be an IPv4 or IPv6 address", "[::1]"},
        {{"OSTRAND_CORS_ORIGINS=https://shop.invalid/"}, "OSTRAND_CORS_ORIGINS must be", "shop.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto env = c.env;
        // A valid URI is always supplied, so that the fault under test is the reason for the stop
        // and not a missing URI.
        env.push_back("NWC_URI=" + idle_uri());
        env.push_back("NO_COLOR=1");
        test::OstrandProcess s(env);
        auto r = s.wait(10s);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 101);
        // rfind with position 0 looks at the start of the text alone, so this means "begins with":
        // no other line may come before the message.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(c.hidden), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(c.hidden), std::string::npos) << r.out;
        // The start line must not appear, which shows that settings are checked before the service
        // announces itself.
        EXPECT_EQ(r.out.find("starting ostrand"), std::string::npos) << r.out;
    }

    // The URI the same way.
    const auto uri_file = dir.write("uri", idle_uri() + "\n");
    struct UriCase {
        std::vector<std::string> env;
        std::string message;
    };
    // NWC_URI is not added to these cases as it was above: together with NWC_URI_FILE it would
    // turn each of them into the "both set" fault. The last file holds 64 'b' characters in a text
    // that is no URI, so a message that echoed its input would be caught below.
    const std::vector<UriCase> uri_cases = {
        {{"NWC_URI=" + idle_uri(), "NWC_URI_FILE=" + uri_file.string()}, "NWC_URI and NWC_URI_FILE are both set"},
        {{"NWC_URI_FILE=" + (dir.path / "missing").string()}, "NWC_URI_FILE: cannot read the file"},
        {{"NWC_URI_FILE=" + dir.write("bad", "not a uri " + std::string(64, 'b')).string()},
         "failed to parse NWC_URI"},
    };
    for (const auto& c : uri_cases) {
        SCOPED_TRACE(c.message);
        auto env = c.env;
        env.push_back("NO_COLOR=1");
        test::OstrandProcess s(env);
        auto r = s.wait(10s);
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(std::string(64, 'b')), std::string::npos) << r.err;
    }
}

// These tests change how the service is started, so each starts its own processes instead of
// sharing a suite's.
class AccessBind : public ::testing::Test {
protected:
    void SetUp() override { OSTRAND_SKIP_WITHOUT_PEERS(); }
};

TEST_F(AccessBind, ListenAddressStartLineAndWarning) {
    Peers peers;
    const std::string warning = " WARN ostrand: no access token is set: anyone who can reach ";
    struct Case {
        std::string bind;  // empty: not set
        bool token;
        std::string shown;  // the host in the start line
        bool ipv6;          // reached on [::1]
        bool warns;
    };
    // The warning depends on two things together: no token, and an address that others can reach.
    // Loopback without a token is quiet, and so is a wildcard address with a token. An unset
    // OSTRAND_BIND behaves like 0.0.0.0.
    const Case cases[] = {
        {"", false, "0.0.0.0", false, true},
        {"", true, "0.0.0.0", false, false},
        {"127.0.0.1", false, "127.0.0.1", false, false},
        {"::1", false, "[::1]", true, false},
        {"::", false, "[::]", true, true},
        {"::", true, "[::]", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind + (c.token ? " with a token" : ""));
        const auto port = test::free_port();
        std::vector<std::string> env{"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port)};
        if (!c.bind.empty()) env.push_back("OSTRAND_BIND=" + c.bind);
        if (c.token) env.push_back("OSTRAND_TOKEN=" + full_token);
        test::OstrandProcess s(env);
        // Also waits for the host as the start line shows it, in brackets for IPv6, so a service
        // that announced another address would not pass.
        ASSERT_TRUE(s.wait_until_serving(port, 15s, c.shown)) << s.out() << s.err();
        HttpClient client(port, c.ipv6);
        HttpClient::Headers auth;
        if (c.token) auth.emplace_back("Authorization", "Bearer " + full_token);
        // Without a token the service answers everybody; with one the header is needed. Either way
        // 200 shows that the address really accepts connections.
        EXPECT_EQ(client.request("GET", "/balance", {}, auth).status, 200);
        s.interrupt();
        auto r = s.wait(10s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.out, warning), c.warns ? 1u : 0u) << r.out;
        // The second count takes in every warning, so a quiet case must have none at all and a
        // warned case no other than this one.
        EXPECT_EQ(count(r.out, " WARN "), c.warns ? 1u : 0u) << r.out;
        if (c.warns) {
            EXPECT_NE(r.out.find(warning + c.shown + ":" + std::to_string(port) + " can pay from the wallet"),
                      std::string::npos)
                << r.out;
        }
    }
    // A loopback-only bind is not reachable from another address of this machine.
    const auto port = test::free_port();
    test::OstrandProcess s({"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port),
                            "OSTRAND_BIND=::1"});
    // The service has to be up first. Otherwise the failed connection below would prove nothing
    // about the address.
    ASSERT_TRUE(s.wait_until_serving(port, 15s, "[::1]"));
    EXPECT_FALSE(test::can_connect(port));  // 127.0.0.1
}

// Settings may come from three places at once: the environment, a .env file, and files that either
// of them names. The requests below tell whether each one took effect.
TEST_F(AccessBind, SecretsFromFilesAndDotenv) {
    Peers peers;
    TempDir dir;
    // Both files end with a line feed, as an editor would leave them; if it stayed part of the
    // value, the requests below would be refused.
    const auto uri_file = dir.write("uri", peers.wallet.uri + "\n");
    const auto token_file = dir.write("token", full_token + "\n");
    const auto port = test::free_port();
    // The token's file named in .env, the URI's in the environment.
    dir.write(".env", "OSTRAND_TOKEN_FILE=" + token_file.string() + "\nOSTRAND_RECEIVE_TOKEN=" +
                          receive_token + "\nOSTRAND_BIND=127.0.0.1\n");
    // The second argument is the directory that holds .env. The environment passed here says
    // nothing of a token or an address, so those can come from .env alone.
    test::OstrandProcess s({"NWC_URI_FILE=" + uri_file.string(), "NO_COLOR=1", "PORT=" + std::to_string(port)},
                           dir.path);
    ASSERT_TRUE(s.wait_until_serving(port, 15s, "127.0.0.1")) << s.out() << s.err();
    HttpClient client(port);
    // This 401 shows that the token was picked up: a service without one would answer 200.
    EXPECT_EQ(client.request("GET", "/balance").status, 401);
    // The user name is empty here and "shop" in the route test, and both are accepted: the
    // password alone is the credential.
    EXPECT_EQ(client.request("GET", "/balance", {}, {{"Authorization", basic("", full_token)}}).status, 200);
    EXPECT_EQ(client.request("GET", "/balance", {}, {{"Authorization", "Bearer " + receive_token}}).status, 200);
    // The receive token from .env is recognised but may not pay. An unknown token would get 401
    // instead of 403.
    EXPECT_EQ(client.request("POST", "/pay", R"({"invoice":"x"})",
                             {{"Authorization", "Bearer " + receive_token}, {"Content-Type", "application/json"}})
                  .status,
              403);
    s.interrupt();
    auto r = s.wait(10s);
    EXPECT_EQ(r.status, 0);
    // Searched after the process has ended, so that the output is complete.
    EXPECT_EQ(r.out.find(full_token), std::string::npos);
    EXPECT_EQ(r.out.find(peers.secret()), std::string::npos);
}

}  // namespace
}  // namespace ostrand
