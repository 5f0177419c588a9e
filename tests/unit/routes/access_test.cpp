// Access decisions: which level each route requires, how a credential is read from
// the Authorization header or the query, what each token grants, the CORS list and
// its preflight, and the router applying them before any handler (or body read).

#include "routes/access.hpp"
#include "routes/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace net = boost::asio;
using access::Level;
using access::Presented;
using access::Verdict;

// A token built from one repeated letter lets the tests make near misses by length alone: adding
// an "F" or dropping one gives a string that agrees with it at each shared position.
const std::string full_token(40, 'F');
const std::string receive_token = "receive-token-0123456789-abcdefghij";  // 35 characters

// "user:password" in Base64, for Basic credentials.
std::string basic(std::string_view user_password) {
    // Standard Base64 alphabet, indexed by a 6-bit value from 0 to 63. The terminating NUL sits at
    // index 64, which the masks below cannot reach.
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Full groups of three bytes become four characters. The bound is written as i + 2 < size, not
    // i < size - 2, because the unsigned subtraction would wrap for inputs shorter than two bytes.
    // The casts to unsigned char keep high bytes from being sign-extended into their neighbours'
    // bits.
    for (; i + 2 < user_password.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(user_password[i]) << 16) |
                           (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                           static_cast<unsigned char>(user_password[i + 2]);
        // Takes the 24 bits six at a time from the top. For ":se" (3A 73 65) the values are 14,
        // 39, 13 and 37, giving "OnNl".
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    const auto rest = user_password.size() - i;
    // One leftover byte gives two characters and "==", two give three characters and "=", and none
    // gives no padding. ":secret" has seven bytes, so its last "t" becomes "dA==" and the whole is
    // "OnNlY3JldA==".
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(user_password[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(user_password[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Tokens::make returns either a value or an error text. The check is an EXPECT because the fatal
// ASSERT macros can only be used in functions returning void.
access::Tokens both_tokens() {
    auto tokens = access::Tokens::make(full_token, "OSTRAND_TOKEN", receive_token,
                                       "OSTRAND_RECEIVE_TOKEN");
    EXPECT_TRUE(tokens);
    return *tokens;
}

// The arguments are taken by value and moved on, so a test table can pass its strings and headers
// again and again without losing them.
http::Request request(std::string method, std::string target, std::vector<http::Header> headers = {}) {
    return http::Request{std::move(method), std::move(target), 11, std::move(headers)};
}

// The levels come from the service's route table; a row that names none needs the
// full token, so a route added later is closed to the receive token until its row
// says otherwise.
TEST(AccessLevels, OnlyTheListedRoutesAreOpenToTheReceiveToken) {
    struct Case {
        std::string_view pattern, method;
        Level level;
    };
    // A case expecting the full level passes either because its row requires it or because no row
    // matches and the default applies. Such a case therefore does not prove that the route exists.
    const Case cases[] = {
        {"/info", "GET", Level::receive},
        {"/balance", "GET", Level::receive},
        {"/invoice/{payment_hash}", "GET", Level::receive},
        {"/transactions", "GET", Level::receive},
        {"/events", "GET", Level::receive},
        {"/budget", "GET", Level::receive},
        {"/invoice", "POST", Level::receive},
        {"/pay", "POST", Level::full},
        // Anything not listed needs the full token, including a route added later.
        {"/pay", "GET", Level::full},
        {"/invoice", "GET", Level::full},
        {"/keysend", "POST", Level::full},
        {"/info/", "GET", Level::full},
    };
    // The rows are only inspected here and no handler is called, so a null argument is enough.
    const auto rows = service_routes(nullptr);
    // Compares pattern text and method exactly and does no path matching. "/info/" is therefore
    // not "/info", and GET on "/pay" does not pick up the POST row.
    auto level_of = [&](std::string_view pattern, std::string_view method) {
        for (const auto& row : rows)
            if (row.pattern == pattern && (row.method == RouteMethod::get ? "GET" : "POST") == method)
                return row.access;
        return Route{}.access;  // a row that names no level
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.pattern));
        EXPECT_EQ(level_of(c.pattern, c.method), c.level);
    }
    // Looks at the pattern alone and takes the first row that has it, whatever its method. A
    // pattern without a row yields the default flag of a Route.
    auto query_token = [&](std::string_view pattern) {
        for (const auto& row : rows)
            if (row.pattern == pattern) return row.query_token;
        return Route{}.query_token;
    };
    EXPECT_TRUE(query_token("/events"));
    EXPECT_FALSE(query_token("/transactions"));
    EXPECT_FALSE(query_token("/keysend"));
}

TEST(AccessCredentials, AuthorizationHeaderAndQueryAreReadStrictly) {
    struct Case {
        std::string_view name;
        std::string target;
        std::vector<http::Header> headers;
        bool query_allowed;
        Presented::Kind kind;
        std::string token;
    };
    // The expected token is empty for each kind other than token. A credential given twice is
    // ambiguous even when both copies are equal, and so is one given in both header and query.
    // Where the query is not accepted, its token is ignored and yields none, not malformed. The
    // control-byte case passes a length of 9: eight characters of "Bearer a" plus the byte 0x01.
    const Case cases[] = {
        {"nothing", "/info", {}, true, Presented::Kind::none, ""},
        {"bearer", "/info", {{"Authorization", "Bearer abc"}}, false, Presented::Kind::token, "abc"},
        {"scheme in any case, blanks around", "/info", {{"authorization", "  bEaReR   abc  "}}, false,
         Presented::Kind::token, "abc"},
        {"basic, empty user", "/info", {{"Authorization", "Basic " + basic(":secret")}}, false,
         Presented::Kind::token, "secret"},
        {"basic, any user, colon in password", "/info",
         {{"Authorization", "Basic " + basic("shop:se:cret")}}, false, Presented::Kind::token, "se:cret"},
        {"bearer without token", "/info", {{"Authorization", "Bearer"}}, false,
         Presented::Kind::malformed, ""},
        {"bearer with blank inside", "/info", {{"Authorization", "Bearer a b"}}, false,
         Presented::Kind::malformed, ""},
        {"bearer with control byte", "/info", {{"Authorization", std::string("Bearer a\x01", 9)}}, false,
         Presented::Kind::malformed, ""},
        {"unknown scheme", "/info", {{"Authorization", "Digest abc"}}, false, Presented::Kind::malformed, ""},
        {"basic, not base64", "/info", {{"Authorization", "Basic %%%%"}}, false,
         Presented::Kind::malformed, ""},
        {"basic, bad padding", "/info", {{"Authorization", "Basic " + basic(":secret").substr(1)}}, false,
         Presented::Kind::malformed, ""},
        {"basic, no colon", "/info", {{"Authorization", "Basic " + basic("secret")}}, false,
         Presented::Kind::malformed, ""},
        {"basic, empty password", "/info", {{"Authorization", "Basic " + basic("user:")}}, false,
         Presented::Kind::malformed, ""},
        {"two headers", "/info", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer a"}}, false,
         Presented::Kind::ambiguous, ""},
        {"query token, percent-decoded", "/events?x=1&access_token=a%2Bb", {}, true,
         Presented::Kind::token, "a+b"},
        {"query token where not taken", "/transactions?access_token=abc", {}, false,
         Presented::Kind::none, ""},
        {"query token twice", "/events?access_token=a&access_token=a", {}, true,
         Presented::Kind::ambiguous, ""},
        {"query token and header", "/events?access_token=a", {{"Authorization", "Bearer a"}}, true,
         Presented::Kind::ambiguous, ""},
        {"empty query token", "/events?access_token=", {}, true, Presented::Kind::malformed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // query_allowed is passed in directly, so the target's path has no say in whether the
        // query token counts.
        auto got = access::presented(request("GET", c.target, c.headers), c.query_allowed);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.token, c.token);
    }
}

TEST(AccessCredentials, ArbitraryHeaderBytesNeverYieldAnUnprintableToken) {
    // Deterministic noise around the shapes an attacker would try: both schemes,
    // Base64-looking text, stray blanks, control and high bytes, colons.
    std::uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, so a failing round repeats on each run.
    // The unsigned arithmetic wraps by definition, and the shift and mask give values from 0 to
    // 32767, taken from the upper bits because the low bits of such generators have short periods.
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7fff;
    };
    const std::string_view prefixes[] = {"Basic ", "Bearer ", "basic\t", "", "Basic  ", "Digest "};
    using namespace std::string_view_literals;
    // The sv suffix matters for "\x00": the literal's length is kept, giving a view of one NUL
    // byte. Built from a plain character pointer, the view would stop at the NUL and be empty.
    const std::string_view pieces[] = {"Og=="sv, "OmE="sv, "="sv,    ":"sv, " "sv,   "\t"sv,
                                       "\x00"sv, "\xff"sv,  "A"sv, "+/"sv, "%3A"sv, "\r"sv};
    const auto tokens = both_tokens();
    for (int i = 0; i < 20000; ++i) {
        std::string value(prefixes[next() % std::size(prefixes)]);
        // Appends 0 to 11 parts after the prefix. About a third are single bytes from the full
        // range 0 to 255, and the rest come from the pieces above.
        for (int n = next() % 12; n > 0; --n) {
            if (next() % 3 == 0) value += static_cast<char>(next() % 256);
            else value += pieces[next() % std::size(pieces)];
        }
        // The same noise goes into the header and, cut to eight bytes and not percent-encoded,
        // into the query. The last argument switches the query on in about half the rounds. It is
        // the only call to next() in this expression, so the unspecified order of argument
        // evaluation cannot change the sequence.
        auto got = access::presented(request("GET", "/events?access_token=" + value.substr(0, 8),
                                             {{"Authorization", value}}),
                                     next() % 2 == 0);
        // A result of another kind must not carry leftover text that a caller could mistake for a
        // usable token.
        if (got.kind != Presented::Kind::token) {
            EXPECT_TRUE(got.token.empty());
            continue;
        }
        ASSERT_FALSE(got.token.empty()) << value;
        // A Bearer token is printable by construction; a Basic password may hold any
        // byte, and then simply matches no configured token.
        EXPECT_EQ(tokens.grant(got.token), std::nullopt);
    }
}

TEST(AccessTokens, EachTokenGrantsItsLevelAndNothingElseMatches) {
    const auto tokens = both_tokens();
    EXPECT_TRUE(tokens.enabled());
    EXPECT_EQ(tokens.grant(full_token), Level::full);
    EXPECT_EQ(tokens.grant(receive_token), Level::receive);
    // The near misses that follow cover one character too many, one too few, and equal length with
    // a different last character: index 34 of the receive token is "j", replaced by "k". A
    // comparison of prefixes or of lengths would fail at least one of them.
    EXPECT_EQ(tokens.grant(""), std::nullopt);
    EXPECT_EQ(tokens.grant(full_token + "F"), std::nullopt);
    EXPECT_EQ(tokens.grant(full_token.substr(1)), std::nullopt);
    EXPECT_EQ(tokens.grant(receive_token.substr(0, 34) + "k"), std::nullopt);

    // Only a receive token: the full level cannot be had at all.
    auto receive_only = access::Tokens::make(std::nullopt, "OSTRAND_TOKEN", receive_token, "R");
    ASSERT_TRUE(receive_only);
    EXPECT_TRUE(receive_only->enabled());
    EXPECT_EQ(receive_only->grant(receive_token), Level::receive);
    // An absent full token must match nothing. The 32 NUL bytes are long enough to meet the
    // minimum length, so they probe the absent slot and not just the length rule.
    EXPECT_EQ(receive_only->grant(std::string(32, '\0')), std::nullopt);
    // Default-constructed tokens count as not enabled, the state in which access::check lets each
    // request through.
    EXPECT_FALSE(access::Tokens{}.enabled());
}

TEST(AccessTokens, UnusableTokensAreRefusedNamingTheVariableOnly) {
    struct Case {
        std::optional<std::string> full, receive;
        std::string_view message;
    };
    // One character below the minimum of 32. The last check of this test accepts exactly 32, so
    // the two pin the boundary from both sides.
    const std::string short_token(31, 'x');
    // An empty string is a value that is too short, unlike std::nullopt, which means not
    // configured. The cases with blanks, "\r" or non-ASCII bytes are all long enough, so they
    // reach the character rule. Two equal tokens are refused because one string would then stand
    // for two levels.
    const Case cases[] = {
        {short_token, std::nullopt, "OSTRAND_TOKEN_FILE must be at least 32 characters long"},
        {"", std::nullopt, "OSTRAND_TOKEN_FILE must be at least 32 characters long"},
        {std::nullopt, short_token, "OSTRAND_RECEIVE_TOKEN must be at least 32 characters long"},
        {full_token + " x", std::nullopt,
         "OSTRAND_TOKEN_FILE must be printable ASCII characters without blanks"},
        {full_token, receive_token + "\r", "OSTRAND_RECEIVE_TOKEN must be printable ASCII characters without blanks"},
        {full_token, "\xc3\xa9" + receive_token, "OSTRAND_RECEIVE_TOKEN must be printable ASCII characters without blanks"},
        {full_token, full_token, "OSTRAND_RECEIVE_TOKEN must differ from OSTRAND_TOKEN_FILE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message));
        // The second and fourth arguments are only labels for the messages, which is why the first
        // can be given as OSTRAND_TOKEN_FILE here and as OSTRAND_TOKEN elsewhere.
        auto got = access::Tokens::make(c.full, "OSTRAND_TOKEN_FILE", c.receive, "OSTRAND_RECEIVE_TOKEN");
        ASSERT_FALSE(got);
        // The whole message is compared, so it cannot also contain the rejected token.
        EXPECT_EQ(got.error(), c.message);
    }
    EXPECT_TRUE(access::Tokens::make(std::string(32, 'x'), "A", std::nullopt, "B"));
}

TEST(AccessCheck, VerdictForEachCredentialAndLevel) {
    const auto tokens = both_tokens();
    const http::Header full{"Authorization", "Bearer " + full_token};
    // The receive token travels as a Basic password and the full one as Bearer, so both schemes
    // are carried through to a verdict.
    const http::Header receive{"Authorization", "Basic " + basic("shop:" + receive_token)};
    // Well formed and as long as the full token, so it can only be refused for its value.
    const http::Header wrong{"Authorization", "Bearer " + std::string(40, 'G')};
    struct Case {
        std::string_view name;
        std::vector<http::Header> headers;
        std::string target;
        Level need;
        bool query_allowed;
        Verdict verdict;
    };
    // A missing, unknown or ambiguous credential is unauthorized, while forbidden is kept for a
    // known token whose level is too low. The full token in the query of "/info" is still
    // unauthorized, because the query is not read there and the request counts as having no
    // credential.
    const Case cases[] = {
        {"none, receive route", {}, "/info", Level::receive, false, Verdict::unauthorized},
        {"none, full route", {}, "/pay", Level::full, false, Verdict::unauthorized},
        {"wrong, full route", {wrong}, "/pay", Level::full, false, Verdict::unauthorized},
        {"full, full route", {full}, "/pay", Level::full, false, Verdict::allow},
        {"full, receive route", {full}, "/info", Level::receive, false, Verdict::allow},
        {"receive, receive route", {receive}, "/info", Level::receive, false, Verdict::allow},
        {"receive, full route", {receive}, "/pay", Level::full, false, Verdict::forbidden},
        {"two headers, both right", {full, full}, "/info", Level::receive, false, Verdict::unauthorized},
        {"query token on the stream", {}, "/events?access_token=" + receive_token, Level::receive, true,
         Verdict::allow},
        {"query token elsewhere", {}, "/info?access_token=" + full_token, Level::receive, false,
         Verdict::unauthorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // The needed level is an argument and is not derived from the request, so GET serves for
        // "/pay" too.
        EXPECT_EQ(access::check(tokens, request("GET", c.target, c.headers), c.need, c.query_allowed),
                  c.verdict);
    }
    // No token configured: everything passes, whatever is presented.
    EXPECT_EQ(access::check(access::Tokens{}, request("POST", "/pay", {wrong}), Level::full, false),
              Verdict::allow);
}

TEST(AccessReplies, SayNothingAboutTheTokens) {
    auto r401 = access::unauthorized();
    EXPECT_EQ(r401.status, 401u);
    // Fatal on a mismatch, because the next line indexes the second header.
    ASSERT_EQ(r401.headers.size(), 2u);
    EXPECT_EQ(r401.headers[1], (http::Header{"www-authenticate", R"(Bearer realm="ostrand")"}));
    auto r403 = access::forbidden();
    EXPECT_EQ(r403.status, 403u);
    // Neither reply may hint at a second, weaker token or at the name of a setting, so a caller
    // cannot learn from a refusal which token would have worked.
    for (const auto& body : {r401.body, r403.body}) {
        EXPECT_EQ(body.find("receive"), std::string::npos) << body;
        EXPECT_EQ(body.find("OSTRAND"), std::string::npos) << body;
    }
}

TEST(AccessCors, OriginListParsing) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // An entry is "*" alone or an http or https scheme, a host and an optional numeric port.
    // Blanks around entries are dropped. Even a bare trailing "/" is refused, since browsers send
    // an Origin without a path and such an entry could not match. Empty entries and "*" mixed with
    // others fail the whole list.
    const Case cases[] = {
        {"*", true},
        {" * ", true},
        {"https://shop.example", true},
        {"http://127.0.0.1:3000, https://Shop.Example", true},
        {"http://[::1]:8080", true},
        {"", false},
        {"shop.invalid", false},
        {"https://shop.example/", false},
        {"https://shop.example/path", false},
        {"https://user@shop.example", false},
        {"https://shop.example:", false},
        {"https://shop.example:80a", false},
        {"ftp://shop.example", false},
        {"null", false},
        {"https://a.example,,https://b.example", false},
        {"https://a.example,*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto got = access::Cors::parse(c.text, "OSTRAND_CORS_ORIGINS");
        EXPECT_EQ(static_cast<bool>(got), c.ok);
        if (!got) {
            // The error must not repeat the configured text. An empty text is swapped for "\x01",
            // because find("") succeeds at position 0 and the check would then fail for any
            // message.
            EXPECT_EQ(got.error().find(c.text.empty() ? "\x01" : c.text), std::string::npos);
            EXPECT_TRUE(got.error().starts_with("OSTRAND_CORS_ORIGINS must be")) << got.error();
        }
    }
}

TEST(AccessCors, HeadersOnlyForListedOrigins) {
    // The mixed-case host in the list must match the lower-case form in the cases below, the form
    // in which browsers send it.
    auto cors = access::Cors::parse("http://127.0.0.1:3000, https://Shop.Example", "V");
    ASSERT_TRUE(cors);
    struct Case {
        std::string_view origin;  // empty: no Origin header
        bool allowed;
    };
    // Scheme, host and port must all match: another port, http in place of https, or a longer host
    // that merely starts with a listed one is refused.
    const Case cases[] = {
        {"http://127.0.0.1:3000", true}, {"https://shop.example", true},
        {"http://127.0.0.1:3001", false}, {"https://shop.example.evil", false},
        {"http://shop.example", false},  {"null", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin));
        std::vector<http::Header> headers;
        if (!c.origin.empty()) headers.emplace_back("Origin", std::string(c.origin));
        const auto req = request("OPTIONS", "/pay", headers);
        // Vary is expected even for a refused or absent Origin. The reply depends on that header,
        // so a shared cache must not hand one origin's reply to another. The vectors are compared
        // in order, so vary has to come first here.
        std::vector<http::Header> want{{"vary", "Origin"}};
        if (c.allowed) want.emplace_back("access-control-allow-origin", std::string(c.origin));
        EXPECT_EQ(cors->reply_headers(req), want);

        // An empty result means this is not a preflight to be granted, and the router then treats
        // OPTIONS like other methods.
        auto preflight = cors->preflight(req, "POST");
        ASSERT_EQ(preflight.has_value(), c.allowed);
        if (!preflight) continue;
        EXPECT_EQ(preflight->status, 204u);
        // The origin is echoed as sent, and the route's method is joined with OPTIONS. This list
        // is compared in order too, with vary last, unlike in reply_headers.
        EXPECT_EQ(preflight->headers,
                  (std::vector<http::Header>{{"access-control-allow-origin", std::string(c.origin)},
                                             {"access-control-allow-methods", "POST,OPTIONS"},
                                             {"access-control-allow-headers", "Authorization, Content-Type"},
                                             {"access-control-max-age", "600"},
                                             {"vary", "Origin"}}));
    }

    auto any = access::Cors::parse("*", "V");
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->allows("https://anything.example"));
    // The wildcard covers each origin that is sent, but an empty string, standing for no Origin
    // header, is still not allowed.
    EXPECT_FALSE(any->allows(""));

    const access::Cors off;
    // With CORS off not even vary is added, so replies do not change with the Origin header.
    EXPECT_TRUE(off.reply_headers(request("GET", "/info", {{"Origin", "https://x.example"}})).empty());
    EXPECT_FALSE(off.preflight(request("OPTIONS", "/info", {{"Origin", "https://x.example"}}), "GET"));
}

// ---------------------------------------------------------------- through the router

// A body source that records whether anyone read it.
class WatchedBody final : public http::BodySource {
public:
    // Ignores the size limit and returns the same two bytes on each call. An asio awaitable starts
    // suspended, so read_ is set when the result is awaited, not when read() is merely called.
    net::awaitable<Read> read(std::size_t) override {
        read_ = true;
        co_return Read{Status::ok, "{}", {}};
    }
    bool read_ = false;
};

struct Routed {
    http::Response response;
    bool body_read;
};

// Drives one request to its end on a private io_context. req and body are locals that outlive
// ioc.run(), so the coroutine may refer to them. run() returns once no work is left, so get() does
// not block, and it rethrows an exception that left the coroutine.
Routed run(const Router& router, http::Request req) {
    net::io_context ioc;
    WatchedBody body;
    auto fut = net::co_spawn(ioc, router.route(req, body), net::use_future);
    ioc.run();
    // Braced initialisation evaluates left to right, so the response is taken before the flag is
    // read.
    return {fut.get(), body.read_};
}

Router guarded_router(access::Settings settings) {
    Router router;
    // The handler reads the body before answering, so body_read shows whether the handler was
    // reached.
    auto reads = [](const http::Request&, const Router::Args&,
                    http::BodySource& body) -> net::awaitable<http::Response> {
        co_await body.read(1024);
        co_return http::Response::text(200, "ran");
    };
    router.add({.pattern = "/info", .method = Router::Method::get, .access = Level::receive, .handler = reads});
    router.add({.pattern = "/pay", .method = Router::Method::post, .access = Level::full, .handler = reads});
    router.add({.pattern = "/invoice", .method = Router::Method::post, .access = Level::receive, .handler = reads});
    router.set_access(std::move(settings));
    return router;
}

// Returns the first header whose name matches exactly, including case, so callers pass lower-case
// names. An absent header gives std::nullopt and stays distinct from an empty value.
std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

TEST(AccessRouter, RefusalsComeAfterRoutingAndBeforeTheBody) {
    auto cors = access::Cors::parse("https://shop.example", "V");
    ASSERT_TRUE(cors);
    const auto router = guarded_router({both_tokens(), *cors});
    const http::Header origin{"Origin", "https://shop.example"};
    const http::Header full{"Authorization", "Bearer " + full_token};
    const http::Header receive{"Authorization", "Bearer " + receive_token};
    struct Case {
        std::string method, target;
        std::vector<http::Header> headers;
        unsigned status;
        bool body_read;
    };
    // Each refusal leaves the body unread. The 401 for a request from the listed origin still
    // carries the CORS headers, without which a browser would hide the status from the page's
    // script.
    const Case cases[] = {
        {"POST", "/pay", {}, 401, false},
        {"POST", "/pay", {receive}, 403, false},
        {"POST", "/pay", {full}, 200, true},
        {"POST", "/invoice", {receive}, 200, true},
        {"GET", "/nowhere", {}, 404, false},        // routing first: no 401 for unknown paths
        {"GET", "/pay", {}, 405, false},            // nor for a method the path does not take
        {"OPTIONS", "/pay", {origin}, 204, false},  // preflights carry no credential
        {"OPTIONS", "/pay", {}, 405, false},        // not a preflight from an allowed origin
        {"POST", "/pay", {origin}, 401, false},
        {"POST", "/pay", {origin, full}, 200, true},
    };
    for (const auto& c : cases) {
        // The header count is part of the trace because several cases share method and target.
        SCOPED_TRACE(c.method + " " + c.target + " " + std::to_string(c.headers.size()));
        auto got = run(router, request(c.method, c.target, c.headers));
        EXPECT_EQ(got.response.status, c.status);
        EXPECT_EQ(got.body_read, c.body_read);
        // The challenge belongs to 401 alone. A 403 means the credential was recognised, so asking
        // for one again would not help.
        EXPECT_EQ(header(got.response, "www-authenticate").has_value(), c.status == 401);
        // Expected on every status in the table, 404 and 405 included, and also when no Origin was
        // sent.
        EXPECT_EQ(header(got.response, "vary"), "Origin");
        // Looks only at the first header, so a new case with an Origin must list it first.
        const bool from_origin = !c.headers.empty() && c.headers[0].first == "Origin";
        EXPECT_EQ(header(got.response, "access-control-allow-origin").has_value(), from_origin);
    }
}

TEST(AccessRouter, WithoutSettingsNothingChanges) {
    // Empty settings hold neither tokens nor CORS origins, which turns both features off.
    const auto router = guarded_router({});
    auto pay = run(router, request("POST", "/pay", {{"Origin", "https://x.example"}}));
    EXPECT_EQ(pay.response.status, 200u);
    // The full header list is compared, so an added vary or access-control header would fail here.
    EXPECT_EQ(pay.response.headers,
              (std::vector<http::Header>{{"content-type", "text/plain; charset=utf-8"}}));
    auto options = run(router, request("OPTIONS", "/pay", {{"Origin", "https://x.example"}}));
    EXPECT_EQ(options.response.status, 405u);
    // Without CORS, OPTIONS is just a method the path does not take, and the reply lists POST as
    // the one that is allowed.
    EXPECT_EQ(options.response.headers, (std::vector<http::Header>{{"allow", "POST"}}));
}

// A row where an Idempotency-Key applies gets the caller's credential as the keys'
// scope, so two tokens' keys never meet; the query token counts where the row allows
// it. Other rows get no scope.
TEST(AccessRouter, IdempotentRowsGetTheCallersScope) {
    // The brackets make an empty scope visible as "[]", so it cannot be confused with an empty
    // body.
    auto scope = [](const http::Request&, const Router::Args& args,
                    http::BodySource&) -> net::awaitable<http::Response> {
        co_return http::Response::text(200, "[" + args.idempotency_scope + "]");
    };
    // Builds a fresh vector per call, giving the guarded and the open router identical rows.
    // "/pay" names no access level and so needs the full token.
    auto rows = [&] {
        return std::vector<Route>{
            {.pattern = "/pay", .method = Router::Method::post, .idempotent = true, .handler = scope},
            {.pattern = "/invoice", .method = Router::Method::post, .access = Level::receive, .idempotent = true,
             .handler = scope},
            {.pattern = "/events", .method = Router::Method::get, .access = Level::receive, .query_token = true,
             .idempotent = true, .handler = scope},
            {.pattern = "/info", .method = Router::Method::get, .access = Level::receive, .handler = scope},
        };
    };
    Router guarded(rows());
    guarded.set_access({both_tokens(), {}});
    const Router open(rows());
    const http::Header full{"Authorization", "Bearer " + full_token};
    const http::Header receive{"Authorization", "Basic " + basic("any:" + receive_token)};
    struct Case {
        const Router& router;
        std::string method, target;
        std::vector<http::Header> headers;
        std::string body;
    };
    // The scope is a fixed name for the token, not its text, and is the same whether the token
    // came by header or query. "/info" is not idempotent and gets none. The open router gives none
    // either, even when a valid token is sent, because it has no tokens to match it against.
    const Case cases[] = {
        {guarded, "POST", "/pay", {full}, "[token]"},
        {guarded, "POST", "/invoice", {full}, "[token]"},
        {guarded, "POST", "/invoice", {receive}, "[receive-token]"},
        {guarded, "GET", "/events?access_token=" + receive_token, {}, "[receive-token]"},
        {guarded, "GET", "/events?access_token=" + full_token, {}, "[token]"},
        {guarded, "GET", "/info", {full}, "[]"},
        {open, "POST", "/pay", {}, "[]"},
        {open, "POST", "/invoice", {receive}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto got = run(c.router, request(c.method, c.target, c.headers));
        EXPECT_EQ(got.response.status, 200u);
        EXPECT_EQ(got.response.body, c.body);
    }
}

// Every route of the service's table against every kind of credential: the plain
// tokens keep their levels, a file credential's scope decides, and the handler gets
// the credential it was allowed with (its name as the keys' scope).
TEST(AccessScopes, EveryRouteAgainstEveryScope) {
    const std::string shop(40, 'S'), agent(40, 'A'), admin(40, 'D');
    // An entry pairs the digest of a token with a shared credential, so the token's own text is
    // not stored in it.
    auto entry = [](const std::string& token, std::string name, credentials::Scope scope) {
        return credentials::Entry{credentials::digest_of(token),
                                  std::make_shared<const credentials::Credential>(
                                      credentials::Credential{.name = std::move(name), .scope = std::move(scope)})};
    };
    using Kind = credentials::Scope::Kind;
    // Joins the plain tokens and the file entries into one set. It can fail, so the result is
    // checked before use.
    auto set = credentials::combine(both_tokens().plain(),
                                    {entry(admin, "admin", {Kind::full, {}}), entry(shop, "shop", {Kind::receive, {}}),
                                     entry(agent, "agent", {Kind::routes, {"/balance", "/invoice/{payment_hash}"}})});
    ASSERT_TRUE(set) << set.error();
    auto registry = std::make_shared<credentials::Registry>(*set, true);

    // Answers "name[scope]", or "-" for the name when no credential was passed, so a single body
    // comparison covers both values.
    auto echo = [](const http::Request&, const Router::Args& args,
                   http::BodySource&) -> net::awaitable<http::Response> {
        co_return http::Response::text(200, (args.credential ? args.credential->name : "-") + "[" +
                                                args.idempotency_scope + "]");
    };
    // The table's own handlers were built around a null argument, so each is replaced before a
    // request runs. Pattern, level and flags stay as the service defines them, and a route added
    // to the table is tested without changes here.
    std::vector<Route> rows = service_routes(nullptr);
    for (auto& row : rows) row.handler = echo;
    Router router(rows);
    router.set_access({both_tokens(), {}, registry});

    struct Caller {
        std::string token, name;
        Kind kind;
        std::vector<std::string> routes;
    };
    // The expectations restate the scopes registered above, including the agent's two routes, so
    // both lists have to be changed together.
    const Caller callers[] = {
        {full_token, "token", Kind::full, {}},
        {receive_token, "receive-token", Kind::receive, {}},
        {admin, "admin", Kind::full, {}},
        {shop, "shop", Kind::receive, {}},
        {agent, "agent", Kind::routes, {"/balance", "/invoice/{payment_hash}"}},
    };
    for (const auto& row : rows) {
        // Each "{name}" segment of the pattern becomes "abc".
        std::string target = row.pattern;
        // In "/invoice/{payment_hash}" the braces are at 9 and 22, so 14 characters are replaced,
        // giving "/invoice/abc". The search then starts again and ends when no brace is left.
        for (auto brace = target.find('{'); brace != std::string::npos; brace = target.find('{'))
            target.replace(brace, target.find('}', brace) - brace + 1, "abc");
        const std::string method = row.method == RouteMethod::get ? "GET" : "POST";
        for (const auto& caller : callers) {
            SCOPED_TRACE(method + " " + target + " as " + caller.name);
            // A receive scope follows the row's level, while a routes scope goes by pattern alone
            // and ignores the level. On "/pay" the shop and the agent are both refused, and on
            // "/balance" both are allowed.
            bool allowed = caller.kind == Kind::full || (caller.kind == Kind::receive && row.access == Level::receive) ||
                           std::find(caller.routes.begin(), caller.routes.end(), row.pattern) != caller.routes.end();
            auto got = run(router, request(method, target, {{"Authorization", "Bearer " + caller.token}}));
            EXPECT_EQ(got.response.status, allowed ? 200u : 403u);
            if (allowed) {
                // For the shop, an allowed idempotent row gives "shop[shop]" and another allowed
                // row gives "shop[]".
                EXPECT_EQ(got.response.body, caller.name + "[" + (row.idempotent ? caller.name : "") + "]");
            }
            // The access line shows the name (a file is in use), never a token.
            EXPECT_EQ(got.response.credential, caller.name);
            // No limit, no rate fields.
            EXPECT_FALSE(header(got.response, "ratelimit"));
        }
        auto none = run(router, request(method, target));
        EXPECT_EQ(none.response.status, 401u);
        // A well-formed token that is in no list gets 401, not 403, just like a request with no
        // credential.
        auto unknown = run(router, request(method, target, {{"Authorization", "Bearer " + std::string(40, 'X')}}));
        EXPECT_EQ(unknown.response.status, 401u);
    }
}

// Without a credentials file, the plain tokens' replies name nobody: the access line
// stays as it was.
TEST(AccessScopes, PlainTokensAloneShowNoName) {
    // No registry is given, unlike in the test above, and that alone decides whether replies carry
    // a name.
    const auto router = guarded_router({both_tokens(), {}});
    auto got = run(router, request("POST", "/pay", {{"Authorization", "Bearer " + full_token}}));
    EXPECT_EQ(got.response.status, 200u);
    EXPECT_EQ(got.response.credential, "");
    auto refused = run(router, request("POST", "/pay", {{"Authorization", "Bearer " + receive_token}}));
    EXPECT_EQ(refused.response.status, 403u);
    // A refusal of a known plain token stays nameless too, so both outcomes leave the field empty.
    EXPECT_EQ(refused.response.credential, "");
}

}  // namespace
}  // namespace ostrand
