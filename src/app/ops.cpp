/*
 * Answers health, readiness, metrics, credential and delivery requests, and runs the HTTP listener
 * that serves them. Handlers share a slot that may still be empty, so each request takes the
 * current store view from it and copes with none. Store work is passed as a callable to the
 * store's call() and awaited; the rows are then turned into JSON by functions that touch no shared
 * state. The server keeps its flags on one strand: start() launches the serve loop and waits there
 * until it listens or has ended, and join() waits there for the end.
 */
#include "app/ops.hpp"

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/process_stats.hpp"
#include "common/text.hpp"
#include "routes/query.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace ostrand::ops {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "ostrand";

// How long a scrape waits for a fresh count of the waiting deliveries before it
// shows the last one read.
constexpr std::chrono::milliseconds waiting_refresh_wait{250};

// The result is handed to the store as a Unix time, which a steady clock could not give.
std::int64_t unix_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Unix milliseconds as whole Unix seconds; a time before 1970 shows as 0.
std::uint64_t unix_seconds(std::int64_t unix_ms) { return unix_ms > 0 ? static_cast<std::uint64_t>(unix_ms / 1000) : 0; }

http::Response json_error(unsigned status, std::string_view text) {
    std::string body;
    json::ObjectWriter(body).string("error", text).close();
    return http::Response::json(status, std::move(body));
}

// A count of the waiting deliveries, read on the store's thread: the scrape that
// started it waits a while for `done`; the read itself may outlive that scrape.
struct WaitingRefresh {
    explicit WaitingRefresh(net::any_io_executor strand) : done(std::move(strand)) {}
    common::AsyncEvent done;  // on its strand
};

// The view is taken by value, so this frame keeps the store alive even when the scrape that began
// the read has already been answered.
net::awaitable<void> read_waiting(std::shared_ptr<const StoreView> view) {
    auto count = [](store::Backend& b) { return b.waiting_count(); };
    auto n = co_await view->store->call(count);
    // On failure the gauge keeps the last count read; the error is counted.
    if (n) view->metrics->set_waiting(*n);
}

// Owns its share of the refresh, so the event cannot go away while this coroutine waits on it.
net::awaitable<void> wait_for(std::shared_ptr<WaitingRefresh> refresh, common::AsyncEvent::Clock::time_point deadline) {
    co_await refresh->done.wait_until(deadline);
}

// Refreshes the waiting-deliveries gauge before a scrape, waiting at most
// waiting_refresh_wait; none when a refresh is already under way (a store call that
// hangs on a lost database then holds up no scrape and piles up nothing).
net::awaitable<void> refresh_waiting(const std::shared_ptr<StoreSlot>& slot) {
    auto view = slot->get();
    // The order of the tests matters: exchange() runs last, so the flag is taken only when a read
    // will follow. Taken earlier, it would stay set on a return for a missing view, with nothing
    // to clear it, and later scrapes would skip the refresh for good.
    if (!view || !view->metrics || slot->refreshing.exchange(true)) co_return;
    auto strand = net::make_strand(co_await net::this_coro::executor);
    auto refresh = std::make_shared<WaitingRefresh>(strand);
    // This handler runs however the read ends, even by an exception, so the flag is released each
    // time. It owns the slot and the event because it may run long after the scrape gave up. With
    // a read of 10 s, the first scrape stops waiting after 250 ms, and one that comes 5 s in finds
    // the flag set and goes straight on with the last count.
    net::co_spawn(strand, read_waiting(std::move(view)), [slot, refresh](std::exception_ptr) {
        slot->refreshing.store(false);
        refresh->done.set();
    });
    // The event belongs to the strand, so the wait is spawned there rather than awaited directly
    // from the scrape's own executor.
    co_await net::co_spawn(strand, wait_for(refresh, common::AsyncEvent::Clock::now() + waiting_refresh_wait),
                           net::use_awaitable);
}

}  // namespace

void StoreSlot::set(std::shared_ptr<const StoreView> view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
}

