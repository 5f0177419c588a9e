/*
 * Checks webhook delivery without secrets or retries by sending records to loopback receivers and
 * comparing what arrived, how many connections were used and what was logged. Most tests push
 * records through a Webhook, whose Runner feeds the task over a channel; letting it go out of
 * scope waits for the deliveries, so results are usually read after its block. Two tests call
 * WebhookClient directly, because they need the result of an attempt and not just its log line.
 * The fixture clears the proxy variables first, as each Webhook reads them when it is built.
 */
#include "notifications/webhook_task.hpp"

#include "captured_log.hpp"
#include "test_http_server.hpp"
#include "webhook_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::notifications {
namespace {

using namespace std::chrono_literals;
using testing_http::Answer;
using testing_http::Gate;
using testing_http::Server;
using testing_http::status;

// i goes into the invoice and the payment hash, so records with different numbers have different
// bodies and their order can be checked. The description lets a test choose awkward or very large
// content.
std::shared_ptr<const Message> record(int i, std::string description = "coffee") {
    NotificationPayload p;
    p.notification_type = "payment_received";
    p.type = "incoming";
    p.invoice = "lnbc" + std::to_string(i);
    p.description = std::move(description);
    p.payment_hash = "h" + std::to_string(i);
    p.amount = 1000;
    return Message::make(std::move(p));
}

// Keeps the order of the requests, so comparing the result checks both content and sequence.
std::vector<std::string> bodies(const std::vector<testing_http::Request>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.body);
    return out;
}

// The webhook without secrets or retries, proxies from the test's environment.
class Webhook {
public:
    // Proxies are looked up here, once, so a test that sets a proxy variable has to do it before
    // building the Webhook.
    explicit Webhook(std::string url, WebhookOptions options = {}) : runner_(settings(std::move(url), options)) {}
    void send(std::shared_ptr<const Message> m) { runner_.send(std::move(m)); }
    // May be called before the destructor, which runs the same steps again and finds nothing left
    // to end.
    void finish() { runner_.finish(); }

private:
    // Static because it runs while runner_ is still being initialised. Any proxies in the options
    // passed in are replaced; the time limits are kept.
    static WebhookSettings settings(std::string url, WebhookOptions options) {
        options.proxies = WebhookProxies::from([](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            // An unset variable becomes nullopt, which stays distinct from one set to an empty
            // value.
            return v ? std::optional<std::string>(v) : std::nullopt;
        });
        WebhookSettings s;
        s.url = std::move(url);
        s.options = std::move(options);
        return s;
    }
    testing_webhook::Runner runner_;
};

