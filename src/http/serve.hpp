#pragma once
// The HTTP/1 server: binds the listening socket, accepts connections and serves
// each on its own strand through the handler it is given, until the stop.

#include "http/handler.hpp"
#include "http/http_limits.hpp"
#include "http/metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace ostrand {

struct ServeOptions {
    HttpLimits limits;
    // Called once the socket listens, with the port it is bound to (the chosen
    // one when the address asked for port 0). On the server's strand.
    std::function<void(std::uint16_t port)> on_listening;
    // When set, the server counts into it: open connections and event streams, each
    // request by route label, method and status, and the time from a request's head
    // to its reply (event streams are counted, not timed). Its route labels are the
    // handler's. It outlives the server's tasks.
    http::Metrics* metrics = nullptr;
    // Whether each answered request gets an access line (DEBUG under `http_server`,
    // when the filter admits it): method, route label, status and time.
    bool access_lines = true;
};

// Binds `address` ("0.0.0.0:8080" or "[::1]:8080": a numeric address and a port) and serves
// until a stop is requested on `stop`. Then: the listener closes, idle connections close at
// once, a request in progress gets its reply and its connection closes, open
// streams end; serve returns success once every connection task has ended.
// The only error is a failed bind (or an unusable address text).
boost::asio::awaitable<boost::system::result<void>> serve(std::string address,
                                                          std::shared_ptr<const http::Handler> handler,
                                                          std::stop_token stop,
                                                          ServeOptions options = {});

}  // namespace ostrand
