/*
 * Turns the configuration into running parts: file limit, operations listener, store, notification
 * flow, credential reloads and spending ledger. What open_store() returns feeds the later steps:
 * start_notifications() takes its last sequence number and recent rows, the key store and the
 * ledger work through the same store object, and show_store() publishes it to the operations
 * listener together with the journal and webhook. A null store pointer means none is configured,
 * and these steps then do without. Background loops are spawned on the given executor and own the
 * shared objects they use, so the function that starts them can return.
 */
#include "app/service.hpp"

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/unix_clock.hpp"
#include "notifications/catch_up_task.hpp"
#include "notifications/notification_task.hpp"
#include "notifications/stored.hpp"
#include "notifications/store_queue.hpp"
#include "wallet/keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <csignal>

#include <sys/resource.h>

#include <cerrno>
#include <unistd.h>

#include <array>
#include <functional>

#include <algorithm>
#include <utility>

namespace ostrand::app {

namespace net = boost::asio;

// Gives a finite figure in each case. A limit of 0, which is what a failed getrlimit() leaves, and
// an unlimited one both become 1048576.
std::uint64_t OpenFiles::now() const {
    const std::uint64_t limit = raised ? hard : soft;
    return limit == 0 || limit == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit;
}

// Lifts the soft limit to the hard one, which needs no privilege. From soft 1024 and hard 4096 a
// success gives {true, 1024, 4096, 0} and now() returns 4096; a refusal gives false with the errno
// and now() returns 1024. `soft` keeps the value from before the change.
OpenFiles raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {false, 0, 0, errno};
    OpenFiles r{true, limit.rlim_cur, limit.rlim_max, 0};
    limit.rlim_cur = limit.rlim_max;
    // Equal limits skip the system call and count as raised, since there is nothing left to lift.
    if (r.soft != r.hard && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) r = {false, r.soft, r.hard, errno};
    return r;
}

// The cap is applied here so that those who need the timeout, such as key_store(), work with the
// same figure.
std::chrono::seconds wallet_timeout(const config::Config& config) {
    return std::chrono::seconds(std::min(config.timeout_seconds, max_timeout_seconds));
}

// Has three outcomes: a null pointer when the listener is not enabled, an error text when it could
// not start, and a server that is already listening. A caller must therefore test the pointer as
// well as the result.
net::awaitable<boost::system::result<std::shared_ptr<ops::Server>, std::string>> start_ops_listener(
    const config::Config& config, std::shared_ptr<wallet::Wallet> wallet, std::string_view version,
    metrics::Registry& registry, std::stop_token stop, std::shared_ptr<ops::StoreSlot> store) {
    const auto& ops = config.ops;
    if (!ops.enabled) {
        if (ops.bind_set)
            log::warn("ostrand", "OSTRAND_OPS_BIND is set but OSTRAND_OPS_PORT is not: no operations listener");
        co_return std::shared_ptr<ops::Server>{};
    }
    ServeOptions options;
    options.limits = ops::limits_for(config.http_limits);
    // Noted now because `store` is moved into the router below, while the log line after the start
    // still needs to know.
    const bool with_store = store != nullptr;
    // Both the file setting and the registry are needed; a registry without a file leaves
    // /credentials off.
    auto credentials = config.credentials_file ? config.access.credentials : nullptr;
    const bool with_credentials = credentials != nullptr;
    auto router = std::make_shared<const Router>(ops::make_router(std::move(wallet), std::string(version), registry,
                                                                  std::move(store), std::move(credentials)));
    auto started = co_await ops::Server::start(fmt::format("{}:{}", ops.bind.host, ops.port), std::move(router),
                                               std::move(stop), std::move(options));
    if (!started)
        co_return "Error: operations listener on " + ops.bind.host + ":" + std::to_string(ops.port) + ": " +
            started.error().message();
    auto server = std::move(*started);
    // Logs the port that the listener itself reported, not the configured one.
    log::info("ostrand", "operations listener on {}:{} (/healthz, /readyz, /metrics{}{}; no access control)",
              ops.bind.host, server->port(), with_store ? ", /deliveries" : "",
              with_credentials ? ", /credentials" : "");
    if (!ops.bind.loopback)
        log::warn("ostrand",
                  "the operations listener on {}:{} has no access control; keep it on a private "
                  "network",
                  ops.bind.host, server->port());
    co_return server;
}

