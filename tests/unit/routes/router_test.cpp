#include "routes/router.hpp"

#include "common/broadcast.hpp"
#include "notifications/payload.hpp"
#include "wallet/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace net = boost::asio;

class FixedBody final : public http::BodySource {
public:
    explicit FixedBody(std::string body = {}) : body_(std::move(body)) {}
    net::awaitable<Read> read(std::size_t) override { co_return Read{Status::ok, body_, {}}; }

private:
    std::string body_;
};

http::Response run_route(const Router& router, std::string method, std::string target,
                         std::string body = {},
                         std::vector<http::Header> headers = {}) {
    net::io_context ioc;
    http::Request req{std::move(method), std::move(target), 11, std::move(headers)};
    FixedBody source(std::move(body));
    auto fut = net::co_spawn(ioc, router.route(req, source), net::use_future);
    ioc.run();
    return fut.get();
}

// A router shaped like the service's, whose handlers answer with their own name
// and the path parameters they got.
Router fake_service_router() {
    Router router;
    auto named = [](std::string name) {
        return [name](const http::Request&, const Router::Args& args,
                      http::BodySource&) -> net::awaitable<http::Response> {
            std::string text = name;
            for (const auto& [k, v] : args.params) text += " " + k + "=" + v;
            co_return http::Response::text(200, text);
        };
    };
    router.add("/info", Router::Method::get, named("get_info"));
    router.add("/balance", Router::Method::get, named("get_balance"));
    router.add("/pay", Router::Method::post, named("pay_invoice"));
    router.add("/invoice", Router::Method::post, named("create_invoice"));
    router.add("/invoice/{payment_hash}", Router::Method::get, named("get_invoice"));
    router.add("/transactions", Router::Method::get, named("get_transactions"));
    router.add("/events", Router::Method::get, named("stream_events"));
    return router;
}

http::Response run_route_matched(const Router& router, std::string method, std::string target,
                                 http::RouteIndex& matched) {
    net::io_context ioc;
    http::Request req{std::move(method), std::move(target), 11, {}};
    FixedBody source;
    auto fut = net::co_spawn(ioc, router.route(req, source, &matched), net::use_future);
    ioc.run();
    return fut.get();
}

// The metrics see the route pattern, never the raw path.
TEST(Router, ReportsTheMatchedRoutePattern) {
    const auto router = fake_service_router();
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        std::string_view route;
    };
    const Case cases[] = {
        {"GET", "/info", 200, "/info"},
        {"HEAD", "/balance?x=1", 200, "/balance"},
        {"POST", "/pay", 200, "/pay"},
        {"POST", "/invoice", 200, "/invoice"},
        {"GET", "/invoice/abc?access_token=x", 200, "/invoice/{payment_hash}"},
        {"GET", "/transactions", 200, "/transactions"},
        {"GET", "/events?access_token=secret", 200, "/events"},
        {"GET", "/pay", 405, "/pay"},
        {"DELETE", "/invoice/abc", 405, "/invoice/{payment_hash}"},
        {"OPTIONS", "/invoice", 405, "/invoice"},
        {"GET", "/invoice/", 404, "unmatched"},
        {"GET", "/info/", 404, "unmatched"},
        {"GET", "/metrics", 404, "unmatched"},
        {"GET", "", 404, "unmatched"},
    };
    const http::RouteIndex events = 6;
    ASSERT_EQ(router.label(events), "/events");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        http::RouteIndex matched = events;  // overwritten every time
        if (c.route == "/events") matched = http::no_route;
        auto res = run_route_matched(router, c.method, c.target, matched);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(router.label(matched), c.route);
    }
}

// The service's labels are its patterns, in table order: the exposition lists the
// routes in this order. Anything else counts as unmatched.
TEST(ServiceRoutes, LabelsAreThePatternsInTableOrder) {
    const Router router = make_router(nullptr);
    EXPECT_EQ(router.route_labels(),
              (std::vector<std::string>{"/info", "/balance", "/pay", "/invoice", "/invoice/{payment_hash}",
                                        "/transactions", "/events", "/keysend", "/hold-invoices",
                                        "/hold-invoices/{payment_hash}/settle",
                                        "/hold-invoices/{payment_hash}/cancel", "/pay/lnurl", "/budget"}));
    EXPECT_EQ(router.label(http::no_route), "unmatched");
    EXPECT_EQ(router.label(static_cast<http::RouteIndex>(router.route_labels().size())), "unmatched");
}

