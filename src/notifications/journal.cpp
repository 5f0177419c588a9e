/*
 * Keeps notifications in the store and publishes them from there. keep() queues a message in
 * pending_, the write loop puts it in the store, and the feed loop reads the rows after fed_seq_
 * and hands them to publish_, so a message is published only once it is a row, whoever wrote it. A
 * third loop deletes old rows when a retention is set. The loops and the posted calls share one
 * strand, which stands in for a lock. Nothing is written until the feed knows its starting
 * position, given by the caller or read from the store.
 */
#include "notifications/journal.hpp"

#include "common/async_event.hpp"
#include "common/log.hpp"
#include "notifications/notification_task.hpp"
#include "notifications/stored.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace ostrand::notifications {
namespace {

namespace net = boost::asio;
constexpr std::string_view target = "ostrand";

std::int64_t unix_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Mutable state without an atomic type belongs to the strand; the atomics serve the const getters,
// which may be called from other threads. The loops and posted handlers hold a shared pointer, so
// the object lives until the last of them has ended.
class StoreJournal final : public Journal, public std::enable_shared_from_this<StoreJournal> {
public:
    StoreJournal(net::any_io_executor ex, std::shared_ptr<store::Store> store, JournalSettings settings,
                 std::optional<std::uint64_t> after_seq, Publish publish)
        : strand_(net::make_strand(ex)),
          store_(std::move(store)),
          settings_(settings),
          publish_(std::move(publish)),
          fed_seq_(after_seq.value_or(0)),
          based_(after_seq.has_value()),
          written_(strand_),
          fed_(strand_),
          stopped_(strand_) {
        // A store that could not be read at the start is unreachable until a read
        // succeeds, not "reachable" until one fails.
        reachable_.store(based_, std::memory_order_relaxed);
    }

    void run() {
        auto self = shared_from_this();
        net::co_spawn(strand_, [self] { return self->write_loop(); }, [self](std::exception_ptr e) {
            report_exit(e, "store writer");
            // Counted in the completion handler, so a loop that ends by an exception counts as
            // ended too.
            ++self->loops_ended_;
        });
        net::co_spawn(strand_, [self] { return self->feed_loop(); }, [self](std::exception_ptr e) {
            report_exit(e, "store feed");
            ++self->loops_ended_;
        });
        if (settings_.retention.count() > 0)
            net::co_spawn(strand_, [self] { return self->prune_loop(); }, [self](std::exception_ptr e) {
                report_exit(e, "store pruning");
                ++self->loops_ended_;
            });
    }

    void keep(std::shared_ptr<const Message> message) override {
        net::post(strand_, [self = shared_from_this(), message = std::move(message)]() mutable {
            if (self->stopped_.is_set()) return;
            if (self->pending_.size() >= self->settings_.hold_bound) {
                log::error(target, "store unreachable and {} notifications held: dropped {}",
                           self->pending_.size(), self->pending_.front().id);
                // With a bound of 3 and a, b, c held, a fourth message drops a and leaves b, c, d.
                self->pending_.pop_front();
            }
            self->pending_.push_back(store::NewNotification{message->id, message->json,
                                                            unix_now_ms()});
            self->held_.store(self->pending_.size(), std::memory_order_relaxed);
            self->written_.notify_all();
        });
    }

    void wake() override {
        net::post(strand_, [self = shared_from_this()] { self->fed_.notify_all(); });
    }

    // The pruning loop runs only with a retention, so either three or two ends are expected.
    bool stopped() const override { return loops_ended_.load() == (settings_.retention.count() > 0 ? 3 : 2); }
    bool reachable() const override { return reachable_.load(std::memory_order_relaxed); }
    std::size_t held() const override { return held_.load(std::memory_order_relaxed); }

    void stop() override {
        net::post(strand_, [self = shared_from_this()] {
            // The other two events are set as well because the writer and the feed may be waiting
            // on them instead.
            self->stopped_.set();
            self->written_.set();
            self->fed_.set();
        });
    }

private:
    // Waits `delay` unless stopped first.
    net::awaitable<void> pause(std::chrono::milliseconds delay) { co_await stopped_.wait_until(Clock::now() + delay); }

    // The writer and the feed each say whether their last call reached the store. It
    // is lost when either fails and back when both succeed again: the feed's reads
    // alone notice an outage while nothing is written (and its end), and a store that
    // can be read but not written stays lost until the writer gets through.
    enum Way : std::size_t { writing, reading };
    // Logs only on a change of the combined state. If writing and reading both fail, one error is
    // logged; when reading recovers the store still counts as down, and the second message waits
    // for writing.
    void went(Way way, bool ok, std::string_view why = {}) {
        failing_[way] = !ok;
        const bool down = failing_[writing] || failing_[reading];
        if (down && !down_) {
            down_ = true;
            log::error(target, "the store cannot be reached: {}; notifications are held in memory", why);
        } else if (!down && down_) {
            down_ = false;
            log::info(target, "the store is reachable again");
        }
        reachable_.store(!down, std::memory_order_relaxed);
    }

