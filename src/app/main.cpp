// Process entry: configuration, the wallet client, the notification tasks, then
// the HTTP server until the interrupt signal.
//
// Exit statuses: 0 after the orderly stop; 1 when the notification subscription
// or the bind fails ("Error: ..." on standard error); 101 for a configuration
// fault that makes the service unusable.

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/redact.hpp"
#include "app/config.hpp"
#include "app/delivery_config.hpp"
#include "app/dotenv.hpp"
#include "http/http_limits.hpp"
#include "app/ops.hpp"
#include "routes/router.hpp"
#include "http/serve.hpp"
#include "app/shutdown.hpp"
#include "notifications/catch_up_task.hpp"
#include "notifications/notification_task.hpp"
#include "notifications/payload.hpp"
#include "notifications/replay.hpp"
#include "notifications/webhook_task.hpp"
#include "routes/app_state.hpp"
#include "wallet/client.hpp"
#include "wallet/metrics.hpp"
#include "wallet/uri.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace net = boost::asio;

constexpr int exit_error = 1;
constexpr int exit_fatal = 101;

#ifndef OSTRAND_VERSION
#define OSTRAND_VERSION "unknown"
#endif
constexpr std::string_view version = OSTRAND_VERSION;

// Longest request time limit handed to the wallet client: a deadline of "now"
// plus more than this would overflow the clock's nanosecond count. Larger values
// (up to 18446744073709551615) mean "wait as good as forever".
constexpr std::uint64_t max_timeout_seconds = 100ull * 365 * 24 * 3600;

void write_stderr(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool color_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

// The webhook task's deliveries, as the operations listener's metrics count them.
notifications::DeliveryHooks webhook_metrics() {
    using notifications::Outcome;
    return {
        .attempt_ended =
            [](Outcome outcome) {
                auto& m = metrics::global();
                switch (outcome) {
                    case Outcome::delivered: m.webhook_attempt(metrics::WebhookOutcome::delivered); break;
                    case Outcome::failed: m.webhook_attempt(metrics::WebhookOutcome::rejected); break;
                    case Outcome::retry:
                    case Outcome::gave_up: m.webhook_attempt(metrics::WebhookOutcome::failed); break;
                }
            },
        .retry_scheduled = [](std::chrono::milliseconds) { metrics::global().webhook_retry(); },
        .queue_length = [](std::size_t n) { metrics::global().set_webhook_queue_length(n); },
    };
}

net::awaitable<void> stop_on_interrupt(std::stop_source stop, bool also_sigterm) {
    co_await shutdown_signal(also_sigterm);
    stop.request_stop();
}

// Each connection, relay socket and webhook transfer holds a descriptor; the
// usual soft limit of 1024 is far below what a busy service needs. The soft limit
// is raised to the hard one, which any process may do.
struct OpenFiles {
    bool raised = true;
    rlim_t soft = 0;
    rlim_t hard = 0;
    int error = 0;
};
OpenFiles raise_open_file_limit() {
    OpenFiles r;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        r.raised = false;
        r.error = errno;
        return r;
    }
    r.soft = limit.rlim_cur;
    r.hard = limit.rlim_max;
    if (limit.rlim_cur == limit.rlim_max) return r;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        r.raised = false;
        r.error = errno;
    }
    return r;
}

