/*
 * Runs the Node relay and wallet scripts as child processes and turns calls on their C++ handles
 * into HTTP requests to the scripts' JSON control APIs. Spawning forks, then blocks until the
 * child prints its first stdout line; the start functions parse that line as a JSON object to
 * learn the URLs and ports that later calls depend on. Control requests go through one helper that
 * turns a non-200 or non-JSON reply into PeerError. The wait functions poll that same API against
 * a steady-clock deadline. A handle owns its child's pid and the read end of its stdout pipe;
 * stopping it resets both, and control calls then throw.
 */
#include "support/peers.hpp"

#include "support/http_client.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrand::test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Node starts slowly on a busy machine: loading the peers' modules alone can take seconds.
constexpr auto start_timeout = 30s;

// Built during static initialisation, so code that runs before main in another source file must
// not depend on it.
const std::string peers_dir = std::string(OSTRAND_SOURCE_DIR) + "/tests/peers";

}  // namespace

// Walks PATH left to right and returns the first executable match, or an empty string. With
// "/a::/b" it tries /a, skips the empty entry and then tries /b; an empty entry is not taken as
// the current directory.
std::string find_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string_view rest(path);
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // On the last entry `colon` is npos, and substr then takes all that remains; the loop must
        // break before remove_prefix, since npos + 1 wraps to 0 and the same entry would be tried
        // forever.
        auto dir = rest.substr(0, colon);
        if (!dir.empty()) {
            auto candidate = std::string(dir) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

namespace {

// `what` names the source in the error, which also quotes the whole text, so a script that prints
// a stray line first can be recognised from the test failure.
json::object parse_object(std::string_view text, std::string_view what) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) {
        throw PeerError(std::string(what) + " printed something that is not a JSON object: " + std::string(text));
    }
    // The cast to an rvalue moves the object out of the local `value`; a plain return would copy
    // it.
    return std::move(value.as_object());
}

std::string string_at(const json::object& obj, std::string_view key, std::string_view what) {
    auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string()) {
        throw PeerError(std::string(what) + " did not report \"" + std::string(key) + "\"");
    }
    return std::string(v->as_string());
}

std::uint16_t port_of(std::string_view url) {
    auto colon = url.rfind(':');
    if (colon == std::string_view::npos) throw PeerError("no port in " + std::string(url));
    return static_cast<std::uint16_t>(std::stoi(std::string(url.substr(colon + 1))));
}

// One call to a peer's JSON control API on 127.0.0.1:port; throws PeerError unless it
// answers 200 with JSON.
json::value control_call(std::string_view who, std::uint16_t port, std::string_view method,
                         std::string_view path, std::string_view body) {
    // Each call builds its own client and asks for the connection to be closed, so nothing is
    // carried over between calls, even when a restarted relay has moved its control API to another
    // port.
    HttpClient client(port);
    HttpClient::Headers headers{{"Connection", "close"}};
    // Calls without a body, such as GET /status or DELETE /requests, go out without a content
    // type.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = client.request(method, path, body, headers);
    if (reply.status != 200) {
        throw PeerError(std::string(who) + " control " + std::string(method) + " " + std::string(path) +
                        " answered " + std::to_string(reply.status) + ": " + reply.body);
    }
    // Parsed with an error code so that bad JSON surfaces as PeerError with the reply quoted, not
    // as a Boost exception. The value may be of any JSON kind; callers check or convert it
    // themselves.
    boost::system::error_code ec;
    auto value = json::parse(reply.body, ec);
    if (ec) throw PeerError(std::string(who) + " control answered with something that is not JSON: " + reply.body);
    return value;
}

}  // namespace

bool peers_available() {
    return peers_missing_reason().empty();
}

