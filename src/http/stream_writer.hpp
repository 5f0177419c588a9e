#pragma once
// Writing replies to a connection's stream: a whole reply, a refusal, an event
// stream piece by piece, and the linger before a close. Internal to the server; on
// the connection's strand.

#include "http/http_limits.hpp"
#include "http/message.hpp"
#include "http/strand_stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace ostrand::http {

// Writes a reply with a complete body (or, for HEAD, its headers alone). False when
// the write failed or timed out.
boost::asio::awaitable<bool> write_reply(boost::beast::tcp_stream& stream, unsigned version, Response res,
                                         bool is_head, bool keep_alive, const HttpLimits& limits);

// Writes the bodiless `status` that refuses a request whose head could not be served,
// and says the connection closes.
boost::asio::awaitable<void> write_refusal(boost::beast::tcp_stream& stream, unsigned status,
                                           const HttpLimits& limits);

// Writes a response whose body comes from a StreamBody: one chunk per piece
// (HTTP/1.1), or the bare bytes ended by closing the connection (HTTP/1.0).
// Ends the stream when the client goes away or the stop begins; the stop also
// ends a write in progress, and a client that stops reading is dropped after the
// write limit. A waiting stream holds just two operations, the body's own wait and
// one read, and a handler in the connection's cancellation slot for the stop.
boost::asio::awaitable<void> write_stream(boost::beast::tcp_stream& stream, StrandStop& stop, unsigned version,
                                          Response res, const HttpLimits& limits);

// Reads and drops request bytes for a short while, so that the close that
// follows does not reset the connection under the reply.
boost::asio::awaitable<void> linger(boost::beast::tcp_stream& stream);

}  // namespace ostrand::http
