// HTTP load generator for bench/run, single-threaded over epoll, loopback only.
//
// Request mode: N keep-alive connections share M requests of one GET path; prints one JSON
// line with counts, elapsed time, throughput and latency percentiles.
//   load --port P --path /balance --connections N --requests M [--expect TEXT] [--max-seconds S]
//
// Stream mode: N clients open GET path (an event stream) and wait. Once all have their
// response head, prints {"ready":N,...} and waits for a line on stdin; then POSTs the
// trigger body to 127.0.0.1:trigger-port trigger-path and measures until every client's
// stream holds TEXT. Prints one JSON line with the arrival times, then closes the streams
// and exits once stdin ends.
//   load --port P --path /events --streams N --expect TEXT
//        --trigger-port CP --trigger-path /notify --trigger-body JSON [--max-seconds S]
//
// A request counts as ok when its status is 200 and its body holds TEXT (when given).
// Everything stops by itself at --max-seconds (default 60); what was left is reported.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults stand in for options not given. Port 0 and an empty trigger path or expected text mean
// "not given" and are refused later where a mode needs them.
struct Options {
    std::uint16_t port = 0;
    std::string path = "/";
    int connections = 1;
    long requests = 1;
    int streams = 0;
    std::string expect;
    std::uint16_t trigger_port = 0;
    std::string trigger_path;
    std::string trigger_body;
    double max_seconds = 60;
};

// Ends the process with status 2. The message goes to stderr, so stdout carries nothing but JSON
// lines, and [[noreturn]] lets callers treat a failed check as the end of the path.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "load: %s\n", what.c_str());
    std::exit(2);
}

// Takes the arguments strictly in pairs of name and value; when an option is repeated, the last
// one wins.
Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // This test comes before the name is looked at, so a last word without a value is reported
        // as missing its value even when the option is unknown.
        if (i + 1 >= argc) fail("missing value for " + std::string(a));
        std::string v = argv[++i];
        if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(v));
        else if (a == "--path") o.path = v;
        else if (a == "--connections") o.connections = std::stoi(v);
        else if (a == "--requests") o.requests = std::stol(v);
        else if (a == "--streams") o.streams = std::stoi(v);
        else if (a == "--expect") o.expect = v;
        else if (a == "--trigger-port") o.trigger_port = static_cast<std::uint16_t>(std::stoi(v));
        else if (a == "--trigger-path") o.trigger_path = v;
        else if (a == "--trigger-body") o.trigger_body = v;
        else if (a == "--max-seconds") o.max_seconds = std::stod(v);
        else fail("unknown option " + std::string(a));
    }
    if (o.port == 0) fail("--port is required");
    if (o.connections < 1 || o.requests < 1) fail("--connections and --requests must be positive");
    return o;
}

// Keeps fractions: 1500 microseconds apart gives 1.5. The result is negative when b lies before a.
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Starts a non-blocking connect and returns at once, usually before the handshake is done. The
// caller owns the descriptor and learns the outcome from epoll: EPOLLOUT once it can write,
// EPOLLERR or a failing send when the connect was refused.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    // With TCP_NODELAY the kernel does not hold back a small write while earlier data is
    // unacknowledged; such a wait would be measured as server latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal answer of a non-blocking connect, not a failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        fail(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One parsed HTTP response head.
struct Head {
    int status = 0;
    // Also the offset at which the body starts.
    std::size_t size = 0;  // bytes up to and including the blank line
    std::optional<std::size_t> content_length;
    bool chunked = false;
    bool close = false;
};

// nullopt while the head is incomplete.
std::optional<Head> parse_head(std::string_view in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    Head h;
    // The 4 is the length of the blank-line marker "\r\n\r\n", so the body begins at in[h.size].
    h.size = end + 4;
    auto line_end = in.find("\r\n");
    auto status_line = in.substr(0, line_end);
    auto sp = status_line.find(' ');
    if (sp == std::string_view::npos) fail("bad status line: " + std::string(status_line));
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Text that is
    // not a number gives 0, which then counts as not 200.
    h.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    std::size_t pos = line_end + 2;
    // The last header's line break is the first half of the blank-line marker, so find still
    // succeeds for it and pos becomes end + 2, which ends the loop. A head without headers starts
    // at end + 2 and skips the loop.
    while (pos < end) {
        auto eol = in.find("\r\n", pos);
        // Lowering the whole line makes names and values compare without regard to case, so
        // "Transfer-Encoding: Chunked" is recognised too.
        auto line = lower(in.substr(pos, eol - pos));
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") h.content_length = std::stoul(value);
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) h.chunked = true;
        if (name == "connection" && value.find("close") != std::string::npos) h.close = true;
    }
    return h;
}

