#pragma once
// Who may use which route, and which browser origins may call the API.
//
// Two tokens: the full one grants every route; the receive one grants only what
// cannot move money out (reading, creating invoices, the event stream). With no
// token configured, access is open, as it always was. Tokens are kept as SHA-256
// digests and compared in constant time; their text is never kept, logged or shown.
//
// A caller presents a token as "Authorization: Bearer <token>", as the password of
// "Authorization: Basic" (any user name), or, on the event stream only, as the
// "access_token" query parameter where its route allows it (a browser's EventSource
// cannot set headers).
//
// CORS is off unless a list of origins (or "*") is configured: an allowed origin's
// requests get Access-Control-Allow-Origin, and OPTIONS on a known path answers the
// preflight. Every decision here is pure; the router applies them.

#include "credentials/metrics.hpp"
#include "credentials/registry.hpp"
#include "http/message.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::access {

inline constexpr std::size_t min_token_length = 32;

// What a route requires (its row in the route table says), and what a credential
// grants.
enum class Level { receive, full };

// How a request presented its credential.
struct Presented {
    enum class Kind {
        none,       // no Authorization header, no access_token
        token,      // exactly one, well-formed: `token` holds it
        malformed,  // unknown scheme, bad base64, no ':' in Basic, empty token
        ambiguous,  // more than one Authorization header or access_token, or both
    };
    Kind kind = Kind::none;
    std::string token;
};

// Reads the credential of `req`: the Authorization headers and, when
// `query_allowed`, the access_token query parameters (percent-decoded).
Presented presented(const http::Request& req, bool query_allowed);

// The configured tokens, as digests.
class Tokens {
public:
    Tokens() = default;  // none configured: access is open

    // Validates and keeps the tokens. `full_source` and `receive_source` name
    // the variables they came from, for the message. A token shorter than
    // min_token_length, not printable ASCII (blanks excluded), or a receive token
    // equal to the full one is refused with a message naming the variable only.
    static boost::system::result<Tokens, std::string> make(std::optional<std::string_view> full,
                                                           std::string_view full_source,
                                                           std::optional<std::string_view> receive,
                                                           std::string_view receive_source);

    bool enabled() const { return full_.has_value() || receive_.has_value(); }
    bool has_full() const { return full_.has_value(); }

    // The level `token` grants; nullopt when it matches no configured token. Both
    // digests are always compared, in constant time.
    std::optional<Level> grant(std::string_view token) const;

    // The digests, for the credentials registry.
    credentials::PlainTokens plain() const { return {full_, receive_}; }

private:
    using Digest = credentials::Digest;
    static Digest digest(std::string_view text);
    std::optional<Digest> full_;
    std::optional<Digest> receive_;
};

enum class Verdict { allow, unauthorized, forbidden };

// The decision for a request on a route that requires `need`.
Verdict check(const Tokens& tokens, const http::Request& req, Level need, bool query_allowed);

// 401 with the Bearer challenge, and 403: plain-text replies that say nothing
// about which tokens exist.
http::Response unauthorized();
http::Response forbidden();
// 403 for a credential whose list of routes leaves out the one asked for.
http::Response forbidden_route();

// The origins allowed to call the API from a browser.
class Cors {
public:
    Cors() = default;  // off: no CORS header is ever sent

    // "*" or a comma-separated list of origins ("https://shop.example",
    // "http://127.0.0.1:3000"; blanks around items allowed; scheme and host are
    // compared in lower case). Anything else is refused with a message naming
    // `source` only.
    static boost::system::result<Cors, std::string> parse(std::string_view text,
                                                          std::string_view source);

    bool enabled() const { return enabled_; }
    bool allows(std::string_view origin) const;

    // Headers for the reply to `req`: when enabled, "Vary: Origin" always, and
    // Access-Control-Allow-Origin (the origin itself) when its Origin is allowed.
    std::vector<http::Header> reply_headers(const http::Request& req) const;

    // The answer to an OPTIONS request on a known path whose routes accept
    // `methods` ("GET,HEAD", "POST", ...): a 204 preflight reply when enabled and
    // the request's origin is allowed; nullopt otherwise (the request is then
    // answered as any other method the path does not take).
    std::optional<http::Response> preflight(const http::Request& req,
                                            std::string_view methods) const;

private:
    bool enabled_ = false;
    bool any_ = false;
    std::vector<std::string> origins_;
};

inline constexpr std::string_view preflight_max_age = "600";

// Both halves, as the router holds them, and the credentials: without a
// credentials file, the router makes them from the tokens.
struct Settings {
    Tokens tokens;
    Cors cors;
    std::shared_ptr<credentials::Registry> credentials = nullptr;
    credentials::Metrics* counts = nullptr;  // null: nothing counted
};

}  // namespace ostrand::access
