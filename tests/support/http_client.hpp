#pragma once
// A small blocking HTTP/1 client for tests, over one POSIX TCP connection to
// 127.0.0.1. It sends raw bytes and parses what comes back by hand, so tests see
// exactly what the server wrote (status, header names and values, framing).
//
//   test::HttpClient c(port);                       // connects at once
//   auto r = c.request("GET", "/info");             // sends, reads one reply
//   EXPECT_EQ(r.status, 200);
//   auto r2 = c.request("POST", "/pay", R"({"invoice":"x"})",
//                       {{"Content-Type", "application/json"}});   // same connection
//   c.send("GET /events HTTP/1.0\r\n\r\n");        // raw bytes
//   auto head = c.read_head();                      // status line + headers only
//   auto piece = c.read_chunk();                    // next chunk of a chunked body
//   EXPECT_TRUE(c.wait_closed());                   // peer closed within the timeout
//
// Every read takes a timeout (default 5 s). Failures (connect refused, timeout,
// malformed reply, connection closed early) throw HttpClientError, which GoogleTest
// reports as a test failure with the message. Not thread-safe: one thread per client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::test {

struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpResponse {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;       // de-chunked when the reply was chunked
    bool chunked = false;   // Transfer-Encoding: chunked was used

    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// Whether a TCP connection to 127.0.0.1:port ([::1]:port with `ipv6`) is accepted right now.
bool can_connect(std::uint16_t port, bool ipv6 = false);

class HttpClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static constexpr std::chrono::milliseconds default_timeout{5000};

    // Connects to 127.0.0.1:port ([::1]:port with `ipv6`); throws HttpClientError when refused.
    explicit HttpClient(std::uint16_t port, bool ipv6 = false);
    ~HttpClient();
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a request and reads its reply. `version` is "HTTP/1.1" or "HTTP/1.0".
    // Adds Host, and Content-Length when `body` is not empty or the method is
    // POST/PUT; no other header is added. A HEAD request's reply has no body.
    HttpResponse request(std::string_view method, std::string_view target,
                         std::string_view body = {}, const Headers& headers = {},
                         std::string_view version = "HTTP/1.1",
                         std::chrono::milliseconds timeout = default_timeout);

    // Sends raw bytes as they are.
    void send(std::string_view bytes);
    // Half-closes the connection (no more bytes from this side).
    void shutdown_write();
    void close();
    // Closes with a reset (RST) instead of the orderly end of stream.
    void reset();

    // Reads one whole reply (status line, headers, body by Content-Length, chunked
    // coding or, when neither, until the peer closes). Interim 1xx replies are
    // skipped. `head_request`: the reply carries no body whatever its headers say.
    HttpResponse read_response(bool head_request = false,
                               std::chrono::milliseconds timeout = default_timeout);
    // Reads the status line and headers only; the body stays unread.
    HttpResponse read_head(std::chrono::milliseconds timeout = default_timeout);
    // After read_head on a chunked reply: the next chunk's data; "" for the last
    // chunk (its trailer is consumed too).
    std::string read_chunk(std::chrono::milliseconds timeout = default_timeout);
    // Raw bytes: whatever is buffered, else waits for at least one byte. Returns
    // "" when the peer closed. Throws on timeout.
    std::string read_some(std::chrono::milliseconds timeout = default_timeout);
    // Raw bytes until exactly `n` are read.
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = default_timeout);
    // True when the peer closes (or resets) the connection within `timeout`;
    // bytes that arrive meanwhile are dropped. False on timeout.
    bool wait_closed(std::chrono::milliseconds timeout = default_timeout);

private:
    // Fills buf_ with at least one more byte; false at end of stream.
    bool fill(std::chrono::steady_clock::time_point deadline);
    std::string read_line(std::chrono::steady_clock::time_point deadline);
    HttpResponse read_head_until(std::chrono::steady_clock::time_point deadline);
    std::string take(std::size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buf_;  // received, not yet consumed
};

}  // namespace ostrand::test