// Total size of a complete response (head + body) at the start of `in`, and its body;
// nullopt while incomplete. Bodies without length or chunking are not expected here.
std::optional<std::pair<std::size_t, std::string>> complete_response(std::string_view in, const Head& h) {
    // With a length, the size is known at once: a head of 80 bytes and Content-Length 20 need 100
    // bytes in the buffer, and anything beyond them belongs to the next response.
    if (h.content_length) {
        if (in.size() < h.size + *h.content_length) return std::nullopt;
        return std::make_pair(h.size + *h.content_length, std::string(in.substr(h.size, *h.content_length)));
    }
    if (!h.chunked) fail("response without Content-Length or chunked framing");
    // Nothing is remembered between calls: a chunked body is decoded again from its first chunk
    // each time more bytes have come in.
    std::string body;
    std::size_t pos = h.size;
    for (;;) {
        auto eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return std::nullopt;
        // The chunk size is hexadecimal, and strtoul stops at the first other character, so a
        // chunk extension after ';' is ignored.
        std::size_t n = std::strtoul(std::string(in.substr(pos, eol - pos)).c_str(), nullptr, 16);
        pos = eol + 2;
        // The zero chunk ends the body. For "5\r\nhello\r\n0\r\n\r\n", counted from the body's
        // start, the first chunk moves pos from 0 to 3 and then 10, the zero chunk to 13, and the
        // closing line break is found there, so the total is 15.
        if (n == 0) {
            auto trailer_end = in.find("\r\n", pos);  // no trailers are expected
            if (trailer_end == std::string_view::npos) return std::nullopt;
            return std::make_pair(trailer_end + 2, body);
        }
        // The 2 is the line break after the chunk's data; it must have arrived as well, since pos
        // steps over it.
        if (in.size() < pos + n + 2) return std::nullopt;
        body.append(in.substr(pos, n));
        pos += n + 2;
    }
}

// Takes its own copy, so sorting leaves the caller's order alone. Picks the nearest sample without
// interpolating: for 5 values and p = 90, 0.9 * 4 + 0.5 = 4.1 gives index 4, the largest. p = 0
// gives the smallest value, p = 100 the largest, and no samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto idx = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// State of one socket, with fd -1 meaning closed. Bytes of out before out_off are already sent; in
// holds received bytes not yet used up.
struct Conn {
    int fd = -1;
    bool connected = false;
    std::string out;
    std::size_t out_off = 0;
    std::string in;
    // Kept while the body is still arriving, so that the head is parsed once per response.
    std::optional<Head> head;
    Clock::time_point sent;
    bool busy = false;   // a request is outstanding
    bool done = false;   // stream mode: expected text seen
    std::string tail;    // stream mode: the last bytes seen, for matches across reads
};

// Thin wrapper over one epoll instance. The key given at registration comes back with each event;
// both modes use the connection's index in their vector, so key 3 means conns[3].
class Loop {
public:
    explicit Loop(int max_events) : events_(static_cast<std::size_t>(max_events)) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
    }
    void add(int fd, std::uint32_t ev, std::uint64_t key) {
        epoll_event e{};
        e.events = ev;
        e.data.u64 = key;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) fail(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    void mod(int fd, std::uint32_t ev, std::uint64_t key) {
        epoll_event e{};
        e.events = ev;
        e.data.u64 = key;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
    }
    // The span points into events_ and holds only until the next wait. A signal gives an empty
    // span, like a timeout, so callers go on to test their deadline again. Events beyond the
    // buffer's size are left for the next call.
    std::span<epoll_event> wait(int timeout_ms) {
        int n = ::epoll_wait(ep_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) return {};
            fail(std::string("epoll_wait: ") + std::strerror(errno));
        }
        return {events_.data(), static_cast<std::size_t>(n)};
    }

private:
    int ep_;
    std::vector<epoll_event> events_;
};

