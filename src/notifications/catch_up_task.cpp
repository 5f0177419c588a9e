/*
 * Runs catch-up passes from one detached coroutine. catch_up_loop() looks once a second between
 * passes and starts one when the interval has run out or the relays' reconnection total has
 * changed, once the wallet has said that it offers list_transactions. run_pass() settles the
 * baseline first, then fetches page after page, marks what the store kept, and relays what
 * remains. Whether a pass finished is carried to the next one, which reads through pages already
 * seen when the last broke off.
 */
#include "notifications/catch_up_task.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"
#include "notifications/notification_task.hpp"
#include "store/store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

namespace ostrand::notifications {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "ostrand";
constexpr auto use_nothrow_awaitable = net::as_tuple(net::use_awaitable);
// How often the relays' reconnection counts are looked at.
constexpr std::chrono::seconds poll_period{1};

// A sum over all relays, so the loop compares one number; several reconnections between two looks,
// say from 3 to 5, still lead to one pass.
std::uint64_t reconnections(const wallet::Status& status) {
    std::uint64_t n = 0;
    for (const auto& r : status.relays) n += r.reconnects;
    return n;
}

// With a store: whether a baseline exists, taking it when none does (true: the
// pass is the baseline), and the time before which payments count as seen.
struct StoreBaseline {
    bool taken_now = false;
    std::uint64_t settled_before = 0;
};
// Nullopt means that the store failed and the pass must not go on; an empty baseline inside a good
// answer means that none was taken yet.
net::awaitable<std::optional<StoreBaseline>> store_baseline(store::Store& store, std::uint64_t now,
                                                            std::chrono::seconds retention) {
    auto read = [](store::Backend& b) { return b.catch_up_baseline(); };
    auto got = co_await store.call(read);
    if (!got) {
        log::warn(target, "catch-up: the store cannot be read: {}", got.error().text);
        co_return std::nullopt;
    }
    if (!*got) {
        const auto at = static_cast<std::int64_t>(now);
        auto take = [at](store::Backend& b) { return b.take_catch_up_baseline(at); };
        auto taken = co_await store.call(take);
        if (!taken) {
            log::warn(target, "catch-up: the store cannot be written: {}", taken.error().text);
            co_return std::nullopt;
        }
        co_return StoreBaseline{.taken_now = true};
    }
    // A retention of 0 sets no limit, and one longer than the clock's value gives 0 rather than
    // wrapping.
    const auto kept_from = retention.count() > 0 && now > static_cast<std::uint64_t>(retention.count())
                               ? now - static_cast<std::uint64_t>(retention.count())
                               : 0;
    // The later of the two bounds wins: a baseline of 10000 with payments kept from 13600 gives
    // 13600. A negative stored baseline is read as 0 before it becomes unsigned.
    co_return StoreBaseline{.settled_before = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(**got, 0)),
                                                       kept_from)};
}

// Marks as seen what the store kept of a page: announced before, by any instance.
net::awaitable<bool> mark_kept(store::Store& store, const std::vector<wallet::Transaction>& page,
                               catch_up::Seen& seen) {
    std::vector<std::string> ids;
    for (const auto& tx : page)
        if (auto n = catch_up::notification_of(tx)) ids.push_back(catch_up::id_of(*n));
    // Holds `ids` by reference, which works because this coroutine waits for the call and its
    // frame keeps the vector meanwhile.
    auto look = [&ids](store::Backend& b) { return b.kept_ids(ids); };
    auto kept = co_await store.call(look);
    if (!kept) {
        log::warn(target, "catch-up: the store cannot be read: {}", kept.error().text);
        co_return false;
    }
    for (const auto& id : *kept) seen.insert(id);
    co_return true;
}

