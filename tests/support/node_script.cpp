/*
 * Runs a Node script as a child process and exchanges data with it over three pipes from the
 * calling thread. The command line is built before fork, and afterwards one poll loop feeds the
 * input and drains both outputs together, so a full pipe in one direction does not stall the
 * others. The loop normally ends when both outputs reach end of file or the deadline passes; the
 * child is then reaped for its status.
 */
#include "support/node_script.hpp"

#include "support/peers.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrand::test {

NodeRun run_node_script(const std::string& script, const std::vector<std::string>& args,
                        const std::string& input, std::chrono::milliseconds timeout) {
    std::signal(SIGPIPE, SIG_IGN);  // a script that exits early must not end the test binary
    const std::string node = find_on_path("node");
    if (node.empty()) throw PeerError("`node` is not on PATH");
    const std::string dir = std::string(OSTRAND_SOURCE_DIR) + "/tests/peers";
    std::vector<std::string> argv = {node, dir + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw PeerError(std::string("pipe: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw PeerError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, in which case no death signal would
        // come; a changed parent PID reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Descriptors 0 to 2 are kept for the script. The loop is the fallback for kernels that do
        // not offer close_range.
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        }
        ::chdir(dir.c_str());
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    NodeRun run;
    std::size_t written = 0;
    int in_fd = in[1];
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    // Closing at once gives the script its end of file; there would be no write to trigger the
    // close in the loop.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.4 ms left counts as timed out, and poll gets at least 1 rather
        // than a negative value, which would mean waiting forever.
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        // poll skips negative descriptors, so finished streams keep their slot and the indexes
        // below stay fixed.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const auto n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // With SIGPIPE ignored, a script that stopped reading shows up as EPIPE. The rest of
            // the input then counts as written, which closes the pipe while the outputs are still
            // collected.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out[0]);
    ::close(err[0]);
    if (run.timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed chdir is not checked, but a failed exec appears here as 127, and a script killed on
    // timeout gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace ostrand::test
