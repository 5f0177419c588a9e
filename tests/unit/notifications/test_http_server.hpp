/*
 * Lets a test see what a webhook client really sends and control what it gets back. The acceptor
 * thread starts one thread per connection; that thread reads a request, stores a copy, asks the
 * responder for an Answer and acts on it. One mutex guards the stored requests, the connection
 * list and the counters, and one condition variable announces their changes to waiting tests and
 * held connections. The destructor stops and joins these threads, so a responder still blocked
 * delays it.
 */
#pragma once
// A loopback HTTP/1.1 server for webhook tests: records every request as received
// and answers as the test's responder says. Keep-alive connections, one request at
// a time per connection, one thread per connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrand::testing_http {

using Clock = std::chrono::steady_clock;

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Clock::time_point arrived;
    // Set in the server's stored copy just before the answer is sent. The copy given to the
    // responder has it empty, and it stays empty if no answer is written.
    std::optional<Clock::time_point> answered;

    // Names compare without regard to case, as HTTP requires, and the first match wins when a
    // header is repeated. The casts to unsigned char matter because tolower is undefined for
    // negative values.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < k.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(k[i])) ==
                       std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return v;
        }
        return std::nullopt;
    }
};

struct Answer {
    std::optional<std::string> bytes;  // nullopt: never answer
    bool then_hold = false;            // after writing, keep the connection open and silent
    // After writing, write `endless` over and over until the client goes away, then
    // close the connection.
    std::string endless;
};

// The extra headers are pasted in before Content-Length, so each must bring its own line ending,
// as in "Retry-After: 7\r\n". The length of 2 matches the body "ok" and lets the client reuse the
// connection.
inline Answer status(unsigned code, std::string extra_headers = {}) {
    return {"HTTP/1.1 " + std::to_string(code) + " Whatever\r\n" + extra_headers +
                "Content-Length: 2\r\n\r\nok",
            false};
}

// A latch the responder can wait on; the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns at once if the gate is already open, since the flag is checked before sleeping, and
    // false if it is still closed at the limit.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class Server {
public:
    // Called on the connection's thread, once per request, with the request and its
    // number (0 for the first request the server received).
    using Responder = std::function<Answer(const Request&, std::size_t)>;

    explicit Server(Responder respond) : respond_(std::move(respond)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port asks the system for a free one, and getsockname then reads which it was,
        // so servers in parallel tests don't collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("test server: cannot listen");
        port_ = ntohs(addr.sin_port);
        // Started last: the thread uses the listening socket and the other members. The socket
        // already listens, so a client may connect as soon as the constructor returns.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Server() {
        {
            // The flag and the shutdowns share one lock with accept_loop, so a new connection is
            // either in the list and shut down here or sees stopping_ and is closed there. The
            // lock must be released before the joins, as connection threads need it to finish.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
            changed_.notify_all();
        }
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
        // Joined first, because only the acceptor adds to threads_; after this the vector can be
        // walked without the lock.
        acceptor_.join();
        for (auto& t : threads_) t.join();
        // Closed only after the joins; closed earlier, a descriptor number could be reused while a
        // thread still works on it.
        for (int fd : connection_fds_) ::close(fd);
        ::close(listen_fd_);
    }

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts connections accepted so far, closed ones included, since descriptors stay in the list
    // until the destructor. Two requests over one kept-alive connection count as one.
    std::size_t connections() const {
        std::lock_guard lock(mutex_);
        return connection_fds_.size();
    }
    // Bytes written as endless bodies, once every connection writing one has
    // stopped: the client went away (or `limit` passed, which gives nullopt).
    std::optional<std::size_t> endless_bytes(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return endless_writers_ == 0; })) return std::nullopt;
        return endless_bytes_;
    }
    // Waits until `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            // Taken after accept returns, so the wait for a client doesn't block the other
            // threads.
            std::lock_guard lock(mutex_);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            connection_fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // Outlives a single request: bytes received beyond the current body are the start of the
        // next one.
        std::string buffer;
        auto fill = [&]() {
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the client closed its side, a negative value an error or the destructor's
            // shutdown; both end the connection's thread.
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        };
        for (;;) {
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!fill()) return;
            Request req = parse_head(buffer.substr(0, head_end));
            buffer.erase(0, head_end + 4);
            std::size_t length = 0;
            if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
            while (buffer.size() < length)
                if (!fill()) return;
            req.body = buffer.substr(0, length);
            buffer.erase(0, length);
            // Stamped once the whole body is in, so it marks the end of the request, not its first
            // byte.
            req.arrived = Clock::now();

            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                // Number and insertion share one lock, so the index equals the request's position.
                // It is used again after the send in place of a reference, which another
                // connection's push_back could invalidate.
                index = requests_.size();
                requests_.push_back(req);
                changed_.notify_all();
            }
            // Called without the lock, so a responder may wait on a Gate or read requests() while
            // other connections carry on.
            Answer answer = respond_(req, index);
            if (answer.bytes) {
                // Taken before the send: the client may read the answer (and start
                // its back-off) before this thread runs again.
                const auto sending = Clock::now();
                ::send(fd, answer.bytes->data(), answer.bytes->size(), MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                requests_[index].answered = sending;
                changed_.notify_all();
            }
            if (answer.bytes && !answer.endless.empty()) {
                write_endless(fd, answer.endless);
                return;
            }
            // Keeps the socket open and silent until the destructor sets stopping_, which is how a
            // test gets a client to run into its timeout.
            if (!answer.bytes || answer.then_hold) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_; });
                return;
            }
        }
    }

    void write_endless(int fd, const std::string& piece) {
        {
            std::lock_guard lock(mutex_);
            ++endless_writers_;
        }
        // Counts what the system accepted for sending, which can exceed what the client read. A
        // full socket buffer blocks send, so a client that stops reading also stops the count.
        std::size_t written = 0;
        for (;;) {
            const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_RDWR);
        std::lock_guard lock(mutex_);
        // Total and writer count change under one lock, so whoever sees no writers left also sees
        // these bytes.
        endless_bytes_ += written;
        --endless_writers_;
        changed_.notify_all();
    }

    static Request parse_head(const std::string& head) {
        Request req;
        std::size_t pos = head.find("\r\n");
        std::string line = head.substr(0, pos);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the target starts at 5 and is
        // 10 - 4 - 1 = 5 characters long.
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (pos != std::string::npos) {
            std::size_t start = pos + 2;
            // Moved on before the colon check, so skipping a line without a colon can't loop
            // forever. The last header has no line ending and runs to the end of the head.
            pos = head.find("\r\n", start);
            std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
            auto colon = h.find(':');
            if (colon == std::string::npos) continue;
            std::size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ') ++v;
            req.headers.emplace_back(h.substr(0, colon), h.substr(v));
        }
        return req;
    }

    // Runs on several connection threads, possibly at once, so state a responder shares between
    // calls needs its own guard.
    Responder respond_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    // Mutable, like the condition variable, so that the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<int> connection_fds_;
    std::size_t endless_writers_ = 0;
    std::size_t endless_bytes_ = 0;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace ostrand::testing_http
