#pragma once
// The HTTP connection's decisions, without sockets: where a request's header block
// ends and whether its bytes can be read only one way, how its body is framed, what
// happens to the connection after the reply, how long a body may take, how much
// memory bodies may hold, and which idle connection makes room at the cap.
// The accept loop (serve.cpp) and the connection loop (connection.cpp) perform what
// these decide.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

namespace ostrand::connection {

// The header block at the front of a connection's unread bytes.
struct HeaderScan {
    enum class Kind {
        incomplete,  // no blank line yet: read more
        complete,    // `size` bytes, the blank line included
        malformed,   // a bare CR or LF, or a folded (continued) header line
    };
    Kind kind = Kind::incomplete;
    std::size_t size = 0;
};
// Every line must end in CRLF and no header line may start with a space or tab:
// other readers of the same bytes (a proxy in front) may split or join such lines
// differently, so they are refused rather than guessed at.
HeaderScan scan_header_block(std::string_view bytes);

// How a parsed request's body is framed, from its Transfer-Encoding values (each
// field's value, in order) and whether it declared a Content-Length.
enum class Framing {
    ok,               // no body, a Content-Length, or exactly "chunked"
    bad_request,      // 400: cannot be read one way only
    not_implemented,  // 501: a coding other than chunked before the final chunked
};
Framing check_framing(unsigned version, std::span<const std::string_view> transfer_encodings,
                      bool has_content_length);

// Whether a request's Host lines are acceptable (RFC 9112 3.2): an HTTP/1.1
// request has exactly one, any request at most one. HTTP/1.0 may leave it out.
// A refused request gets 400, and its connection closes like a framing refusal.
bool host_lines_ok(unsigned version, std::size_t host_lines);

// The state of the connection once the handler has answered.
struct AfterReply {
    bool keep_alive = true;   // the request allows another one and the reply did not fail
    bool stopping = false;    // the orderly stop has begun
    bool body_broken = false;  // a body read failed midway: the connection is at no known point
    bool body_done = true;    // the body, if any, has been read to its end
    std::optional<std::uint64_t> declared;  // the body's Content-Length (none when chunked)
    bool awaits_continue = false;           // the client waits for a 100 Continue never sent
};

enum class Next {
    keep,             // read the next request
    drain_and_keep,   // read and drop the rest of the body, then the next request
    drain_and_close,  // read and drop the rest of the body, then close
    close,            // close now
    linger_and_close  // stop sending, drop what still arrives for a moment, close
};

// An unread body up to this size is read and dropped after the reply so the
// connection can carry the next request; a bigger one closes the connection.
inline constexpr std::uint64_t drain_limit = 64 * 1024;

Next after_reply(const AfterReply& state);

// When a body that started arriving at `start` must have reached `received` more
// bytes: `grace` for the first, then at least `min_rate` bytes per second. A client
// that sends one byte a second falls behind after the grace period.
std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point start,
                                                    std::uint64_t received,
                                                    std::chrono::milliseconds grace,
                                                    std::uint64_t min_rate);

// Memory for request bodies (OSTRAND_BODY_MEMORY), counted in bytes received, as
// they arrive. The last quarter of the budget is kept for requests that may use the
// reserve (the full token, or every request when no token is configured), so bodies
// sent with a lesser token cannot hold back a payment.
std::uint64_t body_reserve(std::uint64_t budget);
// Whether `more` bytes fit on top of `held` (every body's bytes together).
bool body_fits(std::uint64_t held, std::uint64_t more, std::uint64_t budget, bool may_use_reserve);

// A connection waiting for a request with none of its bytes read yet (new, or kept
// alive after a reply) is idle; one in a request, a reply or an event stream never is.
// A connection idle for less than this is spared at the cap: its client may be
// sending its next request right now, and could not tell whether it was served.
inline constexpr std::chrono::milliseconds idle_close_grace{1000};

// One open connection as the accept loop sees it.
struct OpenConnection {
    std::optional<std::chrono::steady_clock::time_point> idle_since;  // none: busy
    bool closing = false;  // already asked to close; its answer is awaited
};
// What the accept loop does when the cap is reached and a new connection waits.
struct MakeRoom {
    enum class Kind {
        close,      // close the idle connection at `index`, then wait for it to go
        wait_until  // nothing to close now: wait until `until` (or until one closes), then look again
    };
    Kind kind = Kind::wait_until;
    std::size_t index = 0;
    std::chrono::steady_clock::time_point until{};
};
// The connection idle longest goes first, once its grace has passed; one at a time.
MakeRoom make_room(std::span<const OpenConnection> open, std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds grace = idle_close_grace);

}  // namespace ostrand::connection