std::shared_ptr<const StoreView> StoreSlot::get() const {
    std::lock_guard lock(mutex_);
    // The caller gets its own reference: a later set() swaps the slot's pointer but leaves a
    // request in progress with the view it started with.
    return view_;
}

// Strict by design of its checks: the first unknown name, repeated name or bad value ends the
// parse with its message. "state=failed&limit=20" gives failed and 20; a name left out keeps its
// default, so no state means any and no limit means 100.
boost::system::result<DeliveriesQuery, std::string> parse_deliveries_query(std::string_view query) {
    DeliveriesQuery out;
    // The limit starts at its default, so its value cannot tell whether one was given; with the
    // flag, "limit=100&limit=5" is refused at the second name.
    bool state_seen = false, limit_seen = false;
    for (const auto& [name, value] : routes::parse_form_urlencoded(query)) {
        if (name == "state") {
            if (state_seen) return std::string("state is given twice");
            state_seen = true;
            out.state = store::delivery_state_from(value);
            if (!out.state) return std::string("state must be waiting, failed or delivered");
        } else if (name == "limit") {
            if (limit_seen) return std::string("limit is given twice");
            limit_seen = true;
            // Both ends of the range are included: 1 and 1000 pass, 0 and 1001 do not. The upper
            // check also means the cast to size_t below loses nothing.
            auto n = common::parse_u64(value);
            if (!n || *n == 0 || *n > max_deliveries_limit)
                return "limit must be a whole number from 1 to " + std::to_string(max_deliveries_limit);
            out.limit = static_cast<std::size_t>(*n);
        } else {
            return std::string("only state and limit may be given");
        }
    }
    return out;
}

// Writers and hand-written brackets append to the same string, so the order of statements is the
// order of the output. An inner object must be closed before anything more is appended for the
// outer one.
std::string deliveries_json(const std::vector<store::DeliveryView>& deliveries) {
    std::string text = "[";
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        const auto& d = deliveries[i];
        if (i) text += ',';
        json::ObjectWriter w(text);
        w.string("id", d.id);
        w.string("state", store::name(d.state));
        w.u64("received_at", unix_seconds(d.received_at));
        // The record as it was kept (and posted), byte for byte, when it is JSON at
        // all: one unreadable row must not spoil the whole array.
        w.key("notification");
        boost::system::error_code ec;
        // Parsed only for the verdict in `ec`; the value is dropped. The error_code form is what
        // lets a bad record become null instead of an exception that would lose the whole reply.
        boost::json::parse(d.record, ec);
        text += ec ? std::string_view("null") : std::string_view(d.record);
        w.key("attempts");
        text += '[';
        for (std::size_t j = 0; j < d.attempts.size(); ++j) {
            const auto& a = d.attempts[j];
            if (j) text += ',';
            json::ObjectWriter attempt(text);
            attempt.u64("at", unix_seconds(a.at));
            if (a.status) attempt.u64("status", *a.status);
            else attempt.string("error", a.error);
            // A negative duration shows as 0; cast without the test, -1 would come out as
            // 18446744073709551615.
            attempt.u64("duration_ms", a.duration_ms > 0 ? static_cast<std::uint64_t>(a.duration_ms) : 0);
            attempt.close();
        }
        text += ']';
        w.close();
    }
    text += ']';
    return text;
}

bool valid_notification_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    // Explicit ranges keep the answer independent of the locale. "payment_1a-2b" passes, "Payment"
    // fails at its capital P, and "a%5fb" fails at the percent sign.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Readiness readiness(const wallet::Status& status, const std::optional<StoreHealth>& store) {
    Readiness out;
    // Both flags must hold on the same relay: one that is only connected and another that is only
    // subscribed do not add up to ready. An empty relay list gives false.
    out.ready = std::any_of(status.relays.begin(), status.relays.end(),
                            [](const wallet::RelayStatus& r) { return r.connected && r.subscribed; });
    // The store can only take readiness away, never grant it. The number of held notifications is
    // reported but does not change the verdict.
    if (store && !store->reachable) out.ready = false;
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
    if (store) {
        top.key("store");
        json::ObjectWriter part(text);
        part.boolean("reachable", store->reachable);
        part.u64("held", store->held);
        part.close();
    }
    top.close();
    return out;
}

