/*
 * Reads an event stream from a local server over a plain blocking socket, turning raw bytes into
 * whole blocks. Bytes pass through three stages: fill() appends what the socket delivers to raw_,
 * decode() strips the framing and moves the body to pending_ and body_all_, and next() cuts blocks
 * off the front of pending_. The reply head must be parsed first, because it decides whether the
 * body is chunked; head() and next() both see to that. Failures of the connection, the time limit
 * or the framing are reported through fail(), which throws.
 */
#include "support/sse_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace ostrand::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // have.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

[[noreturn]] void fail(const std::string& what) { throw HttpClientError("sse client: " + what); }

}  // namespace

SseClient::SseClient(std::uint16_t port, SseOptions options, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
    // This has to precede connect(), since TCP settles the window scaling during the handshake.
    if (options.receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                     sizeof options.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved at once, because close() may overwrite errno before the message is built.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        fail("connect to port " + std::to_string(port) + ": " + std::strerror(err));
    }
    std::string request = "GET " + options.target + " " + options.version +
                          "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : options.headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    std::string_view rest = request;
    // send() may accept just part of the request, so the rest is sent in further rounds.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    while (!rest.empty()) {
        auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (options.read_head) head(timeout);
}

SseClient::~SseClient() { close(); }

// The member initialisers have already set fd_ to -1, so the assignment finds no connection of its
// own to close.
SseClient::SseClient(SseClient&& other) noexcept { *this = std::move(other); }

SseClient& SseClient::operator=(SseClient&& other) noexcept {
    if (this != &other) {
        close();
        // Leaves -1 in the source, so that its destructor does not close the descriptor this
        // object now owns.
        fd_ = std::exchange(other.fd_, -1);
        head_read_ = other.head_read_;
        chunked_ = other.chunked_;
        eof_ = other.eof_;
        ended_ = other.ended_;
        last_chunk_ = other.last_chunk_;
        chunk_left_ = other.chunk_left_;
        in_chunk_ = other.in_chunk_;
        head_ = std::move(other.head_);
        raw_ = std::move(other.raw_);
        pending_ = std::move(other.pending_);
        body_all_ = std::move(other.body_all_);
    }
    return *this;
}

// May be called repeatedly. Buffers are kept, so next() can still hand out blocks already
// received, but it throws once it needs more bytes.
void SseClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t SseClient::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Counts the kernel's queue alone, not bytes already held in raw_ or pending_. A closed client
// gives 0.
std::size_t SseClient::unread_bytes() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