notifications::Sender notification_channel() {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const notifications::Message>>(
        notifications::channel_capacity);
    // Only the sender leaves; the first receiver is dropped here, and readers get theirs from
    // subscribe(). The explicit move is needed because a structured binding is not moved
    // implicitly on return.
    return std::move(tx);
}

namespace {

// A name no other instance on the same database has: the host, the process and
// a random part (a restarted process must not take the claims of its predecessor
// for its own).
std::string instance_name() {
    // Zero-filled and passed one byte short, so a host name that is cut off still ends in a null
    // byte.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::array<std::uint8_t, 6> random{};
    wallet::random_bytes(random);
    // Six random bytes become twelve hex digits, so host "web1" and process 42 give a name like
    // "web1/42/0a1b2c3d4e5f".
    std::string name = fmt::format("{}/{}/", host, ::getpid());
    for (auto b : random) name += fmt::format("{:02x}", b);
    return name;
}

}  // namespace

// Yields null when no URL is set, and an error text only for a schema that is too new. With other
// failures the parts are still returned, with last_seq and recent left as constructed, so the
// service starts while the database is away.
net::awaitable<boost::system::result<std::shared_ptr<StoreParts>, std::string>> open_store(
    const config::Config& config, store::Metrics* metrics) {
    using Result = boost::system::result<std::shared_ptr<StoreParts>, std::string>;
    if (!config.store.url) co_return Result(std::shared_ptr<StoreParts>());
    const auto& url = *config.store.url;
    auto parts = std::make_shared<StoreParts>();
    parts->store = std::make_shared<store::Store>(store::make_backend(url), metrics);
    parts->metrics = metrics;
    parts->owner = instance_name();
    const std::size_t recent = config.delivery.sse_replay;
    // An SQLite file serves one instance: a claim found at the start is a dead
    // predecessor's, and its delivery is due again now rather than after the lease.
    const bool sole = url.kind == store::Kind::sqlite;
    // Runs as one call on the store, in a fixed order: open, release old claims, then read. The
    // first failure ends it, so a result always holds both the sequence number and the rows. The
    // two settings are captured by value.
    auto open = [recent, sole](store::Backend& b)
        -> store::Result<std::pair<std::uint64_t, std::vector<store::StoredNotification>>> {
        if (auto r = b.open(); !r) return r.error();
        if (sole) {
            if (auto r = b.release_claims(); !r) return r.error();
        }
        auto last = b.last_seq();
        if (!last) return last.error();
        std::vector<store::StoredNotification> rows;
        // With replay off nothing would use the rows, so the query is skipped and the list stays
        // empty.
        if (recent > 0) {
            auto got = b.recent(recent);
            if (!got) return got.error();
            rows = std::move(*got);
        }
        return std::make_pair(*last, std::move(rows));
    };
    auto opened = co_await parts->store->call(open);
    if (!opened) {
        // Waiting cannot cure a schema newer than this program, so this failure stops the start
        // instead of being left to the background retry.
        if (opened.error().kind == store::Error::Kind::newer_schema)
            co_return Result("OSTRAND_DATABASE_URL: " + opened.error().text);
        log::error("ostrand", "the store at {} cannot be reached: {}; trying again in the background", url.shown,
                   opened.error().text);
    } else {
        parts->last_seq = opened->first;
        parts->recent = std::move(opened->second);
        log::info("ostrand", "store: {} (notifications and webhook deliveries are kept; {} days for delivered ones)",
                  url.shown, config.store.retention_days);
    }
    co_return Result(std::move(parts));
}

