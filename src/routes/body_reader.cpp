/*
 * Turns a request body into a typed PayRequest or CreateInvoiceRequest, or into the HTTP reply
 * that refuses it. The coroutines at the end run the steps in order: read_json_body() checks the
 * Content-Type and then reads the bytes, and a parse function maps the JSON onto the struct
 * through a constexpr record. Each step returns a Decoded, whose error is a complete response, so
 * a caller passes the first failure on unchanged. No state is kept between requests.
 */
#include "routes/body_reader.hpp"

#include "routes/json_reader.hpp"

#include <boost/beast/core/string.hpp>

#include <array>
#include <limits>

namespace ostrand::routes {

namespace {

namespace net = boost::asio;
using boost::beast::iequals;

bool is_token(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `; name=value` parameters after the subtype, starting at the ';' at `semi`.
// Values are tokens or quoted strings; blanks are allowed only before a name and
// after a quoted value.
bool valid_parameters(std::string_view s, std::size_t semi) {
    // `start` marks where the current name or value begins and `j` is the scan position, so j ==
    // start means nothing of it has been read yet. Each part leaves both on the first character of
    // the next one.
    std::size_t start = semi + 1;
    std::size_t j = start;
    while (start < s.size()) {
        // name
        bool restart = false;
        for (;;) {
            if (j == s.size()) return false;  // a name without '='
            const char c = s[j];
            if (c == ' ' && j == start) {
                // Goes back to the outer loop instead of scanning on, so that its bounds check
                // runs again: in "application/json; " the blank is the last character, and the
                // text is accepted rather than taken for a name without '='.
                start = ++j;
                restart = true;
                break;
            }
            if (is_token(c)) {
                ++j;
            } else if (c == '=' && j > start) {
                start = ++j;
                break;
            } else {
                return false;
            }
        }
        if (restart) continue;
        // value
        bool quoted = false;
        for (;;) {
            // The end of the text closes an unquoted value. Setting start to j makes the outer
            // loop stop.
            if (j == s.size()) {
                if (quoted) return false;  // no closing quote
                start = j;
                break;
            }
            const auto c = static_cast<unsigned char>(s[j]);
            if (quoted) {
                if (c == '"' && j > start) {
                    ++j;
                    break;
                }
                if (c <= 31 || c == 127) return false;
                ++j;
            } else if (c == '"' && j == start) {
                quoted = true;
                start = ++j;
            } else if (is_token(static_cast<char>(c))) {
                ++j;
            } else if (c == ';' && j > start) {
                start = ++j;
                break;
            } else {
                return false;
            }
        }
        // The closing quote has been passed, so only blanks may come before the next ';' or the
        // end: a="b" ; c=d is accepted, a="b"c is not.
        if (quoted) {
            for (;;) {
                if (j == s.size()) {
                    start = j;
                    break;
                }
                if (s[j] == ';') {
                    start = ++j;
                    break;
                }
                if (s[j] != ' ') return false;
                ++j;
            }
        }
    }
    return true;
}

http::Response reject(unsigned status, std::string_view prefix, const json_in::Problem& p) {
    return http::Response::text(status, std::string(prefix) + p.describe());
}

// T only sets the return type; the refusal is the same for each. Text that is not JSON gets 400,
// any other problem gets 422.
template <class T>
Decoded<T> refuse(const json_in::Problem& p) {
    if (p.kind == json_in::Problem::Kind::syntax)
        return reject(400, "Failed to parse the request body as JSON: ", p);
    return reject(422, "Failed to deserialize the JSON body into the target type: ", p);
}

// Ties each JSON field name to the struct member it fills. The count in the type goes with the
// number of rows, so change both together.
constexpr json_in::Record<PayRequest, 2> pay_record{"PayRequest", {{
    {"invoice", &PayRequest::invoice},
    {"amount", &PayRequest::amount},
}}};

// amount_sats is sent as millisatoshis in a u64, so larger values are refused
// here rather than wrapped around.
constexpr json_in::Record<CreateInvoiceRequest, 4> create_invoice_record{"CreateInvoiceRequest", {{
    {"amount_sats", &CreateInvoiceRequest::amount_sats, std::numeric_limits<std::uint64_t>::max() / 1000,
     "an amount whose millisatoshi value fits in u64"},
    {"description", &CreateInvoiceRequest::description},
    {"description_hash", &CreateInvoiceRequest::description_hash},
    {"expiry", &CreateInvoiceRequest::expiry},
}}};

}  // namespace

// Uses refuse() so that the statuses and wording match those of the typed parsers; int is an
// arbitrary type, as only the error is taken out.
http::Response body_rejection(const json_in::Problem& problem) {
    auto refused = refuse<int>(problem);
    return std::move(refused.error());
}

bool is_json_media_type(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
    }
    if (s.size() > std::numeric_limits<std::uint16_t>::max()) return false;

