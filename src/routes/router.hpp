#pragma once
// The route table: maps a request's path and method to a handler. It knows
// nothing about sockets; serve.cpp turns wire messages into http::Request and
// back.

#include "common/metrics.hpp"
#include "routes/access.hpp"
#include "routes/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {

class Router {
public:
    enum class Method { get, post };

    // A handler receives the request, the path parameters of its pattern (in
    // pattern order, values as they appear in the path, still percent-encoded)
    // and the body source. The references stay valid until the handler's
    // awaitable completes.
    using Handler = std::function<boost::asio::awaitable<http::Response>(
        const http::Request&, const http::PathParams&, http::BodySource&)>;

    // Registers a route. `pattern` is "/a/b" with literal segments or "{name}"
    // segments; a parameter matches exactly one non-empty segment. Earlier
    // routes win when two patterns match the same path and method.
    void add(std::string_view pattern, Method method, Handler handler);

    // Matching uses the path alone (never the query), exactly: "/info/" is not
    // "/info". No route for the path: 404 with an empty body. A route for the
    // path but not for the method: 405 with `allow` ("GET,HEAD" or "POST") and an
    // empty body. HEAD runs the GET handler; the server leaves out the body.
    // Any thread; the table is read-only once serving starts.
    //
    // With access settings (set_access), a matched route runs only when the
    // request's credential grants the level the route requires (401 or 403
    // otherwise, before any body is read); OPTIONS on a known path from an allowed
    // origin gets the preflight reply; every reply gets the CORS headers.
    //
    // `matched`, when given, receives the pattern of the route the path matched (the
    // first one, when the method did not match), for the metrics: unmatched when none.
    boost::asio::awaitable<http::Response> route(const http::Request& req,
                                                 http::BodySource& body,
                                                 metrics::Route* matched = nullptr) const;

    // Access control and CORS; off until called.
    void set_access(access::Settings settings) { access_ = std::move(settings); }
    // A path that no route has gets this text (text/plain) with its 404 instead of an
    // empty body.
    void set_not_found_text(std::string text) { not_found_text_ = std::move(text); }

private:
    struct Route {
        std::vector<std::string> segments;  // "{name}" marks a parameter
        Method method;
        Handler handler;
        access::Level need;
        bool query_token;
        metrics::Route metric;
    };
    boost::asio::awaitable<http::Response> dispatch(const http::Request& req,
                                                    http::BodySource& body,
                                                    metrics::Route* matched) const;

    std::vector<Route> routes_;
    access::Settings access_;
    std::optional<std::string> not_found_text_;
};

struct RouterOptions {
    // Silence after which an event stream sends a keep-alive comment.
    std::chrono::milliseconds keep_alive{15000};
    // Tokens and CORS origins; the default is open access and no CORS.
    access::Settings access;
};

// The service's seven routes, bound to `state`:
//   GET /info, GET /balance, POST /pay, POST /invoice, GET /invoice/{payment_hash},
//   GET /transactions, GET /events.
Router make_router(std::shared_ptr<const AppState> state, RouterOptions options = {});

}  // namespace ostrand
