/*
 * Matches a request to a row of the route table, checks the caller's credential and rate, and runs
 * the row's handler. route() gets the reply from dispatch() and then adds CORS headers to it,
 * whatever its status. dispatch() walks the rows in order; a row that fits both path and method
 * leads to the checks and the handler, otherwise the reply is a 404, a preflight reply or a 405.
 * service_routes() builds the rows and make_router() joins them with the access settings. Rows and
 * settings are read without a lock, so both must be complete before serving starts.
 */
#include "routes/router.hpp"

#include "routes/budget.hpp"
#include "routes/event_stream.hpp"
#include "routes/handlers.hpp"
#include "routes/hold_invoices.hpp"
#include "routes/keysend.hpp"
#include "credentials/rate.hpp"
#include "routes/lnurl_pay.hpp"

#include <algorithm>
#include <utility>

namespace ostrand {

namespace net = boost::asio;

namespace {

// The braces must be two separate characters, so "{" alone is a literal, while "{}" is a parameter
// with an empty name.
bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Empty segments are kept
// so that a trailing or doubled slash never matches a pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
    // The views point into the caller's text, which has to outlive them. A path without a leading
    // slash gives no segments at all, which differs from the one empty segment of "/".
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        // The last piece is stored before the loop ends, even when it is empty; that is how "/a/"
        // gets its second segment.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool accepts(Router::Method route_method, std::string_view method) {
    switch (route_method) {
        case Router::Method::get: return method == "GET" || method == "HEAD";
        case Router::Method::post: return method == "POST";
    }
    return false;
}

std::string_view allow_text(Router::Method m) {
    return m == Router::Method::get ? "GET,HEAD" : "POST";
}

// Wraps a reply that is already built for handlers that must return an awaitable. The parameter is
// taken by value so that the coroutine owns it until it is awaited.
net::awaitable<http::Response> ready(http::Response response) { co_return response; }

}  // namespace

Router::Router(std::vector<Route> rows) {
    for (auto& row : rows) add(std::move(row));
}

void Router::add(Route row) {
    if (row.label.empty()) row.label = row.pattern;
    Compiled compiled;
    // Segments are copied into owned strings, because the views point into row.pattern and row is
    // moved away below.
    for (auto s : split_path(row.pattern)) compiled.segments.emplace_back(s);
    const auto known = std::find(labels_.begin(), labels_.end(), row.label);
    // The index is taken before the push: a known label gives its position, a new one gives the
    // current size, which is where it is about to land. With labels {"/a", "/b"}, a row labelled
    // "/b" gets 1 and one labelled "/c" gets 2. Rows with the same label share an index.
    compiled.label = static_cast<http::RouteIndex>(known - labels_.begin());
    if (known == labels_.end()) labels_.push_back(row.label);
    // compiled_ and rows_ grow together, since dispatch() uses one index for both.
    compiled_.push_back(std::move(compiled));
    rows_.push_back(std::move(row));
}

void Router::add(std::string_view pattern, Method method, Handler handler) {
    add(Route{.pattern = std::string(pattern), .method = method, .handler = std::move(handler)});
}

std::string_view Router::label(http::RouteIndex index) const {
    // An index past the table, rather than just one special value, reads as "unmatched".
    return index < labels_.size() ? std::string_view(labels_[index]) : std::string_view("unmatched");
}

net::awaitable<http::Response> Router::route(const http::Request& req, http::BodySource& body,
                                             http::RouteIndex* matched) const {
    if (!access_.cors.enabled()) co_return co_await dispatch(req, body, matched);
    auto response = co_await dispatch(req, body, matched);
    for (auto& header : access_.cors.reply_headers(req)) {
        // A header the reply already carries wins over the CORS one of the same name. Names are
        // compared exactly, including case.
        const bool present = std::any_of(response.headers.begin(), response.headers.end(),
                                         [&](const http::Header& h) { return h.first == header.first; });
        if (!present) response.headers.push_back(std::move(header));
    }
    co_return response;
}

