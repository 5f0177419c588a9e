// The HTTP request path as a whole: raw bytes into a connection of the real
// server (serve) in front of the real router and REST handlers.
//
// Set-up, once per process: serve() on 127.0.0.1:0 in a background io_context
// thread, with the routes of make_router bound to a wallet that answers every
// call at once with a fixed success (QuietWallet below). GET /events is the one
// route left out of the real table: a stream only ends when the client goes
// away, so here it answers a fixed text instead; its handler is not under test.
//
// Per input: connect to the server, write the bytes, shut down the write side,
// read until the server closes. Pipelined requests in one input are served one
// after another, as they would be.
//
// Checked beyond "no crash, no sanitizer report, no exception":
// - the server closes the connection within 5 s of the client's end of input
//   (it answers what it read, then sees the end);
// - whatever it sends starts with an HTTP status line;
// - no ERROR line is logged: the wallet never fails here, so an error line is a
//   handler that threw, a failed connection task or a failed accept.
// Determinism: each input is one fresh connection to a server whose state does
// not change between inputs (the wallet keeps nothing), so a run replays the
// same way, timing aside.

#include "fuzz_util.hpp"

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "routes/router.hpp"
#include "http/serve.hpp"
#include "app/shutdown.hpp"
#include "notifications/payload.hpp"
#include "routes/handlers.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace ostrand;
using ostrand::fuzz::check;
namespace net = boost::asio;

class QuietWallet final : public wallet::Wallet {
public:
    net::awaitable<wallet::Result<void>> subscribe_notifications() override { co_return wallet::Result<void>{}; }
    net::awaitable<wallet::Result<wallet::GetInfoResult>> get_info() override {
        wallet::GetInfoResult r;
        r.alias = "fuzz";
        r.network = "regtest";
        r.block_height = 100;
        r.methods = {"pay_invoice", "make_invoice", "lookup_invoice", "list_transactions"};
        co_return r;
    }
    net::awaitable<wallet::Result<wallet::GetBalanceResult>> get_balance() override {
        co_return wallet::GetBalanceResult{123456};
    }
    net::awaitable<wallet::Result<wallet::PayInvoiceResult>> pay_invoice(wallet::PayInvoiceRequest) override {
        co_return wallet::PayInvoiceResult{std::string(64, 'a'), 1000};
    }
    net::awaitable<wallet::Result<wallet::MakeInvoiceResult>> make_invoice(wallet::MakeInvoiceRequest) override {
        co_return wallet::MakeInvoiceResult{"lnbcrt1fuzz", std::string(64, 'b'), 1700000000};
    }
    net::awaitable<wallet::Result<wallet::Transaction>> lookup_invoice(wallet::LookupInvoiceRequest req) override {
        wallet::Transaction tx;
        tx.payment_hash = req.payment_hash.value_or(std::string(64, 'c'));
        tx.amount = 5000;
        co_return tx;
    }
    net::awaitable<wallet::Result<wallet::ListTransactionsResult>> list_transactions(
        wallet::ListTransactionsRequest) override {
        wallet::Transaction tx;
        tx.payment_hash = std::string(64, 'd');
        co_return wallet::ListTransactionsResult{{tx}};
    }
    net::awaitable<wallet::Result<void>> handle_notifications(NotificationHandler) override {
        co_return wallet::Result<void>{};
    }
    void shutdown() override {}
};

Router fuzz_router(std::shared_ptr<const AppState> state) {
    auto rows = service_routes(std::move(state));
    for (auto& row : rows) {
        if (row.pattern != "/events") continue;
        row.handler = [](const http::Request&, const RouteArgs&,
                         http::BodySource&) -> net::awaitable<http::Response> {
            co_return http::Response::text(200, "events");
        };
    }
    return Router(std::move(rows));
}

struct Server {
    log::Capture errors{"http_server=error,ostrand=error,nwc=error"};
    std::size_t errors_seen = 0;
    net::io_context io;
    std::uint16_t port = 0;
    std::thread thread;

    Server() {
        auto [sender, receiver] = broadcast::channel<std::shared_ptr<const notifications::Message>>(
            notifications::channel_capacity);
        auto state = std::make_shared<AppState>(AppState{std::make_shared<QuietWallet>(), sender});
        auto router = std::make_shared<const Router>(fuzz_router(state));
        std::promise<std::uint16_t> listening;
        auto listening_future = listening.get_future();
        ServeOptions options;
        options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
        net::co_spawn(io, serve("127.0.0.1:0", router, std::stop_token{}, std::move(options)),
                      [](std::exception_ptr e, boost::system::result<void> r) {
                          check(!e && r.has_value(), "serve() ended");
                      });
        thread = std::thread([this, keep = std::move(receiver)] {
            auto guard = net::make_work_guard(io);
            io.run();
        });
        check(listening_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
              "server did not start listening");
        port = listening_future.get();
        thread.detach();  // runs for the life of the process
    }
};

Server& server() {
    static Server* s = new Server();  // never destroyed: the io thread outlives main's return
    return *s;
}

using Clock = std::chrono::steady_clock;

// Sends `input` on a fresh connection, ends the write side and returns what the
// server sent until it closed.
std::string exchange(std::uint16_t port, std::string_view input) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // libFuzzer's periodic SIGALRM can interrupt a slow connect; the connection then
        // completes in the background.
        check(errno == EINTR, "connect() failed", std::strerror(errno));
        pollfd p[1] = {{fd, POLLOUT, 0}};
        int error = 0;
        socklen_t len = sizeof error;
        check(::poll(p, 1, 5000) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0,
              "connect() failed after EINTR", std::strerror(error));
    }

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::string out;
    char buf[16384];
    std::size_t sent = 0;
    bool write_open = true;
    for (;;) {
        if (write_open && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            write_open = false;
        }
        pollfd p[1] = {{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(p, 1, static_cast<int>(left)) == 0)
            fuzz::fail("server kept the connection open 5 s after the client's end of input");
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;  // closed (or reset after the reply)
            out.append(buf, static_cast<std::size_t>(n));
        }
        if (write_open && (p[0].revents & POLLOUT)) {
            const auto n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n < 0) write_open = false;  // the server already closed its side
            else sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& s = server();
    const std::string out =
        exchange(s.port, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!out.empty()) check(out.starts_with("HTTP/"), "reply does not start with a status line", out);
    const auto lines = s.errors.lines();
    if (lines.size() != s.errors_seen) {
        const std::string line = lines.back();
        s.errors_seen = lines.size();
        fuzz::fail("ERROR line logged", line);
    }
    return 0;
}
