// The operations listener's pieces: /readyz's JSON and its router.

#include "app/ops.hpp"

#include "support/fake_wallet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace ostrand {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

class NoBody final : public http::BodySource {
public:
    net::awaitable<Read> read(std::size_t) override { co_return Read{Status::ok, {}, {}}; }
};

template <class T>
T run(net::awaitable<T> a) {
    net::io_context ioc;
    auto fut = net::co_spawn(ioc, std::move(a), net::use_future);
    ioc.run();
    return fut.get();
}

http::Response call(const Router& router, std::string method, std::string target,
                    http::RouteIndex* matched = nullptr) {
    http::Request req{std::move(method), std::move(target), 11, {}};
    NoBody body;
    return run(router.route(req, body, matched));
}

std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return std::nullopt;
}

// A wallet whose status is whatever the test says.
class StatusWallet final : public test::FakeWallet {
public:
    wallet::Status current;
    net::awaitable<wallet::Status> status() override { co_return current; }
};

wallet::RelayStatus relay(std::string url, bool connected, bool subscribed, std::uint64_t since = 1765900000,
                          std::uint64_t reconnects = 0) {
    return wallet::RelayStatus{std::move(url), connected, since, reconnects, subscribed};
}

TEST(OpsReadiness, ReadyWhenOneRelayIsConnectedWithItsSubscriptions) {
    wallet::Status s;
    s.encryption = "nip44_v2";
    s.relays = {relay("wss://a.example/", false, false, 1765800000, 0),
                relay("wss://b.example", true, true, 1765900000, 2)};
    const auto r = ops::readiness(s);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.json,
              R"({"ready":true,"encryption":"nip44_v2","encryption_assumed":false,"relays":[)"
              R"({"url":"wss://a.example/","connected":false,"since":1765800000,"reconnects":0,"notification_closes":0},)"
              R"({"url":"wss://b.example","connected":true,"since":1765900000,"reconnects":2,"notification_closes":0}]})");
}

TEST(OpsReadiness, NotReadyWithoutSubscriptionsOrRelays) {
    wallet::Status connected_only;
    connected_only.relays = {relay("ws://x", true, false)};
    const auto a = ops::readiness(connected_only);
    EXPECT_FALSE(a.ready);
    EXPECT_EQ(a.json,
              R"({"ready":false,"encryption":null,"encryption_assumed":false,"relays":[{"url":"ws://x","connected":true,"since":1765900000,"reconnects":0,"notification_closes":0}]})");

    const auto none = ops::readiness(wallet::Status{});
    EXPECT_FALSE(none.ready);
    EXPECT_EQ(none.json, R"({"ready":false,"encryption":null,"encryption_assumed":false,"relays":[]})");
}

// An assumed encryption and a relay that keeps closing the notification subscription
// show; neither makes the service unready by itself.
TEST(OpsReadiness, ShowsAnAssumedEncryptionAndARelayThatKeepsClosing) {
    wallet::Status s;
    s.encryption = "nip04";
    s.encryption_assumed = true;
    s.relays = {relay("ws://liar/", true, false), relay("ws://honest/", true, true)};
    s.relays[0].notification_closes = 3;
    const auto r = ops::readiness(s);
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.json,
              R"({"ready":true,"encryption":"nip04","encryption_assumed":true,"relays":[)"
              R"({"url":"ws://liar/","connected":true,"since":1765900000,"reconnects":0,"notification_closes":3},)"
              R"({"url":"ws://honest/","connected":true,"since":1765900000,"reconnects":0,"notification_closes":0}]})");
}

TEST(OpsRouter, AnswersItsThreePathsAndNothingElse) {
    auto wallet = std::make_shared<StatusWallet>();
    wallet->current.encryption = "nip04";
    wallet->current.relays = {relay("ws://r", true, true)};
    metrics::Registry registry;
    const Router router = ops::make_router(wallet, "9.9.9", registry);

    auto health = call(router, "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(header(health, "content-type"), "text/plain; charset=utf-8");

    auto ready = call(router, "GET", "/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(header(ready, "content-type"), "application/json");
    EXPECT_EQ(boost::json::parse(ready.body).at("encryption"), "nip04");

    wallet->current.relays[0].connected = false;
    auto down = call(router, "GET", "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(boost::json::parse(down.body).at("ready"), false);

    auto scrape = call(router, "GET", "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(header(scrape, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(scrape.body.find("ostrand_build_info{version=\"9.9.9\"} 1\n"), std::string::npos);
    EXPECT_NE(scrape.body.find("process_resident_memory_bytes "), std::string::npos);

    EXPECT_EQ(call(router, "HEAD", "/healthz").status, 200);
    auto missing = call(router, "GET", "/info");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Not found");
    EXPECT_EQ(header(missing, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call(router, "GET", "/healthz/").status, 404);
    auto post = call(router, "POST", "/metrics");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(header(post, "allow"), "GET,HEAD");
    EXPECT_EQ(call(router, "DELETE", "/readyz").status, 405);
}

}  // namespace
}  // namespace ostrand