net::awaitable<http::Response> Router::dispatch(const http::Request& req,
                                                http::BodySource& body,
                                                http::RouteIndex* matched) const {
    const auto path = split_path(req.path());
    const Route* chosen = nullptr;
    // args lives in this coroutine's frame, so the references and the raw credential pointer that
    // handlers receive stay valid until the handler's awaitable completes.
    RouteArgs args;
    std::string allow;
    bool path_known = false;

    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& segments = compiled_[i].segments;
        // A parameter stands for exactly one segment, so differing counts can never match.
        if (segments.size() != path.size()) continue;
        http::PathParams params;
        bool match = true;
        for (std::size_t s = 0; s < path.size() && match; ++s) {
            const auto& want = segments[s];
            if (is_param(want)) {
                // An empty segment does not fill a parameter: "/invoice/" does not match
                // "/invoice/{payment_hash}".
                if (path[s].empty()) match = false;
                else params.emplace_back(want.substr(1, want.size() - 2), std::string(path[s]));
            } else {
                match = want == path[s];
            }
        }
        if (!match) continue;
        // The first row that fits the path sets the label, so a 405 is still counted under a
        // route. A later row that also fits the method replaces it below.
        if (!path_known && matched) *matched = compiled_[i].label;
        path_known = true;
        if (accepts(rows_[i].method, req.method)) {
            if (matched) *matched = compiled_[i].label;
            chosen = &rows_[i];
            args.params = std::move(params);
            break;
        }
        auto text = allow_text(rows_[i].method);
        // Gathers the methods of all rows that fit the path, each text once. A path with a GET and
        // a POST row answers DELETE with "GET,HEAD,POST", in table order.
        if (allow.find(text) == std::string::npos) {
            if (!allow.empty()) allow += ',';
            allow += text;
        }
    }

    if (chosen) {
        std::vector<http::Header> rate_headers;
        if (const auto& registry = access_.credentials) {
            // The row decides whether a token in the query string counts. A request without a
            // usable token and one whose token is unknown get the same 401.
            const auto presented = access::presented(req, chosen->query_token);
            if (presented.kind != access::Presented::Kind::token) co_return access::unauthorized();
            args.credential = registry->find(presented.token);
            if (!args.credential) co_return access::unauthorized();
            const auto& credential = *args.credential;
            // The name goes to the access line and the counts only with a credentials
            // file: without one, both stay as they always were.
            const bool shown = registry->from_file();
            // Counted before the scope and rate checks, so a refused request appears both as a
            // request and as a refusal.
            if (shown && access_.counts) access_.counts->request(credential.name);
            // The scope check comes before take(), so a request refused for its scope does not
            // draw on the credential's rate.
            if (!credentials::permits(credential.scope, chosen->pattern, chosen->access == access::Level::receive)) {
                if (shown && access_.counts) access_.counts->refused(credential.name, credentials::Refusal::scope);
                auto refusal = credential.scope.kind == credentials::Scope::Kind::routes ? access::forbidden_route()
                                                                                         : access::forbidden();
                if (shown) refusal.credential = credential.name;
                co_return refusal;
            }
            // No decision means no limit is applied and no rate headers are sent. A decision is
            // taken to imply that credential.rate is set, as it is dereferenced in both outcomes.
            if (const auto decision = registry->take(credential, std::chrono::steady_clock::now())) {
                if (!decision->allowed) {
                    if (access_.counts)
                        access_.counts->refused(credential.name, credentials::Refusal::rate_limited);
                    auto refusal = credentials::rate_limited(*credential.rate, *decision);
                    refusal.credential = credential.name;
                    co_return refusal;
                }
                // Kept until the handler has built the reply that these headers are added to.
                rate_headers = credentials::rate_headers(*credential.rate, *decision);
            }
            args.idempotency_scope = credential.name;
        }
        // Allowed on a full-token route, the request holds a credential that may pay.
        if (!access_.credentials || chosen->access == access::Level::full) body.allow_reserved_memory();
        // Handlers on rows without idempotency see an empty scope, the same as with open access,
        // where no credential name was ever set.
        if (!chosen->idempotent) args.idempotency_scope.clear();
        const bool shown = access_.credentials && access_.credentials->from_file();
        auto response = co_await chosen->handler(req, args, body);
        for (auto& header : rate_headers) response.headers.push_back(std::move(header));
        // shown implies a registry, and a request only gets this far past a registry with a
        // credential found, so the pointer is not null here.
        if (shown) response.credential = args.credential->name;
        co_return response;
    }
    if (!path_known) {
        // Overwrites whatever the caller's variable held, so a path without a route does not keep
        // an old label.
        if (matched) *matched = http::no_route;
        if (not_found_text_) co_return http::Response::text(404, *not_found_text_);
        co_return http::Response::empty(404);
    }
    // No row accepts OPTIONS, so a preflight for a known path always arrives here, ahead of the
    // credential checks; browsers send preflights without credentials. When preflight() gives no
    // reply, the request falls through to the 405.
    if (req.method == "OPTIONS") {
        if (auto preflight = access_.cors.preflight(req, allow)) co_return std::move(*preflight);
    }
    auto response = http::Response::empty(405);
    // allow may be moved only now, as the preflight call above still reads it.
    response.headers.emplace_back("allow", std::move(allow));
    co_return response;
}