    net::awaitable<void> write_loop() {
        auto backoff = settings_.first_backoff;
        while (!stopped_.is_set()) {
            // Writing must wait for based_: if a new row got number 41 before the feed read the
            // last number, the feed would start after 41 and that row would not be published here.
            if (pending_.empty() || !based_) {
                co_await written_.wait();
                continue;
            }
            // A copy, because keep() may drop the front from pending_ while the call below is
            // awaited.
            auto n = pending_.front();
            const bool deliver = settings_.deliver;
            auto put = [&n, deliver](store::Backend& b) { return b.put_notification(n, deliver); };
            auto r = co_await store_->call(put);
            if (!r) {
                went(writing, false, r.error().text);
                co_await pause(backoff);
                // Doubles up to the limit: from 1 second with a limit of 5, the waits are 1, 2, 4,
                // 5. A success starts over.
                backoff = std::min(backoff * 2, settings_.max_backoff);
                continue;
            }
            went(writing, true);
            backoff = settings_.first_backoff;
            // The front is still `n`: only this loop takes from the front, and a full
            // hold drops the oldest, which may have been `n` itself.
            if (!pending_.empty() && pending_.front().id == n.id) pending_.pop_front();
            held_.store(pending_.size(), std::memory_order_relaxed);
            if (r->inserted) fed_.notify_all();
            else log::debug(target, "notification {} was kept already", n.id);
        }
    }

    net::awaitable<void> feed_loop() {
        // Skipped when the caller supplied a position. Otherwise the feed starts after the newest
        // row, so rows already there are not published.
        while (!based_ && !stopped_.is_set()) {
            auto read = [](store::Backend& b) { return b.last_seq(); };
            auto last = co_await store_->call(read);
            if (!last) {
                went(reading, false, last.error().text);
                co_await pause(settings_.max_backoff);
                continue;
            }
            went(reading, true);
            fed_seq_ = *last;
            based_ = true;
            written_.notify_all();
        }
        std::size_t in_burst = 0;  // published since a read last found nothing new
        while (!stopped_.is_set()) {
            const auto after = fed_seq_;
            const auto batch = settings_.batch;
            auto read = [after, batch](store::Backend& b) { return b.notifications_after(after, batch); };
            auto rows = co_await store_->call(read);
            if (!rows) {
                went(reading, false, rows.error().text);
                co_await pause(settings_.max_backoff);
                continue;
            }
            went(reading, true);
            if (rows->empty()) in_burst = 0;
            for (const auto& row : *rows) {
                // Moved on before the record is parsed, so an unreadable row is passed once and
                // not read again on every turn.
                fed_seq_ = std::max(fed_seq_, row.seq);
                auto payload = payload_from_record(row.record);
                if (!payload) {
                    log::warn(target, "stored notification {} is unreadable: skipped", row.id);
                    continue;
                }
                // Spreads out a long backlog: with a slice of 10, pauses fall before the 11th and
                // 21st message. The count runs on across batches until a read comes back empty.
                if (settings_.slice > 0 && in_burst > 0 && in_burst % settings_.slice == 0)
                    co_await pause(settings_.slice_pause);
                publish_(Message::make(std::move(*payload), settings_.with_event_id));
                ++in_burst;
            }
            // A full batch suggests more rows, so the next read follows without waiting.
            if (rows->size() == batch) continue;
            // The timeout finds rows for which no wake-up came; ones this writer inserted end the
            // wait early.
            co_await fed_.wait_until(Clock::now() + settings_.poll);
        }
    }

    net::awaitable<void> prune_loop() {
        while (!stopped_.is_set()) {
            const auto before =
                unix_now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(settings_.retention).count();
            auto prune = [before](store::Backend& b) { return b.prune(before); };
            auto pruned = co_await store_->call(prune);
            // A failed prune leaves reachable_ as it was; the next hourly turn tries again.
            if (pruned && *pruned > 0) log::info(target, "store: deleted {} notification(s) past their retention", *pruned);
            co_await pause(std::chrono::hours(1));
        }
    }

    // Declared before the three events, which are built from it; members are initialised in
    // declaration order.
    net::strand<net::any_io_executor> strand_;
    std::shared_ptr<store::Store> store_;
    JournalSettings settings_;
    Publish publish_;
    std::uint64_t fed_seq_;
    bool based_;  // fed_seq_ is known: nothing is written before
    std::deque<store::NewNotification> pending_;
    bool down_ = false;
    bool failing_[2] = {false, false};  // by Way
    std::atomic<bool> reachable_{true};
    std::atomic<std::size_t> held_{0};
    std::atomic<int> loops_ended_{0};
    common::AsyncEvent written_;
    common::AsyncEvent fed_;
    common::AsyncEvent stopped_;
};

}  // namespace

std::shared_ptr<Journal> Journal::start(net::any_io_executor ex, std::shared_ptr<store::Store> store,
                                        JournalSettings settings, std::optional<std::uint64_t> after_seq,
                                        Publish publish) {
    auto j = std::make_shared<StoreJournal>(std::move(ex), std::move(store), settings, after_seq, std::move(publish));
    // Separate from the constructor because shared_from_this() needs a shared_ptr that already
    // owns the object.
    j->run();
    return j;
}

}  // namespace ostrand::notifications