// Builds in order of need: the replay log, the journal that publishes into it, the tasks that feed
// the journal, and last the webhook. `config` is not const because the webhook secrets are moved
// out of it, so they must not be read from there after this call.
NotificationParts start_notifications(net::any_io_executor ex, config::Config& config,
                                      std::shared_ptr<wallet::Wallet> wallet, const notifications::Sender& sender,
                                      notifications::Metrics& metrics, std::shared_ptr<StoreParts> store,
                                      notifications::CatchUpMetrics* catch_up_metrics) {
    NotificationParts parts;
    auto& delivery = config.delivery;
    if (delivery.sse_replay > 0) {
        parts.replay = std::make_shared<notifications::ReplayLog>(delivery.sse_replay);
        log::info("ostrand", "event stream replay: the last {} notifications are held for Last-Event-ID",
                  delivery.sse_replay);
    }
    if (store) {
        // What the store kept before this start can be resumed from; only what is
        // stored from now on is published.
        for (const auto& row : store->recent)
            if (auto p = notifications::payload_from_record(row.record); p && parts.replay)
                parts.replay->publish(sender, notifications::Message::make(std::move(*p), true));
        notifications::JournalSettings settings;
        settings.deliver = config.webhook_url.has_value();
        // The webhook queue further down sets its with_event_id by the same test; keep the two
        // alike.
        settings.with_event_id = parts.replay != nullptr;
        // Days become hours, so 7 days are 168 hours. The catch-up options below repeat this
        // expression, and a change here belongs there too.
        settings.retention = std::chrono::hours(24 * config.store.retention_days);
        // The callback owns its sender and replay log but refers to `metrics`, which must outlive
        // the journal. Numbering is seeded with the last sequence number read when the store was
        // opened.
        parts.journal = notifications::Journal::start(
            ex, store->store, settings, store->last_seq,
            [&metrics, sender, replay = parts.replay](std::shared_ptr<const notifications::Message> m) {
                // The replay pointer is null when replay is off, and publish() is then given a
                // null pointer.
                notifications::publish(metrics, sender, replay.get(), std::move(m));
            });
        // The URL can be dereferenced here because open_store() returns parts only when one is
        // set. Several instances can share a Postgres database, so a listener wakes this journal;
        // its callback holds a share of the journal and keeps it alive.
        if (config.store.url->kind == store::Kind::postgres)
            parts.listener = store::Listener::start(store->store->executor(), config.store.url->target,
                                                    [journal = parts.journal] { journal->wake(); });
    }
    const auto& catch_up = config.catch_up;
    // Both tasks below receive this one set, so each can see the ids the other has handled. It
    // stays null when catch-up is off.
    std::shared_ptr<notifications::catch_up::Seen> seen;
    // With a store, what was announced is what the store keeps (each pass asks it); the
    // ids in memory only spare it the copies of this process, a pass or two's worth.
    if (catch_up.enabled)
        seen = std::make_shared<notifications::catch_up::Seen>(store ? std::size_t{4096} : std::size_t{100'000});
    notifications::start_notification_task(ex, wallet, sender, metrics, parts.replay, seen, parts.journal);
    if (catch_up.enabled) {
        log::info("ostrand", "catch-up: every {}s, looking back {}s", catch_up.interval_seconds,
                  catch_up.window_seconds);
        notifications::start_catch_up_task(ex, wallet, sender, metrics, parts.replay, seen,
                                           notifications::CatchUpOptions{
                                               .pass = {.window_seconds = catch_up.window_seconds},
                                               .interval = std::chrono::seconds(catch_up.interval_seconds),
                                               .journal = parts.journal,
                                               .store = store ? store->store : nullptr,
                                               .retention = std::chrono::hours(24 * config.store.retention_days),
                                               .metrics = catch_up_metrics,
                                           });
    }

    // Returning here leaves parts.webhook null. show_store() then passes on an empty wake
    // function, and the redeliver route answers 409.
    if (!config.webhook_url) return parts;
    auto receiver = sender.subscribe();
    log::info("ostrand", "webhook enabled: {}", shown_url(*config.webhook_url));
    if (!delivery.webhook_secrets.empty())
        log::info("ostrand", "webhook signing: {} secret(s) from {}", delivery.webhook_secrets.size(),
                  delivery.webhook_secret_source);
    if (delivery.webhook_retries > 0)
        log::info("ostrand", "webhook retries: up to {} per notification, {} notifications queued at most",
                  delivery.webhook_retries, notifications::default_delivery_queue_bound);
    notifications::WebhookSettings settings;
    settings.url = *config.webhook_url;
    // Moves the secrets out of the config, so the log line that counts them has to come before
    // this.
    settings.secrets = std::move(delivery.webhook_secrets);
    settings.retry.max_retries = delivery.webhook_retries;
    settings.options.proxies = config.webhook_proxies;
    settings.options.request_timeout = std::chrono::seconds(delivery.webhook_timeout_seconds);
    // Stays null without a store, and the task is then given no queue. With one, the queue gets a
    // backend of its own, apart from the one the journal uses, and a request timeout of 10 s gives
    // a lease of 15 s.
    std::unique_ptr<notifications::DeliveryQueue> queue;
    // A claim outlasts the attempt it covers: another instance takes it over only once
    // the holder can no longer be posting it.
    if (store)
        queue = std::make_unique<notifications::StoreDeliveryQueue>(
            store::make_backend(*config.store.url),
            notifications::StoreQueueSettings{.owner = store->owner,
                                              .lease = settings.options.request_timeout + std::chrono::seconds(5),
                                              .with_event_id = parts.replay != nullptr,
                                              .metrics = store->metrics});
    // `settings` is moved only now because the lease above is computed from its request timeout.
    parts.webhook = std::make_unique<notifications::WebhookTask>(ex, std::move(settings), std::move(receiver), metrics,
                                                                 std::move(queue));
    return parts;
}

namespace {

// Holds copies of the path and tokens and a share of the registry, so a reload needs nothing from
// the config object.
struct CredentialsSource {
    std::string path;
    access::Tokens tokens;
    std::shared_ptr<credentials::Registry> registry;
};

// Loads the complete new set before touching the registry, so a file that fails to load changes
// nothing and requests never meet a half-read set.
void reload(const CredentialsSource& source) {
    auto set = config::load_credentials(source.path, source.tokens);
    if (!set) {
        log::error("ostrand", "credentials not reloaded: {}; the credentials in force stay", set.error());
        return;
    }
    // Counted before the move below, which gives the set away.
    const auto count = (*set)->entries.size();
    source.registry->replace(std::move(*set));
    log::info("ostrand", "credentials reloaded from {}: {} credentials", config::credentials_variable, count);
}

}  // namespace

// Does one reload at once, without a signal. It does nothing unless both a credentials file and a
// registry are configured.
void reload_credentials(const config::Config& config) {
    if (!config.credentials_file || !config.access.credentials) return;
    reload({*config.credentials_file, config.access.tokens, config.access.credentials});
}

void watch_credentials(net::any_io_executor ex, const config::Config& config) {
    if (!config.credentials_file || !config.access.credentials) return;
    auto signals = std::make_shared<net::signal_set>(ex);
    boost::system::error_code ec;
    // Once this succeeds, SIGHUP no longer ends the process, which is its default action.
    signals->add(SIGHUP, ec);
    if (ec) {
        log::warn("ostrand", "SIGHUP cannot be caught ({}): the credentials file is read only at the start",
                  ec.message());
        return;
    }
    // The wait outlives run()'s frame: it holds what a reload needs.
    net::co_spawn(
        ex,
        [](std::shared_ptr<net::signal_set> signals, CredentialsSource source) -> net::awaitable<void> {
            // A signal wait fires once, so it is started again after each reload. The reload runs
            // inside this loop, so two signals never cause overlapping reloads. An error, such as
            // a cancelled wait, ends the loop.
            for (;;) {
                auto [wait_ec, signo] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
                if (wait_ec) co_return;
                reload(source);
            }
        }(std::move(signals), CredentialsSource{*config.credentials_file, config.access.tokens,
                                                config.access.credentials}),
        net::detached);
}

std::shared_ptr<routes::InvoiceWaiters> invoice_waiters(net::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet,
                                                        const notifications::Sender& sender, std::stop_token stop) {
    return routes::InvoiceWaiters::make(std::move(ex), std::move(wallet), sender, routes::WaiterSettings{},
                                        std::move(stop));
}

// Any one of three things keeps this silent: an access token, a credentials registry or a loopback
// address. It only warns; the server starts all the same.
void warn_if_open(const config::Config& config, std::string_view address) {
    if (config.access.tokens.enabled() || config.access.credentials || config.bind.loopback) return;
    log::warn("ostrand",
              "no access token is set: anyone who can reach {} can pay from the wallet; set "
              "OSTRAND_TOKEN (and OSTRAND_RECEIVE_TOKEN for callers that must not spend) or "
              "listen on loopback with OSTRAND_BIND=127.0.0.1",
              address);
}

std::shared_ptr<routes::KeyStore> key_store(const config::Config& config, const StoreParts* store) {
    // Null tells the caller that no store is there to keep the keys.
    if (!store) return nullptr;
    // Uses the same owner name as the webhook queue, so this instance goes by one name throughout
    // the database, and the capped timeout rather than the raw setting.
    return std::make_shared<routes::StoredKeys>(
        store->store, routes::StoredKeySettings{.owner = store->owner,
                                                .ttl = std::chrono::seconds(config.idempotency.ttl_seconds),
                                                .wallet_timeout = wallet_timeout(config)});
}

// Runs after start_notifications(), whose journal and webhook it needs. Until the slot is set,
// delivery requests get 503 and /readyz reports the store as unreachable.
void show_store(ops::StoreSlot* slot, const std::shared_ptr<StoreParts>& store, const NotificationParts& parts,
                store::Metrics& metrics) {
    if (!slot || !store) return;
    std::function<void()> wake;
    // The lambda holds a raw pointer, so the webhook task must stay alive for as long as a
    // redeliver request can still call it. Without a webhook the function stays empty.
    if (auto* webhook = parts.webhook.get()) wake = [webhook] { webhook->wake(); };
    slot->set(std::make_shared<const ops::StoreView>(
        ops::StoreView{store->store, parts.journal, &metrics, std::move(wake)}));
}

// The store alone decides which ledger is made, and `look_up` alone decides whether the background
// pass runs. Budgets without a store lead to a warning, not a failure.
std::shared_ptr<credentials::Ledger> start_spending(boost::asio::any_io_executor ex, const StoreParts* store,
                                                    std::shared_ptr<wallet::Wallet> wallet, bool any_budget,
                                                    bool look_up, std::chrono::seconds every,
                                                    credentials::Metrics* counts) {
    if (!store && any_budget)
        log::warn("ostrand", "credential budgets are kept in memory without a store: they restart with the "
                             "process; set OSTRAND_DATABASE_URL to keep them");
    std::shared_ptr<credentials::Ledger> ledger;
    if (store) ledger = std::make_shared<credentials::StoreLedger>(store->store);
    else ledger = std::make_shared<credentials::MemoryLedger>();
    if (!look_up) return ledger;
    // Payments whose answer did not come keep their reservation until a lookup
    // decides; this pass asks the wallet about them, and about reservations an
    // instance left behind when it ended mid-payment.
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<credentials::Ledger> ledger, std::shared_ptr<wallet::Wallet> wallet,
           std::chrono::seconds every, credentials::Metrics* counts) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                // The wait comes first, so nothing is looked up right at the start. It is set anew
                // after each pass, so passes never overlap: with 60 s and a pass that takes 5 s,
                // they begin at 60 s and 125 s.
                timer.expires_after(every);
                co_await timer.async_wait(boost::asio::use_awaitable);
                // Ledger and wallet are parameters of the coroutine, so its frame owns them for as
                // long as the loop runs. `counts` is a raw pointer, and what it points to must
                // outlive the loop.
                co_await credentials::resolve_held(*ledger, *wallet, static_cast<std::int64_t>(common::unix_now()),
                                                   counts);
            }
        }(ledger, std::move(wallet), every, counts),
        boost::asio::detached);
    return ledger;
}

}  // namespace ostrand::app
