#pragma once
// The HTTP request and response as handlers see them. The server (Beast) turns
// these into wire messages; handlers never include Beast.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::http {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method;  // as sent: "GET", "HEAD", "POST", ...
    std::string target;  // raw request target: path plus optional "?query"
    unsigned version = 11;  // 10 or 11
    std::vector<Header> headers;

    std::string_view path() const;   // target up to the first '?'
    std::string_view query() const;  // after the first '?', or empty
    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every header of that name (case-insensitive), in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
};

// Reads the request body on demand, so a handler can refuse a request before
// reading it. One read per request.
class BodySource {
public:
    virtual ~BodySource() = default;

    // busy: the server holds too many bodies already; the request may be sent again later.
    enum class Status { ok, too_large, failed, busy };
    struct Read {
        Status status = Status::ok;
        std::string body;    // when ok
        std::string reason;  // when failed: why the body could not be read
    };
    // Reads the whole body, at most `limit` bytes. A declared Content-Length above
    // the limit gives too_large without reading; a chunked body is counted as it
    // arrives.
    virtual boost::asio::awaitable<Read> read(std::size_t limit) = 0;
    // The request holds the full token, or no token is configured: its body may use
    // the share of the server's body memory kept back from the others. Before read().
    virtual void allow_reserved_memory() {}
};

// One piece of a streamed body. Shared and immutable, since many streams may write
// the same bytes.
using Piece = std::shared_ptr<const std::string>;

// A body produced piece by piece (the event stream). The server calls next() until
// it returns null and writes each piece at once. When the client goes away or the
// server stops, it calls interrupt(), after which a pending next() (or the next
// call) soon returns null. Both run on the connection's executor.
class StreamBody {
public:
    virtual ~StreamBody() = default;
    virtual boost::asio::awaitable<Piece> next() = 0;
    virtual void interrupt() = 0;
};

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;  // Date, Content-Length and framing are the server's
    std::string body;
    std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored and no length is declared
    // The name of the credential the request came with, for the access line; empty:
    // none is shown. Never sent.
    std::string credential;

    static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
    static Response json(unsigned status, std::string body);  // application/json
    static Response empty(unsigned status);                   // no content type
};

// Path parameters of the matched route, in order (name, percent-encoded value).
using PathParams = std::vector<std::pair<std::string, std::string>>;

}  // namespace ostrand::http
