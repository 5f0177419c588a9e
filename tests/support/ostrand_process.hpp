#pragma once
// The ostrand executable as a child process, for integration tests.
//
//   auto port = test::free_port();
//   test::OstrandProcess s({"NWC_URI=" + wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port)});
//   ASSERT_TRUE(s.wait_until_serving(port));            // start line written, port accepts
//   ... test::HttpClient c(port); ...
//   EXPECT_TRUE(s.wait_for_output("request failed: x"));  // stdout so far holds the text
//   s.interrupt();                                        // SIGINT: orderly stop
//   auto r = s.wait();                                    // exit status and all output
//
// The child runs with exactly the given environment (raw "NAME=value" entries, nothing
// inherited) in the given working directory. A reader thread drains its stdout and stderr
// all the time, so a chatty service never blocks on a full pipe. The child gets SIGKILL if
// the test binary dies, and when the object is destroyed while it still runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace ostrand::test {

// A TCP port that was free a moment ago: bound on 0.0.0.0 with port 0, then released.
std::uint16_t free_port();

// The executable under test: $OSTRAND_TEST_BINARY when set (a sanitizer build's ostrand,
// driven by these tests built normally), else this build tree's own.
const char* ostrand_binary();

// Whether the running process `pid` carries AddressSanitizer (its runtime is mapped).
bool runs_under_asan(pid_t pid);

struct OstrandExit {
    bool exited = false;  // ended by exit() rather than a signal
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal otherwise
    std::string out;      // all of stdout
    std::string err;      // all of stderr
};

// Runs `ostrand <args>` (a command such as "doctor") to its end: its exit status and all
// its output; SIGKILL after `timeout`.
OstrandExit run_ostrand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

class OstrandProcess {
public:
    // Starts ostrand_binary() with `args` after its name; throws std::runtime_error when it
    // cannot be started.
    explicit OstrandProcess(const std::vector<std::string>& env,
                            const std::filesystem::path& cwd = std::filesystem::temp_directory_path(),
                            const std::vector<std::string>& args = {});
    ~OstrandProcess();
    OstrandProcess(OstrandProcess&&) noexcept;
    OstrandProcess& operator=(OstrandProcess&&) noexcept;
    OstrandProcess(const OstrandProcess&) = delete;
    OstrandProcess& operator=(const OstrandProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until stdout, from byte `from` on, holds `text`; false on timeout or once stdout
    // has closed without it. `from` lets a test look only at what its own requests caused.
    bool wait_for_output(std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                         std::size_t from = 0) const;
    // Waits for the "starting ostrand on <host>:<port>" line and then until the port
    // accepts connections on loopback (on [::1] when `host` is an IPv6 one in
    // brackets); false on timeout or if the service ended.
    bool wait_until_serving(std::uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(15000),
                            std::string_view host = "0.0.0.0") const;

    // Output captured so far.
    std::string out() const;
    std::string err() const;

    void signal(int sig) const;
    void interrupt() const;  // SIGINT

    // Waits for the process to end and for all its output; SIGKILL after `timeout` (the
    // returned outcome then shows the signal). Later calls return the same outcome.
    OstrandExit wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

private:
    struct Output {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::string out;
        std::string err;
        bool closed = false;  // both pipes reached end of stream
    };

    void kill_and_reap();

    pid_t pid_ = -1;
    std::shared_ptr<Output> output_;
    std::thread reader_;
    OstrandExit exit_;
    bool reaped_ = false;
};

}  // namespace ostrand::test
