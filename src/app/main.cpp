// Process entry: configuration, the wallet client, the notification tasks, then
// the HTTP server until the interrupt signal.
//
// Exit statuses: 0 after the orderly stop; 1 when the notification subscription
// or the bind fails ("Error: ..." on standard error); 101 for a configuration
// fault that makes the service unusable.
//
// `ostrand doctor [--json]` checks the connection instead (exit 0 usable, 1 not);
// any other argument is a usage error (exit 2).

#include "app/config.hpp"
#include "app/service.hpp"
#include "app/shutdown.hpp"
#include "doctor/doctor.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "credentials/metrics.hpp"
#include "http/metrics.hpp"
#include "http/serve.hpp"
#include "routes/app_state.hpp"
#include "routes/router.hpp"
#include "routes/stored_keys.hpp"
#include "store/metrics.hpp"
#include "wallet/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrand {
namespace {

namespace net = boost::asio;

constexpr int exit_error = 1;
constexpr int exit_usage = 2;
constexpr int exit_fatal = 101;

#ifndef OSTRAND_VERSION
#define OSTRAND_VERSION "unknown"
#endif
constexpr std::string_view version = OSTRAND_VERSION;

[[noreturn]] void exit_now(int status) {
    // Whatever still runs (notification and webhook tasks, relay connections) is
    // dropped with the process, not unwound: waiting for it could hang the exit.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void write_stderr(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What outlives run(): the process ends without destroying it (exit_now), so a
// webhook attempt in flight never holds up the exit.
struct Process {
    // The main port's counts, labelled by the route table's rows.
    http::Metrics http_metrics{make_router(nullptr).route_labels()};
    wallet::Metrics wallet_metrics;
    notifications::Metrics notification_metrics;
    notifications::CatchUpMetrics catch_up_metrics;  // shown while catch-up is on
    store::Metrics store_metrics;  // in the registry only with a store
    // Keyed requests; rendered once a key was used or keys live in a store.
    routes::KeyMetrics key_metrics;
    credentials::Metrics credential_metrics;  // in the registry only with a credentials file
    app::NotificationParts notifications;
};

// The service from its configuration, then the server. Returns the exit status.
net::awaitable<int> run(config::Config config, app::OpenFiles open_files, Process& process) {
    auto ex = co_await net::this_coro::executor;
    auto wallet = wallet::make_client(ex, std::move(config.uri),
                                      wallet::Options{app::wallet_timeout(config), &process.wallet_metrics});
    log::info("ostrand", "NWC timeout: {}s", config.timeout_seconds);
    if (!open_files.raised)
        log::warn("ostrand", "could not raise the open-file limit from {} to {}: {}", open_files.soft,
                  open_files.hard, std::strerror(open_files.error));

    // The operations listener serves from here on, so that health and readiness can be
    // asked while the wallet connects. Its stop is the server's.
    std::stop_source stop;
    auto store_slot = config.store.url ? std::make_shared<ops::StoreSlot>() : nullptr;
    auto ops_server =
        co_await app::start_ops_listener(config, wallet, version, metrics::global(), stop.get_token(), store_slot);
    if (!ops_server) {
        write_stderr(ops_server.error());
        wallet->shutdown();
        co_return exit_error;
    }
    ServeOptions serve_options;
    serve_options.limits = config.http_limits;
    if (*ops_server) serve_options.metrics = &process.http_metrics;

    auto sender = app::notification_channel();
    if (auto subscribed = co_await wallet->subscribe_notifications(); !subscribed) {
        write_stderr("Error: " + subscribed.error().text());
        stop.request_stop();
        wallet->shutdown();
        co_return exit_error;
    }
    log::info("ostrand", "subscribed to wallet notifications");
    auto store = co_await app::open_store(config, &process.store_metrics);
    if (!store) {
        write_stderr(store.error());
        stop.request_stop();
        wallet->shutdown();
        co_return exit_fatal;
    }
    auto store_parts = *store;
    auto keys = app::key_store(config, store_parts.get());
    if (keys) process.key_metrics.show();  // keyed requests counted from the start
    process.notifications =
        app::start_notifications(ex, config, wallet, sender, process.notification_metrics, std::move(*store),
                                 &process.catch_up_metrics);
    app::show_store(store_slot.get(), store_parts, process.notifications, process.store_metrics);

    auto payments = std::make_shared<routes::Payments>(
        routes::PaymentSettings{
            .key_required = config.idempotency.required,
            .key_ttl = std::chrono::seconds(config.idempotency.ttl_seconds),
            .wallet_timeout = app::wallet_timeout(config),
        },
        std::move(keys), &process.key_metrics);
    bool any_budget = false;
    if (config.access.credentials)
        for (const auto& entry : config.access.credentials->current()->entries)
            any_budget = any_budget || entry.credential->budget.has_value();
    // Counted per credential only with a credentials file.
    credentials::Metrics* const credential_counts = config.credentials_file ? &process.credential_metrics : nullptr;
    auto spending = app::start_spending(ex, store_parts.get(), wallet, any_budget, config.credentials_file.has_value(),
                                        std::clamp(app::wallet_timeout(config), std::chrono::seconds(1),
                                                   std::chrono::seconds(60)),
                                        credential_counts);
    auto waiters = app::invoice_waiters(ex, wallet, sender, stop.get_token());
    auto lnurl_fetcher = std::make_shared<lnurl::Fetcher>(lnurl::FetchOptions{
        .total_timeout = std::chrono::seconds(config.lnurl.timeout_seconds),
        .ca_file = config.lnurl.ca_file,
        .allow_private = config.lnurl.allow_private,
    }, 2);
    auto state = std::make_shared<const AppState>(AppState{wallet, std::move(sender),
                                                           process.notifications.replay, std::move(payments),
                                                           &process.notification_metrics, std::move(spending),
                                                           config.credentials_file.has_value(), std::move(waiters),
                                                           std::move(lnurl_fetcher), credential_counts});

    // A fixed port is named before the bind, so the line shows even when the bind
    // fails; port 0 is named once the socket is bound, with the port it got.
    const std::string address = fmt::format("{}:{}", config.bind.host, config.port);
    app::warn_if_open(config, address);
    if (config.credentials_file) {
        log::info("ostrand", "credentials: {} from {} (SIGHUP reads it again)",
                  config.access.credentials->current()->entries.size(), config::credentials_variable);
        config.access.counts = credential_counts;
        app::watch_credentials(ex, config);
    }
    auto router = std::make_shared<const Router>(make_router(state, RouterOptions{.access = std::move(config.access)}));
    if (config.port != 0) {
        log::info("ostrand", "starting ostrand on {}", address);
    } else {
        serve_options.on_listening = [host = config.bind.host](std::uint16_t bound) {
            log::info("ostrand", "starting ostrand on {}:{}", host, bound);
        };
    }

    net::co_spawn(
        ex, [](std::stop_source stop, bool also_sigterm) -> net::awaitable<void> {
            co_await shutdown_signal(also_sigterm);
            stop.request_stop();
        }(stop, config.stop_on_sigterm),
        net::detached);
    auto served = co_await serve(address, router, stop.get_token(), serve_options);
    stop.request_stop();  // a failed bind ends the operations listener too
    // Pending webhook retries are abandoned, not waited for: the stop stays prompt. With
    // a store, an attempt in flight gets a moment to end, so that a delivery the
    // receiver took is recorded and not sent again by the next start.
    if (process.notifications.webhook) {
        process.notifications.webhook->stop();
        if (config.store.url && !process.notifications.webhook->settle(std::chrono::seconds(5)))
            log::warn("ostrand", "stopping: a webhook attempt is still in flight; the next start makes it again");
    }
    if (*ops_server) co_await (*ops_server)->join();
    co_await wallet->close_connections();
    if (!served) {
        write_stderr("Error: " + served.error().message());
        co_return exit_error;
    }
    co_return 0;
}

// The same configuration as the service, of which the doctor uses the URI and the
// time limit. No log output is installed: the report is all that goes to stdout.
[[noreturn]] void run_doctor(bool json, const app::OpenFiles& open_files) {
    auto config = config::load(config::available_cpus(), open_files.now());
    if (!config) {
        write_stderr(config.error());
        exit_now(exit_fatal);
    }
    // Each step waits NWC_TIMEOUT, from 1 s to a minute: a silent relay must not hold
    // the check for as long as the service would wait on a payment.
    const auto limit = std::clamp(app::wallet_timeout(*config), std::chrono::seconds(1), std::chrono::seconds(60));
    auto report = doctor::run(config->uri, limit, json);
    std::fwrite(report.text.data(), 1, report.text.size(), stdout);
    exit_now(report.status);
}

}  // namespace
}  // namespace ostrand

