#pragma once
// A loopback HTTP/1.1 server that records every request exactly as it arrived and
// answers each with a status the test chooses, for checking what a client sends.
//
//   test::HttpReceiver hook;                        // listens on 127.0.0.1:<ephemeral>
//   ... point the client at hook.url("/hook") ...
//   ASSERT_TRUE(hook.wait_for_requests(1));
//   auto r = hook.requests()[0];                    // method, target, headers, body, raw head
//   hook.set_status(500);                           // later requests get 500
//   hook.hold(true);                                // record, but answer only after hold(false)
//   hook.script({500, 500, 200});                    // the next requests' statuses, in turn
//   hook.redirect("/hook", 307, "/final");          // requests for /hook get 307 to /final
//
// Requests are read by Content-Length; connections are kept alive and served one
// request at a time, one thread per connection. The answer carries a short body.

#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrand::test {

struct ReceivedRequest {
    std::string raw_head;  // request line and header lines, CRLFs included, up to the blank line
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::size_t connection = 0;  // which connection carried it, in accept order
    std::chrono::steady_clock::time_point received_at;  // when its body was complete

    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpReceiver {
public:
    explicit HttpReceiver(unsigned status = 200);
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;

    // The status of answers from now on.
    void set_status(unsigned status);
    // The statuses of the next requests, one each in turn; after them, set_status's.
    void script(std::vector<unsigned> statuses);
    // While held, requests are recorded but not answered; releasing answers the
    // waiting ones.
    void hold(bool held);
    // From now on requests whose target is `target` are answered `status` with
    // "Location: `location`" (sent as it is), before any script or set_status.
    void redirect(std::string target, unsigned status, std::string location);

    std::vector<ReceivedRequest> requests() const;
    // Waits until at least `n` requests have arrived; false on timeout.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    void accept_loop();
    void serve(int fd, std::size_t connection);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned status_;
    std::vector<unsigned> script_;  // next statuses, first at the back
    std::map<std::string, std::pair<unsigned, std::string>> redirects_;  // target: status, Location
    std::vector<ReceivedRequest> requests_;
    std::vector<int> connection_fds_;
    std::vector<std::thread> threads_;
    bool held_ = false;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace ostrand::test
