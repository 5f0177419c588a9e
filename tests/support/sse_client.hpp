#pragma once
// A blocking server-sent event reader for tests, over one POSIX TCP connection to
// 127.0.0.1. It sends "GET /events", parses the reply head by hand, removes the
// chunked framing (HTTP/1.1) or reads until the peer closes (HTTP/1.0), and hands
// out the body one block at a time: the bytes up to and including the blank line
// that ends an event ("event: x\ndata: {...}\n\n") or a comment (":\n\n").
//
//   test::SseClient c(port);                        // connects, sends, reads the head
//   EXPECT_EQ(c.head().status, 200);
//   auto block = c.next();                          // "event: payment_received\ndata: ...\n\n"
//   EXPECT_EQ(c.next(), std::nullopt);              // the body ended
//   EXPECT_TRUE(c.saw_last_chunk());                // ... with the chunked terminator
//
// A client can be made to stop reading (just don't call next()); `receive_buffer`
// shrinks its socket's receive buffer before connecting, so the server's writes to
// it block sooner. Every read takes a timeout; failures (refused, timeout, malformed
// framing) throw HttpClientError. One thread per client.

#include "support/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrand::test {

struct SseOptions {
    std::string version = "HTTP/1.1";  // or "HTTP/1.0"
    int receive_buffer = 0;            // SO_RCVBUF set before connecting; 0: the default
    bool read_head = true;             // false: only connect and send the request
    std::string target = "/events";
    std::vector<std::pair<std::string, std::string>> headers;  // more request headers
};

class SseClient {
public:
    static constexpr std::chrono::milliseconds default_timeout{5000};

    explicit SseClient(std::uint16_t port, SseOptions options = {},
                       std::chrono::milliseconds timeout = default_timeout);
    ~SseClient();
    SseClient(SseClient&& other) noexcept;
    SseClient& operator=(SseClient&& other) noexcept;
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    // The reply's status line and headers (body empty). Reads them first when the
    // constructor was told not to.
    const HttpResponse& head(std::chrono::milliseconds timeout = default_timeout);

    // The next whole block of the body, blank line included; nullopt once the body
    // has ended (chunked terminator or, for a close-delimited body, the peer's close).
    // A body that ends in the middle of a block throws. Throws on timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = default_timeout);

    // Whether the body ended with the last chunk "0\r\n\r\n" (as opposed to a close).
    bool saw_last_chunk() const { return last_chunk_; }
    // Whether the peer has closed the connection (seen by a read so far).
    bool peer_closed() const { return eof_; }
    // Everything of the body decoded so far, blocks already handed out included.
    const std::string& body() const { return body_all_; }

    // The client's own port (to find the connection in the kernel's tables).
    std::uint16_t local_port() const;
    // Bytes received by the kernel that the client has not read yet.
    std::size_t unread_bytes() const;

    void close();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    bool fill(Deadline deadline);  // reads more raw bytes; false at end of stream
    void read_head_until(Deadline deadline);
    // Moves decoded body bytes from raw_ to pending_; true when anything moved or
    // the body ended.
    bool decode();

    int fd_ = -1;
    bool head_read_ = false;
    bool chunked_ = false;
    bool eof_ = false;
    bool ended_ = false;
    bool last_chunk_ = false;
    std::uint64_t chunk_left_ = 0;  // data bytes left in the current chunk
    bool in_chunk_ = false;
    HttpResponse head_;
    std::string raw_;       // received, not yet decoded
    std::string pending_;   // decoded body, not yet handed out
    std::string body_all_;  // decoded body, all of it
};

}  // namespace ostrand::test
