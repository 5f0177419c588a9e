/*
 * Decides whether a request may use a route, and which CORS headers its reply carries. For access,
 * check() has presented() pull the one credential out of the headers and query, then
 * Tokens::grant() hashes it and compares it with the digests that Tokens::make() kept; the result
 * is a Verdict, and building the 401 or 403 reply is a separate step. For CORS, Cors::parse()
 * turns the configured text into a list of lower-case origins, which reply_headers() and
 * preflight() consult through allows(). The request-time methods are const, so their answers
 * depend only on the configuration and the request.
 */
#include "routes/access.hpp"
#include "common/text.hpp"

#include "routes/query.hpp"
#include "common/base64.hpp"

#include <boost/beast/core/string.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace ostrand::access {

namespace {

using boost::beast::iequals;



// Printable ASCII without blanks: what a token may consist of.
bool is_token_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// One Authorization value -> the token it carries, or nullopt when malformed.
std::optional<std::string> token_of(std::string_view value) {
    value = common::trim(value);
    // The first blank ends the scheme, so a value without one has no credential. "Basic dTpw"
    // splits into "Basic" and "dTpw", which decodes to "u:p" and yields the token "p".
    const auto blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos) return std::nullopt;
    const auto scheme = value.substr(0, blank);
    const auto rest = common::trim(value.substr(blank));
    // Trimming leaves only inner blanks, and is_token_text refuses those: "Bearer a b" is
    // malformed rather than read as "a".
    if (rest.empty() || !is_token_text(rest)) return std::nullopt;
    if (iequals(scheme, "Bearer")) return std::string(rest);
    if (!iequals(scheme, "Basic")) return std::nullopt;
    auto decoded = base64::decode(rest);
    if (!decoded) return std::nullopt;
    const std::string pair(decoded->begin(), decoded->end());
    // The first ':' ends the user name, which is ignored, so a password may itself contain colons:
    // "u:a:b" yields "a:b". An empty password is malformed.
    const auto colon = pair.find(':');
    if (colon == std::string::npos || colon + 1 == pair.size()) return std::nullopt;
    return pair.substr(colon + 1);
}

}  // namespace

Presented presented(const http::Request& req, bool query_allowed) {
    // These are views into the header values of `req`, so nothing is copied until token_of returns
    // its own string.
    std::vector<std::string_view> headers;
    for (const auto& [name, value] : req.headers)
        if (iequals(name, "authorization")) headers.push_back(value);
    std::vector<std::string> query_tokens;
    if (query_allowed) {
        for (auto& [name, value] : routes::parse_form_urlencoded(req.query()))
            if (name == "access_token") query_tokens.push_back(std::move(value));
    }

    if (headers.size() + query_tokens.size() == 0) return {};
    // Credentials are counted before any is examined, so a good token beside a broken one is still
    // ambiguous and neither is picked.
    if (headers.size() + query_tokens.size() > 1) return {Presented::Kind::ambiguous, {}};
    if (!headers.empty()) {
        auto token = token_of(headers.front());
        if (!token) return {Presented::Kind::malformed, {}};
        return {Presented::Kind::token, std::move(*token)};
    }
    // "access_token=" with no value was counted above as a presented credential, so it ends as
    // malformed, not as none.
    if (query_tokens.front().empty()) return {Presented::Kind::malformed, {}};
    return {Presented::Kind::token, std::move(query_tokens.front())};
}