// An empty result means the peers can run. Nothing is cached: each call searches PATH and looks at
// the disk again.
std::string peers_missing_reason() {
    if (find_on_path("node").empty()) return "node is not on PATH; the integration tests need Node 20";
    // Two packages stand for the whole install; the others under node_modules are not looked at.
    if (!fs::exists(peers_dir + "/node_modules/@nostr-relay/core") ||
        !fs::exists(peers_dir + "/node_modules/@getalby/sdk")) {
        return "test peers are not installed: run `npm ci` in " + peers_dir;
    }
    return {};
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // Resolved here: the child of a multi-threaded parent may only make async-signal-safe
    // calls before exec, and a PATH search is not one.
    const std::string program = find_on_path(argv.at(0));
    if (program.empty()) throw PeerError("`" + argv[0] + "` is not on PATH");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw PeerError(std::string("pipe: ") + std::strerror(errno));

    // The pointers refer to the strings in `argv`, and the list is built before the fork because
    // growing a vector allocates, which the child must not do. execv needs the closing null
    // pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so the child can compare it with getppid(). The death signal covers
    // only a parent that ends after prctl; one that ended earlier shows up as a different parent
    // pid.
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw PeerError(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the test binary is already gone
        ::dup2(fds[1], STDOUT_FILENO);           // dup2 clears O_CLOEXEC on the copy
        // Sockets of the code under test must not live on in the child (a listener kept
        // open there would still accept after the test closed it).
        if (::close_range(3, ~0U, 0) != 0) {
            // Fallback for when close_range fails, for instance on a kernel without it; it closes
            // descriptors 3 to 1023 one by one.
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        }
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(fds[1]);

    // For error messages: with {"node", ".../relay.mjs", ...} the script path says more than
    // "node" would.
    const std::string name = argv.size() > 1 ? argv[1] : argv[0];
    // From here the handle owns the pid and the pipe, so an exception further down still ends and
    // reaps the child through its destructor.
    ChildProcess child;
    child.pid_ = pid;
    child.stdout_fd_ = fds[0];

    // Read byte by byte up to the first newline: nothing past it may be consumed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        // Recomputed on each pass, so interrupted polls and a slowly arriving line all count
        // against one deadline. The cast drops fractions: with less than 1 ms left it yields 0 and
        // the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            child.stop();
            throw PeerError("`" + name + "` did not report ready within " +
                            std::to_string(timeout.count()) + " ms");
        }
        pollfd p{child.stdout_fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll timeout is not reported here; the next pass finds no time left and throws from
        // the one place that does.
        if (r == 0) continue;
        char c;
        auto n = ::read(child.stdout_fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of stream: every write end of the pipe is closed, which happens when the
        // child exits. The parent must have closed its own copy of fds[1] first, or this would
        // never be seen. A line cut off before its newline is discarded.
        if (n <= 0) {
            child.stop();
            throw PeerError("`" + name + "` exited before reporting ready (see its stderr above)");
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    child.first_line_ = std::move(line);
    return child;
}

ChildProcess::~ChildProcess() {
    stop();
}

// Leaves -1 in both fields of the source, so its destructor neither signals the child nor closes
// the descriptor now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      first_line_(std::move(other.first_line_)) {}

// Ends the child held so far before taking over the other one, so an assignment can block for the
// default grace period. The self-assignment check keeps stop() from killing the very child to be
// kept.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        first_line_ = std::move(other.first_line_);
    }
    return *this;
}

// Safe to repeat: the pid and the descriptor are each reset once released, so a second call, or
// the destructor after an explicit stop, does nothing. The reset also prevents signalling an
// unrelated process that later gets the same pid. The first line stays readable.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // waitpid with WNOHANG returns 0 while the child still runs. ECHILD means there is no
            // such child left to wait for, so it counts as reaped too.
            if (r == pid_ || (r < 0 && errno == ECHILD)) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // This wait may block without a deadline because SIGKILL cannot be caught or ignored;
            // it repeats only when a signal interrupts it.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }
    // Closed after the child has ended, so output written during its shutdown does not hit a
    // broken pipe.
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

// ---- relay ----

RelayProcess RelayProcess::start(RelayOptions options) {
    std::vector<std::string> argv{"node", peers_dir + "/relay.mjs", "--port", std::to_string(options.port)};
    if (options.auth) argv.emplace_back("--auth");
    if (options.keep_ephemeral_ms > 0) {
        argv.emplace_back("--keep-ephemeral");
        argv.push_back(std::to_string(options.keep_ephemeral_ms));
    }
    if (options.drop_on_connect) argv.emplace_back("--drop-on-connect");
    if (options.control) {
        // Port 0 asks for an ephemeral port; the real one is read from the ready line below.
        argv.emplace_back("--control-port");
        argv.emplace_back("0");
    }
    RelayProcess relay;
    relay.process_ = ChildProcess::spawn(argv, start_timeout);
    // If the line is malformed or lacks a key, the exception destroys `relay`, which stops the
    // process just started.
    auto line = parse_object(relay.process_.first_line(), "relay.mjs");
    relay.url = string_at(line, "url", "relay.mjs");
    relay.port = port_of(relay.url);
    relay.auth = options.auth;
    relay.control_enabled_ = options.control;
    // Kept for restart(). Its port may still be 0, while `port` holds the number actually bound.
    relay.options_ = options;
    if (options.control) {
        relay.control = string_at(line, "control", "relay.mjs");
        relay.control_port = port_of(relay.control);
    }
    return relay;
}

void RelayProcess::stop() {
    process_.stop();
}

void RelayProcess::restart() {
    stop();
    // The old listener is closed once the process is reaped, but give the kernel a moment
    // in case the port is briefly still held.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Only a PeerError is retried, such as when the new relay exits because the port is taken. The
    // deadline is checked after a failed attempt, so at least one is made and one begun in time
    // may finish past the 5 s. `*this` is assigned only on success; until then the old url and
    // port remain and running() is false.
    for (;;) {
        try {
            auto options = options_;
            options.port = port;
            *this = start(options);
            return;
        } catch (const PeerError&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(100ms);
        }
    }
}

Pushed RelayProcess::push(const json::object& body) {
    // running() tells whether this handle still holds a child, not whether that child is alive; if
    // it died by itself, the failure comes from the HTTP request instead.
    if (!running()) throw PeerError("relay.mjs is not running");
    if (!control_enabled_) throw PeerError("relay.mjs was started without its control API");
    auto v = control_call("relay", control_port, "POST", "/push", json::serialize(body));
    const auto& o = v.as_object();
    return Pushed{o.at("clients").to_number<std::size_t>(), o.at("frames").to_number<std::size_t>()};
}

std::size_t RelayProcess::drop(std::string_view subscription, std::chrono::milliseconds refuse) {
    if (!running()) throw PeerError("relay.mjs is not running");
    if (!control_enabled_) throw PeerError("relay.mjs was started without its control API");
    json::object body{{"subscription", subscription}, {"refuse_ms", refuse.count()}};
    auto v = control_call("relay", control_port, "POST", "/drop", json::serialize(body));
    return v.as_object().at("clients").to_number<std::size_t>();
}

// Combines two requests, /status for the open connections and /connections for the history, so a
// client that connects or leaves in between can appear in one part and not the other.
RelayStatus RelayProcess::status() {
    if (!running()) throw PeerError("relay.mjs is not running");
    if (!control_enabled_) throw PeerError("relay.mjs was started without its control API");
    auto v = control_call("relay", control_port, "GET", "/status", {});
    const auto& o = v.as_object();
    auto strings = [](const json::value& a) {
        std::vector<std::string> out;
        for (const auto& s : a.as_array()) out.emplace_back(s.as_string());
        return out;
    };
    RelayStatus status;
    for (const auto& c : o.at("clients").as_array())
        status.clients.push_back(strings(c.as_object().at("subscriptions")));
    auto w = control_call("relay", control_port, "GET", "/connections", {});
    const auto& seen = w.as_object();
    for (const auto& t : seen.at("accepted").as_array()) status.accepted.push_back(t.to_number<std::uint64_t>());
    for (const auto& c : seen.at("closes").as_array())
        status.closes.push_back({c.as_object().at("code").to_number<unsigned>(),
                                 strings(c.as_object().at("subscriptions"))});
    return status;
}

Pushed RelayProcess::push_text(std::string_view text, std::size_t count) {
    return push({{"text", text}, {"count", count}});
}

Pushed RelayProcess::push_event(const json::object& event, EventPush how) {
    return push({{"event", event}, {"count", how.count}, {"match", how.match}, {"rehash", how.rehash}});
}

void RelayProcess::refuse_auth(const std::vector<std::string>& pubkeys) {
    if (!running()) throw PeerError("relay.mjs is not running");
    if (!control_enabled_) throw PeerError("relay.mjs was started without its control API");
    json::object body{{"pubkeys", json::array(pubkeys.begin(), pubkeys.end())}};
    control_call("relay", control_port, "POST", "/refuse_auth", json::serialize(body));
}

// ---- wallet ----

WalletProcess WalletProcess::start(std::vector<std::string> relays, std::string encryption) {
    // Sets just the encryption; `info` keeps its default of true, so --no-info is not passed.
    return start(std::move(relays), WalletOptions{.encryption = std::move(encryption)});
}

WalletProcess WalletProcess::start(std::vector<std::string> relays, const WalletOptions& options) {
    std::vector<std::string> argv{"node", peers_dir + "/wallet.mjs", "--encryption", options.encryption};
    if (!options.info) argv.emplace_back("--no-info");
    // Each relay gets a flag of its own: two URLs become "--relay A --relay B". The list was
    // passed by value, so its strings can be moved out.
    for (auto& r : relays) {
        argv.emplace_back("--relay");
        argv.push_back(std::move(r));
    }
    argv.emplace_back("--control-port");
    argv.emplace_back("0");
    WalletProcess wallet;
    wallet.process_ = ChildProcess::spawn(argv, start_timeout);
    auto line = parse_object(wallet.process_.first_line(), "wallet.mjs");
    wallet.uri = string_at(line, "uri", "wallet.mjs");
    wallet.control = string_at(line, "control", "wallet.mjs");
    wallet.wallet_pubkey = string_at(line, "wallet_pubkey", "wallet.mjs");
    wallet.client_pubkey = string_at(line, "client_pubkey", "wallet.mjs");
    wallet.control_port = port_of(wallet.control);
    return wallet;
}

json::value WalletProcess::call(std::string_view method, std::string_view path, std::string_view body) {
    if (!running()) throw PeerError("wallet.mjs is not running");
    return control_call("wallet", control_port, method, path, body);
}

json::array WalletProcess::requests() {
    auto v = call("GET", "/requests");
    if (!v.is_array()) throw PeerError("GET /requests did not answer an array");
    return std::move(v.as_array());
}

// Counts everything the wallet has recorded, not just what arrives during the wait: if 2 requests
// are already there, waiting for 1 returns at once with both. Call clear_requests() first to count
// afresh. The list is read before the deadline is checked, so a timeout of 0 still looks once.
json::array WalletProcess::wait_requests(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto got = requests();
        if (got.size() >= count) return got;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw PeerError("wallet received " + std::to_string(got.size()) + " request(s), expected " +
                            std::to_string(count) + ": " + json::serialize(got));
        }
        std::this_thread::sleep_for(20ms);
    }
}

