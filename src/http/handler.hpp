#pragma once
// What the HTTP server needs of the application: an answer for each request, and
// the labels its requests are counted under. The server knows no route; the
// composition root hands it one.

#include "http/message.hpp"
#include "http/metrics.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ostrand::http {

class Handler {
public:
    virtual ~Handler() = default;

    // The labels requests are counted under (distinct, in the handler's order); a
    // RouteIndex names one of them.
    virtual std::vector<std::string> route_labels() const = 0;

    // The reply to `req`, whose body `body` reads on demand. `matched`, when given,
    // receives the label index of the route the request reached, no_route for none.
    // Any thread; the references stay valid until the awaitable completes.
    virtual boost::asio::awaitable<Response> route(const Request& req, BodySource& body,
                                                   RouteIndex* matched = nullptr) const = 0;
};

}  // namespace ostrand::http
