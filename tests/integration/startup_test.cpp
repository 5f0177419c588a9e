// The executable from the outside: configuration faults, the log output, exit
// statuses, the bind failure and the interrupt signal.

#include "support/http_client.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <initializer_list>
#include <thread>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Output gathers here while the process runs, and the first three fields are set once it has been
// reaped. A process ended by SIGTERM gives exited false, status -1 and signal SIGTERM; a normal
// end with 0 gives exited true, status 0 and signal 0.
struct Outcome {
    bool exited = false;
    int status = -1;  // exit status when exited
    int signal = 0;   // terminating signal otherwise
    std::string out;
    std::string err;
};

// The service as a child process with exactly the given environment (entries are
// raw "NAME=value" bytes) and working directory; stdout and stderr captured.
class Service {
public:
    // Returns as soon as the fork has succeeded, so a directory that can't be entered or a binary
    // that can't be run does not throw here: it shows later as exit status 127 in the Outcome.
    explicit Service(const std::vector<std::string>& env, const fs::path& cwd = fs::temp_directory_path()) {
        int out[2], err[2];
        // Close-on-exec makes the child's original pipe descriptors vanish at execve, while the
        // dup2 copies on 1 and 2 do not carry the flag and survive. An extra write end left open
        // anywhere would keep the reader from ever seeing end of output.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const char* binary = test::ostrand_binary();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            // execve takes a null-terminated array of pointers. They point into the strings of
            // `env`, which stay alive in the child until the exec, and the bytes go through
            // untouched, even when they are not valid UTF-8.
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(binary), nullptr};
            ::execve(binary, argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        // The parent has just closed its own write ends, so once the child's are gone a read
        // returns 0, which is how pump() learns that the output has ended.
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    // Covers tests that leave early, for example through a failed ASSERT: a process not yet reaped
    // by wait() is killed and reaped, so none outlives its test.
    ~Service() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Reads stdout until it holds `text`; false on timeout or end of output.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        // Searches everything read since the start, so text that arrived during an earlier call is
        // found at once without reading. It also means that a second occurrence of a line can't be
        // awaited this way.
        while (outcome_.out.find(text) == std::string::npos) {
            if (!pump(deadline)) return false;
        }
        return true;
    }
    // Reads stdout until `pattern` matches somewhere in it; its first group, or
    // nullopt on timeout or end of output.
    std::optional<std::string> wait_for_match(const std::regex& pattern, std::chrono::milliseconds timeout = 10s) {
        // An absolute deadline: each pump() gets only the time that is left, so a service that
        // keeps writing can't stretch the timeout.
        auto deadline = Clock::now() + timeout;
        std::smatch match;
        // `match` holds iterators into outcome_.out, which pump() may reallocate. That is fine
        // because each round searches anew, and after a successful search nothing is read before
        // the group is copied out.
        while (!std::regex_search(outcome_.out, match, pattern)) {
            if (!pump(deadline)) return std::nullopt;
        }
        return match.str(1);
    }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Waits for the process to end and all its output; kills it after `timeout`.
    Outcome wait(std::chrono::milliseconds timeout = 20s) {
        auto deadline = Clock::now() + timeout;
        // Ends either because both pipes are closed or because time ran out; the check below tells
        // the two apart. Reading both pipes to the end also keeps the child from blocking on a
        // full pipe.
        while (pump(deadline)) {
        }
        int status = 0;
        // Skipped when the process was reaped before, so a second call returns the same outcome.
        if (pid_ > 0) {
            // A descriptor still open means the loop stopped at the deadline and not at end of
            // output. The kill comes before waitpid, which would otherwise block for as long as
            // the process runs.
            if (out_fd_ >= 0 || err_fd_ >= 0 || Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ADD_FAILURE() << "the service did not end in time; stdout:\n" << outcome_.out;
            }
            ::waitpid(pid_, &status, 0);
            // From here on the destructor must not signal this number: once reaped, the system may
            // give it to another process.
            pid_ = -1;
            outcome_.exited = WIFEXITED(status);
            outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        return outcome_;
    }

private:
    // Reads whatever is available; false once both pipes are closed or at the deadline.
    bool pump(Clock::time_point deadline) {
        std::vector<pollfd> fds;
        if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
        if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
        if (fds.empty()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        // Zero is a timeout and ends the wait. An interrupted poll returns true instead, so that
        // the caller tries again with the same deadline.
        if (r <= 0) return r < 0 && errno == EINTR;
        for (auto& p : fds) {
            // When the writer has gone and nothing is left to read, poll may report POLLHUP
            // without POLLIN. Passing over it would leave the descriptor open and make poll return
            // at once, again and again, until the deadline.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            // Output beyond 4096 bytes stays in the pipe, and the next round's poll returns at
            // once for it.
            auto n = ::read(p.fd, buf, sizeof buf);
            auto& sink = p.fd == out_fd_ ? outcome_.out : outcome_.err;
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
            } else {
                // A reference to the member, so that the -1 set below reaches out_fd_ or err_fd_
                // itself; the next round then leaves this pipe out, and the destructor does not
                // close it again.
                int& fd = p.fd == out_fd_ ? out_fd_ : err_fd_;
                ::close(fd);
                fd = -1;
            }
        }
        return true;
    }

    // In these three fields -1 means nothing left to do: no process to reap, or a pipe already
    // closed.
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    Outcome outcome_;
};

// For runs expected to end by themselves. One that is still going after wait()'s default 20 s is
// killed and recorded as a test failure.
Outcome run_service(const std::vector<std::string>& env, const fs::path& cwd = fs::temp_directory_path()) {
    Service s(env, cwd);
    return s.wait();
}

// A fresh directory that is removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the unique name over the X characters in place, so it needs a writable
        // buffer, and the path is taken from that buffer afterwards.
        std::string tmpl = (fs::temp_directory_path() / "ostrand-startup-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const std::string wallet_key(64, 'a');
// Besides making the URIs complete, this is the text the tests search for in stdout and stderr to
// show that it was not printed.
const std::string secret = "5ec3068a055cd9d738dbbfb559de5eb26b03af737e775451b98483444d03f75b";

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then tells
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A URI that parses but whose relay refuses connections: the subscription fails.
std::string unreachable_uri() {
    return "nostr+walletconnect://" + wallet_key + "?relay=ws%3A%2F%2F127.0.0.1%3A" +
           std::to_string(closed_port()) + "&secret=" + secret;
}

TEST(Startup, MissingUriIsFatalBeforeAnyLogLine) {
    // An empty environment, not the test's own. The run starts in the temporary directory, and
    // since .env files in parent directories are read too, the result relies on none there or
    // above it setting NWC_URI.
    auto r = run_service({});
    EXPECT_TRUE(r.exited);
    // Across these tests 101 is the status for unusable configuration, while 1 is for a start that
    // fails later, at the subscription or the bind.
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("NWC_URI environment variable is required: NotPresent"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Startup, UnusableWorkerCountIsFatalBeforeAnythingElse) {
    // NWC_URI is missing as well, so the run has two faults, and the test shows which one is
    // reported.
    auto r = run_service({"OSTRAND_WORKER_THREADS=0", "NO_COLOR=1"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("Failed building the Runtime: OSTRAND_WORKER_THREADS must be a number"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("NWC_URI"), std::string::npos) << r.err;  // nothing read after it
    EXPECT_EQ(r.out, "");
}

TEST(Startup, UnusableHttpLimitIsFatalAndNamesTheVariable) {
    for (const char* entry : {"OSTRAND_IDLE_TIMEOUT=soon", "OSTRAND_MAX_CONNECTIONS=0",
                              "OSTRAND_BODY_MEMORY=1k"}) {
        SCOPED_TRACE(entry);
        // The part before the equals sign: "OSTRAND_IDLE_TIMEOUT=soon" gives
        // "OSTRAND_IDLE_TIMEOUT", which the message must name.
        const std::string name = std::string(entry).substr(0, std::string(entry).find('='));
        // The URI parses, so the entry under test is the only configuration fault. Were it
        // accepted, the run would go on to the refused subscription and end with 1 instead of 101.
        auto r = run_service({entry, "NWC_URI=" + unreachable_uri(), "NO_COLOR=1"});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 101);
        EXPECT_NE(r.err.find(name + " must be a whole number"), std::string::npos) << r.err;
    }
}

TEST(Startup, UnusableOptionalSettingIsFatalAndNamesTheVariable) {
    // An empty value counts as set and is refused here, unlike an empty NWC_TIMEOUT, which falls
    // back to its default.
    const std::pair<const char*, const char*> cases[] = {
        {"OSTRAND_STOP_ON_SIGTERM", "yes"},  {"OSTRAND_STOP_ON_SIGTERM", "2"},
        {"OSTRAND_STOP_ON_SIGTERM", ""},     {"OSTRAND_IDEMPOTENCY", "always"},
        {"OSTRAND_IDEMPOTENCY", ""},         {"OSTRAND_IDEMPOTENCY_TTL", "0"},
        {"OSTRAND_IDEMPOTENCY_TTL", "1d"},   {"OSTRAND_IDEMPOTENCY_TTL", "2592001"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        auto r = run_service({std::string(name) + "=" + value, "NWC_URI=" + unreachable_uri(), "NO_COLOR=1"});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 101);
        EXPECT_NE(r.err.find(std::string(name) + " must be"), std::string::npos) << r.err;
    }
}

TEST(Startup, UnusableUriIsFatalAndNeverShowsTheSecret) {
    const std::string relay = "relay=ws%3A%2F%2F127.0.0.1%3A1";
    // Faults in different parts of the URI: secret, key, scheme, relay, and at last a string that
    // is no URI at all. Where the secret is present, an error that quoted its input would reveal
    // it.
    const std::vector<std::string> uris = {
        "nostr+walletconnect://" + wallet_key + "?" + relay,  // no secret
        "nostr+walletconnect://nothex?" + relay + "&secret=" + secret,
        "https://" + wallet_key + "?" + relay + "&secret=" + secret,
        "nostr+walletconnect://" + wallet_key + "?secret=" + secret,  // no relay
        "nostr+walletconnect://" + wallet_key + "?" + relay + "&secret=" + secret + "zz",
        "garbage " + secret,
    };
    for (const auto& uri : uris) {
        SCOPED_TRACE(uri);
        auto r = run_service({"NWC_URI=" + uri, "NO_COLOR=1"});
        EXPECT_EQ(r.status, 101);
        EXPECT_NE(r.err.find("failed to parse NWC_URI: "), std::string::npos) << r.err;
        // A substring search, so it also catches the case with "zz" appended, should the message
        // quote that longer value.
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.out, "");  // no "NWC timeout" line: the run ended first
    }
}

TEST(Startup, NonUnicodeUriIsFatalWithoutEchoingIt) {
    // The bytes ff and fe never occur in valid UTF-8. The secret stands before them, so a message
    // echoing even the readable part of the value would be caught.
    std::string raw = "NWC_URI=nostr+walletconnect://" + wallet_key + "?secret=" + secret + "\xff\xfe";
    auto r = run_service({raw});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("NWC_URI environment variable is required: NotUnicode"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Startup, DotenvInAParentDirectoryIsRead) {
    TempDir dir;
    fs::create_directories(dir.path / "sub" / "deeper");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the service starts.
    std::ofstream(dir.path / ".env") << "# settings\nNWC_URI=not-a-uri\n";
    auto r = run_service({}, dir.path / "sub" / "deeper");
    EXPECT_EQ(r.status, 101);
    // A parse error proves that the file two levels up was read: without it the message would be
    // the NotPresent one for a missing variable.
    EXPECT_NE(r.err.find("failed to parse NWC_URI: "), std::string::npos) << r.err;

    // The real environment wins over the file.
    auto env_wins = run_service({"NWC_URI=" + unreachable_uri(), "NO_COLOR=1"}, dir.path / "sub");
    // Status 1 means the URI parsed and only the subscription failed. Had the file's "not-a-uri"
    // won, the status would be 101.
    EXPECT_EQ(env_wins.status, 1);
    EXPECT_NE(env_wins.out.find("NWC timeout: 30s"), std::string::npos) << env_wins.out;
}

TEST(Startup, FailedSubscriptionEndsWithStatus1) {
    auto r = run_service({"NWC_URI=" + unreachable_uri(), "NO_COLOR=1", "PORT=0"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can only match at the very start, so this requires stderr to begin
    // with "Error: ".
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // Neither line may appear: the service gets as far as announcing its port only after the
    // subscription has succeeded.
    EXPECT_EQ(r.out.find("subscribed to wallet notifications"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("starting ostrand"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos);
    EXPECT_EQ(r.out.find(secret), std::string::npos);
}

TEST(Startup, TimeoutNumberSyntax) {
    struct Case {
        const char* value;  // nullptr: not set
        const char* seconds;
    };
    // Accepted are decimal digits with at most one leading plus, up to 18446744073709551615, which
    // is 2^64 - 1. Anything else, one more than that included, gives the default of 30 without an
    // error. Zero is a value of its own and does not mean the default.
    const Case cases[] = {
        {nullptr, "30"}, {"45", "45"}, {"+45", "45"}, {"0", "0"}, {"007", "7"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "30"}, {" 45", "30"}, {"45 ", "30"}, {"45s", "30"},
        {"-1", "30"}, {"4.5", "30"}, {"", "30"}, {"+", "30"}, {"++1", "30"}, {"1_000", "30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(not set)");
        std::vector<std::string> env = {"NWC_URI=" + unreachable_uri(), "NO_COLOR=1"};
        if (c.value) env.push_back(std::string("NWC_TIMEOUT=") + c.value);
        auto r = run_service(env);
        // Even an unusable timeout is not fatal: the run goes on and ends at the unreachable
        // relay.
        EXPECT_EQ(r.status, 1);
        // The text around the number fixes it from both sides: "007" must print as exactly "7s",
        // and "45s" must not come out as "45ss".
        EXPECT_NE(r.out.find(std::string(" INFO ostrand: NWC timeout: ") + c.seconds + "s\n"),
                  std::string::npos)
            << r.out;
    }
}

TEST(Startup, LogLineLayoutColourAndFilter) {
    // Six digits of fractional seconds, then Z, then two spaces before INFO. regex_match has to
    // cover the whole line, so any extra character fails.
    const std::regex plain_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ostrand: NWC timeout: 30s$)");
    const std::string uri = "NWC_URI=" + unreachable_uri();

    auto plain = run_service({uri, "NO_COLOR=1"});
    auto first_line = plain.out.substr(0, plain.out.find('\n'));
    EXPECT_TRUE(std::regex_match(first_line, plain_line)) << first_line;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);

    // NO_COLOR set to nothing acts as if it were not set. Stdout is a pipe in these runs, so
    // colour does not depend on a terminal. The list type is spelled out because it can't be
    // deduced from a string and nullptr together.
    for (const char* no_color : std::initializer_list<const char*>{"NO_COLOR=", nullptr}) {
        std::vector<std::string> env = {uri};
        if (no_color) env.push_back(no_color);
        auto coloured = run_service(env);
        EXPECT_NE(coloured.out.find("\x1b["), std::string::npos) << coloured.out;
        EXPECT_NE(coloured.out.find("NWC timeout: 30s"), std::string::npos);
    }

    struct Case {
        const char* filter;
        bool timeout_line;
    };
    // The timeout line is INFO from the target ostrand, so "ostrand=warn" hides it, and "nwc=info"
    // does too because it enables only another target.
    const Case cases[] = {
        {"ostrand=warn", false},
        {"nwc=info", false},
        {"ostrand=debug", true},
        {"ostrand=warn,bogus=loud", true},  // one bad directive: the built-in filter
        {"==", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto r = run_service({uri, "NO_COLOR=1", std::string("OSTRAND_LOG=") + c.filter});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("NWC timeout: 30s") != std::string::npos, c.timeout_line) << r.out;
    }
}

// --- With a real relay and wallet service -------------------------------------

struct Peers {
    // Members are initialised in the order declared, and the wallet needs the relay's url, so the
    // relay has to stay first. Destruction runs the other way round, so the wallet goes before its
    // relay.
    test::RelayProcess relay = test::RelayProcess::start();
    test::WalletProcess wallet = test::WalletProcess::start({relay.url});
};

std::vector<std::string> service_env(const Peers& peers, std::uint16_t port) {
    // NO_COLOR keeps escape sequences out of the log lines that the tests search for.
    return {"NWC_URI=" + peers.wallet.uri, "NO_COLOR=1", "PORT=" + std::to_string(port)};
}

TEST(StartupWithPeers, StartupLinesThenOrderlyStopOnSigint) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    // A port fixed beforehand, so that the exact start line is known before the service runs.
    const auto port = closed_port();
    auto env = service_env(peers, port);
    // Set but empty still counts as enabled; the list of startup lines below expects "webhook
    // enabled: " with nothing after it.
    env.push_back("WEBHOOK_URL=");
    Service s(env);
    const std::string start_line = "starting ostrand on 0.0.0.0:" + std::to_string(port);
    ASSERT_TRUE(s.wait_for_output(start_line));

    // Wait until the port answers, then hold a request in progress across SIGINT.
    test::HttpClient probe = [&] {
        // Up to 200 tries 10 ms apart, about 2 s. With a fixed port the start line alone does not
        // prove that the socket listens, since it is also logged when the bind then fails.
        for (int i = 0; i < 200; ++i) {
            if (test::can_connect(port)) break;
            std::this_thread::sleep_for(10ms);
        }
        return test::HttpClient(port);
    }();
    // This leaves a connection that has done its work and sits idle, to contrast with the busy one
    // at the stop. It is also the first request the wallet sees.
    EXPECT_EQ(probe.request("GET", "/balance").status, 200);

    peers.wallet.script("get_balance", {{"delay_ms", 1000}});
    test::HttpClient busy(port);
    busy.send("GET /balance HTTP/1.1\r\nHost: x\r\n\r\n");
    // The probe's request was the first and the busy one is the second, so the signal goes out
    // only when the busy request has reached the wallet and is truly in progress.
    peers.wallet.wait_requests(2);
    s.signal(SIGINT);
    // Seeing this line first makes sure that the second SIGINT arrives during the stop and is not
    // merged with the first.
    ASSERT_TRUE(s.wait_for_output("shutting down"));
    s.signal(SIGINT);  // no effect: the stop under way goes on
    EXPECT_TRUE(probe.wait_closed(2s));  // idle connection closed at once
    auto reply = busy.read_response(false, 5s);
    EXPECT_EQ(reply.status, 200);
    // The wallet's 1234000 millisatoshis divided by 1000 are the 1234 satoshis.
    EXPECT_EQ(reply.body, R"({"balance_msats":1234000,"balance_sats":1234})");

    auto r = s.wait();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(test::can_connect(port));

    // The startup lines, in order.
    const std::vector<std::string> lines = {
        " INFO ostrand: NWC timeout: 30s",
        " INFO nwc: Subscribing to wallet notifications...",
        " INFO nwc: Successfully subscribed to notifications",
        " INFO ostrand: subscribed to wallet notifications",
        " INFO ostrand: webhook enabled: \n",
        " INFO ostrand: " + start_line + "\n",
        " INFO ostrand: shutting down\n",
    };
    // Each search starts where the previous line was found, which checks the order and not just
    // the presence. A missing line leaves the position alone, so the lines after it are still
    // checked.
    std::size_t at = 0;
    for (const auto& line : lines) {
        auto found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << r.out;
        if (found != std::string::npos) at = found;
    }
    // Looks for everything from "secret=" to the end of the wallet's URI.
    EXPECT_EQ(r.out.find(peers.wallet.uri.substr(peers.wallet.uri.find("secret="))), std::string::npos);
}

TEST(StartupWithPeers, PortInUseEndsWithStatus1AfterTheStartLine) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto port = ntohs(addr.sin_port);

    auto r = run_service(service_env(peers, port));
    ::close(holder);
    EXPECT_EQ(r.status, 1);
    // With a fixed port the start line precedes the bind, so it appears even though the bind
    // fails.
    EXPECT_NE(r.out.find("starting ostrand on 0.0.0.0:" + std::to_string(port)), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "Error: Address already in use\n");
}

// PORT=0 takes a port the system chooses; the start line names that port, at the
// same place among the startup lines as a fixed port's, and never port 0.
TEST(StartupWithPeers, PortZeroStartLineNamesTheBoundPort) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    Service s(service_env(peers, 0));
    // The newline in the pattern matters: output arrives in pieces, and without it a read that
    // ended after "4012" of port 40123 would match with a wrong port.
    const auto port_text = s.wait_for_match(std::regex(R"( INFO ostrand: starting ostrand on 0\.0\.0\.0:(\d+)\n)"));
    ASSERT_TRUE(port_text);
    const auto port = static_cast<std::uint16_t>(std::stoul(*port_text));
    ASSERT_NE(port, 0);
    // The line comes once the socket listens: a connection made now is accepted.
    test::HttpClient client(port);
    const auto reply = client.request("GET", "/balance");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"balance_msats":1234000,"balance_sats":1234})");

    s.signal(SIGINT);
    auto r = s.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("0.0.0.0:0\n"), std::string::npos) << r.out;
    const std::string start_line = " INFO ostrand: starting ostrand on 0.0.0.0:" + *port_text + "\n";
    const auto subscribed = r.out.find(" INFO ostrand: subscribed to wallet notifications\n");
    const auto started = r.out.find(start_line);
    ASSERT_NE(subscribed, std::string::npos) << r.out;
    // The start line is known to be present, since its port was taken from it above; only its
    // place is in question here.
    EXPECT_GT(started, subscribed) << r.out;
    // Starting one past the first occurrence finds only a second one.
    EXPECT_EQ(r.out.find(start_line, started + 1), std::string::npos) << "logged twice:\n" << r.out;
}