// Hashing brings text of any length to the same 32 bytes, which lets grant() compare every pair
// over a fixed length.
Tokens::Digest Tokens::digest(std::string_view text) {
    Digest out;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

boost::system::result<Tokens, std::string> Tokens::make(std::optional<std::string_view> full,
                                                        std::string_view full_source,
                                                        std::optional<std::string_view> receive,
                                                        std::string_view receive_source) {
    // Returns the refusal message, or an empty string when the token is acceptable. The message
    // carries the source name and never the token's text.
    auto validate = [](std::string_view token, std::string_view source) -> std::string {
        if (token.size() < min_token_length)
            return std::string(source) + " must be at least " + std::to_string(min_token_length) +
                   " characters long";
        if (!is_token_text(token))
            return std::string(source) + " must be printable ASCII characters without blanks";
        return {};
    };
    Tokens tokens;
    if (full) {
        if (auto error = validate(*full, full_source); !error.empty()) return error;
        tokens.full_ = digest(*full);
    }
    if (receive) {
        if (auto error = validate(*receive, receive_source); !error.empty()) return error;
        tokens.receive_ = digest(*receive);
        // Equal digests mean equal tokens. With one text for both, grant() would answer full for
        // it, and the receive-only limit would be lost.
        if (tokens.full_ && CRYPTO_memcmp(tokens.full_->data(), tokens.receive_->data(), 32) == 0)
            return std::string(receive_source) + " must differ from " + std::string(full_source);
    }
    return tokens;
}

std::optional<Level> Tokens::grant(std::string_view token) const {
    const Digest given = digest(token);
    // Both comparisons always run, whichever matches, so the time taken tells
    // nothing about which token (if any) was close.
    static const Digest unset{};
    const bool is_full = CRYPTO_memcmp(given.data(), full_.value_or(unset).data(), 32) == 0;
    const bool is_receive = CRYPTO_memcmp(given.data(), receive_.value_or(unset).data(), 32) == 0;
    // The test on full_ itself matters: an unconfigured token was compared through the
    // placeholder, and a match with that must not grant a level.
    if (is_full && full_) return Level::full;
    if (is_receive && receive_) return Level::receive;
    return std::nullopt;
}

Verdict check(const Tokens& tokens, const http::Request& req, Level need, bool query_allowed) {
    // With no token configured the credential is not even read, so a malformed Authorization
    // header does not cause a refusal here.
    if (!tokens.enabled()) return Verdict::allow;
    const auto credential = presented(req, query_allowed);
    if (credential.kind != Presented::Kind::token) return Verdict::unauthorized;
    const auto level = tokens.grant(credential.token);
    if (!level) return Verdict::unauthorized;
    // Forbidden is kept for a token that is known but too weak, here a receive token on a full
    // route. Missing, malformed, ambiguous and unknown ones all end as unauthorized.
    if (need == Level::full && *level != Level::full) return Verdict::forbidden;
    return Verdict::allow;
}

http::Response unauthorized() {
    auto response = http::Response::text(401, "Unauthorized: a valid access token is required");
    response.headers.emplace_back("www-authenticate", R"(Bearer realm="ostrand")");
    return response;
}

http::Response forbidden() {
    return http::Response::text(403, "Forbidden: this access token cannot make payments");
}

http::Response forbidden_route() {
    return http::Response::text(403, "Forbidden: this access token cannot use this route");
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://host[:port]" with scheme http or https, no user, path, query or
// fragment; an IPv6 host in brackets.
bool is_origin(std::string_view s) {
    std::string_view rest;
    if (s.starts_with("http://")) rest = s.substr(7);
    else if (s.starts_with("https://")) rest = s.substr(8);
    else return false;
    std::string_view host = rest, port;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        // A ']' at index 1 means empty brackets, which are refused. For "[::1]:3000" it is at
        // index 4, the inner text is "::1" and the port "3000".
        if (close == std::string_view::npos || close < 2) return false;
        const auto inner = rest.substr(1, close - 1);
        if (!std::all_of(inner.begin(), inner.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            }))
            return false;
        host = rest.substr(0, close + 1);
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        if (!std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                       c == '_';
            }))
            return false;
    }
    // Without a port, `port` is empty and passes both tests, since all_of is true for an empty
    // range. A bare ':' was already refused above.
    if (port.size() > 5) return false;
    return std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::optional<std::string_view> origin_of(const http::Request& req) { return req.header("origin"); }

}  // namespace

boost::system::result<Cors, std::string> Cors::parse(std::string_view text,
                                                     std::string_view source) {
    const std::string error = std::string(source) +
                              " must be * or a comma-separated list of origins such as "
                              "https://shop.example or http://127.0.0.1:3000";
    Cors cors;
    cors.enabled_ = true;
    // "*" counts only as the whole text. Inside a list it fails is_origin and the configuration is
    // refused.
    if (common::trim(text) == "*") {
        cors.any_ = true;
        return cors;
    }
    for (;;) {
        const auto comma = text.find(',');
        // After the last comma find gives npos, and substr then takes all that is left. Empty text
        // or a trailing comma gives an empty item, which is refused.
        const auto item = common::trim(text.substr(0, comma));
        if (!is_origin(lower(item))) return error;
        cors.origins_.push_back(lower(item));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return cors;
}

bool Cors::allows(std::string_view origin) const {
    // An empty origin is refused even under "*".
    if (!enabled_ || origin.empty()) return false;
    if (any_) return true;
    return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::vector<http::Header> Cors::reply_headers(const http::Request& req) const {
    std::vector<http::Header> out;
    if (!enabled_) return out;
    // Added even when the origin is absent or not allowed, because the reply differs by Origin and
    // a shared cache must not hand one origin's copy to another.
    out.emplace_back("vary", "Origin");
    const auto origin = origin_of(req);
    // Under "*" the origin is whatever the request sent, so the text check keeps blanks and
    // control characters out of the header that echoes it.
    if (origin && allows(*origin) && is_token_text(*origin))
        out.emplace_back("access-control-allow-origin", std::string(*origin));
    return out;
}

std::optional<http::Response> Cors::preflight(const http::Request& req,
                                              std::string_view methods) const {
    const auto origin = origin_of(req);
    if (!enabled_ || !origin || !allows(*origin) || !is_token_text(*origin)) return std::nullopt;
    auto response = http::Response::empty(204);
    // This assignment replaces the whole header list, so a header added before it would be lost.
    // For `methods` "GET,HEAD" the reply lists "GET,HEAD,OPTIONS"; the max age is in seconds.
    response.headers = {
        {"access-control-allow-origin", std::string(*origin)},
        {"access-control-allow-methods", std::string(methods) + ",OPTIONS"},
        {"access-control-allow-headers", "Authorization, Content-Type"},
        {"access-control-max-age", std::string(preflight_max_age)},
        {"vary", "Origin"},
    };
    return response;
}

}  // namespace ostrand::access
