#include "routes/router.hpp"

#include "routes/event_stream.hpp"
#include "routes/handlers.hpp"

#include <algorithm>
#include <utility>

namespace ostrand {

namespace net = boost::asio;

namespace {

bool is_param(std::string_view segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Empty segments are kept
// so that a trailing or doubled slash never matches a pattern without one.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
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

net::awaitable<http::Response> ready(http::Response response) { co_return response; }

}  // namespace

void Router::add(std::string_view pattern, Method method, Handler handler) {
    std::vector<std::string> segments;
    for (auto s : split_path(pattern)) segments.emplace_back(s);
    const auto need = access::required(pattern, method == Method::get ? "GET" : "POST");
    routes_.push_back(Route{std::move(segments), method, std::move(handler), need,
                            access::takes_query_token(pattern), metrics::route_from_pattern(pattern)});
}

net::awaitable<http::Response> Router::route(const http::Request& req, http::BodySource& body,
                                             metrics::Route* matched) const {
    if (!access_.cors.enabled()) co_return co_await dispatch(req, body, matched);
    auto response = co_await dispatch(req, body, matched);
    for (auto& header : access_.cors.reply_headers(req)) {
        const bool present = std::any_of(response.headers.begin(), response.headers.end(),
                                         [&](const http::Header& h) { return h.first == header.first; });
        if (!present) response.headers.push_back(std::move(header));
    }
    co_return response;
}

net::awaitable<http::Response> Router::dispatch(const http::Request& req,
                                                http::BodySource& body,
                                                metrics::Route* matched) const {
    const auto path = split_path(req.path());
    const Route* chosen = nullptr;
    http::PathParams chosen_params;
    std::string allow;
    bool path_known = false;

    for (const auto& r : routes_) {
        if (r.segments.size() != path.size()) continue;
        http::PathParams params;
        bool match = true;
        for (std::size_t i = 0; i < path.size() && match; ++i) {
            const auto& want = r.segments[i];
            if (is_param(want)) {
                if (path[i].empty()) match = false;
                else params.emplace_back(want.substr(1, want.size() - 2), std::string(path[i]));
            } else {
                match = want == path[i];
            }
        }
        if (!match) continue;
        if (!path_known && matched) *matched = r.metric;
        path_known = true;
        if (accepts(r.method, req.method)) {
            if (matched) *matched = r.metric;
            chosen = &r;
            chosen_params = std::move(params);
            break;
        }
        auto text = allow_text(r.method);
        if (allow.find(text) == std::string::npos) {
            if (!allow.empty()) allow += ',';
            allow += text;
        }
    }

    if (chosen) {
        switch (access::check(access_.tokens, req, chosen->need, chosen->query_token)) {
            case access::Verdict::allow: break;
            case access::Verdict::unauthorized: co_return access::unauthorized();
            case access::Verdict::forbidden: co_return access::forbidden();
        }
        // Allowed on a full-token route, the request holds the full token.
        if (!access_.tokens.enabled() || chosen->need == access::Level::full) body.allow_reserved_memory();
        co_return co_await chosen->handler(req, chosen_params, body);
    }
    if (!path_known) {
        if (matched) *matched = metrics::Route::unmatched;
        if (not_found_text_) co_return http::Response::text(404, *not_found_text_);
        co_return http::Response::empty(404);
    }
    if (req.method == "OPTIONS") {
        if (auto preflight = access_.cors.preflight(req, allow)) co_return std::move(*preflight);
    }
    auto response = http::Response::empty(405);
    response.headers.emplace_back("allow", std::move(allow));
    co_return response;
}

Router make_router(std::shared_ptr<const AppState> state, RouterOptions options) {
    // The credential a request's idempotency keys belong to: the level its token
    // grants (the router has already checked it), one scope with open access.
    auto scope_of = [tokens = options.access.tokens](const http::Request& req) -> std::string {
        if (!tokens.enabled()) return {};
        const auto level = tokens.grant(access::presented(req, false).token);
        return level == access::Level::full ? "token" : "receive-token";
    };
    // Each lambda hands back the handler's awaitable without suspending itself, so
    // the captured `state` (owned by the router) is what the handler borrows.
    Router router;
    router.set_access(std::move(options.access));
    router.add("/info", Router::Method::get,
               [state](const http::Request&, const http::PathParams&, http::BodySource&) {
                   return routes::get_info(*state);
               });
    router.add("/balance", Router::Method::get,
               [state](const http::Request&, const http::PathParams&, http::BodySource&) {
                   return routes::get_balance(*state);
               });
    router.add("/pay", Router::Method::post,
               [state, scope_of](const http::Request& req, const http::PathParams&, http::BodySource& body) {
                   return routes::pay_invoice(*state, req, body, scope_of(req));
               });
    router.add("/invoice", Router::Method::post,
               [state, scope_of](const http::Request& req, const http::PathParams&, http::BodySource& body) {
                   return routes::create_invoice(*state, req, body, scope_of(req));
               });
    router.add("/invoice/{payment_hash}", Router::Method::get,
               [state](const http::Request&, const http::PathParams& params, http::BodySource&) {
                   return routes::get_invoice(*state, params);
               });
    router.add("/transactions", Router::Method::get,
               [state](const http::Request& req, const http::PathParams&, http::BodySource&) {
                   return routes::get_transactions(*state, req);
               });
    router.add("/events", Router::Method::get,
               [state, keep_alive = options.keep_alive](
                   const http::Request& req, const http::PathParams&, http::BodySource&) {
                   return ready(routes::stream_events(*state, keep_alive, req.header("last-event-id")));
               });
    return router;
}

}  // namespace ostrand