// Rows that share a label share its index; a row without one is labelled by its pattern.
TEST(Router, RowsSharingALabelCountTogether) {
    auto ok = [](const http::Request&, const Router::Args&,
                 http::BodySource&) -> net::awaitable<http::Response> { co_return http::Response::empty(204); };
    Router router({
        {.pattern = "/a", .method = Router::Method::get, .label = "things", .handler = ok},
        {.pattern = "/b/{id}", .method = Router::Method::get, .handler = ok},
        {.pattern = "/a", .method = Router::Method::post, .label = "things", .handler = ok},
    });
    EXPECT_EQ(router.route_labels(), (std::vector<std::string>{"things", "/b/{id}"}));
    for (const auto& [method, target, label] : {std::tuple{"POST", "/a", "things"}, {"GET", "/a", "things"},
                                                {"GET", "/b/1", "/b/{id}"}, {"GET", "/b", "unmatched"}}) {
        SCOPED_TRACE(std::string(method) + " " + target);
        http::RouteIndex matched = http::no_route;
        run_route_matched(router, method, target, matched);
        EXPECT_EQ(router.label(matched), label);
    }
}

TEST(Router, NotFoundTextWhenSet) {
    auto router = fake_service_router();
    EXPECT_EQ(run_route(router, "GET", "/nope").body, "");
    router.set_not_found_text("Not found");
    auto res = run_route(router, "GET", "/nope");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "Not found");
    EXPECT_EQ(res.headers, (std::vector<http::Header>{{"content-type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(run_route(router, "GET", "/info").status, 200);
}

TEST(Router, MatchesPathAndMethod) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        const char* body;   // handler reached, or "" for the router's own reply
        const char* allow;  // expected allow header, or nullptr for none
    };
    const Case cases[] = {
        {"GET", "/info", 200, "get_info", nullptr},
        {"HEAD", "/balance", 200, "get_balance", nullptr},
        {"GET", "/info?x=1", 200, "get_info", nullptr},
        {"GET", "/info?", 200, "get_info", nullptr},
        {"POST", "/pay?x=/info", 200, "pay_invoice", nullptr},
        {"POST", "/invoice", 200, "create_invoice", nullptr},
        {"GET", "/invoice/abc123", 200, "get_invoice payment_hash=abc123", nullptr},
        {"GET", "/invoice/a%2Fb?q=1", 200, "get_invoice payment_hash=a%2Fb", nullptr},
        {"GET", "/transactions?limit=2", 200, "get_transactions", nullptr},
        {"GET", "/events", 200, "stream_events", nullptr},
        {"GET", "/info/", 404, "", nullptr},
        {"GET", "/nothing-here", 404, "", nullptr},
        {"GET", "/", 404, "", nullptr},
        {"GET", "//info", 404, "", nullptr},
        {"GET", "/INFO", 404, "", nullptr},
        {"GET", "/invoice/", 404, "", nullptr},
        {"GET", "/invoice/a/b", 404, "", nullptr},
        {"POST", "/nothing-here", 404, "", nullptr},
        {"POST", "/info", 405, "", "GET,HEAD"},
        {"GET", "/pay", 405, "", "POST"},
        {"HEAD", "/pay", 405, "", "POST"},
        {"GET", "/invoice", 405, "", "POST"},
        {"POST", "/invoice/abc", 405, "", "GET,HEAD"},
        {"OPTIONS", "/info", 405, "", "GET,HEAD"},
        {"PUT", "/pay", 405, "", "POST"},
        {"DELETE", "/events", 405, "", "GET,HEAD"},
        {"PATCH", "/transactions", 405, "", "GET,HEAD"},
        {"get", "/info", 405, "", "GET,HEAD"},  // methods are case-sensitive
    };
    const Router router = fake_service_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto res = run_route(router, c.method, c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        std::optional<std::string> allow;
        bool content_type = false;
        for (const auto& [name, value] : res.headers) {
            if (name == "allow") allow = value;
            if (name == "content-type") content_type = true;
        }
        if (c.allow) {
            EXPECT_EQ(allow, std::optional<std::string>(c.allow));
        } else {
            EXPECT_FALSE(allow.has_value());
        }
        if (c.status != 200) EXPECT_FALSE(content_type);
    }
}

TEST(Router, AllowListsEveryMethodOfThePath) {
    Router router;
    auto ok = [](const http::Request&, const Router::Args&,
                 http::BodySource&) -> net::awaitable<http::Response> {
        co_return http::Response::empty(204);
    };
    router.add("/thing", Router::Method::get, ok);
    router.add("/thing", Router::Method::post, ok);
    EXPECT_EQ(run_route(router, "POST", "/thing").status, 204u);
    auto res = run_route(router, "PUT", "/thing");
    EXPECT_EQ(res.status, 405u);
    ASSERT_EQ(res.headers.size(), 1u);
    EXPECT_EQ(res.headers[0].second, "GET,HEAD,POST");
}

// A wallet that records which operation each request reached and then fails.
class RecordingWallet final : public wallet::Wallet {
public:
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<wallet::LookupInvoiceRequest> last_lookup;

    net::awaitable<wallet::Result<void>> subscribe_notifications() override {
        co_return fail("subscribe_notifications");
    }
    net::awaitable<wallet::Result<wallet::GetInfoResult>> get_info() override {
        co_return fail("get_info");
    }
    net::awaitable<wallet::Result<wallet::GetBalanceResult>> get_balance() override {
        co_return fail("get_balance");
    }
    net::awaitable<wallet::Result<wallet::PayInvoiceResult>> pay_invoice(
        wallet::PayInvoiceRequest) override {
        co_return fail("pay_invoice");
    }
    net::awaitable<wallet::Result<wallet::MakeInvoiceResult>> make_invoice(
        wallet::MakeInvoiceRequest) override {
        co_return fail("make_invoice");
    }
    net::awaitable<wallet::Result<wallet::Transaction>> lookup_invoice(
        wallet::LookupInvoiceRequest req) override {
        last_lookup = req;
        co_return fail("lookup_invoice");
    }
    net::awaitable<wallet::Result<wallet::ListTransactionsResult>> list_transactions(
        wallet::ListTransactionsRequest) override {
        co_return fail("list_transactions");
    }
    net::awaitable<wallet::Result<void>> handle_notifications(NotificationHandler) override {
        co_return fail("handle_notifications");
    }
    void shutdown() override {}

private:
    wallet::Error fail(std::string name) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(name));
        return wallet::Error::timeout();
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST(ServiceRoutes, EachRouteReachesItsWalletCall) {
    auto wallet = std::make_shared<RecordingWallet>();
    auto [sender, receiver] = broadcast::channel<std::shared_ptr<const notifications::Message>>(
        notifications::channel_capacity);
    auto state = std::make_shared<const AppState>(AppState{wallet, sender});
    const Router router = make_router(state);
    const std::vector<http::Header> json = {{"content-type", "application/json"}};

    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* wallet_call;
    };
    const Case cases[] = {
        {"GET", "/info", "", "get_info"},
        {"HEAD", "/info", "", "get_info"},
        {"GET", "/balance", "", "get_balance"},
        {"POST", "/pay", R"({"invoice":"lnbc1"})", "pay_invoice"},
        {"POST", "/invoice", R"({"amount_sats":1})", "make_invoice"},
        {"GET", "/invoice/abc", "", "lookup_invoice"},
        {"GET", "/transactions", "", "list_transactions"},
    };
    std::size_t expected_calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto res = run_route(router, c.method, c.target, c.body, json);
        EXPECT_EQ(res.status, 500u);  // the wallet failed
        auto calls = wallet->calls();
        ASSERT_EQ(calls.size(), ++expected_calls);
        EXPECT_EQ(calls.back(), c.wallet_call);
    }
    ASSERT_TRUE(wallet->last_lookup.has_value());
    EXPECT_EQ(wallet->last_lookup->payment_hash, std::optional<std::string>("abc"));

    auto events = run_route(router, "GET", "/events");
    EXPECT_EQ(events.status, 200u);
    EXPECT_TRUE(events.stream != nullptr);
    EXPECT_EQ(sender.receiver_count(), 2u);  // the channel's own and the stream's
    events.stream.reset();
    EXPECT_EQ(sender.receiver_count(), 1u);

    EXPECT_EQ(run_route(router, "GET", "/pay").status, 405u);
    EXPECT_EQ(run_route(router, "GET", "/invoice/").status, 404u);
    EXPECT_EQ(wallet->calls().size(), expected_calls);
}

}  // namespace
}  // namespace ostrand