void WalletProcess::clear_requests() {
    call("DELETE", "/requests");
}

void WalletProcess::script(std::string_view method, json::object behavior) {
    json::object body{{"method", method}, {"behavior", std::move(behavior)}};
    call("POST", "/script", json::serialize(body));
}

void WalletProcess::reset() {
    call("POST", "/reset", "{}");
}

std::string WalletProcess::notify(json::object body) {
    auto v = call("POST", "/notify", json::serialize(body));
    return string_at(v.as_object(), "id", "POST /notify");
}

json::array WalletProcess::receive(std::uint64_t amount_msats, std::size_t count, bool notify,
                                   std::chrono::seconds ago) {
    json::object body{{"amount", amount_msats}, {"count", count}, {"notify", notify}, {"ago", ago.count()}};
    auto v = call("POST", "/receive", json::serialize(body));
    // Moves the transactions out of the local reply; as_array() throws if the reply is not an
    // array.
    return std::move(v.as_array());
}

json::object WalletProcess::settle(std::string_view payment_hash, bool notify) {
    json::object body{{"payment_hash", payment_hash}, {"notify", notify}};
    auto v = call("POST", "/settle", json::serialize(body));
    return std::move(v.as_object());
}

void WalletProcess::advertise_notifications(bool offered) {
    json::object body{{"notifications", offered}};
    call("POST", "/advertise", json::serialize(body));
}