// One pass; false when a page failed (the next pass tries again).
net::awaitable<bool> run_pass(wallet::Wallet& wallet, const Sender& sender, Metrics& metrics, ReplayLog* replay,
                              catch_up::Seen& seen, const CatchUpOptions& options, bool baseline,
                              bool read_through) {
    const auto started = std::chrono::steady_clock::now();
    const auto now = common::unix_now();
    std::uint64_t settled_before = 0;
    if (options.store) {
        auto b = co_await store_baseline(*options.store, now, options.retention);
        if (!b) co_return false;
        if (b->taken_now) {
            log::info(target, "catch-up: baseline taken in the store; payments settled from now on are recovered");
            // Nothing is listed on this pass: later passes rule out payments settled before this
            // moment through settled_before. No pass time is recorded either.
            co_return true;
        }
        // With a store the baseline is a stored time, so the caller's flag, which would silence
        // the whole pass, is dropped.
        baseline = false;
        settled_before = b->settled_before;
    }
    catch_up::Pass pass(options.pass, now, baseline, settled_before, read_through);
    std::size_t recovered = 0;
    while (!pass.done()) {
        auto page = co_await wallet.list_transactions(pass.next_request());
        if (!page) {
            log::warn(target, "catch-up: listing transactions (page {}) failed: {}", pass.pages() + 1,
                      page.error().text());
            co_return false;
        }
        // Must come before on_page(), which takes an id not in `seen` as news and would announce
        // kept ones again. When the store fails here, on_page() has not marked the page, so the
        // next pass can still find its payments.
        if (options.store && !co_await mark_kept(*options.store, page->transactions, seen)) co_return false;
        for (const auto& n : pass.on_page(page->transactions, seen)) {
            // The pass has marked it seen already; the live path will drop its copy.
            relay_notification(metrics, sender, replay, nullptr, n, options.journal.get());
            ++recovered;
            if (options.metrics)
                options.metrics->recovered(n.type == wallet::NotificationType::payment_sent
                                               ? CatchUpMetrics::Type::payment_sent
                                               : CatchUpMetrics::Type::payment_received);
        }
    }
    if (options.metrics)
        options.metrics->pass_took(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started));
    if (baseline)
        log::info(target, "catch-up: baseline taken ({} page(s)); payments from now on are recovered", pass.pages());
    else if (recovered > 0)
        log::info(target, "catch-up: recovered {} notification(s) the relays did not deliver", recovered);
    co_return true;
}

net::awaitable<void> catch_up_loop(std::shared_ptr<wallet::Wallet> wallet, Sender sender, Metrics& metrics,
                                   std::shared_ptr<ReplayLog> replay, std::shared_ptr<catch_up::Seen> seen,
                                   CatchUpOptions options) {
    net::steady_timer timer(co_await net::this_coro::executor);
    bool offered = false;
    bool baseline_taken = false;
    bool last_complete = true;
    std::uint64_t seen_reconnections = reconnections(co_await wallet->status());
    auto next_pass = std::chrono::steady_clock::now();  // at once
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        bool due = now >= next_pass;
        const auto reconnected = reconnections(co_await wallet->status());
        if (reconnected != seen_reconnections) {
            // Stored before the pass runs, so a reconnection during the pass shows up as a change
            // at the next look and starts another.
            seen_reconnections = reconnected;
            due = true;
        }
        if (due) {
            if (!offered) {
                // Asked until one answer arrives; a failure leaves `offered` false, and the
                // question is put again when the next pass is due.
                auto info = co_await wallet->get_info();
                if (!info) {
                    log::warn(target, "catch-up: asking the wallet what it offers failed: {}", info.error().text());
                } else if (std::find(info->methods.begin(), info->methods.end(), "list_transactions") ==
                           info->methods.end()) {
                    log::info(target, "catch-up: the wallet does not offer list_transactions; no catch-up");
                    // Ends the task: it does not ask again, even if the wallet adds the method
                    // later.
                    co_return;
                } else {
                    offered = true;
                }
            }
            if (offered) {
                // After a pass that failed part-way, the pages it read are seen: the
                // next reads on past them to the pages it did not reach.
                const bool done = co_await run_pass(*wallet, sender, metrics, replay.get(), *seen, options,
                                                    !baseline_taken, !last_complete);
                // Stays false after a failed first pass, so that without a store the next one is
                // again a silent baseline and old payments are not announced.
                if (done) baseline_taken = true;
                last_complete = done;
            }
            // Counted from the end of the pass, so a slow one is still followed by a full
            // interval: with 300 seconds, a 20-second pass puts the starts about 320 apart. An
            // interval of 0 leaves reconnections as the only cause.
            next_pass = options.interval.count() > 0 ? std::chrono::steady_clock::now() + options.interval
                                                     : std::chrono::steady_clock::time_point::max();
            // Without a baseline the next pass is due at the next interval or
            // reconnection, as any other.
        }
        timer.expires_after(poll_period);
        auto [ec] = co_await timer.async_wait(use_nothrow_awaitable);
        if (ec) co_return;
    }
}

}  // namespace

void start_catch_up_task(net::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet, Sender sender,
                         Metrics& metrics,
                         std::shared_ptr<ReplayLog> replay, std::shared_ptr<catch_up::Seen> seen,
                         CatchUpOptions options) {
    // The coroutine shares ownership of what its pointers hold, but takes `metrics` by reference,
    // so that object must outlive the task.
    net::co_spawn(ex,
                  catch_up_loop(std::move(wallet), std::move(sender), metrics, std::move(replay), std::move(seen),
                                options),
                  [](std::exception_ptr e) { report_exit(e, "catch-up task"); });
}

}  // namespace ostrand::notifications
