/*
 * Runs a child process for a test and turns HTTP exchanges into a JSON array that a Node script
 * checks against the OpenAPI document. The process side forks and execs in the constructor, then
 * learns of the child's end by polling; the poll and the stop share the stored PID and status, and
 * a PID of -1 means there is nothing left to signal or reap. The recording side appends entries in
 * call order, and they must be written to disk before the check is run on that file.
 */
#include "deploy/deploy_support.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrand::test {

namespace fs = std::filesystem;
namespace json = boost::json;

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside the buffer it is given, so the path is stored only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Background::Background(const std::vector<std::string>& argv, const fs::path& log) {
    // Close-on-exec applies to this descriptor only: the copies dup2 puts on 1 and 2 stay open
    // across exec.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot open " + log.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, its death signal will never come; a changed
        // parent PID reveals that, and the child leaves.
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
}

Background::~Background() { stop(); }

// The source is left with -1, so its destructor signals nothing.
Background::Background(Background&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Background& Background::operator=(Background&& other) noexcept {
    if (this != &other) {
        // The process held so far must end first, since overwriting its PID would leave it running
        // with no owner.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

bool Background::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child lives. An exit with 3 stores 3; clearing the
    // PID then prevents signalling a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

int Background::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Each pass also reaps, so a child that exits early ends the wait within about 20 ms.
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = -1;
    }
    return status_;
}

namespace {

json::object header_object(const std::vector<std::pair<std::string, std::string>>& headers) {
    json::object out;
    for (const auto& [name, value] : headers) {
        // Lowercased keys make "Allow" and "allow" one header.
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!out.contains(lower)) out[lower] = value;  // the first of a name, as a client reads it
    }
    return out;
}

}  // namespace

void Recorder::http(std::string_view name, std::string_view server, std::string_view method,
                    std::string_view target, std::string_view route, const HttpResponse& reply) {
    json::object e;
    e["kind"] = "http";
    e["case"] = name;
    e["server"] = server;
    e["method"] = method;
    e["target"] = target;
    if (!route.empty()) e["route"] = route;
    e["status"] = reply.status;
    e["headers"] = header_object(reply.headers);
    e["body"] = reply.body;
    entries_.push_back(std::move(e));
}

void Recorder::webhook(std::string_view name, std::string_view method,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body, bool signed_request) {
    json::object e;
    e["kind"] = "webhook";
    e["case"] = name;
    e["name"] = "notification";
    e["method"] = method;
    e["headers"] = header_object(headers);
    e["body"] = body;
    e["signed"] = signed_request;
    entries_.push_back(std::move(e));
}

void Recorder::write(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << json::serialize(entries_);
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

NodeRun check_contract(const fs::path& recorded, std::string_view cover) {
    std::vector<std::string> args;
    // This assignment replaces the whole vector, so it has to precede the two positional
    // arguments.
    if (!cover.empty()) args = {"--cover", std::string(cover)};
    args.push_back(std::string(OSTRAND_SOURCE_DIR) + "/docs/openapi.yaml");
    args.push_back(recorded.string());
    return run_node_script("contract.mjs", args, "", std::chrono::minutes(2));
}

}  // namespace ostrand::test