// Builds the rows without touching *state; it is dereferenced only when a handler runs, so a null
// state is enough for reading patterns and levels. No two rows here fit the same path, so their
// order does not affect matching, but it does set the label indexes.
std::vector<Route> service_routes(std::shared_ptr<const AppState> state,
                                  std::chrono::milliseconds keep_alive) {
    using access::Level;
    using M = RouteMethod;
    using Req = const http::Request&;
    using Args = const RouteArgs&;
    using Body = http::BodySource&;
    // Each handler hands back the handler's awaitable without suspending itself, so
    // the captured `state` (owned by the row) is what the handler borrows.
    return {
        {.pattern = "/info", .method = M::get, .access = Level::receive,
         .handler = [state](Req, Args, Body) { return routes::get_info(*state); }},
        {.pattern = "/balance", .method = M::get, .access = Level::receive,
         .handler = [state](Req, Args, Body) { return routes::get_balance(*state); }},
        {.pattern = "/pay", .method = M::post, .access = Level::full, .idempotent = true,
         .handler = [state](Req req, Args args, Body body) {
             // The credential pointer is null while access is open, and the scope is then empty.
             return routes::pay_invoice(*state, req, body, args.idempotency_scope, args.credential.get());
         }},
        {.pattern = "/invoice", .method = M::post, .access = Level::receive, .idempotent = true,
         .handler = [state](Req req, Args args, Body body) {
             return routes::create_invoice(*state, req, body, args.idempotency_scope);
         }},
        {.pattern = "/invoice/{payment_hash}", .method = M::get, .access = Level::receive,
         .handler = [state](Req req, Args args, Body) { return routes::get_invoice(*state, args.params, &req); }},
        {.pattern = "/transactions", .method = M::get, .access = Level::receive,
         .handler = [state](Req req, Args, Body) { return routes::get_transactions(*state, req); }},
        {.pattern = "/events", .method = M::get, .access = Level::receive, .query_token = true,
         .handler = [state, keep_alive](Req req, Args, Body) {
             // stream_events() runs as soon as the handler is called and returns a plain reply;
             // ready() only gives it the awaitable type a handler needs.
             return ready(routes::stream_events(*state, keep_alive, req.header("last-event-id"), req.query()));
         }},
        {.pattern = "/keysend", .method = M::post, .access = Level::full, .idempotent = true,
         .handler = [state](Req req, Args args, Body body) {
             return routes::pay_keysend(*state, req, body, args.idempotency_scope, args.credential.get());
         }},
        {.pattern = "/hold-invoices", .method = M::post, .access = Level::receive,
         .handler = [state](Req req, Args, Body body) { return routes::make_hold_invoice(*state, req, body); }},
        {.pattern = "/hold-invoices/{payment_hash}/settle", .method = M::post, .access = Level::full,
         .handler = [state](Req req, Args args, Body body) {
             // The hash comes from the path through args.params, still percent-encoded.
             return routes::settle_hold_invoice(*state, req, args.params, body);
         }},
        {.pattern = "/hold-invoices/{payment_hash}/cancel", .method = M::post, .access = Level::full,
         .handler = [state](Req, Args args, Body) { return routes::cancel_hold_invoice(*state, args.params); }},
        {.pattern = "/pay/lnurl", .method = M::post, .access = Level::full, .idempotent = true,
         .handler = [state](Req req, Args args, Body body) {
             return routes::pay_lnurl(*state, req, body, args.idempotency_scope, args.credential.get());
         }},
        {.pattern = "/budget", .method = M::get, .access = Level::receive,
         .handler = [state](Req, Args args, Body) { return routes::get_budget(*state, args.credential.get()); }},
    };
}

void Router::set_access(access::Settings settings) {
    // Replaces all earlier settings, including any registry built by a previous call.
    access_ = std::move(settings);
    // The plain tokens alone are credentials too: "token" and "receive-token".
    if (!access_.credentials && access_.tokens.enabled()) {
        // Reached only when the caller supplied no registry. With one supplied, the plain tokens
        // are not merged in here. Without this step dispatch() would treat the routes as open,
        // since it looks at access_.credentials and not at the tokens.
        auto set = credentials::combine(access_.tokens.plain(), {});
        access_.credentials = std::make_shared<credentials::Registry>(std::move(*set), false);
    }
}

Router make_router(std::shared_ptr<const AppState> state, RouterOptions options) {
    // The rows take over the shared state, so the returned router keeps it alive through its
    // handlers.
    Router router(service_routes(std::move(state), options.keep_alive));
    router.set_access(std::move(options.access));
    return router;
}

}  // namespace ostrand