int main(int argc, char** argv) {
    using namespace ostrand;
    // A write to a connection that the peer closed must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) {
        const std::vector<std::string_view> args(argv + 1, argv + argc);
        const bool json = args.size() == 2 && args[1] == "--json";
        if (args[0] != "doctor" || (args.size() > 1 && !json)) {
            write_stderr("usage: ostrand [doctor [--json]]");
            exit_now(exit_usage);
        }
        try {
            run_doctor(json, app::raise_open_file_limit());
        } catch (const std::exception& e) {
            write_stderr(std::string("Error: ") + e.what());
            exit_now(exit_fatal);
        }
    }
    const auto open_files = app::raise_open_file_limit();

    auto config = config::load(config::available_cpus(), open_files.now());
    if (!config) {
        write_stderr(config.error());
        exit_now(exit_fatal);
    }
    try {
        log::install(config->log_filter ? std::optional<std::string_view>(*config->log_filter) : std::nullopt,
                     config->color, config->log_format);
    } catch (const std::logic_error& e) {
        write_stderr(std::string("Unable to install global subscriber: ") + e.what());
        exit_now(exit_fatal);
    }

    Process process;
    metrics::global().add(process.http_metrics);
    metrics::global().add(process.wallet_metrics);
    metrics::global().add(process.notification_metrics);
    if (config->store.url) metrics::global().add(process.store_metrics);
    if (config->catch_up.enabled) metrics::global().add(process.catch_up_metrics);
    metrics::global().add(process.key_metrics);
    if (config->credentials_file) metrics::global().add(process.credential_metrics);
    net::io_context ioc(static_cast<int>(config->worker_threads));
    auto work = net::make_work_guard(ioc);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < config->worker_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    } catch (const std::system_error& e) {
        write_stderr(std::string("Failed building the Runtime: ") + e.what());
        exit_now(exit_fatal);
    }

    std::atomic<int> status{0};
    net::co_spawn(ioc, run(std::move(*config), open_files, process), [&](std::exception_ptr error, int result) {
        status = result;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Error: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "Error: unknown failure\n");
            }
            status = exit_fatal;
        }
        ioc.stop();
    });
    ioc.run();
    exit_now(status);
}