json::array WalletProcess::send(std::uint64_t amount_msats, std::size_t count, bool notify) {
    json::object body{{"amount", amount_msats}, {"count", count}, {"notify", notify}};
    auto v = call("POST", "/send", json::serialize(body));
    return std::move(v.as_array());
}

json::object WalletProcess::publish(json::object event, bool wrong_key, std::string_view encrypt) {
    json::object body{{"event", std::move(event)}, {"wrong_key", wrong_key}};
    // The key is left out altogether when no encryption is asked for, rather than sent as an empty
    // string.
    if (!encrypt.empty()) body["encrypt"] = encrypt;
    auto v = call("POST", "/publish", json::serialize(body));
    return std::move(v.as_object());
}

json::object WalletProcess::status() {
    auto v = call("GET", "/status");
    if (!v.is_object()) throw PeerError("GET /status did not answer an object");
    return std::move(v.as_object());
}

// Asks at least once, even with a timeout of 0. False means just that time ran out; a stopped
// wallet or a failed control call throws from status().
bool WalletProcess::wait_ready(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto s = status();
        bool ready = true;
        // One relay that is not ready makes the result false and, through short-circuiting, the
        // rest are not read. An empty relay list counts as ready.
        for (const auto& r : s["relays"].as_array()) ready = ready && r.as_object().at("ready").as_bool();
        if (ready) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

void WalletProcess::stop() {
    process_.stop();
}

json::object WalletProcess::pay_hold_invoice(std::string_view payment_hash, bool notify) {
    json::object body{{"payment_hash", payment_hash}, {"notify", notify}};
    auto v = call("POST", "/hold/pay", json::serialize(body));
    if (!v.is_object()) throw PeerError("POST /hold/pay did not answer an object");
    return std::move(v.as_object());
}

}  // namespace ostrand::test
