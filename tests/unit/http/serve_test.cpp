/*
 * Runs the real server on a loopback port and talks to it through a blocking test client, so what
 * is checked is the bytes on the wire. Fixture supplies the routes, ServeTest starts serve() on
 * two threads and learns the port from its listening callback, and ScriptedStream stands in for an
 * event source whose end can be observed. The test thread and the server threads meet through
 * atomics, promises and the stop source, and waits on them are bounded so that a failure does not
 * hang the run. The tests cover replies, framing, streams, limits, counting and the orderly stop;
 * the last one checks the signal handling alone.
 */
#include "http/serve.hpp"
#include "app/shutdown.hpp"
#include "routes/router.hpp"

#include "support/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <regex>
#include <stop_token>
#include <thread>

namespace ostrand {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using test::HttpClient;

// Errors come back as a value in a tuple instead of an exception, so a cancelled timer can be
// handled as an ordinary outcome.
constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);

// A stream that hands out fixed pieces, then waits forever (until interrupted), or
// ends when `end` is set. Counts the ends brought by interrupt() (whether it came
// during the wait or just before it) and tells when it is destroyed.
class ScriptedStream final : public http::StreamBody {
public:
    // Shared between the test and the stream so that it can still be read after the stream is
    // gone. A probe serves one stream only, because its promise can be set just once.
    struct Probe {
        std::atomic<int> cancelled{0};
        std::promise<void> destroyed;
    };
    ScriptedStream(std::vector<std::string> pieces, bool end, std::shared_ptr<Probe> probe)
        : pieces_(std::move(pieces)), end_(end), probe_(std::move(probe)) {}
    // A second stream on the same probe would make set_value() throw out of a destructor, which
    // ends the process.
    ~ScriptedStream() override { probe_->destroyed.set_value(); }

    net::awaitable<http::Piece> next() override {
        // Pieces go out in order, one a call. An empty string is still a piece; only a null
        // pointer means the end.
        if (index_ < pieces_.size()) co_return std::make_shared<const std::string>(pieces_[index_++]);
        if (end_) co_return nullptr;
        // An interrupt that came before this call found no timer to cancel, so the flag is what
        // keeps the wait from starting and never ending.
        if (!interrupted_) {
            // The timer is made here because it needs the executor the coroutine runs on. Its
            // expiry is the largest time point, so in practice only cancel() completes the wait.
            forever_.emplace(co_await net::this_coro::executor,
                             net::steady_timer::time_point::max());
            // cancel() completes the wait with an error, which leads on to the count below; an
            // expiry without an error would end the stream uncounted.
            auto [ec] = co_await forever_->async_wait(use_nothrow_awaitable);
            if (!ec) co_return nullptr;
        }
        ++probe_->cancelled;
        co_return nullptr;
    }

    // Sets the flag for a wait that has not begun and cancels one that has. Neither member is
    // synchronised, so this must not run at the same time as next().
    void interrupt() override {
        interrupted_ = true;
        if (forever_) forever_->cancel();
    }

private:
    std::vector<std::string> pieces_;
    std::size_t index_ = 0;
    bool end_;
    bool interrupted_ = false;
    std::optional<net::steady_timer> forever_;
    std::shared_ptr<Probe> probe_;
};

// Makes a handler that gives the same reply to each request. The coroutine reads the captured
// response through the lambda object, so the router holding the handler must live until the
// request is done.
Router::Handler reply(http::Response response) {
    return [response](const http::Request&, const Router::Args&,
                      http::BodySource&) -> net::awaitable<http::Response> { co_return response; };
}

// A small service: plain replies, a body echo, a slow reply and two streams.
struct Fixture {
    // Reports on the stream behind /endless. As its promise can be set once, a test may open that
    // route only once.
    std::shared_ptr<ScriptedStream::Probe> endless_probe = std::make_shared<ScriptedStream::Probe>();
    // Set by a handler on a server thread and read by the test thread, hence atomic; slow_release
    // goes the other way.
    std::atomic<bool> slow_entered{false};
    std::atomic<bool> slow_release{false};

