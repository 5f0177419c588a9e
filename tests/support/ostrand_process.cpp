/*
 * Starts the server binary as a child with a chosen environment, directory and arguments, captures
 * its output and controls it until it is reaped. The constructor forks and starts a reader thread
 * that copies both pipes into a shared Output; the methods that wait for or return output use that
 * buffer under its mutex. Reaping happens once, in wait or kill_and_reap, and reaped_ records it
 * so that a PID the system may have given to another process is not signalled. The reader is
 * joined after reaping, since it ends when the pipes do.
 */
#include "support/ostrand_process.hpp"

#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace ostrand::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs in the system's temporary directory. A child that outlives the timeout is killed by wait,
// so the result then holds the output collected up to that point.
OstrandExit run_ostrand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::chrono::milliseconds timeout) {
    OstrandProcess process(env, std::filesystem::temp_directory_path(), args);
    return process.wait(timeout);
}

const char* ostrand_binary() {
    const char* chosen = std::getenv("OSTRAND_TEST_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : OSTRAND_BINARY;
}

// Searches the process's memory map for the shared sanitizer runtime. If the map cannot be opened,
// no line is read and the answer is false.
bool runs_under_asan(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libasan.so") != std::string::npos) return true;
    return false;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binding to every IPv4 interface with port 0 makes the system choose a port that is free on
    // all of them, not just on loopback.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(e));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

OstrandProcess::OstrandProcess(const std::vector<std::string>& env, const std::filesystem::path& cwd,
                               const std::vector<std::string>& args)
    : output_(std::make_shared<Output>()) {
    // Everything the child needs is prepared before fork: only exec-safe calls after it.
    // The test's own sanitizer settings (suppressions, halt on error) reach the child
    // too, unless the test sets them itself.
    std::vector<std::string> inherited;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        const std::string prefix = std::string(name) + "=";
        bool set = false;
        // A match at position 0 means the entry starts with the prefix. The "=" is part of it, so
        // a longer variable name with the same beginning does not count as set.
        for (const auto& e : env) set = set || e.rfind(prefix, 0) == 0;
        if (value != nullptr && !set) inherited.push_back(prefix + value);
    }
    // These pointers refer to strings owned by env and inherited, so neither vector may change
    // before exec. The list is the child's whole environment: other variables of the test process
    // are not passed on.
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (auto& e : inherited) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string();
    const char* binary = ostrand_binary();
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 1 and 2
    // survive. The parent closes its own write ends after fork; otherwise the reader would not see
    // end of file when the child exits.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died between fork and prctl, for which no death signal would
        // arrive.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execve(binary, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    // Captures the shared buffer and the descriptors by value instead of `this`, so the
    // OstrandProcess can be moved while the thread runs.
    reader_ = std::thread([output = output_, out_fd = out[0], err_fd = err[0]]() mutable {
        while (out_fd >= 0 || err_fd >= 0) {
            pollfd fds[2];
            nfds_t n = 0;
            if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
            if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
            int r = ::poll(fds, n, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[8192];
                auto got = ::read(fds[i].fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                // Compared by descriptor, not by index: once one stream has closed, the other
                // moves to slot 0.
                const bool is_out = fds[i].fd == out_fd;
                std::lock_guard lock(output->mutex);
                if (got > 0) {
                    (is_out ? output->out : output->err).append(buf, static_cast<std::size_t>(got));
                } else {
                    ::close(fds[i].fd);
                    (is_out ? out_fd : err_fd) = -1;
                }
                output->changed.notify_all();
            }
        }
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        std::lock_guard lock(output->mutex);
        // Tells waiters that no more text will come, so they can give up before their timeout.
        output->closed = true;
        output->changed.notify_all();
    });
}

OstrandProcess::~OstrandProcess() {
    kill_and_reap();
}

// The source is left with no PID, a null output_ and reaped_ true, so its destructor does nothing
// and its output readers return empty results.
OstrandProcess::OstrandProcess(OstrandProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      reader_(std::move(other.reader_)),
      exit_(std::move(other.exit_)),
      reaped_(std::exchange(other.reaped_, true)) {}

OstrandProcess& OstrandProcess::operator=(OstrandProcess&& other) noexcept {
    if (this != &other) {
        // The current child must be gone and its reader joined first, because assigning to a
        // thread that is still joinable terminates the program.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        output_ = std::move(other.output_);
        reader_ = std::move(other.reader_);
        exit_ = std::move(other.exit_);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

void OstrandProcess::kill_and_reap() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    // The pipes reach end of stream once the child is gone, which ends the reader.
    if (reader_.joinable()) reader_.join();
}

// `from` is an offset into standard output. Passing an earlier out().size() skips older text, so a
// line printed a second time can be told from the first.
bool OstrandProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout,
                                     std::size_t from) const {
    if (!output_) return false;
    std::unique_lock lock(output_->mutex);
    auto found = [&] { return from <= output_->out.size() && output_->out.find(text, from) != std::string::npos; };
    output_->changed.wait_for(lock, timeout, [&] { return found() || output_->closed; });
    // Checked again because the wait also ends on closed or timeout, and the text may have arrived
    // just before the stream ended.
    return found();
}

// Waits for the startup line before trying to connect, so another listener on the port is not
// enough to succeed. With host "[::1]" and port 8080 the line is "starting ostrand on [::1]:8080",
// and the bracket selects IPv6. Both phases share one deadline.
bool OstrandProcess::wait_until_serving(std::uint16_t port, std::chrono::milliseconds timeout,
                                        std::string_view host) const {
    const auto deadline = Clock::now() + timeout;
    const std::string line = "starting ostrand on " + std::string(host) + ":" + std::to_string(port);
    if (!wait_for_output(line, timeout)) return false;
    const bool ipv6 = host.starts_with('[');
    while (Clock::now() < deadline) {
        if (can_connect(port, ipv6)) return true;
        {
            std::lock_guard lock(output_->mutex);
            // Both output streams have ended, so further connection attempts are given up early.
            if (output_->closed) return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string OstrandProcess::out() const {
    if (!output_) return {};
    std::lock_guard lock(output_->mutex);
    return output_->out;
}

std::string OstrandProcess::err() const {
    if (!output_) return {};
    std::lock_guard lock(output_->mutex);
    return output_->err;
}

void OstrandProcess::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void OstrandProcess::interrupt() const {
    signal(SIGINT);
}

OstrandExit OstrandProcess::wait(std::chrono::milliseconds timeout) {
    // A repeated call returns the stored result. This also keeps a moved-from object from reaching
    // its null output_ below.
    if (reaped_ || pid_ <= 0) return exit_;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    pid_t done = 0;
    // Polls without blocking, at least once even with a zero timeout. If the child is still
    // running at the deadline, it is killed and the blocking waitpid collects it.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        done = ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    // The reader must finish before the buffers are copied, or output still in the pipes would be
    // missing from exit_.
    if (reader_.joinable()) reader_.join();
    if (done == pid_) {
        exit_.exited = WIFEXITED(status);
        // status and signal exclude each other: exit code 3 gives status 3 and signal 0, while a
        // child killed at the deadline gives status -1 and signal 9.
        exit_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    std::lock_guard lock(output_->mutex);
    exit_.out = output_->out;
    exit_.err = output_->err;
    return exit_;
}

}  // namespace ostrand::test