// The startup sequence, then the server. Returns the exit status.
net::awaitable<int> run(OpenFiles open_files) {
    auto ex = co_await net::this_coro::executor;

    dotenv::load();

    auto filter = config::read_var("OSTRAND_LOG");
    auto log_format = config::log_format();
    if (!log_format) {
        write_stderr(log_format.error());
        co_return exit_fatal;
    }
    try {
        log::install(filter.state == config::VarState::present
                         ? std::optional<std::string_view>(filter.value)
                         : std::nullopt,
                     color_wanted(), *log_format);
    } catch (const std::logic_error& e) {
        write_stderr(std::string("Unable to install global subscriber: ") + e.what());
        co_return exit_fatal;
    }

    auto uri_secret = config::read_secret("NWC_URI");
    if (!uri_secret) {
        write_stderr(uri_secret.error());
        co_return exit_fatal;
    }
    const auto& uri_text = uri_secret->var;
    switch (uri_text.state) {
        case config::VarState::not_present:
            write_stderr("NWC_URI environment variable is required: NotPresent");
            co_return exit_fatal;
        case config::VarState::not_unicode:
            // The raw value is not shown: it holds the connection secret.
            write_stderr("NWC_URI environment variable is required: NotUnicode");
            co_return exit_fatal;
        case config::VarState::present: break;
    }
    auto uri = wallet::parse_uri(uri_text.value);
    if (!uri) {
        write_stderr("failed to parse NWC_URI: " + uri.error().text());
        co_return exit_fatal;
    }

    auto access = config::access_settings();
    auto bind = config::bind_address();
    if (!access || !bind) {
        write_stderr(!access ? access.error() : bind.error());
        co_return exit_fatal;
    }
    auto delivery = config::delivery_settings();
    if (!delivery) {
        write_stderr(delivery.error());
        co_return exit_fatal;
    }
    auto ops = config::ops_settings();
    if (!ops) {
        write_stderr(ops.error());
        co_return exit_fatal;
    }
    auto sigterm_stops = config::stop_on_sigterm();
    if (!sigterm_stops) {
        write_stderr(sigterm_stops.error());
        co_return exit_fatal;
    }
    auto idempotency = config::idempotency_settings();
    if (!idempotency) {
        write_stderr(idempotency.error());
        co_return exit_fatal;
    }
    auto catch_up = config::catch_up_settings();
    if (!catch_up) {
        write_stderr(catch_up.error());
        co_return exit_fatal;
    }
    ServeOptions serve_options;
    {
        // The connection cap leaves room within the limit the process now has.
        const rlim_t now_soft = open_files.raised ? open_files.hard : open_files.soft;
        const std::uint64_t file_limit =
            now_soft == 0 || now_soft == RLIM_INFINITY ? std::uint64_t{1} << 20 : now_soft;
        auto limits = read_http_limits(file_limit);
        if (!limits) {
            write_stderr(limits.error());
            co_return exit_fatal;
        }
        serve_options.limits = *limits;
    }

    const std::uint64_t timeout = config::timeout_seconds();
    // Never destroyed, as the registry it is drawn by: detached tasks may count while
    // the process exits.
    auto& wallet_metrics = *new wallet::Metrics;
    metrics::global().add(wallet_metrics);
    auto wallet = wallet::make_client(
        ex, std::move(*uri),
        wallet::Options{std::chrono::seconds(std::min(timeout, max_timeout_seconds)), &wallet_metrics});
    log::info("ostrand", "NWC timeout: {}s", timeout);
    if (!open_files.raised)
        log::warn("ostrand", "could not raise the open-file limit from {} to {}: {}", open_files.soft,
                  open_files.hard, std::strerror(open_files.error));

    // The operations listener serves from here on, so that health and readiness can be
    // asked while the wallet connects. Its stop is the server's.
    std::stop_source stop;
    std::shared_ptr<ops::Server> ops_server;
    if (ops->enabled) {
        ServeOptions ops_options;
        ops_options.limits = ops::limits_for(serve_options.limits);
        auto ops_router = std::make_shared<const Router>(ops::make_router(wallet, std::string(version)));
        auto started = co_await ops::Server::start(fmt::format("{}:{}", ops->bind.host, ops->port),
                                                   std::move(ops_router), stop.get_token(), std::move(ops_options));
        if (!started) {
            write_stderr("Error: operations listener on " + ops->bind.host + ":" +
                         std::to_string(ops->port) + ": " + started.error().message());
            wallet->shutdown();
            co_return exit_error;
        }
        ops_server = std::move(*started);
        log::info("ostrand", "operations listener on {}:{} (/healthz, /readyz, /metrics; no access control)",
                  ops->bind.host, ops_server->port());
        if (!ops->bind.loopback)
            log::warn("ostrand",
                      "the operations listener on {}:{} has no access control; keep it on a private "
                      "network",
                      ops->bind.host, ops_server->port());
        serve_options.metrics = &metrics::global();
    } else if (ops->bind_set) {
        log::warn("ostrand", "OSTRAND_OPS_BIND is set but OSTRAND_OPS_PORT is not: no operations listener");
    }

    // The channel has receivers only while an event stream or the webhook task
    // listens; the one it comes with is dropped here.
    notifications::Sender sender = [] {
        auto [tx, rx] = broadcast::channel<std::shared_ptr<const notifications::Message>>(
            notifications::channel_capacity);
        return std::move(tx);
    }();

    auto subscribed = co_await wallet->subscribe_notifications();
    if (!subscribed) {
        write_stderr("Error: " + subscribed.error().text());
        stop.request_stop();
        wallet->shutdown();
        co_return exit_error;
    }
    log::info("ostrand", "subscribed to wallet notifications");

    std::shared_ptr<notifications::ReplayLog> replay;
    if (delivery->sse_replay > 0) {
        replay = std::make_shared<notifications::ReplayLog>(delivery->sse_replay);
        log::info("ostrand", "event stream replay: the last {} notifications are held for Last-Event-ID",
                  delivery->sse_replay);
    }
    std::shared_ptr<notifications::catch_up::Seen> seen;
    if (catch_up->enabled) seen = std::make_shared<notifications::catch_up::Seen>();
    notifications::start_notification_task(ex, wallet, sender, replay, seen);
    if (catch_up->enabled) {
        log::info("ostrand", "catch-up: every {}s, looking back {}s", catch_up->interval_seconds,
                  catch_up->window_seconds);
        notifications::start_catch_up_task(
            ex, wallet, sender, replay, seen,
            notifications::CatchUpOptions{
                .pass = {.window_seconds = catch_up->window_seconds},
                .interval = std::chrono::seconds(catch_up->interval_seconds),
            });
    }

    std::shared_ptr<notifications::WebhookTask> webhook_task;
    auto webhook = config::read_var("WEBHOOK_URL");
    if (webhook.state == config::VarState::present) {
        auto receiver = sender.subscribe();
        log::info("ostrand", "webhook enabled: {}", shown_url(webhook.value));
        if (!delivery->webhook_secrets.empty())
            log::info("ostrand", "webhook signing: {} secret(s) from {}", delivery->webhook_secrets.size(),
                      delivery->webhook_secret_source);
        if (delivery->webhook_retries > 0)
            log::info("ostrand", "webhook retries: up to {} per notification, {} notifications queued at most",
                      delivery->webhook_retries, notifications::default_delivery_queue_bound);
        notifications::WebhookSettings settings;
        settings.url = webhook.value;
        settings.secrets = std::move(delivery->webhook_secrets);
        settings.retry.max_retries = delivery->webhook_retries;
        settings.hooks = webhook_metrics();
        webhook_task = notifications::start_webhook_task(ex, std::move(settings), std::move(receiver));
    }

    auto payments = std::make_shared<routes::Payments>(routes::PaymentSettings{
        .key_required = idempotency->required,
        .key_ttl = std::chrono::seconds(idempotency->ttl_seconds),
        .wallet_timeout = std::chrono::seconds(std::min(timeout, max_timeout_seconds)),
    });
    auto state = std::make_shared<const AppState>(AppState{wallet, std::move(sender), replay, std::move(payments)});
    const bool open_access = !access->tokens.enabled();
    auto router = std::make_shared<const Router>(
        make_router(state, RouterOptions{.access = std::move(*access)}));

    // A fixed port is named before the bind, so the line shows even when the bind
    // fails; port 0 is named once the socket is bound, with the port it got.
    const std::uint16_t port = config::port();
    const std::string address = fmt::format("{}:{}", bind->host, port);
    if (open_access && !bind->loopback)
        log::warn("ostrand",
                  "no access token is set: anyone who can reach {} can pay from the wallet; set "
                  "OSTRAND_TOKEN (and OSTRAND_RECEIVE_TOKEN for callers that must not spend) or "
                  "listen on loopback with OSTRAND_BIND=127.0.0.1",
                  address);
    if (port != 0) {
        log::info("ostrand", "starting ostrand on {}", address);
    } else {
        serve_options.on_listening = [host = bind->host](std::uint16_t bound) {
            log::info("ostrand", "starting ostrand on {}:{}", host, bound);
        };
    }

    net::co_spawn(ex, stop_on_interrupt(stop, *sigterm_stops), net::detached);
    auto served = co_await serve(address, router, stop.get_token(), serve_options);
    stop.request_stop();  // a failed bind ends the operations listener too
    // Pending webhook retries are abandoned, not waited for: the stop stays prompt.
    if (webhook_task) webhook_task->stop();
    if (ops_server) co_await ops_server->join();
    co_await wallet->close_connections();
    if (!served) {
        write_stderr("Error: " + served.error().message());
        co_return exit_error;
    }
    co_return 0;
}

}  // namespace
}  // namespace ostrand

namespace {
// The runtime cannot be built: reported before anything else, status 101.
[[noreturn]] void runtime_failure(const char* reason) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", reason);
    std::fflush(stderr);
    std::_Exit(101);
}
}  // namespace

int main() {
    namespace net = boost::asio;
    // A write to a connection that the peer closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Not fatal when it fails: reported once the log is set up.
    const auto open_files = ostrand::raise_open_file_limit();

    const auto workers = ostrand::config::worker_threads(ostrand::config::available_cpus());
    if (!workers) runtime_failure(workers.error().c_str());
    net::io_context ioc(static_cast<int>(*workers));
    auto work = net::make_work_guard(ioc);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < *workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    } catch (const std::system_error& e) {
        runtime_failure(e.what());
    }

    std::atomic<int> status{0};
    net::co_spawn(ioc, ostrand::run(open_files), [&](std::exception_ptr error, int result) {
        status = result;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Error: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "Error: unknown failure\n");
            }
            status = 101;
        }
        ioc.stop();
    });
    ioc.run();

    // Whatever still runs (notification and webhook tasks, relay connections) is
    // dropped with the process, not unwound: waiting for it could hang the exit.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