    // Builds a new router on each call. The handlers of /slow and /endless keep a pointer to this
    // Fixture, so it must stay in place while they can run.
    Router router() {
        Router r;
        r.add("/hello", Router::Method::get, reply(http::Response::text(200, "hello world")));
        r.add("/post", Router::Method::post, reply(http::Response::text(201, "created")));
        r.add("/echo", Router::Method::post,
              [](const http::Request&, const Router::Args&,
                 http::BodySource& body) -> net::awaitable<http::Response> {
                  // The limit is 16 bytes: a body of 16 is echoed, one of 17 gives too_large. Each
                  // outcome maps to its own status and text, so a test can tell from the reply
                  // which one the handler saw.
                  auto got = co_await body.read(16);
                  switch (got.status) {
                      case http::BodySource::Status::ok:
                          co_return http::Response::text(200, "ok:" + got.body);
                      case http::BodySource::Status::too_large:
                          co_return http::Response::text(413, "too large");
                      case http::BodySource::Status::failed:
                          co_return http::Response::text(400, "failed:" + got.reason);
                      case http::BodySource::Status::busy:
                          co_return http::Response::text(503, "failed:" + got.reason);
                  }
                  // Reached only for a status outside the listed ones; without it the coroutine
                  // could run off its end with no value, which is undefined.
                  co_return http::Response::empty(500);
              });
        r.add("/slow", Router::Method::get,
              [this](const http::Request&, const Router::Args&,
                     http::BodySource&) -> net::awaitable<http::Response> {
                  // Tells the test that the request is in progress, so that a stop requested
                  // afterwards surely meets a busy connection.
                  slow_entered = true;
                  net::steady_timer timer(co_await net::this_coro::executor);
                  // Polls every 5 ms, giving the thread back between looks. It does not watch for
                  // the stop, so the request lasts until the test releases it.
                  while (!slow_release) {
                      timer.expires_after(5ms);
                      co_await timer.async_wait(net::use_awaitable);
                  }
                  co_return http::Response::text(200, "slow done");
              });
        r.add("/finite", Router::Method::get,
              [](const http::Request&, const Router::Args&,
                 http::BodySource&) -> net::awaitable<http::Response> {
                  http::Response res{200, {{"content-type", "text/event-stream"}}, {}, nullptr};
                  // The empty piece in the middle checks that it is not written as a chunk: a
                  // chunk of length zero would end the body before "bc".
                  res.stream = std::make_shared<ScriptedStream>(
                      std::vector<std::string>{"a", "", "bc"}, true,
                      std::make_shared<ScriptedStream::Probe>());
                  co_return res;
              });
        r.add("/endless", Router::Method::get,
              [this](const http::Request&, const Router::Args&,
                     http::BodySource&) -> net::awaitable<http::Response> {
                  http::Response res{200, {{"content-type", "text/event-stream"}}, {}, nullptr};
                  // Sends "hi" and then waits until interrupted; the shared probe lets the test
                  // see the interrupt and the destruction.
                  res.stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"hi"},
                                                                false, endless_probe);
                  co_return res;
              });
        return r;
    }
};

// Runs serve() on a two-thread io_context for the test's lifetime.
class ServeTest : public ::testing::Test {
protected:
    // With `counted`, the server counts into counts_; registry_ renders it either way.
    void start(Router router, HttpLimits limits = {}, bool counted = false) {
        // A promise cannot be copied, but a shared pointer to it can, so the callback stays
        // copyable and the promise lives as long as the callback does.
        auto bound = std::make_shared<std::promise<std::uint16_t>>();
        auto port_future = bound->get_future();
        // Takes the route labels now, because the router is moved into the server further down.
        counts_ = std::make_unique<http::Metrics>(router.route_labels());
        registry_.add(*counts_);
        ServeOptions options;
        options.limits = limits;
        // The registry knows counts_ in both cases; with a null pointer here the server leaves it
        // untouched and it renders as fresh.
        options.metrics = counted ? counts_.get() : nullptr;
        options.on_listening = [bound](std::uint16_t p) { bound->set_value(p); };
        // Port 0 lets the system choose a free port, so tests do not collide; the callback above
        // reports which one it was. The coroutine begins once the threads below run the context.
        served_ = net::co_spawn(ioc_,
                                serve("127.0.0.1:0", std::make_shared<const Router>(std::move(router)),
                                      stop_.get_token(), options),
                                net::use_future);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        // A failed ASSERT leaves only start(), not the test that called it; port_ then stays 0.
        ASSERT_EQ(port_future.wait_for(5s), std::future_status::ready);
        port_ = port_future.get();
    }