    std::size_t slash = 0;
    while (slash < s.size() && is_token(s[slash])) ++slash;
    // Refuses an empty type, as in "/json", and text with no '/' directly after the type, which
    // includes a leading blank.
    if (slash == 0 || slash == s.size() || s[slash] != '/') return false;

    // A '+' or ';' counts only after the subtype's first character; the last '+'
    // starts the suffix.
    const std::size_t start = slash + 1;
    // For "application/vnd.api+json; charset=utf-8" the slash is at 11, plus ends at 19 and end at
    // 24, so the suffix is the 4 characters "json".
    std::size_t plus = std::string_view::npos;
    std::size_t end = start;
    bool has_parameters = false;
    for (; end < s.size(); ++end) {
        const char c = s[end];
        // A '+' as the first character falls through to is_token and is an ordinary character, so
        // "application/+json" has no suffix and is refused.
        if (c == '+' && end > start) {
            plus = end;
        } else if (c == ';' && end > start) {
            has_parameters = true;
            break;
        } else if (!is_token(c)) {
            return false;
        }
    }
    if (has_parameters && !valid_parameters(s, end)) return false;

    const std::size_t subtype_end = plus == std::string_view::npos ? end : plus;
    const bool json_suffix =
        plus != std::string_view::npos && iequals(s.substr(plus + 1, end - plus - 1), "json");
    return iequals(s.substr(0, slash), "application") &&
           (iequals(s.substr(start, subtype_end - start), "json") || json_suffix);
}

// Both parameters are references, which a coroutine does not copy, so the request and the body
// source must outlive the awaited call.
net::awaitable<Decoded<std::string>> read_json_body(const http::Request& req, http::BodySource& body) {
    const auto content_type = req.header("content-type");
    // Checked before the body is touched, so a request with a wrong or absent type is answered
    // without reading it.
    if (!content_type || !is_json_media_type(*content_type))
        co_return http::Response::text(415, "Expected request with `Content-Type: application/json`");

    auto read = co_await body.read(max_body_bytes);
    // Only ok leaves the switch; the other statuses each return their own reply, so read.body is
    // used only after a complete read.
    switch (read.status) {
    case http::BodySource::Status::ok: break;
    case http::BodySource::Status::too_large:
        co_return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
    case http::BodySource::Status::failed:
        co_return http::Response::text(400, "Failed to buffer the request body: " + read.reason);
    case http::BodySource::Status::busy:
        co_return http::Response::text(503, "Failed to buffer the request body: " + read.reason);
    }
    co_return std::move(read.body);
}

Decoded<PayRequest> parse_pay_request(std::string_view body) {
    auto request = json_in::read_struct(body, pay_record);
    if (!request) return refuse<PayRequest>(request.error());
    return std::move(*request);
}

// The largest amount_sats is 18446744073709551: times 1000 it still fits in a u64, while one more
// would not.
Decoded<CreateInvoiceRequest> parse_create_invoice_request(std::string_view body) {
    auto request = json_in::read_struct(body, create_invoice_record);
    if (!request) return refuse<CreateInvoiceRequest>(request.error());
    return std::move(*request);
}

net::awaitable<Decoded<PayRequest>> read_pay_request(const http::Request& req, http::BodySource& body) {
    auto bytes = co_await read_json_body(req, body);
    // The error is already the finished reply (415, 413, 400 or 503), so it is moved out as it is
    // and parsing is skipped.
    if (!bytes) co_return std::move(bytes.error());
    co_return parse_pay_request(*bytes);
}

net::awaitable<Decoded<CreateInvoiceRequest>> read_create_invoice_request(const http::Request& req,
                                                                         http::BodySource& body) {
    auto bytes = co_await read_json_body(req, body);
    if (!bytes) co_return std::move(bytes.error());
    co_return parse_create_invoice_request(*bytes);
}

}  // namespace ostrand::routes
