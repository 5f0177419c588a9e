/*
 * Sends HTTP/1.x requests over a loopback socket and parses the replies by hand, so tests can also
 * send raw bytes, read single chunks or break the connection off. Everything received goes through
 * fill() into buf_, and the readers cut lines and byte counts from its front. What one reader
 * leaves in buf_ belongs to the next, so they must be called in the order of the bytes on the
 * wire. Deadlines are fixed once per public call and passed down, so many small reads cannot
 * stretch a timeout.
 */
#include "support/http_client.hpp"

#include <boost/beast/core/string.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrand::test {

namespace {

using Clock = std::chrono::steady_clock;

using boost::beast::iequals;

// The result is a view into the caller's characters and must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 with errno set when the connection fails, so can_connect() can answer false where the
// constructor throws. Failing to create the socket throws in both cases.
int connect_loopback(std::uint16_t port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw HttpClientError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    sockaddr_in6 addr6{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(port);
    addr6.sin6_addr = in6addr_loopback;
    const int connected =
        ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
             : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected != 0) {
        // close() may overwrite errno, which the constructor needs for its message.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // Turns off Nagle's algorithm, so small pieces sent one after another are not held back for
    // acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// Names match without regard to case; of a repeated header the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

bool can_connect(std::uint16_t port, bool ipv6) {
    int fd = connect_loopback(port, ipv6);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

HttpClient::HttpClient(std::uint16_t port, bool ipv6) : fd_(connect_loopback(port, ipv6)) {
    if (fd_ < 0) {
        throw HttpClientError(std::string(ipv6 ? "connect to [::1]:" : "connect to 127.0.0.1:") + std::to_string(port) + ": " +
                              std::strerror(errno));
    }
}

HttpClient::~HttpClient() { close(); }

// The source is left with -1, so its destructor does not close the descriptor now owned here.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buf_ = std::move(other.buf_);
    }
    return *this;
}

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing; closing the old number again could hit an unrelated
    // descriptor that has since reused it.
    fd_ = -1;
}

void HttpClient::reset() {
    if (fd_ < 0) return;
    // A zero linger time makes close() abort the connection.
    ::linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

// Ends only the sending side: the server sees the end of input, while its reply can still be read.
void HttpClient::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpClient::send(std::string_view bytes) {
    if (fd_ < 0) throw HttpClientError("send on a closed client");
    while (!bytes.empty()) {
        // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE, which by default ends the
        // process.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw HttpClientError(std::string("send: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target,
                                 std::string_view body, const Headers& headers,
                                 std::string_view version, std::chrono::milliseconds timeout) {
    std::string text;
    text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    text.append("Host: 127.0.0.1\r\n");
    for (const auto& [n, v] : headers) text.append(n).append(": ").append(v).append("\r\n");
    // An empty POST or PUT still states a length of 0, while a GET without a body sends no length
    // at all.
    if (!body.empty() || method == "POST" || method == "PUT")
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    send(text);
    return read_response(method == "HEAD", timeout);
}

// Appends the bytes of one read to buf_. False means the server closed or reset the connection; a
// timeout or any other error throws.
bool HttpClient::fill(Clock::time_point deadline) {
    if (fd_ < 0) throw HttpClientError("read on a closed client");
    for (;;) {
        // Worked out anew in each round, so an interrupted wait does not extend the deadline. At 0
        // ms left, poll still picks up data that is already there.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) throw HttpClientError("timed out waiting for the server");
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw HttpClientError(std::string("poll: ") + std::strerror(errno));
        }
        if (r == 0) throw HttpClientError("timed out waiting for the server");
        char chunk[16384];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNRESET) return false;
            throw HttpClientError(std::string("recv: ") + std::strerror(errno));
        }
        if (n == 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// Removes the line and its CRLF from buf_ but returns it without the CRLF: "5\r\nhello" gives "5"
// and leaves "hello".
std::string HttpClient::read_line(Clock::time_point deadline) {
    for (;;) {
        auto eol = buf_.find("\r\n");
        if (eol != std::string::npos) {
            std::string line = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            return line;
        }
        if (!fill(deadline)) throw HttpClientError("connection closed in the middle of a line");
    }
}

// Bytes beyond n stay in buf_ for the next reader; when enough are buffered, the socket is not
// touched.
std::string HttpClient::take(std::size_t n, Clock::time_point deadline) {
    while (buf_.size() < n) {
        if (!fill(deadline)) throw HttpClientError("connection closed before the body ended");
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

HttpResponse HttpClient::read_head_until(Clock::time_point deadline) {
    HttpResponse r;
    // The first line must be there; a close before it is an error of its own.
    while (buf_.find("\r\n") == std::string::npos) {
        if (!fill(deadline)) {
            throw HttpClientError(buf_.empty() ? "connection closed without a reply"
                                               : "connection closed in the status line");
        }
    }
    std::string status_line = read_line(deadline);
    auto sp1 = status_line.find(' ');
    if (sp1 == std::string::npos || status_line.rfind("HTTP/", 0) != 0)
        throw HttpClientError("malformed status line: " + status_line);
    r.version = status_line.substr(0, sp1);
    auto sp2 = status_line.find(' ', sp1 + 1);
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so this reads 3 characters from 9.
    // Without a reason phrase sp2 is npos and the substring runs to the end of the line.
    r.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
    for (;;) {
        std::string line = read_line(deadline);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string::npos) throw HttpClientError("malformed header line: " + line);
        r.headers.emplace_back(line.substr(0, colon),
                               std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    auto te = r.header("transfer-encoding");
    r.chunked = te && iequals(trim(*te), "chunked");
    return r;
}

HttpResponse HttpClient::read_head(std::chrono::milliseconds timeout) {
    return read_head_until(Clock::now() + timeout);
}

std::string HttpClient::read_chunk(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string size_line = read_line(deadline);
    auto ext = size_line.find(';');
    std::size_t size = 0;
    try {
        // The size is hexadecimal and an extension after ';' is cut off: "1a;x=y" means 26 bytes.
        // Without a ';' the whole line is used.
        size = std::stoul(size_line.substr(0, ext), nullptr, 16);
    } catch (const std::exception&) {
        throw HttpClientError("malformed chunk size: " + size_line);
    }
    if (size == 0) {
        // Drops trailer lines up to the empty one that ends the body; left in buf_, they would be
        // taken for the next reply's status line. The empty result then marks the last chunk.
        while (!read_line(deadline).empty()) {
        }
        return {};
    }
    std::string data = take(size, deadline);
    if (!read_line(deadline).empty()) throw HttpClientError("chunk data not followed by CRLF");
    return data;
}

HttpResponse HttpClient::read_response(bool head_request, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Interim 1xx replies are skipped under the same deadline, except 101, which is the final
    // answer to an upgrade.
    HttpResponse r = read_head_until(deadline);
    while (r.status >= 100 && r.status < 200 && r.status != 101) r = read_head_until(deadline);

    // These replies have no body even if they carry a Content-Length, so waiting for one would run
    // into the timeout.
    if (head_request || r.status == 204 || r.status == 304) return r;
    if (r.chunked) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // read_chunk() takes a duration, so it gets what is left of the deadline, at least 0;
            // chunks already in buf_ can still be read then.
            std::string piece = read_chunk(std::max(left, std::chrono::milliseconds(0)));
            if (piece.empty()) break;
            r.body += piece;
        }
    } else if (auto length = r.header("content-length")) {
        r.body = take(std::stoull(*length), deadline);
    } else {
        // With neither chunks nor a length, the body ends where the connection does.
        while (fill(deadline)) {
        }
        r.body = std::move(buf_);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buf_.clear();
    }
    return r;
}

// Hands over buffered bytes at once, otherwise waits for one read. An empty result means the
// connection was closed; a timeout throws.
std::string HttpClient::read_some(std::chrono::milliseconds timeout) {
    if (buf_.empty() && !fill(Clock::now() + timeout)) return {};
    return std::exchange(buf_, {});
}

std::string HttpClient::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    return take(n, Clock::now() + timeout);
}

// Discards what still arrives until the server closes or resets the connection. A timeout gives
// false, as does a client that is already closed, because fill() throws for both.
bool HttpClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    try {
        while (fill(deadline)) buf_.clear();
        return true;
    } catch (const HttpClientError&) {
        return false;
    }
}

}  // namespace ostrand::test