// The service raises its soft limit of open files to the hard limit: started here
// with a low soft limit, it runs with soft == hard.
TEST(StartupWithPeers, OpenFileSoftLimitIsRaisedToTheHardLimit) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    // Below 2 there is no soft limit that is both at least 1 and less than the hard one.
    if (ours.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = ours;
    // A hard limit of 1024 gives 256, and one of 100 gives 99: always below the hard limit, so
    // that a raise can be seen.
    lowered.rlim_cur = std::min<rlim_t>(256, ours.rlim_max - 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Optional, so that the service can be started after the limit is lowered and still outlive
    // the try block.
    std::optional<Service> s;
    try {
        // The child inherits the lowered limits at the fork. Restoring the test's own afterwards
        // does not touch the child's.
        s.emplace(service_env(peers, 0));
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &ours);
        // The limit belongs to the whole test process, so it is put back before the exception goes
        // on; later tests would otherwise run with the lowered one.
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_TRUE(s->wait_for_output("starting ostrand on 0.0.0.0:"));

    // Must be read while the service is alive, as the entry under /proc goes away with the
    // process.
    std::ifstream limits("/proc/" + std::to_string(s->pid()) + "/limits");
    std::string line;
    std::optional<std::pair<std::string, std::string>> open_files;
    while (std::getline(limits, line)) {
        std::smatch m;
        // The first group is the soft limit and the second the hard one.
        if (std::regex_match(line, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+)\s+files\s*)")))
            open_files.emplace(m.str(1), m.str(2));
    }
    ASSERT_TRUE(open_files) << "no open-file line in /proc/<pid>/limits";
    EXPECT_EQ(open_files->first, open_files->second);
    // Equality alone would also hold if the hard limit had been lowered to the soft one; this
    // rules that out.
    EXPECT_EQ(open_files->second, std::to_string(ours.rlim_max));

    s->signal(SIGINT);
    auto r = s->wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("open-file limit"), std::string::npos) << r.out;
}