// Writes what is pending; false when the connection failed.
bool flush_out(Conn& c) {
    // Sockets are registered edge-triggered, so writing must go on until all is sent or the kernel
    // reports EAGAIN; only then does a later EPOLLOUT announce room again. After a partial send of
    // 100 out of 300 bytes, out_off is 100 and the next call resumes there.
    while (c.out_off < c.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process.
        auto n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
        if (n < 0) {
            // Still a healthy connection: the unsent rest stays in out for the next EPOLLOUT.
            if (errno == EAGAIN) return true;
            if (errno == EINTR) continue;
            return false;
        }
        c.out_off += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_off = 0;
    return true;
}

// Reads what is there; false on end of stream or error.
bool fill_in(Conn& c) {
    char buf[16384];
    // Reads until EAGAIN, as edge-triggered events require: bytes left behind would raise no new
    // event by themselves.
    for (;;) {
        auto n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.in.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // What was read before the end of the stream is already in c.in, so a caller can still use
        // it after a false result.
        if (n == 0) return false;
        if (errno == EAGAIN) return true;
        if (errno == EINTR) continue;
        return false;
    }
}

std::string get_request(const std::string& path) {
    // HTTP/1.1 connections persist by default, so no Connection header is needed for keep-alive.
    // The path goes in unchanged.
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Closed loop: a connection has at most one request outstanding and sends the next when the answer
// is complete. A request ends as ok, bad or error, and each of these raises finished, which ends
// the run.
int run_requests(const Options& o) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.max_seconds));
    const std::string request = get_request(o.path);
    Loop loop(1024);
    std::vector<Conn> conns(static_cast<std::size_t>(o.connections));
    std::vector<double> latencies;
    // Reserved up front so that growing the vector does not disturb the measurement.
    latencies.reserve(static_cast<std::size_t>(o.requests));
    long issued = 0, ok = 0, bad = 0, errors = 0, reconnects = 0;
    std::string first_bad;

    // Resets all state of the slot, so it must run before issue, which fills in the request.
    auto open = [&](std::size_t i) {
        auto& c = conns[i];
        c = Conn{};
        c.fd = connect_loopback(o.port);
        loop.add(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, i);
    };
    // Hands out one of the shared requests, or returns false when none are left. It only queues
    // the bytes; flush_out sends them. On a new connection the clock therefore starts before the
    // handshake is done, and that latency includes connecting.
    auto issue = [&](std::size_t i) {
        auto& c = conns[i];
        if (issued >= o.requests) return false;
        ++issued;
        c.out = request;
        c.out_off = 0;
        c.busy = true;
        c.sent = Clock::now();
        return true;
    };
    auto drop = [&](std::size_t i) {
        auto& c = conns[i];
        ::close(c.fd);
        c.fd = -1;
    };

    for (std::size_t i = 0; i < conns.size(); ++i) {
        open(i);
        issue(i);
    }
    long finished = 0;
    while (finished < o.requests && Clock::now() < deadline) {
        // The 50 ms limit lets the deadline be tested even when no events come.
        for (auto& e : loop.wait(50)) {
            auto i = static_cast<std::size_t>(e.data.u64);
            auto& c = conns[i];
            if (c.fd < 0) continue;
            bool alive = true;
            if (e.events & EPOLLOUT) {
                c.connected = true;
                alive = flush_out(c);
            }
            if (alive && (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                // The result is set aside rather than acted on, so that a response arriving
                // together with the close is counted before the connection is dropped.
                bool open_still = fill_in(c);
                // Every complete response on this connection.
                for (;;) {
                    if (!c.head) c.head = parse_head(c.in);
                    if (!c.head) break;
                    auto r = complete_response(c.in, *c.head);
                    if (!r) break;
                    auto now = Clock::now();
                    // Bytes that answer no outstanding request are consumed but not counted.
                    if (c.busy) {
                        latencies.push_back(ms_between(c.sent, now));
                        c.busy = false;
                        ++finished;
                        if (c.head->status == 200 && (o.expect.empty() || r->second.find(o.expect) != std::string::npos)) {
                            ++ok;
                        } else {
                            ++bad;
                            if (first_bad.empty())
                                first_bad = std::to_string(c.head->status) + " " + r->second.substr(0, 200);
                        }
                    }
                    // Read before the head is reset below.
                    bool close_after = c.head->close;
                    // Removes just this response; bytes after it stay as the start of the next
                    // one.
                    c.in.erase(0, r->first);
                    c.head.reset();
                    if (close_after) {
                        open_still = false;
                        break;
                    }
                }
                if (!open_still) alive = false;
            }
            if (!alive) {
                // A close between requests, as after "Connection: close", is no error. A lost
                // request is not sent again: it counts as finished, and a new connection takes a
                // new one.
                if (c.busy) {
                    // The request is lost with the connection.
                    c.busy = false;
                    ++errors;
                    ++finished;
                }
                drop(i);
                if (issued < o.requests) {
                    ++reconnects;
                    open(i);
                    issue(i);
                }
                continue;
            }
            if (!c.busy && c.fd >= 0) {
                // The socket is already writable, so edge-triggered epoll may report no new
                // EPOLLOUT; the request has to be written here or it could wait forever. A
                // connection that finds no request left is closed, as are 7 of 10 connections
                // sharing 3 requests.
                if (issue(i)) {
                    if (!flush_out(c)) {
                        c.busy = false;
                        ++errors;
                        ++finished;
                    }
                } else {
                    drop(i);
                }
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double sum = 0;
    for (double l : latencies) sum += l;
    // Makes the sample fit a JSON string: quotes and backslashes get a backslash, control
    // characters such as line breaks are left out.
    std::string bad_text;
    for (char ch : first_bad) {
        if (ch == '"' || ch == '\\') bad_text += '\\';
        if (static_cast<unsigned char>(ch) >= 0x20) bad_text += ch;
    }
    // rps counts every finished request, bad and lost ones too, while mean and percentiles cover
    // only those that got a complete response. Requests still open at the deadline appear in none
    // of ok, bad and errors.
    std::printf(
        "{\"connections\":%d,\"requests\":%ld,\"finished\":%ld,\"ok\":%ld,\"bad\":%ld,\"errors\":%ld,"
        "\"reconnects\":%ld,\"timed_out\":%s,\"elapsed_s\":%.6f,\"rps\":%.2f,\"mean_ms\":%.4f,"
        "\"p50_ms\":%.4f,\"p90_ms\":%.4f,\"p99_ms\":%.4f,\"max_ms\":%.4f,\"first_bad\":\"%s\"}\n",
        o.connections, o.requests, finished, ok, bad, errors, reconnects, finished < o.requests ? "true" : "false",
        elapsed, elapsed > 0 ? static_cast<double>(finished) / elapsed : 0.0,
        latencies.empty() ? 0.0 : sum / static_cast<double>(latencies.size()), percentile(latencies, 50),
        percentile(latencies, 90), percentile(latencies, 99), percentile(latencies, 100), bad_text.c_str());
    return 0;
}

int run_streams(const Options& o) {
    if (o.trigger_port == 0 || o.trigger_path.empty() || o.expect.empty())
        fail("stream mode needs --trigger-port, --trigger-path and --expect");
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.max_seconds));
    const std::string request = get_request(o.path);
    const std::size_t n = static_cast<std::size_t>(o.streams);
    // Client keys run from 0 to n - 1, so n is free for the trigger connection.
    const std::uint64_t trigger_key = n;
    // At most this many connects waiting for their response head at once, so that the
    // server's listen backlog never overflows (an overflow costs a 1 s SYN retry).
    constexpr std::size_t opening_window = 256;

    Loop loop(4096);
    std::vector<Conn> conns(n);
    // An entry has meaning only where the connection's done is set.
    std::vector<Clock::time_point> arrived(n);
    std::size_t opened = 0, heads = 0, failed = 0, received = 0;

    auto open_next = [&] {
        // opened - heads - failed is the number still waiting for a head: with 300 opened, 40
        // heads and 4 failed it is 256, and no more are opened until one is settled.
        while (opened < n && opened - heads - failed < opening_window) {
            auto& c = conns[opened];
            c.fd = connect_loopback(o.port);
            c.out = request;
            loop.add(c.fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, opened);
            ++opened;
        }
    };
    bool triggered = false;
    Clock::time_point t0;
    Conn trigger;
    std::string trigger_status;

    auto handle = [&](const epoll_event& e) {
        auto key = e.data.u64;
        if (key == trigger_key) {
            fill_in(trigger);
            if (trigger_status.empty()) {
                // Only the status is kept, for the report; it does not decide whether the wait
                // goes on.
                if (auto h = parse_head(trigger.in)) trigger_status = std::to_string(h->status);
            }
            return;
        }
        auto& c = conns[key];
        if (c.fd < 0) return;
        bool alive = true;
        if (e.events & EPOLLOUT) {
            alive = flush_out(c);
            // Once the request is out, only input matters, so write readiness is no longer asked
            // for.
            if (alive && c.out.empty()) loop.mod(c.fd, EPOLLIN | EPOLLRDHUP | EPOLLET, key);
        }
        if (alive && (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
            alive = fill_in(c);
            if (!c.head) {
                c.head = parse_head(c.in);
                if (c.head) {
                    if (c.head->status != 200) alive = false;
                    else ++heads;
                    // Drops the head, so that the expected text is searched for only in what
                    // follows it.
                    c.in.erase(0, c.head->size);
                }
            }
            if (c.head && !c.done) {
                c.tail += c.in;
                c.in.clear();
                // Searches the raw stream, chunk framing included. With "paid" expected, a read of
                // "xxxpa" is cut to "xxpa"; the next read, "id", makes "xxpaid" and matches.
                // Cutting keeps memory per stream small however much arrives.
                if (c.tail.find(o.expect) != std::string::npos) {
                    c.done = true;
                    arrived[key] = Clock::now();
                    ++received;
                } else if (c.tail.size() > o.expect.size()) {
                    c.tail.erase(0, c.tail.size() - o.expect.size());
                }
            }
            c.in.clear();
        }
        if (!alive) {
            // A stream that had its 200 stays counted in heads even if it closes later, so no
            // stream is counted in both heads and failed.
            if (!c.head || c.head->status != 200) ++failed;
            ::close(c.fd);
            c.fd = -1;
        }
    };

    // Phase 1: open every stream.
    while (heads + failed < n && Clock::now() < deadline) {
        // Called every round, since each head or failure makes room in the window.
        open_next();
        for (auto& e : loop.wait(50)) handle(e);
    }
    const double open_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"ready\":%zu,\"failed\":%zu,\"open_s\":%.3f}\n", heads, failed, open_s);
    // The driver waits for this line before it answers on stdin; left in the buffer of a piped
    // stdout, it would leave both sides waiting.
    std::fflush(stdout);

    // Phase 2: on the go-ahead, trigger one notification and wait for it everywhere.
    std::string line;
    // Stdin is read here only when every stream is ready; otherwise nothing is triggered and the
    // report says so.
    if (heads == n && std::getline(std::cin, line)) {
        trigger.fd = connect_loopback(o.trigger_port);
        // Blocking write of a small request on a fresh loopback connection.
        int flags = ::fcntl(trigger.fd, F_GETFL);
        ::fcntl(trigger.fd, F_SETFL, flags & ~O_NONBLOCK);
        // Taken before the write, so the times include the trigger request's own way to the
        // server.
        t0 = Clock::now();
        trigger.out = "POST " + o.trigger_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(o.trigger_body.size()) + "\r\n\r\n" + o.trigger_body;
        ::send(trigger.fd, trigger.out.data(), trigger.out.size(), MSG_NOSIGNAL);
        ::fcntl(trigger.fd, F_SETFL, flags);
        // The socket must be non-blocking again by now, because fill_in reads until EAGAIN and
        // would otherwise stall the loop. An answer that came before this registration is still
        // reported.
        loop.add(trigger.fd, EPOLLIN | EPOLLRDHUP, trigger_key);
        triggered = true;
        const auto wait_deadline = Clock::now() + std::chrono::seconds(10);
        // Ends at the first of three: all streams served, the overall deadline, or 10 seconds
        // after the trigger.
        while (received < heads && Clock::now() < deadline && Clock::now() < wait_deadline) {
            for (auto& e : loop.wait(20)) handle(e);
        }
    }
    std::vector<double> times;
    for (std::size_t i = 0; i < n; ++i)
        if (conns[i].done) times.push_back(ms_between(t0, arrived[i]));
    // The times cover only streams that got the text; received against ready shows how many did
    // not. With none, all four times are 0.
    std::printf(
        "{\"streams\":%zu,\"ready\":%zu,\"received\":%zu,\"triggered\":%s,\"trigger_status\":\"%s\","
        "\"open_s\":%.3f,\"first_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"last_ms\":%.3f}\n",
        n, heads, received, triggered ? "true" : "false", trigger_status.c_str(), open_s,
        percentile(times, 0), percentile(times, 50), percentile(times, 99), percentile(times, 100));
    std::fflush(stdout);
    // The streams stay open until stdin ends, so the driver can read ostrand's figures
    // before the closing of 10,000 connections adds its own work.
    while (std::getline(std::cin, line)) {
    }
    for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
    if (trigger.fd >= 0) ::close(trigger.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto o = parse_args(argc, argv);
    // In stream mode --connections and --requests have no effect.
    return o.streams > 0 ? run_streams(o) : run_requests(o);
}