// Proxy variables of the test's own environment must not steer these requests.
class WebhookTest : public ::testing::Test {
protected:
    // Both spellings are listed, since either one could redirect a request.
    static constexpr const char* proxy_variables[] = {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                                                      "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
    void SetUp() override {
        for (const char* name : proxy_variables) {
            // The value is copied into a string before the variable is removed, as the pointer
            // from getenv must not be used after the environment changes. Variables that were not
            // set get no entry.
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        // Everything is removed first, so a variable that only the test set does not stay behind;
        // then the saved ones return.
        for (const char* name : proxy_variables) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::string> log_lines() const { return testing_log::lines(capture_); }

    // Built before the test body and destroyed after it, so it also catches lines logged while a
    // Webhook is shutting down.
    log::Capture capture_{"ostrand=trace"};

private:
    std::map<std::string, std::string> saved_;
};

TEST_F(WebhookTest, PostsTheRecordJsonAsIsAndAnyStatusCountsAsDelivered) {
    const unsigned statuses[] = {200, 500, 404};
    // The three records meet 200, 500 and 404 in turn. Without retries all three count as
    // delivered, which is why the log stays empty.
    Server server([&](const testing_http::Request&, std::size_t i) { return status(statuses[i % 3]); });
    // The third body is larger than curl's threshold for "Expect: 100-continue".
    const std::vector<std::shared_ptr<const Message>> sent = {
        record(0), record(1, "caf\xC3\xA9 \"quoted\"\n"), record(2, std::string(1'100'000, 'x'))};
    {
        // The address has a query so that the check of the target shows it is sent along
        // unchanged.
        Webhook webhook(server.url("/hook?token=a"));
        for (const auto& m : sent) webhook.send(m);
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = requests[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/hook?token=a");
        EXPECT_EQ(r.body, sent[i]->json);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Accept"), "*/*");
        // The length is counted in bytes of the JSON, which matters for the second record with its
        // non-ASCII and escaped characters.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(sent[i]->json.size()));
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_FALSE(r.header("User-Agent"));
        // For a body this large curl would by default add this header and hold the body back while
        // it waits for the receiver's go-ahead.
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_FALSE(r.header("Transfer-Encoding"));
    }
    EXPECT_EQ(server.connections(), 1u);  // one pooled connection, reused
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

TEST_F(WebhookTest, UnusableAddressIsABuilderErrorAndSendsNothing) {
    // A real receiver listens on the port, so an address repaired by guessing a scheme would reach
    // it and fail the checks at the end.
    Server server([](const testing_http::Request&, std::size_t) { return status(200); });
    const std::string port = std::to_string(server.port());
    // Covers empty and relative addresses, missing or unsupported schemes and a missing host. The
    // last holds a NUL byte: read as a C string it would end after the port and look like a valid
    // address, so it must be judged by its full length.
    const std::vector<std::string> addresses = {
        "",
        "not a url",
        "/hook",
        "127.0.0.1:" + port + "/hook",
        "localhost:" + port + "/hook",
        "ftp://127.0.0.1:" + port + "/hook",
        "file:///etc/passwd",
        "http://",
        std::string("http://127.0.0.1:") + port + '\0' + "/hook",
    };
    for (const auto& address : addresses) {
        // The address is fixed when a Webhook is built, so each needs its own. It ends with the
        // loop pass, which leaves one log line per address.
        Webhook webhook(address);
        webhook.send(record(0));
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>(addresses.size(),
                                                    " WARN ostrand: webhook delivery failed: builder error"));
    EXPECT_EQ(server.requests().size(), 0u);
    // No connection was even opened, so the address was turned down before any network use.
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(WebhookTest, RefusedConnectionIsASendingErrorAndTheNextRecordIsTried) {
    std::string url, origin;
    {
        // Started only to obtain a port that was free a moment ago. Its addresses are copied out
        // because the server is gone after the block.
        Server closed([](const testing_http::Request&, std::size_t) { return status(200); });
        url = closed.url("/hook");
        origin = closed.url("");
    }  // nothing listens on that port any more
    {
        Webhook webhook(url);
        webhook.send(record(0));
        webhook.send(record(1));
    }
    // Two equal lines, one per record: the first failure does not end the task. The line shows the
    // address without its path.
    EXPECT_EQ(log_lines(),
              std::vector<std::string>(2, " WARN ostrand: webhook delivery failed: error sending request for url (" +
                                              origin + ")"));
}

// A secret may sit in any part of the address but its origin: none reaches the log.
TEST_F(WebhookTest, FailureLinesShowTheOriginOnly) {
    std::string origin;
    {
        Server closed([](const testing_http::Request&, std::size_t) { return status(200); });
        origin = closed.url("");
    }
    // The scheme is cut off so that a user name and password can be placed in front of the host.
    const std::string host_port = origin.substr(std::string("http://").size());
    {
        // User info, path, query and fragment each hold a marker of their own, so a failing
        // comparison shows which part got into the log.
        Webhook webhook("http://shop:s3cret@" + host_port + "/services/T0/XPATHSECRET?token=QUERYSECRET#FRAGSECRET");
        webhook.send(record(0));
    }
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               " WARN ostrand: webhook delivery failed: error sending request for url (" + origin + ")"});
}

// The receiver's request list runs on through the whole test, so each count below is the earlier
// total plus the new requests.
TEST_F(WebhookTest, SameOriginRedirectsAreFollowedUpToTen) {
    Server server([&](const testing_http::Request& r, std::size_t) {
        if (r.target == "/307") return status(307, "Location: /final\r\n");
        if (r.target == "/303") return status(303, "Location: /final\r\n");
        if (r.target == "/loop") return status(302, "Location: /loop\r\n");
        if (r.target == "/ftp") return status(302, "Location: ftp://127.0.0.1/x\r\n");
        // 99999 is above the highest port number, 65535, so this Location is not a usable address.
        if (r.target == "/bad") return status(307, "Location: http://127.0.0.1:99999/x\r\n");
        if (r.target == "/none") return status(307);  // no Location: a final answer
        return status(200);
    });
    const auto m = record(0);
    {
        Webhook webhook(server.url("/307"));
        webhook.send(m);
    }
    {
        Webhook webhook(server.url("/303"));
        webhook.send(m);
    }
    auto requests = server.requests();
    // Two deliveries of two requests each: the original and the one that follows its redirect.
    ASSERT_EQ(requests.size(), 4u);
    // 307 keeps the method and the body; 303 turns the request into a GET.
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/final");
    EXPECT_EQ(requests[1].body, m->json);
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].target, "/final");
    EXPECT_EQ(requests[3].body, "");
    EXPECT_EQ(server.connections(), 2u);  // one per client, each reused for its redirect
    EXPECT_EQ(log_lines(), std::vector<std::string>{});

    {
        Webhook webhook(server.url("/loop"));
        webhook.send(m);
    }
    EXPECT_EQ(server.requests().size(), 4u + 11u);  // the first request and ten redirects
    for (const char* path : {"/ftp", "/bad", "/none"}) {
        Webhook webhook(server.url(path));
        webhook.send(m);
    }
    // One request each for the three paths: two redirects that cannot be followed and a 307 that
    // is itself the answer.
    EXPECT_EQ(server.requests().size(), 4u + 11u + 3u);
    const std::string refused =
        " WARN ostrand: webhook delivery failed: error following redirect for url (" + server.url("") + ")";
    // The three lines come from /loop, /ftp and /bad. A redirect status without a Location counts
    // as an ordinary answer and logs nothing.
    EXPECT_EQ(log_lines(), std::vector<std::string>(3, refused));
}

// A redirect to any other origin is a failed delivery: nothing reaches that origin,
// neither the body nor the headers that identify and sign it.
TEST_F(WebhookTest, RedirectsElsewhereAreRefusedAndSendNothingThere) {
    Server elsewhere([](const testing_http::Request&, std::size_t) { return status(200); });
    const std::string other_port = elsewhere.url("/pay");
    // /port leaves for another port on the same host, /host for another host name, /https for
    // another scheme. /hop first stays on the origin and is then sent to /port, so the check has
    // to be made at every step and not just at the first.
    Server server([&](const testing_http::Request& r, std::size_t) {
        if (r.target == "/port") return status(307, "Location: " + other_port + "\r\n");
        if (r.target == "/host")
            return status(308, "Location: http://localhost:" + std::to_string(elsewhere.port()) + "/pay\r\n");
        if (r.target == "/https") return status(307, "Location: https://127.0.0.1/x\r\n");
        if (r.target == "/hop") return status(307, "Location: /port\r\n");  // the second redirect leaves
        return status(200);
    });
    // Used without the task around it, so the kind of failure and its text can be checked
    // directly.
    WebhookClient client;
    const std::vector<std::string> signature = {"webhook-id: n1", "webhook-timestamp: 1",
                                                "webhook-signature: v1,SIGNATURE"};
    for (const char* path : {"/port", "/host", "/https", "/hop"}) {
        SCOPED_TRACE(path);
        const auto got = client.attempt(server.url(path), record(0)->json, signature);
        EXPECT_EQ(got.kind, AttemptResult::Kind::redirect_failed);
        EXPECT_EQ(got.failure, "error following redirect for url (" + server.url("") + ")");
        // Refused is final: another attempt would meet the same redirect.
        EXPECT_EQ(decide(got, 1, RetryPolicy{.max_retries = 3}, 0.0, 0).outcome, Outcome::failed);
    }
    EXPECT_EQ(elsewhere.requests().size(), 0u);
    // Even a bare connection would show here, so the redirect was refused before connecting.
    EXPECT_EQ(elsewhere.connections(), 0u);
    // One request each for /port, /host and /https, and two for /hop.
    EXPECT_EQ(server.requests().size(), 5u);
}

// A followed 307 or 308 is the same request again: method, body and every header.
TEST_F(WebhookTest, SameOriginRedirectRepeatsTheRequestWhole) {
    Server server([&](const testing_http::Request& r, std::size_t) {
        if (r.target == "/hook") return status(307, "Location: /moved\r\n");
        // An absolute Location with the same scheme, host and port is still the same origin, just
        // like the relative one above.
        if (r.target == "/moved") return status(308, "Location: " + server.url("/final") + "\r\n");
        return status(204);
    });
    WebhookClient client;
    const std::vector<std::string> extra = {"webhook-id: n1", "webhook-timestamp: 1", "webhook-signature: v1,SIG"};
    const auto got = client.attempt(server.url("/hook"), record(7)->json, extra);
    EXPECT_EQ(got.kind, AttemptResult::Kind::answered);
    EXPECT_EQ(got.status, 204);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, record(7)->json);
        // Equal counts together with the lookups in the next loop show that no header was lost,
        // changed or added on the way.
        EXPECT_EQ(r.headers.size(), requests[0].headers.size());
        for (const auto& [name, value] : requests[0].headers) EXPECT_EQ(r.header(name), value) << name;
    }
    EXPECT_EQ(requests[2].target, "/final");
}

TEST_F(WebhookTest, DeliversOneAfterAnotherInOrder) {
    Server server([](const testing_http::Request&, std::size_t i) {
        // The pause gives a second request time to arrive early if deliveries were to overlap.
        if (i == 0) std::this_thread::sleep_for(50ms);  // a slow receiver
        return status(200);
    });
    const std::vector<std::shared_ptr<const Message>> sent = {record(0), record(1), record(2)};
    {
        Webhook webhook(server.url("/hook"));
        for (const auto& m : sent) webhook.send(m);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(bodies(requests), (std::vector<std::string>{sent[0]->json, sent[1]->json, sent[2]->json}));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // answered is optional and is dereferenced in the next line, so it has to be checked
        // first.
        ASSERT_TRUE(requests[i - 1].answered);
        // Arrival after the previous answer is a stricter test than the order of the bodies, which
        // overlapping requests could also produce.
        EXPECT_GE(requests[i].arrived, *requests[i - 1].answered);
    }
}

TEST_F(WebhookTest, FallingBehindIsLoggedAndDeliveryGoesOnWithTheOldestHeld) {
    Gate first_answered;
    Server server([&](const testing_http::Request&, std::size_t i) {
        if (i == 0) first_answered.wait();
        return status(200);
    });
    std::vector<std::shared_ptr<const Message>> sent;
    // One record to be held in flight, as many as the channel can keep, and three too many.
    for (int i = 0; i < 1 + static_cast<int>(channel_capacity) + 3; ++i) sent.push_back(record(i));
    {
        Webhook webhook(server.url("/hook"));
        webhook.send(sent[0]);
        // The first record has to have left the channel before the rest are sent; otherwise it
        // would take up a place and the number skipped would change.
        ASSERT_TRUE(server.wait_for_requests(1));  // the first request is in flight
        for (std::size_t i = 1; i < sent.size(); ++i) webhook.send(sent[i]);
        // Must happen inside the block, as the Webhook's destructor waits for a delivery that
        // depends on this answer.
        first_answered.open();
    }
    std::vector<std::string> want = {sent[0]->json};
    // Records 1, 2 and 3 were pushed out by the three extra ones, so after the first record
    // delivery goes on at index 4. They are skipped as one gap, with one warning.
    for (std::size_t i = 4; i < sent.size(); ++i) want.push_back(sent[i]->json);
    EXPECT_EQ(bodies(server.requests()), want);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{" WARN ostrand: webhook delivery fell behind: 3 notifications skipped"});
}

TEST_F(WebhookTest, TimeLimitEndsAnUnansweredRequest) {
    Server server([](const testing_http::Request&, std::size_t i) {
        if (i == 0) return Answer{std::nullopt, false};  // never answers
        // Answers the head, then the body stalls: the answer still counts.
        if (i == 1) return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true};
        return status(200);
    });
    const auto url = server.url("/hook");
    {
        // 300 ms keeps the test short, as both of the first two requests have to run into the
        // limit.
        Webhook webhook(url, WebhookOptions{.connect_timeout = 1s, .request_timeout = 300ms});
        webhook.send(record(0));
        webhook.send(record(1));
        webhook.send(record(2));
    }
    EXPECT_EQ(server.requests().size(), 3u);
    // Only the request that got no answer at all is reported. The one whose body stalled had its
    // status line and headers, so it counts as delivered.
    EXPECT_EQ(log_lines(), std::vector<std::string>{" WARN ostrand: webhook delivery failed: error sending request "
                                                    "for url (" + server.url("") + ")"});
}

// A receiver that answers with a body without end (or a huge one): the delivery
// still counts once the head is in, reading stops soon after the limit, and the
// next record goes out on a new connection. Under the default 30 s time limit a
// body read in full would hold up the second record far longer than the wait here.
TEST_F(WebhookTest, EndlessReplyBodyIsCutOffAndTheNextRecordIsDelivered) {
    // 64 * 1024 bytes is 10000 in hexadecimal, the chunk size written in the chunked case below;
    // the two have to change together.
    const std::string block(64 * 1024, 'x');
    // head is sent once, endless over and over after it.
    struct Case {
        const char* name;
        std::string head;
        std::string endless;
    };
    // Each case ends a body in a different way: by a declared length, by a final chunk that never
    // comes, or by closing the connection. The last also answers 500, which still counts as
    // delivered.
    const Case cases[] = {
        {"declared gigabyte", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", block},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + block + "\r\n"},
        {"close-delimited error", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const testing_http::Request&, std::size_t i) {
            if (i == 0) return Answer{c.head, false, c.endless};
            return status(200);
        });
        Webhook webhook(server.url("/hook"));
        webhook.send(record(0));
        webhook.send(record(1));
        // The second request must arrive within 10 s, well before the 30 s limit could have ended
        // the first one.
        ASSERT_TRUE(server.wait_for_requests(2, 10s));
        // Ended by hand so that the connections and log lines are final while the Webhook is still
        // in scope.
        webhook.finish();

        EXPECT_EQ(bodies(server.requests()), (std::vector<std::string>{record(0)->json, record(1)->json}));
        const auto streamed = server.endless_bytes();
        // Guards the dereference in the comparison below.
        ASSERT_TRUE(streamed);
        // What the limit lets through plus what the socket buffers took in.
        EXPECT_LT(*streamed, 32u << 20);
        // A connection with unread body on it cannot carry another request, so the second record
        // needs a new one.
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(log_lines(), std::vector<std::string>{});
    }
}

// Tests both sides of the boundary: a body of exactly the limit and one a single byte longer.
TEST_F(WebhookTest, ReplyBodyUpToTheLimitIsReadWholeAndKeepsTheConnection) {
    for (const std::size_t size : {max_reply_body_bytes, max_reply_body_bytes + 1}) {
        SCOPED_TRACE(size);
        Server server([&](const testing_http::Request&, std::size_t i) {
            if (i > 0) return status(200);
            return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                              std::string(size, 'b'),
                          false};
        });
        {
            Webhook webhook(server.url("/hook"));
            webhook.send(record(0));
            webhook.send(record(1));
        }
        EXPECT_EQ(server.requests().size(), 2u);
        // At the limit the body is read to its end and the connection serves the second record
        // too. One byte more and reading is cut off, which costs the connection, though the
        // delivery itself still counts.
        EXPECT_EQ(server.connections(), size > max_reply_body_bytes ? 2u : 1u);
        EXPECT_EQ(log_lines(), std::vector<std::string>{});
    }
}

// A redirect answer's body is read whole before the redirect is followed; one
// without end is not followed but ends the delivery as a failed redirect.
TEST_F(WebhookTest, RedirectAnswerWithEndlessBodyIsNotFollowed) {
    Server server([&](const testing_http::Request& r, std::size_t) {
        // Both records get the endless redirect. /final would answer 200, so a redirect that was
        // followed would appear among the requests.
        if (r.target == "/hook")
            return Answer{"HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 1073741824\r\n\r\n", false,
                          std::string(64 * 1024, 'x')};
        return status(200);
    });
    {
        Webhook webhook(server.url("/hook"));
        webhook.send(record(0));
        webhook.send(record(1));
        ASSERT_TRUE(server.wait_for_requests(2, 10s));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is the next record going to /hook, not the first one arriving at /final.
    EXPECT_EQ(requests[1].target, "/hook");
    EXPECT_EQ(requests[1].body, record(1)->json);
    const auto streamed = server.endless_bytes();
    ASSERT_TRUE(streamed);
    EXPECT_LT(*streamed, 32u << 20);
    // One line per record. Unlike an endless body after a final status, one on a redirect fails
    // the delivery, since its real answer was never reached.
    EXPECT_EQ(log_lines(), std::vector<std::string>(
                               2, " WARN ostrand: webhook delivery failed: error following redirect for url (" +
                                      server.url("") + ")"));
}

TEST_F(WebhookTest, UpperCaseHttpProxyVariableIsUsedAndNoProxyBypassesIt) {
    // Two receivers, so that the place where a request arrives shows which way it took.
    Server proxy([](const testing_http::Request&, std::size_t) { return status(200); });
    Server direct([](const testing_http::Request&, std::size_t) { return status(200); });
    ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
    {
        // Names under .invalid never resolve, so this record can only be delivered through the
        // proxy. curl itself ignores HTTP_PROXY in upper case for http addresses, so the variable
        // must take effect through the settings.
        Webhook webhook("http://webhook.invalid/hook");
        webhook.send(record(0));
    }
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    {
        // HTTP_PROXY is still set here. A new Webhook is needed to pick up NO_PROXY, which then
        // sends this record past the proxy.
        Webhook webhook(direct.url("/hook"));
        webhook.send(record(1));
    }
    auto via_proxy = proxy.requests();
    // Just the first record; a second one here would mean that NO_PROXY had no effect.
    ASSERT_EQ(via_proxy.size(), 1u);
    EXPECT_EQ(via_proxy[0].target, "http://webhook.invalid/hook");  // absolute form, as to a proxy
    EXPECT_EQ(direct.requests().size(), 1u);
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrand::notifications