namespace {

void add_store_routes(Router& router, std::shared_ptr<StoreSlot> store) {
    using Req = const http::Request&;
    using Args = const RouteArgs&;
    using Body = http::BodySource&;
    router.add({.pattern = "/deliveries", .method = RouteMethod::get,
                .handler = [store](Req req, Args, Body) -> net::awaitable<http::Response> {
                    // The query is checked before the slot is read, so a malformed one gets its
                    // 400 even while the store is not open.
                    auto query = parse_deliveries_query(req.query());
                    if (!query) co_return json_error(400, query.error());
                    auto view = store->get();
                    if (!view) co_return json_error(503, "the store is not open yet");
                    const auto state = query->state;
                    const auto limit = query->limit;
                    auto read = [state, limit](store::Backend& b) { return b.deliveries(state, limit); };
                    auto rows = co_await view->store->call(read);
                    if (!rows) {
                        log::warn(target, "deliveries cannot be read from the store: {}", rows.error().text);
                        co_return json_error(503, "the store cannot be read");
                    }
                    co_return http::Response::json(200, deliveries_json(*rows));
                }});
    router.add({.pattern = "/deliveries/{id}/redeliver", .method = RouteMethod::post,
                .handler = [store](Req, Args args, Body) -> net::awaitable<http::Response> {
                    // Ids need no percent-encoding: one that has any is no id.
                    const std::string id = args.params.empty() ? std::string() : args.params.front().second;
                    // A missing path parameter has become an empty string above, and this check
                    // refuses that too.
                    if (!valid_notification_id(id)) co_return json_error(400, "not a notification id");
                    auto view = store->get();
                    if (!view) co_return json_error(503, "the store is not open yet");
                    // Tested before the write, so a refused request leaves the stored delivery as
                    // it was.
                    if (!view->wake_delivery)
                        co_return json_error(409, "no webhook is configured (WEBHOOK_URL): nothing would deliver it");
                    const auto now = unix_now_ms();
                    // Capturing `id` by reference works because it lives in this coroutine's
                    // frame, which stays in place until call() has completed.
                    auto again = [&id, now](store::Backend& b) { return b.redeliver(id, now); };
                    auto made = co_await view->store->call(again);
                    // Two levels of answer: the outer one says whether the store could be written
                    // (else 503), the inner one whether it found the id (else 404).
                    if (!made) {
                        log::warn(target, "a redelivery of {} cannot be written to the store: {}", id,
                                  made.error().text);
                        co_return json_error(503, "the store cannot be written");
                    }
                    if (!*made) co_return json_error(404, "no notification with this id is kept");
                    // Comes after the successful write, so the delivery is already waiting in the
                    // store when the webhook side is woken.
                    view->wake_delivery();
                    log::info(target, "webhook delivery of {} asked for again on the operations port", id);
                    std::string body;
                    json::ObjectWriter(body).string("id", id).string("state", "waiting").close();
                    co_return http::Response::json(202, std::move(body));
                }});
}

}  // namespace