// Returns after one successful recv(), however few bytes it brought; callers loop until they have
// enough.
bool SseClient::fill(Deadline deadline) {
    if (fd_ < 0) fail("connection closed by the test");
    if (eof_) return false;
    for (;;) {
        // Recomputed each round, so interrupted waits do not extend the limit. The cast drops
        // fractions: 0.4 ms left becomes 0 and counts as timed out, even if bytes are waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) fail("timed out; body so far: " + body_all_.substr(0, 400));
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(std::string("poll: ") + std::strerror(errno));
        if (r == 0) continue;  // the deadline check above ends the wait
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset is treated as end of stream, like an orderly close; the callers decide whether
        // the stream was allowed to end there.
        if (n < 0 && errno == ECONNRESET) {
            eof_ = true;
            return false;
        }
        if (n < 0) fail(std::string("recv: ") + std::strerror(errno));
        if (n == 0) {
            eof_ = true;
            return false;
        }
        raw_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

void SseClient::read_head_until(Deadline deadline) {
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) fail("connection closed before the reply head; got: " + raw_);
    }
    std::string text = raw_.substr(0, end);
    // Whatever followed the blank line is the start of the body and stays in raw_ for decode().
    raw_.erase(0, end + 4);

    std::size_t pos = text.find("\r\n");
    std::string status_line = text.substr(0, pos);
    auto sp1 = status_line.find(' ');
    if (sp1 == std::string::npos) fail("bad status line: " + status_line);
    auto sp2 = status_line.find(' ', sp1 + 1);
    head_.version = status_line.substr(0, sp1);
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so three characters from 9 are taken.
    // Without a second space the length becomes huge, substr() stops at the end of the line, and
    // the reason is left empty.
    head_.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    head_.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    // pos is the CRLF in front of the next header. The last header has none after it, as the text
    // was cut before the blank line, so npos both ends that line and stops the loop.
    while (pos != std::string::npos) {
        std::size_t start = pos + 2;
        pos = text.find("\r\n", start);
        std::string line = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        auto colon = line.find(':');
        if (colon == std::string::npos) fail("bad header line: " + line);
        head_.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    auto te = head_.header("Transfer-Encoding");
    chunked_ = te && lower(*te).find("chunked") != std::string::npos;
    head_.chunked = chunked_;
    head_read_ = true;
}

const HttpResponse& SseClient::head(std::chrono::milliseconds timeout) {
    if (!head_read_) read_head_until(Clock::now() + timeout);
    return head_;
}

// Works on buffered bytes alone and can stop at any point, resuming from in_chunk_ and chunk_left_
// on the next call. Three states alternate: a size line is expected, chunk data is pending, or the
// data is complete and its CRLF is due. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, moves
// "hello", drops the CRLF, then meets size 0 and ends the body.
bool SseClient::decode() {
    if (ended_) return true;
    if (!chunked_) {
        if (raw_.empty()) return false;
        pending_ += raw_;
        body_all_ += raw_;
        raw_.clear();
        return true;
    }
    bool progressed = false;
    for (;;) {
        if (in_chunk_) {
            if (chunk_left_ > 0) {
                // A chunk may arrive in pieces: with 10 bytes due and 4 buffered, 4 are moved, 6
                // stay due, and the next round returns to wait for more.
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, raw_.size()));
                if (n == 0) return progressed;
                pending_.append(raw_, 0, n);
                body_all_.append(raw_, 0, n);
                raw_.erase(0, n);
                chunk_left_ -= n;
                progressed = true;
                continue;
            }
            // The CRLF itself may be split between two reads, so nothing is judged until both
            // bytes are here.
            if (raw_.size() < 2) return progressed;
            if (raw_.compare(0, 2, "\r\n") != 0) fail("chunk data not followed by CRLF");
            raw_.erase(0, 2);
            in_chunk_ = false;
            continue;
        }
        auto eol = raw_.find("\r\n");
        if (eol == std::string::npos) return progressed;
        std::string size_line = raw_.substr(0, eol);
        auto ext = size_line.find(';');
        // Drops a chunk extension: "1A;x=y" leaves "1A", which is 26 bytes. Without a semicolon
        // the whole line is kept.
        std::string hex = trim(size_line.substr(0, ext));
        if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            fail("bad chunk size line: " + size_line);
        std::uint64_t size = std::stoull(hex, nullptr, 16);
        if (size == 0) {
            // The last chunk, then trailer lines up to an empty one.
            auto trailer_end = raw_.find("\r\n\r\n", eol);
            if (eol + 2 <= raw_.size() && raw_.compare(eol + 2, 2, "\r\n") == 0)
                trailer_end = eol;
            // The size line has not been erased yet, so a later call parses it again once the rest
            // of the trailer has arrived.
            if (trailer_end == std::string::npos) return progressed;
            raw_.erase(0, trailer_end + 4);
            ended_ = true;
            last_chunk_ = true;
            return true;
        }
        raw_.erase(0, eol + 2);
        chunk_left_ = size;
        in_chunk_ = true;
        progressed = true;
    }
}

std::optional<std::string> SseClient::next(std::chrono::milliseconds timeout) {
    // One deadline covers the head and every read for this block, so a slow trickle of bytes
    // cannot prolong the wait.
    const auto deadline = Clock::now() + timeout;
    if (!head_read_) read_head_until(deadline);
    for (;;) {
        // Buffers come before the socket: if one read brought two blocks, the second call returns
        // without waiting. With "a\n\nb" pending, "a\n\n" is returned and "b" stays for later.
        decode();
        auto end = pending_.find("\n\n");
        if (end != std::string::npos) {
            std::string block = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return block;
        }
        // Checked after the search, so blocks that arrived together with the end of the body are
        // handed out before nullopt.
        if (ended_) {
            if (!pending_.empty()) fail("body ended inside a block: " + pending_);
            return std::nullopt;
        }
        if (!fill(deadline)) {
            if (chunked_) fail("connection closed without the last chunk; body so far: " + body_all_.substr(0, 400));
            // The loop then runs once more, where leftover bytes without a blank line throw and an
            // empty buffer gives nullopt.
            ended_ = true;  // a close-delimited body ends with the close
        }
    }
}

}  // namespace ostrand::test
