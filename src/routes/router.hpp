#pragma once
// The route table: one row per route, and the Router that matches a request's path
// and method against the rows. It knows nothing about sockets; the HTTP server
// hands it http::Request values and writes the replies it gives.

#include "credentials/credential.hpp"
#include "http/handler.hpp"
#include "http/message.hpp"
#include "routes/access.hpp"
#include "routes/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand {

// get: GET and HEAD (the server leaves out HEAD's body); post: POST.
enum class RouteMethod { get, post };

// What a handler gets besides the request and its body.
struct RouteArgs {
    // The path parameters of its pattern, in pattern order, values as they appear in
    // the path (still percent-encoded).
    http::PathParams params;
    // On a row where an Idempotency-Key applies: the caller's credential, as the
    // keys' scope ("token", "receive-token"; empty with open access). Keys of two
    // scopes never meet.
    std::string idempotency_scope;
    // The credential the request was allowed with; null while access is open.
    std::shared_ptr<const credentials::Credential> credential;
};

// A handler; the references stay valid until its awaitable completes.
using RouteHandler = std::function<boost::asio::awaitable<http::Response>(
    const http::Request&, const RouteArgs&, http::BodySource&)>;

// One route: everything the server and the router know about it.
struct Route {
    // "/a/b" with literal segments or "{name}" segments; a parameter matches exactly
    // one non-empty segment.
    std::string pattern;
    RouteMethod method = RouteMethod::get;
    // The level a credential must grant. A row that says nothing needs the full token.
    access::Level access = access::Level::full;
    // Whether the credential may come as the access_token query parameter (a
    // browser's EventSource cannot set headers).
    bool query_token = false;
    // Whether an Idempotency-Key applies: the handler gets the caller's scope.
    bool idempotent = false;
    // What the metrics and the access line call it; empty: the pattern.
    std::string label{};
    RouteHandler handler{};
};

class Router final : public http::Handler {
public:
    using Method = RouteMethod;
    using Handler = RouteHandler;
    using Args = RouteArgs;

    Router() = default;
    explicit Router(std::vector<Route> rows);

    // Appends a row. Earlier rows win when two patterns match the same path and method.
    void add(Route row);
    // A row with the full-token level, no query token, no idempotency, and the
    // pattern as its label.
    void add(std::string_view pattern, Method method, Handler handler);

    // Matching uses the path alone (never the query), exactly: "/info/" is not
    // "/info". No route for the path: 404 with an empty body. A route for the
    // path but not for the method: 405 with `allow` ("GET,HEAD" or "POST") and an
    // empty body. HEAD runs the GET handler; the server leaves out the body.
    // Any thread; the table is read-only once serving starts.
    //
    // With access settings (set_access), a matched route runs only when the
    // request's credential grants the row's level (401 or 403 otherwise, before any
    // body is read); OPTIONS on a known path from an allowed origin gets the
    // preflight reply; every reply gets the CORS headers.
    //
    // `matched`, when given, receives the label index of the row the path matched
    // (the first one, when the method did not match): no_route when none.
    boost::asio::awaitable<http::Response> route(const http::Request& req, http::BodySource& body,
                                                 http::RouteIndex* matched = nullptr) const override;

    // The rows' labels, distinct, in table order.
    std::vector<std::string> route_labels() const override { return labels_; }
    // The label `index` names; "unmatched" for no_route.
    std::string_view label(http::RouteIndex index) const;

    const std::vector<Route>& rows() const { return rows_; }

    // Access control and CORS; off until called.
    void set_access(access::Settings settings);
    // A path that no route has gets this text (text/plain) with its 404 instead of an
    // empty body.
    void set_not_found_text(std::string text) { not_found_text_ = std::move(text); }

private:
    struct Compiled {
        std::vector<std::string> segments;  // "{name}" marks a parameter
        http::RouteIndex label;
    };
    boost::asio::awaitable<http::Response> dispatch(const http::Request& req, http::BodySource& body,
                                                    http::RouteIndex* matched) const;

    std::vector<Route> rows_;
    std::vector<Compiled> compiled_;  // one per row
    std::vector<std::string> labels_;
    access::Settings access_;
    std::optional<std::string> not_found_text_;
};

struct RouterOptions {
    // Silence after which an event stream sends a keep-alive comment.
    std::chrono::milliseconds keep_alive{15000};
    // Tokens and CORS origins; the default is open access and no CORS.
    access::Settings access;
};

// The service's route table, bound to `state` (which may be null where only the
// rows' facts are read): GET /info, GET /balance, POST /pay, POST /invoice,
// GET /invoice/{payment_hash}, GET /transactions, GET /events.
std::vector<Route> service_routes(std::shared_ptr<const AppState> state,
                                  std::chrono::milliseconds keep_alive = std::chrono::milliseconds(15000));

// The service's router: its routes and the access settings.
Router make_router(std::shared_ptr<const AppState> state, RouterOptions options = {});

}  // namespace ostrand