Router make_router(std::shared_ptr<wallet::Wallet> wallet, std::string version,
                   const metrics::Registry& registry, std::shared_ptr<StoreSlot> store,
                   std::shared_ptr<const credentials::Registry> credentials) {
    using Req = const http::Request&;
    using Args = const RouteArgs&;
    using Body = http::BodySource&;
    // No access level applies: the listener has no access settings.
    Router router({
        {.pattern = "/healthz", .method = RouteMethod::get,
         .handler = [](Req, Args, Body) -> net::awaitable<http::Response> {
             // Asks neither wallet nor store, so it stays 200 while /readyz answers 503.
             co_return http::Response::text(200, "ok");
         }},
        {.pattern = "/readyz", .method = RouteMethod::get,
         .handler = [wallet, store](Req, Args, Body) -> net::awaitable<http::Response> {
             std::optional<StoreHealth> health;
             if (store) {
                 // Not open yet counts as unreachable: nothing can be kept.
                 health.emplace();
                 // A view without a journal is treated like no view: the emplaced defaults stand,
                 // unreachable with 0 held.
                 if (auto view = store->get(); view && view->journal) {
                     health->reachable = view->journal->reachable();
                     health->held = view->journal->held();
                 }
             }
             auto ready = readiness(co_await wallet->status(), health);
             co_return http::Response::json(ready.ready ? 200 : 503, std::move(ready.json));
         }},
        {.pattern = "/metrics", .method = RouteMethod::get,
         .handler = [version = std::move(version), &registry, store](Req, Args,
                                                                     Body) -> net::awaitable<http::Response> {
             // Awaited before rendering, so a count that arrives in time is part of this same
             // scrape.
             if (store) co_await refresh_waiting(store);
             http::Response response;
             response.status = 200;
             response.headers.emplace_back("content-type", std::string(metrics::content_type));
             response.body = metrics::render(registry, {.version = version, .process = metrics::read_process_stats()});
             co_return response;
         }},
    });
    // The handlers above already hold their own copies of the pointer, so this last use may move
    // it.
    if (store) add_store_routes(router, std::move(store));
    if (credentials)
        router.add({.pattern = "/credentials", .method = RouteMethod::get,
                    .handler = [credentials](Req, Args, Body) -> net::awaitable<http::Response> {
                        // current() is asked on each request, so a reloaded set shows up without
                        // rebuilding the router.
                        co_return http::Response::json(200, credentials::describe(*credentials->current()));
                    }});
    router.set_not_found_text("Not found");
    return router;
}

// Starts from a full copy, so a limit not overridden here follows the main server's setting.
HttpLimits limits_for(const HttpLimits& main) {
    HttpLimits limits = main;
    limits.max_connections = 64;
    limits.max_streams = 1;
    limits.body_memory = 64 * 1024;
    return limits;
}

// changed_ is built from strand_, so strand_ must stay declared before it in the class.
Server::Server(net::any_io_executor ex)
    : strand_(net::make_strand(ex)), changed_(strand_) {}

net::awaitable<boost::system::result<std::shared_ptr<Server>>> Server::start(
    std::string address, std::shared_ptr<const Router> router, std::stop_token stop, ServeOptions options) {
    auto self = std::make_shared<Server>(co_await net::this_coro::executor);
    // Its own requests are not the service's: neither counted nor logged.
    options.metrics = nullptr;
    options.access_lines = false;
    // Flag and port are set by a task posted to the strand, where the waiting coroutines read
    // them, not on whatever thread reports the port.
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
                      // When the serve loop throws, `r` is only a default value, which reads as
                      // success; the exception is therefore turned into an error.
                      self->result_ = e ? boost::system::result<void>(net::error::operation_aborted) : r;
                      self->changed_.notify_all();
                  }));
    co_await net::co_spawn(self->strand_, self->wait_for_listening_or_end(), net::use_awaitable);
    // Not listening at this point means the loop has ended, so result_ is final. Its error is
    // passed on; an end without one still leaves no running server to return, so that becomes
    // operation_aborted.
    if (!self->listening_) {
        if (!self->result_) co_return self->result_.error();
        co_return boost::system::error_code(net::error::operation_aborted);
    }
    co_return self;
}

// Must run on strand_: no other handler there can change the flags between the check and the start
// of the wait, so a notification cannot be missed. The loop checks again after each wake-up.
net::awaitable<void> Server::wait_for_listening_or_end() {
    while (!listening_ && !ended_) co_await changed_.wait();
}

net::awaitable<void> Server::wait_for_end() {
    while (!ended_) co_await changed_.wait();
}

net::awaitable<void> Server::join() {
    // The temporary shared_ptr lives until the whole expression is done, across the suspension, so
    // the server stays alive while it is awaited. ended_ is never reset, so a join after the end
    // completes at once, however often it is called.
    co_await net::co_spawn(strand_, shared_from_this()->wait_for_end(), net::use_awaitable);
}

}  // namespace ostrand::ops