    // The order matters: ask for the stop, give serve() time to finish, then drop the work guard
    // and stop the context so that run() returns, and join before the members used by the threads
    // are destroyed.
    void TearDown() override {
        stop_.request_stop();
        // Not valid if the server was never started or if stop_and_wait() has already taken the
        // result.
        if (served_.valid()) served_.wait_for(5s);
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    // Triggers the stop and waits for serve() to return.
    bool stop_and_wait(std::chrono::milliseconds limit = 5000ms) {
        // Asking again after an earlier stop changes nothing, so tests may request the stop
        // themselves and call this later.
        stop_.request_stop();
        if (served_.wait_for(limit) != std::future_status::ready) return false;
        // get() uses up the future, so a call that returned the result cannot be followed by
        // another one. False means either a timeout or an error returned by serve().
        return served_.get().has_value();
    }

    std::unique_ptr<http::Metrics> counts_;  // outlives the server's tasks
    metrics::Registry registry_;
    net::io_context ioc_;
    // Keeps run() from returning while the context has nothing to do, until TearDown releases it.
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
    std::vector<std::thread> threads_;
    std::stop_source stop_;
    std::future<boost::system::result<void>> served_;
    std::uint16_t port_ = 0;
    Fixture f;  // outlives the server: handlers point into it
};

// Checks the shape only, such as "Sun, 06 Nov 1994 08:49:37 GMT"; whether the weekday fits the
// date is not looked at. A missing header gives false. The pattern is compiled once, on first use.
bool is_http_date(const std::optional<std::string>& value) {
    static const std::regex format(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    return value && std::regex_match(*value, format);
}

TEST_F(ServeTest, RouterRepliesOverTheWire) {
    start(f.router());
    HttpClient c(port_);

    auto missing = c.request("GET", "/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
    // The explicit zero matters on a connection that stays open: without a length the client could
    // not tell that the reply has ended.
    EXPECT_EQ(missing.header("content-length"), "0");
    EXPECT_FALSE(missing.has_header("content-type"));
    EXPECT_TRUE(is_http_date(missing.header("date")));

    // The path exists but not for this method, so the answer is 405 with the methods it does take,
    // not 404. A GET route lists HEAD too.
    auto wrong = c.request("POST", "/hello");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
    EXPECT_EQ(wrong.body, "");

    // OPTIONS gets no special treatment here: it is refused like any other method the route lacks.
    auto options = c.request("OPTIONS", "/post");
    EXPECT_EQ(options.status, 405);
    EXPECT_EQ(options.header("allow"), "POST");

    // The query is left out when the route is matched.
    auto ok = c.request("GET", "/hello?x=1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello world");
    EXPECT_EQ(ok.header("content-length"), "11");
    EXPECT_EQ(ok.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(is_http_date(ok.header("date")));
}

TEST_F(ServeTest, HeadSendsGetHeadersWithoutBody) {
    start(f.router());
    HttpClient c(port_);
    auto head = c.request("HEAD", "/hello");
    EXPECT_EQ(head.status, 200);
    // The length is that of the body GET would send, 11 for "hello world", although none follows.
    EXPECT_EQ(head.header("content-length"), "11");
    EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
    // Had any body byte been sent, this reply would not parse.
    auto next = c.request("GET", "/hello");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "hello world");

    // HEAD on a stream: the headers at once; the stream is dropped.
    auto stream_head = c.request("HEAD", "/endless");
    EXPECT_EQ(stream_head.status, 200);
    EXPECT_EQ(stream_head.header("content-type"), "text/event-stream");
    // The probe's future becomes ready in the stream's destructor, so this proves that the server
    // let go of a stream it never needed to run to its end.
    EXPECT_EQ(f.endless_probe->destroyed.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(c.request("GET", "/hello").status, 200);
}

TEST_F(ServeTest, ConnectionPersistenceFollowsVersionAndConnectionHeader) {
    start(f.router());
    {
        HttpClient c(port_);
        // One client object is one connection, so these requests also show that an HTTP/1.1
        // connection stays open by default.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("GET", "/hello").body, "hello world");
        auto last = c.request("GET", "/hello", {}, {{"Connection", "close"}});
        EXPECT_EQ(last.header("connection"), "close");
        EXPECT_TRUE(c.wait_closed(2s));
    }
    {
        HttpClient c(port_);
        // HTTP/1.0 without a Connection header has the opposite default: one reply, then the
        // close.
        auto r = c.request("GET", "/hello", {}, {}, "HTTP/1.0");
        EXPECT_EQ(r.version, "HTTP/1.0");
        EXPECT_EQ(r.body, "hello world");
        EXPECT_TRUE(c.wait_closed(2s));
    }
    {
        HttpClient c(port_);
        auto r = c.request("GET", "/hello", {}, {{"Connection", "keep-alive"}}, "HTTP/1.0");
        EXPECT_EQ(r.body, "hello world");
        // The second request on the same connection is the proof that keep-alive was honoured for
        // HTTP/1.0.
        EXPECT_EQ(c.request("GET", "/hello", {}, {{"Connection", "keep-alive"}}, "HTTP/1.0").status,
                  200);
    }
    {
        // Two pipelined requests are answered in order.
        HttpClient c(port_);
        // Both heads go out in one write, so bytes of the second may already be read along with
        // the first and must be kept for the next round.
        c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(c.read_response().status, 200);
        EXPECT_EQ(c.read_response().status, 404);
    }
}

TEST_F(ServeTest, RequestBodies) {
    start(f.router());
    HttpClient c(port_);
    EXPECT_EQ(c.request("POST", "/echo", "abc").body, "ok:abc");

    // Over the handler's limit by declared length, then counted in chunks.
    auto declared = c.request("POST", "/echo", "0123456789abcdefX");
    // 17 bytes declared against the limit of 16.
    EXPECT_EQ(declared.status, 413);
    // The refused body must have been skipped, or its bytes would be read as the start of this
    // request.
    EXPECT_EQ(c.request("POST", "/echo", "next").body, "ok:next");

    HttpClient chunked(port_);
    // Two chunks of 3 bytes make 6, within the limit, and reach the handler joined.
    chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read_response().body, "ok:abcdef");
    // The chunk size is hexadecimal: two chunks of 10 bytes make 20. The first fits in 16, so the
    // refusal can come only from counting across chunks.
    chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read_response().status, 413);

    // A body the handler never reads: small ones are skipped and the connection
    // goes on; the reply still arrives whole for a big one.
    HttpClient unread(port_);
    EXPECT_EQ(unread.request("POST", "/post", std::string(1000, 'x')).status, 201);
    EXPECT_EQ(unread.request("POST", "/post", "y").status, 201);
    // For 200000 unread bytes the server announces the close instead of skipping the body to reuse
    // the connection, and the client must still receive the reply.
    auto big = unread.request("POST", "/post", std::string(200000, 'z'));
    EXPECT_EQ(big.status, 201);
    EXPECT_EQ(big.header("connection"), "close");

    // A client that waits for 100 Continue gets it when the handler reads.
    HttpClient expect(port_);
    expect.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                "Expect: 100-continue\r\n\r\n");
    // The interim reply is a head without a body, so it is read as a head alone; the final reply
    // follows after the body is sent.
    auto interim = expect.read_head();
    EXPECT_EQ(interim.status, 100);
    expect.send("hi");
    EXPECT_EQ(expect.read_response().body, "ok:hi");
}

// A request that does not parse leaves no reliable place where the next one starts, so the
// connection must be closed after the refusal. Each input gets a new connection for that reason.
TEST_F(ServeTest, MalformedRequestGets400AndClose) {
    start(f.router());
    for (const char* raw : {"GARBAGE\r\n\r\n", "GET /hello HTTP/1.1\r\nbad header\r\n\r\n",
                            "GET /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        HttpClient c(port_);
        c.send(raw);
        EXPECT_EQ(c.read_response().status, 400);
        EXPECT_TRUE(c.wait_closed(3s));
    }
    HttpClient big(port_);
    // 20000 bytes in one field exceed the size allowed for a head, which has its own status, 431,
    // apart from the 400 for bad syntax.
    big.send("GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(big.read_response().status, 431);
    // The server still serves.
    EXPECT_EQ(HttpClient(port_).request("GET", "/hello").status, 200);
}

TEST_F(ServeTest, StreamIsChunkedForHttp11AndCloseDelimitedForHttp10) {
    start(f.router());
    {
        HttpClient c(port_);
        auto r = c.request("GET", "/finite");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.chunked);
        // The length of a stream is not known when its head is sent, so chunks mark the end
        // instead.
        EXPECT_FALSE(r.has_header("content-length"));
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        EXPECT_TRUE(is_http_date(r.header("date")));
        EXPECT_EQ(r.body, "abc");
        // The connection is closed after a stream although HTTP/1.1 would allow it to go on.
        EXPECT_TRUE(c.wait_closed(2s));
    }
    {
        HttpClient c(port_);
        c.send("GET /finite HTTP/1.1\r\nHost: x\r\n\r\n");
        // Reads the raw chunks this time, as the joined body above cannot show where one ended and
        // the next began.
        EXPECT_TRUE(c.read_head().chunked);
        EXPECT_EQ(c.read_chunk(), "a");  // one chunk per piece
        EXPECT_EQ(c.read_chunk(), "bc");
        // The empty result is the closing zero-length chunk; the empty piece between "a" and "bc"
        // left no chunk of its own.
        EXPECT_EQ(c.read_chunk(), "");
    }
    {
        HttpClient c(port_);
        // HTTP/1.0 has no chunked coding, so the pieces go out bare and the close marks the end of
        // the body.
        auto r = c.request("GET", "/finite", {}, {}, "HTTP/1.0");
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.chunked);
        EXPECT_FALSE(r.has_header("transfer-encoding"));
        EXPECT_FALSE(r.has_header("content-length"));
        EXPECT_EQ(r.body, "abc");  // read until the server closed
    }
}

TEST_F(ServeTest, ClientLeavingCancelsTheStream) {
    start(f.router());
    HttpClient c(port_);
    c.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    c.read_head();
    // Once "hi" has arrived the stream has no pieces left, so its next step is the endless wait,
    // which only an interrupt can end.
    EXPECT_EQ(c.read_chunk(), "hi");
    c.close();
    // Waiting for the destruction first means that the count read below is final.
    EXPECT_EQ(f.endless_probe->destroyed.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.endless_probe->cancelled, 1);
}

// Puts three connections in different states before the stop: one idle between requests, one in
// the middle of a stream, one with a handler at work. The first two must end promptly, while the
// third is allowed to finish and holds serve() until then.
TEST_F(ServeTest, OrderlyStop) {
    start(f.router());

    HttpClient idle(port_);
    // A finished request leaves this connection open and waiting for the next one.
    EXPECT_EQ(idle.request("GET", "/hello").status, 200);

    HttpClient stream(port_);
    stream.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    stream.read_head();
    EXPECT_EQ(stream.read_chunk(), "hi");

    HttpClient busy(port_);
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits up to 500 times 2 ms, about one second, for the handler to be running; stopping
    // earlier could catch the request before it was read.
    for (int i = 0; i < 500 && !f.slow_entered; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(f.slow_entered);

    stop_.request_stop();

    EXPECT_TRUE(idle.wait_closed(2s));
    // An empty chunk means that the closing chunk was sent; a connection simply cut would not give
    // the client a regular end.
    EXPECT_EQ(stream.read_chunk(), "");  // the stream ends properly
    EXPECT_TRUE(stream.wait_closed(2s));
    EXPECT_EQ(f.endless_probe->cancelled, 1);
    bool refused = false;
    // The listener closes on a server thread some time after the request, so the check is repeated
    // for about a second.
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !test::can_connect(port_);
        if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    // Still draining: the request in progress holds the server.
    EXPECT_EQ(served_.wait_for(50ms), std::future_status::timeout);

    // Releases the handler only after serve() was seen waiting, so the reply below belongs to a
    // request that outlived the stop.
    f.slow_release = true;
    auto r = busy.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "slow done");
    // The connection would have stayed open otherwise; the stop turns the last reply into a
    // closing one.
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(busy.wait_closed(2s));
    EXPECT_TRUE(stop_and_wait());
}

// Clients that stop sending halfway through a body: one whose handler reads the body,
// one whose unread body the server drains after the reply. Neither holds up the stop.
TEST_F(ServeTest, StalledBodiesDoNotHoldUpTheStop) {
    start(f.router());
    HttpClient reading(port_);
    // Declares 10 bytes, within the handler's limit of 16, and sends 2, so the read waits for 8
    // that never come.
    reading.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
    HttpClient drained(port_);
    // The handler of /post does not read its body, so the reply comes first and the server is then
    // left waiting for the other 98 bytes.
    drained.send("POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    EXPECT_EQ(drained.read_response().status, 201);
    std::this_thread::sleep_for(100ms);  // the echo handler is now waiting for the rest

    ASSERT_TRUE(stop_and_wait(3000ms));
    auto r = reading.read_response();
    // The stop reaches the handler as a failed read, not as a dropped connection, so the client
    // still gets an answer that gives the reason.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "failed:the server is stopping");
    EXPECT_TRUE(reading.wait_closed(2s));
    EXPECT_TRUE(drained.wait_closed(2s));
}

// With nothing to drain, the stop has only the waiting accept to end, and the port must be free of
// a listener once serve() has returned.
TEST_F(ServeTest, StopWithoutConnectionsReturnsAtOnce) {
    start(f.router());
    EXPECT_TRUE(stop_and_wait(2000ms));
    EXPECT_FALSE(test::can_connect(port_));
}

TEST_F(ServeTest, BindFailureIsReturned) {
    start(f.router());
    // A context of its own, run on this thread: run() returns when serve() has given up and no
    // work is left. Had the bind worked, it would block here, since this stop source is never
    // triggered.
    net::io_context other;
    std::stop_source stop;
    // Asks for the port the fixture's server already holds, so the bind must fail.
    auto result = net::co_spawn(
        other,
        serve("127.0.0.1:" + std::to_string(port_), std::make_shared<const Router>(f.router()), stop.get_token()),
        net::use_future);
    other.run();
    auto got = result.get();
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error(), boost::system::errc::address_in_use);

    // A context that has run out of work does not run again without a restart, hence a new one.
    net::io_context third;
    auto bad = net::co_spawn(third,
                             serve("not-an-address", std::make_shared<const Router>(), stop.get_token()),
                             net::use_future);
    third.run();
    EXPECT_TRUE(bad.get().has_error());
}

// Each request carries a second one inside what a different reader could take for
// its body. Requests that cannot be framed one way only are refused and nothing
// after them is read as a request; the others are served and the connection goes on.
TEST_F(ServeTest, FramingIsReadOneWayOnly) {
    // Raised by a handler on a server thread and read here; it must stay 0 through all cases.
    std::atomic<int> smuggled{0};
    Router r = f.router();
    r.add("/smuggled", Router::Method::post,
          [&smuggled](const http::Request&, const Router::Args&,
                      http::BodySource&) -> net::awaitable<http::Response> {
              ++smuggled;
              co_return http::Response::text(200, "paid");
          });
    start(std::move(r));

    // A complete request in itself: if the server ever takes these bytes for the next request, the
    // handler above runs and the counter shows it.
    const std::string hidden = "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    // The closing chunk alone, an empty chunked body. A reader that honours chunked sees the body
    // end here and would take what follows as a new request.
    const std::string chunk = "0\r\n\r\n";
    struct Case {
        const char* what;
        std::string head;  // up to the blank line, which is added
        std::string body;
        int status;
        bool stays_open;
    };
    // With lengths 0 and 5 and the body "01234" plus the hidden request, a reader using 5 finds
    // the hidden request next, while one using 0 finds "01234POST". Such heads get 400. Only
    // "gzip, chunked" gets 501: chunked comes last, so the end of the body is clear, but the other
    // coding is not supported.
    const Case cases[] = {
        {"gzip", "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", hidden, 400, false},
        {"identity", "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n", hidden, 400, false},
        {"deflate", "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate\r\n", hidden, 400, false},
        {"unknown coding", "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: foo\r\n", hidden, 400, false},
        {"chunked twice in one field",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n", chunk + hidden, 400, false},
        {"chunked twice in two fields",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         chunk + hidden, 400, false},
        {"chunked, then another coding",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n", chunk + hidden, 400, false},
        {"a coding before chunked",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n", chunk + hidden, 501, false},
        {"chunked on HTTP/1.0", "POST /post HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
         chunk + hidden, 400, false},
        {"Content-Length and chunked",
         "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         chunk + hidden, 400, false},
        {"chunked and Content-Length",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         chunk + hidden, 400, false},
        {"another coding and Content-Length",
         "POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n",
         "01234" + hidden, 400, false},
        {"differing Content-Lengths",
         "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n",
         "01234" + hidden, 400, false},
        {"differing Content-Lengths in one field",
         "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 5\r\n", "01234" + hidden, 400, false},
        {"folded Transfer-Encoding",
         "POST /post HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Transfer-Encoding: chunked\r\n", chunk + hidden, 400,
         false},
        {"bare LF before a field",
         "POST /post HTTP/1.1\r\nHost: x\nContent-Length: 5\r\n", "01234" + hidden, 400, false},
        {"space before the colon",
         "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n", "01234" + hidden, 400, false},
        // Well framed: the hidden request is a body, then the next request is served.
        {"equal Content-Lengths", "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n",
         "01234", 201, true},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
         "3\r\nabc\r\n0\r\n\r\n", 200, true},
        {"Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "hello", 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpClient client(port_);
        // Head and body leave in one write, so the hidden bytes can already be in the server's
        // buffer when it decides.
        client.send(c.head + "\r\n" + c.body);
        auto reply = client.read_response();
        EXPECT_EQ(reply.status, c.status);
        if (c.stays_open) {
            // A further request answered properly shows that exactly the body was consumed, no
            // byte more or less.
            EXPECT_EQ(client.request("GET", "/hello").status, 200);
        } else {
            EXPECT_EQ(reply.header("connection"), "close");
            // Also ensures that the server is done with the connection before the counter is read.
            EXPECT_TRUE(client.wait_closed(3s));
        }
        EXPECT_EQ(smuggled.load(), 0);
    }
}

// Clients too slow at each step are cut off at their limit while others are served.
TEST_F(ServeTest, SlowClientsAreCutOffAtTheirLimits) {
    HttpLimits limits;
    // Short limits keep the test quick; each of the three governs a different wait, and the
    // clients below are held up in one of them each.
    limits.header_time = 300ms;
    limits.idle_time = 300ms;
    limits.body_time = 300ms;
    start(f.router(), limits);

    // Never sends a byte, whereas the next client has had one reply and then falls silent; both
    // must be closed.
    HttpClient idle(port_);
    HttpClient kept(port_);
    EXPECT_EQ(kept.request("GET", "/hello").status, 200);
    HttpClient slow_header(port_);
    // The blank line is missing, so the head never becomes complete.
    slow_header.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
    HttpClient slow_body(port_);
    // One byte of 16. At about one byte every 100 ms the rest would need some 1.5 s, well past the
    // limit of 300 ms.
    slow_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\na");

    // The body trickles in at a byte every 100 ms, far below the pace asked for.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    bool body_cut = false;
    while (!body_cut && std::chrono::steady_clock::now() < give_up) {
        try {
            slow_body.send("b");
        } catch (const test::HttpClientError&) {
            body_cut = true;  // the server closed the connection under the write
            break;
        }
        // Serves as the pause between bytes as well: it waits up to 100 ms for the close before
        // the next byte is sent.
        body_cut = slow_body.wait_closed(100ms);
    }
    EXPECT_TRUE(body_cut);
    for (auto* c : {&idle, &kept, &slow_header}) EXPECT_TRUE(c->wait_closed(3s));
    // A header that keeps arriving is not idle: cut off by the header limit, not held
    // open by each new byte.
    HttpClient dripping(port_);
    bool header_cut = false;
    // At most 50 rounds of 100 ms, about 5 seconds; a limit restarted by each new line would never
    // fire and the loop would run out.
    for (int i = 0; i < 50 && !header_cut; ++i) {
        try {
            // Each line is valid and the blank line never comes, so only the time limit can end
            // this head.
            dripping.send(i == 0 ? "GET /hello HTTP/1.1\r\n" : "X: y\r\n");
        } catch (const test::HttpClientError&) {
            header_cut = true;
            break;
        }
        header_cut = dripping.wait_closed(100ms);
    }
    EXPECT_TRUE(header_cut);

    // The server must still serve newcomers after cutting off the slow ones.
    EXPECT_EQ(HttpClient(port_).request("GET", "/hello").status, 200);
}

// At the connection cap a new connection waits, unanswered, while the open ones
// go on; it is served once one of them closes.
TEST_F(ServeTest, ConnectionCapHoldsNewConnectionsBack) {
    HttpLimits limits;
    limits.max_connections = 2;
    start(f.router(), limits);

    HttpClient first(port_);
    HttpClient second(port_);
    EXPECT_EQ(first.request("GET", "/hello").status, 200);
    EXPECT_EQ(second.request("GET", "/hello").status, 200);

    HttpClient third(port_);  // the kernel completes the handshake; the server waits
    third.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // No answer within 300 ms is the expected outcome. The request stays in the socket, to be read
    // when the connection is accepted.
    EXPECT_THROW(third.read_response(false, 300ms), test::HttpClientError);
    // The cap holds back new connections only; requests on the open ones still go through.
    EXPECT_EQ(first.request("GET", "/hello").status, 200);
    EXPECT_EQ(second.request("GET", "/hello").status, 200);

    first.close();
    // Nothing is sent again: this is the answer to the request that had been waiting.
    EXPECT_EQ(third.read_response().status, 200);
}

// The stop reaches the accept loop while it waits at the cap: the listener closes
// although the one connection allowed is still busy.
TEST_F(ServeTest, StopEndsTheWaitAtTheConnectionCap) {
    HttpLimits limits;
    limits.max_connections = 1;
    start(f.router(), limits);

    HttpClient busy(port_);
    // Takes the only place, and keeps it until released, so the accept loop is waiting at the cap
    // when the stop comes.
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && !f.slow_entered; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(f.slow_entered);

    stop_.request_stop();
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
        // The system completes handshakes for a listening socket even while the server accepts
        // nobody, so a refused connection proves that the listener itself is closed.
        refused = !test::can_connect(port_);
        if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    // The listener is gone but serve() has not returned, because the request in progress is still
    // being drained.
    EXPECT_EQ(served_.wait_for(50ms), std::future_status::timeout);

    f.slow_release = true;
    EXPECT_EQ(busy.read_response().status, 200);
    EXPECT_TRUE(stop_and_wait());
}

// A client that never reads its reply holds its connection only for the write limit.
TEST_F(ServeTest, ClientThatNeverReadsIsDroppedAfterTheWriteLimit) {
    Router r = f.router();
    r.add("/big", Router::Method::get,
          [](const http::Request&, const Router::Args&,
             http::BodySource&) -> net::awaitable<http::Response> {
              // 64 MiB is meant to be far more than the socket buffers hold, so the write stalls
              // when the client does not read.
              co_return http::Response::text(200, std::string(64 * 1024 * 1024, 'x'));
          });
    HttpLimits limits;
    // With a single place, the second client can be served only after the first one's connection
    // has ended.
    limits.max_connections = 1;
    limits.write_time = 300ms;
    start(std::move(r), limits);

    HttpClient stuck(port_);
    stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Served only once the stuck client's connection has been given up.
    HttpClient next(port_);
    // The longer timeout leaves room for the write limit to run out before this request is even
    // accepted.
    EXPECT_EQ(next.request("GET", "/hello", {}, {}, "HTTP/1.1", 10s).status, 200);
}

// Bodies being read share a memory budget, counted in the bytes received: a declared
// length alone holds nothing; past the budget a body is refused with 503 and its
// connection closed; the bodies already held are unharmed.
TEST_F(ServeTest, BodyMemoryIsBounded) {
    HttpLimits limits;
    // The budget of 20 bytes holds one full body of 16 but not two.
    limits.body_memory = 20;
    start(f.router(), limits);

    // Invited to send 16 of the 20 bytes, it has sent none: another 16 still fit.
    HttpClient parked(port_);
    parked.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 16\r\n\r\n");
    // The interim reply shows that the handler is already reading, yet no body byte has arrived,
    // so nothing is counted.
    EXPECT_EQ(parked.read_head().status, 100);
    HttpClient fits(port_);
    fits.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_EQ(fits.read_response().body, "ok:0123456789abcdef");

    // Once its first 12 bytes are in, 16 more do not fit.
    parked.send("abc012345678");
    bool refused = false;
    // The 12 bytes may still be on their way to the server, and until they are counted the other
    // body fits and is echoed. Hence the repeated attempts, each on a new connection, since a
    // refusal closes it.
    for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
        HttpClient other(port_);
        other.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
        const auto r = other.read_response();
        refused = r.status == 503;
        if (!refused) continue;  // the parked bytes were not read yet
        EXPECT_EQ(r.body, "failed:the server is busy; try again later");
        EXPECT_TRUE(other.wait_closed(3s));
    }
    EXPECT_TRUE(refused);

    // The last 4 bytes complete the 16. The refusals meanwhile must not have cost the parked body
    // anything.
    parked.send("9abc");
    EXPECT_EQ(parked.read_response().body, "ok:abc0123456789abc");
    HttpClient after(port_);
    // Another 16 fit again only if the finished body has given its share back.
    after.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_EQ(after.read_response().body, "ok:0123456789abcdef");
}

// Past the stream cap a new stream is answered 503; a place frees when a stream ends.
TEST_F(ServeTest, StreamCap) {
    Router r = f.router();
    // Uses its own route instead of /endless because several streams are opened here, and each
    // needs a probe of its own.
    r.add("/stream", Router::Method::get,
          [](const http::Request&, const Router::Args&,
             http::BodySource&) -> net::awaitable<http::Response> {
              http::Response res{200, {{"content-type", "text/event-stream"}}, {}, nullptr};
              res.stream = std::make_shared<ScriptedStream>(
                  std::vector<std::string>{"hi"}, false, std::make_shared<ScriptedStream::Probe>());
              co_return res;
          });
    HttpLimits limits;
    limits.max_streams = 1;
    start(std::move(r), limits);

    // Opens a stream and hands back the client with the head; keeping the client keeps the
    // connection, and so the stream, open.
    auto open = [this] {
        auto c = std::make_unique<HttpClient>(port_);
        c->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        auto head = c->read_head();
        return std::make_pair(std::move(c), std::move(head));
    };
    auto [first, first_head] = open();
    EXPECT_EQ(first_head.status, 200);
    auto [second, second_head] = open();
    EXPECT_EQ(second_head.status, 503);
    // Plain requests are not subject to the stream cap.
    EXPECT_EQ(HttpClient(port_).request("GET", "/hello").status, 200);

    first->close();
    // The server notices the closed client only after a while, so new streams are tried for up to
    // 5 seconds. The client of each attempt is dropped at once.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < give_up) status = open().second.status;
    EXPECT_EQ(status, 200);
}

// With a registry, every answered request is counted by route pattern, method and
// status, and the open connections and streams are gauged.
TEST_F(ServeTest, CountsRequestsConnectionsAndStreams) {
    Router r;
    r.add("/info", Router::Method::get, reply(http::Response::text(200, "info")));
    // The label must be this pattern and not the value in the path, or each payment would create a
    // series of its own.
    r.add("/invoice/{payment_hash}", Router::Method::get, reply(http::Response::text(500, "x")));
    r.add("/events", Router::Method::get,
          [](const http::Request&, const Router::Args&,
             http::BodySource&) -> net::awaitable<http::Response> {
              http::Response res{200, {{"content-type", "text/event-stream"}}, {}, nullptr};
              res.stream = std::make_shared<ScriptedStream>(
                  std::vector<std::string>{"hi"}, false, std::make_shared<ScriptedStream::Probe>());
              co_return res;
          });
    start(std::move(r), {}, true);
    auto text = [this] { return metrics::render(registry_, {.version = "t"}); };
    // The added line end makes the match exact: without it, a line ending in " 1" would also be
    // found in one ending in " 10".
    auto has = [&](const std::string& line) { return text().find(line + "\n") != std::string::npos; };
    // For gauges that fall only after the server has noticed a close; looks every 10 ms for up to
    // 5 seconds.
    auto eventually = [&](const std::string& line) {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!has(line) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
        return has(line);
    };
    {
        HttpClient c(port_);
        EXPECT_EQ(c.request("GET", "/info?access_token=abc").status, 200);
        EXPECT_EQ(c.request("GET", "/info").status, 200);
        EXPECT_EQ(c.request("HEAD", "/info").status, 200);
        EXPECT_EQ(c.request("GET", "/invoice/deadbeef").status, 500);
        // The path matched, only the method did not, so the 405 is counted under /info. That gives
        // 2 GET, 1 HEAD and 1 POST, the 4 timed requests expected below.
        EXPECT_EQ(c.request("POST", "/info").status, 405);
        EXPECT_EQ(c.request("GET", "/secret/path").status, 404);
        // The client is still in scope, so its connection is counted as open.
        EXPECT_TRUE(has("ostrand_http_open_connections 1"));
    }
    {
        HttpClient bad(port_);
        // Has no usable method or route and is counted as "other" and "unmatched". Together with
        // the 404 above it makes the 2 timed requests without a route.
        bad.send("GARBAGE\r\n\r\n");
        EXPECT_EQ(bad.read_response().status, 400);
    }
    HttpClient stream(port_);
    stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(stream.read_head().status, 200);
    EXPECT_TRUE(has("ostrand_http_open_event_streams 1"));
    stream.close();
    EXPECT_TRUE(eventually("ostrand_http_open_event_streams 0"));
    // Waits for all connections to end before the text is taken, so that it shows final counts.
    EXPECT_TRUE(eventually("ostrand_http_open_connections 0"));

    const auto t = text();
    for (const char* line : {
             "ostrand_http_requests_total{route=\"/info\",method=\"GET\",status=\"200\"} 2",
             "ostrand_http_requests_total{route=\"/info\",method=\"HEAD\",status=\"200\"} 1",
             "ostrand_http_requests_total{route=\"/info\",method=\"POST\",status=\"405\"} 1",
             "ostrand_http_requests_total{route=\"/invoice/{payment_hash}\",method=\"GET\",status=\"500\"} 1",
             "ostrand_http_requests_total{route=\"/events\",method=\"GET\",status=\"200\"} 1",
             "ostrand_http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1",
             "ostrand_http_requests_total{route=\"unmatched\",method=\"other\",status=\"400\"} 1",
             "ostrand_http_request_duration_seconds_count{route=\"/info\"} 4",
             "ostrand_http_request_duration_seconds_count{route=\"unmatched\"} 2",
         })
        EXPECT_NE(t.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << t;
    // Streams are counted, not timed; raw paths never show.
    EXPECT_EQ(t.find("ostrand_http_request_duration_seconds_count{route=\"/events\"}"), std::string::npos);
    // These come from the paths and the query sent above; finding one would mean that raw request
    // data had reached a label.
    EXPECT_EQ(t.find("deadbeef"), std::string::npos);
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_EQ(t.find("access_token"), std::string::npos);
}

// Without a registry nothing is counted (the main server when the listener is off).
TEST_F(ServeTest, CountsNothingWithoutARegistry) {
    start(f.router());
    EXPECT_EQ(HttpClient(port_).request("GET", "/hello").status, 200);
    // The registry still renders the fixture's counts, so the absent series shows that the server
    // left them alone and not that there was nothing to render.
    const auto t = metrics::render(registry_, {.version = "t"});
    EXPECT_EQ(t.find("ostrand_http_requests_total"), std::string::npos);
    EXPECT_NE(t.find("ostrand_http_open_connections 0\n"), std::string::npos);
}

// A stop requested before the server began is seen at once: it listens, then returns.
TEST_F(ServeTest, StopRequestedBeforeTheStartEndsTheServerAtOnce) {
    // Comes before start() on purpose. The listening callback must still fire, because start()
    // waits for the port.
    stop_.request_stop();
    start(f.router());
    EXPECT_TRUE(stop_and_wait(2000ms));
    EXPECT_FALSE(test::can_connect(port_));
}

TEST(ShutdownSignal, CompletesOnSigintAndKeepsLaterOnesHarmless) {
    net::io_context ioc;
    auto done = net::co_spawn(ioc, shutdown_signal(), net::use_future);
    // A thread of its own drives the context, as this one raises the signals; the 5 seconds bound
    // the run if no signal is seen.
    std::thread runner([&] { ioc.run_for(5s); });
    // The signal set is installed once the coroutine has started.
    auto installed = [] {
        // With a null new action, sigaction() only reports the current one. A handler other than
        // the default means that the signal is now caught.
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        return current.sa_handler != SIG_DFL;
    };
    for (int i = 0; i < 1000 && !installed(); ++i) std::this_thread::sleep_for(1ms);
    // Has to hold before the signal is raised: with the default action SIGINT would end the test
    // process.
    ASSERT_TRUE(installed());
    std::raise(SIGINT);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // Rethrows an exception the coroutine may have ended with, which then fails the test.
    done.get();
    // The second interrupt is absorbed instead of killing the process.
    std::raise(SIGINT);
    // Leaves the context running for a moment so that the second signal is delivered while the
    // handling is still in place.
    std::this_thread::sleep_for(20ms);
    // Ends the run early, so the join does not wait out the 5 seconds.
    ioc.stop();
    runner.join();
}

}  // namespace
}  // namespace ostrand
