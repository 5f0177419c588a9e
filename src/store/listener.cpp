/*
 * Holds one PostgreSQL connection in LISTEN and calls a callback when notifications arrive. A
 * single coroutine connects, waits until the socket is readable and empties libpq's queue; on any
 * failure it disconnects, pauses and starts over until stopped. stop() posts to the same executor,
 * so the flag, socket and timer are used there without a lock, which needs an executor that runs
 * one handler at a time. Only the listening flag is atomic, for readers on other threads.
 */
#include "store/listener.hpp"

#include "store/postgres_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace ostrand::store {
namespace {

namespace net = boost::asio;

class PgListener final : public Listener, public std::enable_shared_from_this<PgListener> {
public:
    PgListener(net::any_io_executor ex, std::string conninfo, std::function<void()> on_notify,
               std::chrono::milliseconds retry)
        : ex_(std::move(ex)), conninfo_(std::move(conninfo)), on_notify_(std::move(on_notify)), retry_(retry) {}
    ~PgListener() override { disconnect(); }

    // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
    // the object. The captured pointer keeps the listener alive while the loop runs, so dropping
    // the caller's pointer does not end it; stop() does.
    void run() {
        net::co_spawn(ex_, [self = shared_from_this()] { return self->loop(); }, net::detached);
    }
    void stop() override {
        net::post(ex_, [self = shared_from_this()] {
            // Set before the cancels, which wake whichever wait the loop is in: it then sees the
            // flag and leaves instead of reconnecting.
            self->stopped_ = true;
            if (self->socket_) self->socket_->cancel();
            self->timer_.cancel();
        });
    }
    bool listening() const override { return listening_.load(std::memory_order_relaxed); }

private:
    net::awaitable<void> loop() {
        bool first = true;
        while (!stopped_) {
            if (connect()) {
                if (!first) on_notify_();  // what came while the connection was down
                first = false;
                co_await wait_for_notifications();
            }
            disconnect();
            if (stopped_) break;
            timer_.expires_after(retry_);
            boost::system::error_code ec;
            co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        disconnect();
    }

    // Blocks the executor's thread. On false `conn_` may still be set; loop() calls disconnect()
    // after either outcome.
    bool connect() {
        conn_ = connect_postgres(conninfo_);
        if (conn_) PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
        PGresult* r = PQexec(conn_, ("LISTEN " + std::string(notify_channel)).c_str());
        const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok || PQsetnonblocking(conn_, 1) != 0) return false;
        // A duplicate of libpq's socket, owned by Asio: closing it leaves libpq's alone.
        const int fd = ::dup(PQsocket(conn_));
        if (fd < 0) return false;
        socket_.emplace(ex_, fd);
        listening_ = true;
        return true;
    }

    net::awaitable<void> wait_for_notifications() {
        for (;;) {
            boost::system::error_code ec;
            co_await socket_->async_wait(net::posix::descriptor_base::wait_read,
                                         net::redirect_error(net::use_awaitable, ec));
            if (ec || stopped_) co_return;
            if (PQconsumeInput(conn_) == 0) co_return;  // the connection is gone
            bool heard = false;
            // Takes all that is queued, so five notifications read together cause one callback;
            // their payload is not used.
            while (PGnotify* n = PQnotifies(conn_)) {
                heard = true;
                PQfreemem(n);
            }
            if (heard) on_notify_();
        }
    }

    void disconnect() {
        listening_ = false;
        if (socket_) {
            boost::system::error_code ec;
            socket_->close(ec);
            socket_.reset();
        }
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    net::any_io_executor ex_;
    std::string conninfo_;
    std::function<void()> on_notify_;
    std::chrono::milliseconds retry_;
    // Built from `ex_`, which must therefore stay declared above it.
    net::steady_timer timer_{ex_};
    std::optional<net::posix::stream_descriptor> socket_;
    PGconn* conn_ = nullptr;
    bool stopped_ = false;
    std::atomic<bool> listening_{false};
};

}  // namespace

std::shared_ptr<Listener> Listener::start(net::any_io_executor ex, std::string conninfo,
                                          std::function<void()> on_notify, std::chrono::milliseconds retry) {
    auto l = std::make_shared<PgListener>(std::move(ex), std::move(conninfo), std::move(on_notify), retry);
    l->run();
    return l;
}

}  // namespace ostrand::store
