#include "app/ops.hpp"

#include "common/json_writer.hpp"
#include "common/metrics.hpp"
#include "common/process_stats.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace ostrand::ops {

namespace net = boost::asio;

Readiness readiness(const wallet::Status& status) {
    Readiness out;
    out.ready = std::any_of(status.relays.begin(), status.relays.end(),
                            [](const wallet::RelayStatus& r) { return r.connected && r.subscribed; });
    auto& text = out.json;
    json::ObjectWriter top(text);
    top.boolean("ready", out.ready);
    top.string_or_null("encryption", status.encryption);
    top.boolean("encryption_assumed", status.encryption_assumed);
    top.key("relays");
    text += '[';
    for (std::size_t i = 0; i < status.relays.size(); ++i) {
        const auto& r = status.relays[i];
        if (i) text += ',';
        json::ObjectWriter relay(text);
        relay.string("url", r.url);
        relay.boolean("connected", r.connected);
        relay.u64("since", r.since);
        relay.u64("reconnects", r.reconnects);
        relay.u64("notification_closes", r.notification_closes);
        relay.close();
    }
    text += ']';
    top.close();
    return out;
}

Router make_router(std::shared_ptr<wallet::Wallet> wallet, std::string version,
                   const metrics::Registry& registry) {
    using Req = const http::Request&;
    using Args = const RouteArgs&;
    using Body = http::BodySource&;
    // No access level applies: the listener has no access settings.
    Router router({
        {.pattern = "/healthz", .method = RouteMethod::get,
         .handler = [](Req, Args, Body) -> net::awaitable<http::Response> {
             co_return http::Response::text(200, "ok");
         }},
        {.pattern = "/readyz", .method = RouteMethod::get,
         .handler = [wallet](Req, Args, Body) -> net::awaitable<http::Response> {
             auto ready = readiness(co_await wallet->status());
             co_return http::Response::json(ready.ready ? 200 : 503, std::move(ready.json));
         }},
        {.pattern = "/metrics", .method = RouteMethod::get,
         .handler = [version = std::move(version), &registry](Req, Args, Body) -> net::awaitable<http::Response> {
             http::Response response;
             response.status = 200;
             response.headers.emplace_back("content-type", std::string(metrics::content_type));
             response.body = metrics::render(registry, {.version = version, .process = metrics::read_process_stats()});
             co_return response;
         }},
    });
    router.set_not_found_text("Not found");
    return router;
}

HttpLimits limits_for(const HttpLimits& main) {
    HttpLimits limits = main;
    limits.max_connections = 64;
    limits.max_streams = 1;
    limits.body_memory = 64 * 1024;
    return limits;
}

Server::Server(net::any_io_executor ex)
    : strand_(net::make_strand(ex)), changed_(strand_) {}

net::awaitable<boost::system::result<std::shared_ptr<Server>>> Server::start(
    std::string address, std::shared_ptr<const Router> router, std::stop_token stop, ServeOptions options) {
    auto self = std::make_shared<Server>(co_await net::this_coro::executor);
    // Its own requests are not the service's: neither counted nor logged.
    options.metrics = nullptr;
    options.access_lines = false;
    options.on_listening = [self](std::uint16_t port) {
        net::post(self->strand_, [self, port] {
            self->listening_ = true;
            self->port_ = port;
            self->changed_.notify_all();
        });
    };
    net::co_spawn(self->strand_, serve(std::move(address), std::move(router), std::move(stop), std::move(options)),
                  net::bind_executor(self->strand_, [self](std::exception_ptr e, boost::system::result<void> r) {
                      self->ended_ = true;
                      self->result_ = e ? boost::system::result<void>(net::error::operation_aborted) : r;
                      self->changed_.notify_all();
                  }));
    co_await net::co_spawn(self->strand_, self->wait_for_listening_or_end(), net::use_awaitable);
    if (!self->listening_) {
        if (!self->result_) co_return self->result_.error();
        co_return boost::system::error_code(net::error::operation_aborted);
    }
    co_return self;
}

net::awaitable<void> Server::wait_for_listening_or_end() {
    while (!listening_ && !ended_) co_await changed_.wait();
}

net::awaitable<void> Server::wait_for_end() {
    while (!ended_) co_await changed_.wait();
}

net::awaitable<void> Server::join() {
    co_await net::co_spawn(strand_, shared_from_this()->wait_for_end(), net::use_awaitable);
}

}  // namespace ostrand::ops
