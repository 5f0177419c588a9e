/*
 * Runs a blocking loopback HTTP server with one accepting thread and one thread per connection.
 * accept_loop hands an accepted descriptor to serve, which cuts requests out of the byte stream,
 * records them and sends back a status picked from redirects, script or default. The test's thread
 * and the server's threads share this state under mutex_, and changed_ wakes waiters when a
 * request is recorded, the hold changes or the server stops. Shutdown has a fixed order: set
 * stopping_, unblock the threads, join them, close the descriptors.
 */
#include "support/http_receiver.hpp"

#include <boost/beast/core/string.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrand::test {

namespace {

using boost::beast::iequals;

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Expects the header lines with their CRLFs but without the blank line. For "GET /a
// HTTP/1.1\r\nHost: x\r\n" pos starts at 15, the header is cut from 17 to 24, and the loop ends
// because 24 + 2 equals the size, 26.
ReceivedRequest parse_head(const std::string& head) {
    ReceivedRequest req;
    req.raw_head = head;
    std::size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    req.method = line.substr(0, sp1);
    // Without a second space the count becomes huge and substr clamps it to the end of the line,
    // so "GET /a" gives target "/a" and an empty version.
    if (sp1 != std::string::npos) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (sp2 != std::string::npos) req.version = line.substr(sp2 + 1);
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (h.empty()) break;
        auto colon = h.find(':');
        // A line without a colon is missing from headers but can still be seen in raw_head.
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(h.substr(0, colon), trim(std::string_view(h).substr(colon + 1)));
    }
    return req;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

HttpReceiver::HttpReceiver(unsigned status) : status_(status) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address still has port 0, so bind lets the system pick a free port and getsockname
    // writes the choice back into addr.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("http receiver: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpReceiver::~HttpReceiver() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a connection being accepted has two outcomes: it is already
        // in connection_fds_ and gets shut down below, or accept_loop sees the flag and closes it.
        stopping_ = true;
        changed_.notify_all();
        for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    // Joined before the connection threads, because accept_loop appends to threads_ and the next
    // loop walks that vector without the lock.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    // Closed after the joins, so a descriptor number cannot be reused while a thread still reads
    // from it.
    for (int fd : connection_fds_) ::close(fd);
    ::close(listen_fd_);
}

std::string HttpReceiver::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpReceiver::set_status(unsigned status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void HttpReceiver::script(std::vector<unsigned> statuses) {
    std::lock_guard lock(mutex_);
    // Stored reversed so that serve can take the next status with pop_back: {500, 500, 200} is
    // kept as {200, 500, 500}. What was left of an earlier script is dropped.
    script_.assign(statuses.rbegin(), statuses.rend());
}

void HttpReceiver::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
}

void HttpReceiver::redirect(std::string target, unsigned status, std::string location) {
    std::lock_guard lock(mutex_);
    redirects_[std::move(target)] = {status, std::move(location)};
}

std::vector<ReceivedRequest> HttpReceiver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpReceiver::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpReceiver::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // Descriptors stay in the vector until destruction, even after their connection ends, so
        // its size is the accept index, starting at 0.
        const std::size_t connection = connection_fds_.size();
        connection_fds_.push_back(fd);
        threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void HttpReceiver::serve(int fd, std::size_t connection) {
    std::string buffer;
    auto fill = [&] {
        char chunk[4096];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return;
        }
        // Keeps the last header's CRLF for parse_head, while the erase removes the whole four-byte
        // separator. Bytes after it belong to the body or to the next request.
        ReceivedRequest req = parse_head(buffer.substr(0, head_end + 2));
        buffer.erase(0, head_end + 4);
        std::size_t length = 0;
        if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
        while (buffer.size() < length) {
            if (!fill()) return;
        }
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        req.connection = connection;
        req.received_at = std::chrono::steady_clock::now();

        unsigned status;
        std::string extra_headers;
        {
            std::unique_lock lock(mutex_);
            std::optional<unsigned> scripted;
            // A redirected request leaves the script untouched, so its next status goes to a later
            // request.
            if (auto it = redirects_.find(req.target); it != redirects_.end()) {
                scripted = it->second.first;
                extra_headers = "Location: " + it->second.second + "\r\n";
            } else if (!script_.empty()) {
                scripted = script_.back();
                script_.pop_back();
            }
            requests_.push_back(std::move(req));
            changed_.notify_all();
            // A redirect or scripted status was fixed before this wait, but status_ is read after
            // it, so set_status during a hold changes the answer to waiting requests that have
            // neither.
            changed_.wait(lock, [&] { return !held_ || stopping_; });
            if (stopping_) return;
            status = scripted.value_or(status_);
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" + extra_headers +
                                   "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
}

}  // namespace ostrand::test