TEST(StartupWithPeers, SigtermEndsAtOnceWithoutTheStopLine) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    Service s(service_env(peers, 0));
    ASSERT_TRUE(s.wait_for_output("starting ostrand on 0.0.0.0:"));
    s.signal(SIGTERM);
    auto r = s.wait();
    // The signal itself ended the process, so there is no exit status, and the missing stop line
    // shows that no orderly stop began.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out.find("shutting down"), std::string::npos);
}

// Containers stop with SIGTERM: with OSTRAND_STOP_ON_SIGTERM=1 it is an orderly stop,
// the request in progress finishes and the status is 0.
TEST(StartupWithPeers, SigtermStopsInOrderWhenAsked) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    auto env = service_env(peers, 0);
    env.push_back("OSTRAND_STOP_ON_SIGTERM=1");
    Service s(env);
    const auto port_text = s.wait_for_match(std::regex(R"( INFO ostrand: starting ostrand on 0\.0\.0\.0:(\d+)\n)"));
    ASSERT_TRUE(port_text);
    const auto port = static_cast<std::uint16_t>(std::stoul(*port_text));

    // The delayed answer keeps the request open long enough for both signals to arrive while it is
    // in progress.
    peers.wallet.script("get_balance", {{"delay_ms", 1000}});
    test::HttpClient busy(port);
    busy.send("GET /balance HTTP/1.1\r\nHost: x\r\n\r\n");
    // No probe request comes first here, so the busy request is number one.
    peers.wallet.wait_requests(1);
    s.signal(SIGTERM);
    ASSERT_TRUE(s.wait_for_output("shutting down"));
    s.signal(SIGTERM);  // no effect: the stop under way goes on
    auto reply = busy.read_response(false, 5s);
    EXPECT_EQ(reply.status, 200);
    auto r = s.wait();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST(StartupWithPeers, SigintWithoutClientsExitsAtOnce) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    Peers peers;
    const auto port = closed_port();
    Service s(service_env(peers, port));
    ASSERT_TRUE(s.wait_for_output("starting ostrand"));
    // Waits until connections are accepted, since the start line for a fixed port can come before
    // that.
    for (int i = 0; i < 200 && !test::can_connect(port); ++i) std::this_thread::sleep_for(10ms);
    s.signal(SIGINT);
    // Far tighter than the default 20 s: a stop that lingered with no request to finish would be
    // killed and fail the test.
    auto r = s.wait(5s);
    EXPECT_EQ(r.status, 0);
    const std::string last = " INFO ostrand: shutting down\n";
    // The stop line must be the very last output. The size check comes first because the
    // subtraction is unsigned and would wrap around on shorter output.
    EXPECT_TRUE(r.out.size() >= last.size() &&
                r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
        << r.out;
}

}  // namespace
}  // namespace ostrand
