#pragma once
// The decision on a request's head, without sockets: whether the connection's unread
// bytes begin with a whole head, and whether that head can be served or must be
// refused (it cannot be parsed, is too large, or its body cannot be framed one way
// only). The connection loop reads until this decides, then serves or refuses.

#include "http/metrics.hpp"
#include "http/request_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrand::http {

// A head (request line and header lines, the blank line included) past this many
// bytes is refused with 431.
inline constexpr std::size_t header_limit = 16 * 1024;

struct HeadDecision {
    enum class Kind {
        more,     // no whole head yet: read more bytes and decide again
        ready,    // `parser` holds the head; `consumed` bytes of `unread` were its own
        refused,  // answer `status` and close: nothing after it is read as a request
    };
    Kind kind = Kind::more;
    std::size_t consumed = 0;       // ready
    unsigned status = 0;            // refused: 400, 431 or 501
    Method method = Method::other;  // refused: the request's method, when its head parsed
};

// Decides on the head at the front of `unread`, parsing it into `parser` (a fresh
// parser for this request) once it is whole.
HeadDecision decide_head(std::string_view unread, Parser& parser);

}  // namespace ostrand::http
