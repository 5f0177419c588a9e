/*
 * Holds requests open while an invoice is undecided. Waiters for one payment hash share a hub,
 * which runs at most one lookup at a time; an answered lookup stores its result there, raises a
 * counter and rings each waiter's bell. Lookups are asked for by a joining waiter, a settling
 * notification, a periodic re-check and a waiter whose invoice reaches its expiry. The hubs and
 * the task flags are guarded by one mutex, which is released before any co_await, while the
 * lookup, listener and ticker coroutines run on one strand. The listener and ticker start with the
 * first waiter and end once no hub is left.
 */
#include "routes/invoice_waiters.hpp"

#include "routes/query.hpp"

#include "common/log.hpp"
#include "common/unix_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

// GCC 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when
// it inlines both (-Wmismatched-new-delete): a false positive, as in handlers.cpp.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ostrand::routes {

namespace net = boost::asio;

namespace waiting {

namespace {

constexpr std::string_view log_target = "invoice_wait";

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_hex(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

boost::system::result<std::optional<std::uint64_t>, std::string> parse_wait(std::string_view query) {
    std::optional<std::uint64_t> wait;
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name != "wait") continue;
        if (wait) return std::string("Failed to deserialize query string: duplicate field `wait`");
        std::uint64_t v = 0;
        // At most three digits, so an accepted value cannot overflow v. "007" passes as 7, while
        // "0" and "1000" are refused. A longer run of digits may wrap v, but digits is already
        // false by then.
        bool digits = !value.empty() && value.size() <= 3;
        for (char c : value) {
            if (c < '0' || c > '9') digits = false;
            else v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!digits || v < 1 || v > max_wait_seconds)
            return std::string("Failed to deserialize query string: wait: a whole number of seconds from 1 to 300");
        wait = v;
    }
    return wait;
}

// Without a payment_hash field the result is a success holding nullopt, meaning no filter. Both
// sides of the result can be built from a string, so errors name their side with in_place_error.
boost::system::result<std::optional<std::string>, std::string> parse_events_filter(std::string_view query) {
    using Result = boost::system::result<std::optional<std::string>, std::string>;
    std::optional<std::string> hash;
    for (const auto& [name, value] : parse_form_urlencoded(query)) {
        if (name != "payment_hash") continue;
        if (hash)
            return Result(boost::system::in_place_error,
                          "Failed to deserialize query string: duplicate field `payment_hash`");
        if (!is_hex64(value))
            return Result(boost::system::in_place_error,
                          "Failed to deserialize query string: payment_hash: 64 hexadecimal digits");
        std::string h = value;
        std::transform(h.begin(), h.end(), h.begin(), lower);
        hash = std::move(h);
    }
    return hash;
}

// A transaction still reported as pending is final from the second its expiry is reached, since
// the comparison includes equality.
bool is_final(const wallet::Transaction& tx, std::uint64_t now) {
    using S = wallet::TransactionState;
    if (tx.state == S::settled || tx.state == S::failed || tx.state == S::expired) return true;
    return tx.expires_at && *tx.expires_at <= now;
}

bool concerns(const notifications::NotificationPayload& p, std::string_view payment_hash) {
    return p.payment_hash && same_hex(*p.payment_hash, payment_hash);
}

// A notification without a state is taken at its type's word; one with a state must say "settled".
// The hash comparison ignores case.
bool settles(const notifications::NotificationPayload& p, std::string_view payment_hash) {
    if (p.notification_type != "payment_received" && p.notification_type != "payment_sent") return false;
    if (p.state && *p.state != "settled") return false;
    return concerns(p, payment_hash);
}

// True means the caller must start a lookup. If one is already running, its answer serves
// everyone, except after a notification: the wallet may have answered before the settlement, so
// another round is requested.
bool want(Flight& f, Why why) {
    if (!f.running) {
        f.running = true;
        f.again = false;
        return true;
    }
    if (why == Why::notified) f.again = true;
    return false;
}

// Called when a lookup is answered; true means run once more. With again set, the first call
// returns true and clears it, so the next call returns false unless another notification came in
// between. Notifications arriving during one lookup therefore cost a single extra round.
bool ended(Flight& f) {
    f.running = std::exchange(f.again, false);
    return f.running;
}

}  // namespace waiting

namespace {

using Signal = net::experimental::concurrent_channel<void(boost::system::error_code)>;
using Clock = std::chrono::steady_clock;
using Looked = wallet::Result<wallet::Transaction>;

// Completion handler of the spawned tasks. The exception is rethrown only to get at its message,
// and it ends here.
void log_exit(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log::error(waiting::log_target, "invoice waiter task failed: {}", x.what());
    } catch (...) {
        log::error(waiting::log_target, "invoice waiter task failed");
    }
}

}  // namespace

// One waiting request; lives in its coroutine's frame, linked into its hub while it
// waits. Its bell is rung under the registry's mutex and only while it is linked.
struct InvoiceWaiters::Waiter {
    // Room for one ring: it is kept while the waiter is busy, and further rings are dropped.
    // Nothing is lost, because a woken waiter compares the answer counts instead of counting
    // rings.
    explicit Waiter(const net::any_io_executor& ex) : bell(ex, 1) {}
    Signal bell;
    std::uint64_t seen = 0;  // the hub's answer count when last read
    // The waiter's own position in the hub's list. List iterators survive other insertions and
    // removals, so leaving needs no search.
    std::list<Waiter*>::iterator place;
};

struct InvoiceWaiters::Hub {
    std::uint64_t id = 0;  // tells a lookup of an earlier hub of the same hash apart
    waiting::Flight flight;
    std::list<Waiter*> waiters;
    std::uint64_t answers = 0;  // lookups answered so far
    // Empty until the first lookup is answered; after that the latest result, which may be an
    // error.
    std::optional<Looked> last;
};

InvoiceWaiters::InvoiceWaiters(net::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet,
                               notifications::Sender notifications, WaiterSettings settings)
    : ex_(net::make_strand(ex)), wallet_(std::move(wallet)), notifications_(std::move(notifications)),
      settings_(settings) {}

InvoiceWaiters::~InvoiceWaiters() { on_stop_.reset(); }

std::shared_ptr<InvoiceWaiters> InvoiceWaiters::make(net::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet,
                                                     notifications::Sender notifications, WaiterSettings settings,
                                                     std::stop_token stop) {
    std::shared_ptr<InvoiceWaiters> self(
        new InvoiceWaiters(std::move(ex), std::move(wallet), std::move(notifications), settings));
    // Registered here and not in the constructor, where weak_from_this() would still be empty. The
    // callback holds a weak pointer because a shared one, stored in the object itself, would keep
    // the object alive for good. If stop was already requested, the callback runs right inside
    // emplace.
    if (stop.stop_possible())
        self->on_stop_.emplace(std::move(stop), [weak = self->weak_from_this()] {
            if (auto s = weak.lock()) s->stop();
        });
    return self;
}

std::size_t InvoiceWaiters::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

std::size_t InvoiceWaiters::hashes() const {
    std::lock_guard lock(mutex_);
    return hubs_.size();
}

void InvoiceWaiters::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Each waiter wakes and sees stopped_: one that holds a state answers with it, one without
    // stays for the lookup in progress. The receiver is woken through a post because its reader
    // waits on ex_.
    for (auto& [hash, hub] : hubs_) ring_locked(*hub);
    net::post(ex_, [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (self->receiver_) self->receiver_->wake();
    });
}

// The caller holds mutex_, which keeps the waiters linked while their bells are rung. try_send
// does not block, and a full bell already carries a wake-up.
void InvoiceWaiters::ring_locked(Hub& hub) {
    for (Waiter* w : hub.waiters) w->bell.try_send(boost::system::error_code{});
}

// Spawns on ex_ by a post: co_spawn may run the coroutine's start inline (a strand
// dispatches through the io_context it runs on), which would take mutex_ again.
void InvoiceWaiters::spawn_later(net::awaitable<void> (InvoiceWaiters::*task)()) {
    net::post(ex_, [self = shared_from_this(), task] { net::co_spawn(self->ex_, ((*self).*task)(), log_exit); });
}

void InvoiceWaiters::start_lookup_locked(const std::string& hash, Hub& hub, waiting::Why why) {
    if (!waiting::want(hub.flight, why)) return;
    // The hash and the hub's id are captured by value, as the hub may be gone when this runs. The
    // caller holds mutex_, hence a post here as well.
    net::post(ex_, [self = shared_from_this(), hash, id = hub.id] {
        net::co_spawn(self->ex_, self->look_up(hash, id), log_exit);
    });
}

// The caller holds mutex_, so the two flags admit one current listener and one ticker, however
// many waiters join at once.
void InvoiceWaiters::keep_listening_locked() {
    // Subscribed before the first lookup starts: a settlement after that lookup was
    // answered cannot pass unseen.
    if (!listening_) {
        receiver_ = std::make_shared<notifications::Receiver>(notifications_.subscribe());
        listening_ = true;
        net::post(ex_, [self = shared_from_this(), receiver = receiver_] {
            net::co_spawn(self->ex_, self->listen(receiver), log_exit);
        });
    }
    if (!ticking_) {
        ticking_ = true;
        spawn_later(&InvoiceWaiters::tick);
    }
}

net::awaitable<void> InvoiceWaiters::look_up(std::string hash, std::uint64_t hub_id) {
    auto self = shared_from_this();
    for (;;) {
        wallet::LookupInvoiceRequest request;
        request.payment_hash = hash;
        auto looked = co_await wallet_->lookup_invoice(std::move(request));
        std::lock_guard lock(mutex_);
        auto it = hubs_.find(hash);
        // A hub made later for the same hash has another id and its own Flight, which this lookup
        // must not touch.
        if (it == hubs_.end() || it->second->id != hub_id) co_return;  // everyone left meanwhile
        Hub& hub = *it->second;
        hub.last = std::move(looked);
        ++hub.answers;
        ring_locked(hub);
        // A notification during the call asks for another round, which reuses this coroutine; the
        // lock is released at the end of the loop body, before the next await.
        if (!waiting::ended(hub.flight)) co_return;
    }
}

net::awaitable<void> InvoiceWaiters::listen(std::shared_ptr<notifications::Receiver> receiver) {
    auto self = shared_from_this();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The check and the clearing of listening_ share one lock. A new waiter either adds
            // its hub in time to be seen here or finds the flag cleared and starts a new listener.
            if (stopped_ || hubs_.empty()) {
                // Only the current listener clears the members; an older one that ends late must
                // not switch off its successor.
                if (receiver_ == receiver) {
                    receiver_.reset();
                    listening_ = false;
                }
                co_return;
            }
        }
        // Everything queued is drained before the coroutine sleeps.
        while (auto item = receiver->try_recv()) {
            std::lock_guard lock(mutex_);
            // The sender is gone. Present waiters go on with the periodic re-check, and the next
            // one to join subscribes anew.
            if (std::holds_alternative<broadcast::Closed>(*item)) {
                if (receiver_ == receiver) {
                    receiver_.reset();
                    listening_ = false;
                }
                co_return;
            }
            // A lag may have hidden a settlement: every invoice is looked up again.
            const auto* message = std::get_if<0>(&*item);
            for (auto& [hash, hub] : hubs_)
                if (!message || waiting::settles((*message)->payload, hash))
                    start_lookup_locked(hash, *hub, waiting::Why::notified);
        }
        // as_tuple returns an error as a value instead of throwing, so the loop comes round and
        // checks for a stop or an empty registry.
        co_await receiver->async_wait(ex_, net::as_tuple(net::use_awaitable));
    }
}

// The fallback for settlements that no notification announced: each hub is looked up every
// `recheck`. A re-check that meets a running lookup adds no further round.
net::awaitable<void> InvoiceWaiters::tick() {
    auto self = shared_from_this();
    net::steady_timer timer(ex_);
    for (;;) {
        timer.expires_after(settings_.recheck);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        std::lock_guard lock(mutex_);
        if (stopped_ || hubs_.empty()) {
            ticking_ = false;
            if (receiver_) receiver_->wake();  // on ex_, where the reader waits
            co_return;
        }
        for (auto& [hash, hub] : hubs_) start_lookup_locked(hash, *hub, waiting::Why::recheck);
    }
}

void InvoiceWaiters::leave(const std::string& hash, Waiter& waiter) {
    std::lock_guard lock(mutex_);
    // Balances the increment in wait(), so this may run only for a waiter that was linked.
    --waiters_;
    auto it = hubs_.find(hash);
    if (it == hubs_.end()) return;
    it->second->waiters.erase(waiter.place);
    if (!it->second->waiters.empty()) return;
    // The last one out removes the hub together with its stored state. A lookup still in flight
    // then finds no hub with its id and ends.
    hubs_.erase(it);
    if (hubs_.empty())
        net::post(ex_, [self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            // Tested again because a new waiter may have joined between the post and this point;
            // the listener is then still needed.
            if (self->hubs_.empty() && self->receiver_) self->receiver_->wake();
        });
}

net::awaitable<InvoiceWaiters::Outcome> InvoiceWaiters::wait(std::string hash, std::chrono::seconds wait,
                                                             std::function<net::awaitable<void>()> client_gone) {
    using Kind = Outcome::Kind;
    auto ex = co_await net::this_coro::executor;
    Waiter w(ex);
    bool plain = false;
    std::size_t waiting_now = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            plain = true;
        } else {
            // Both limits are checked before anything is linked or counted, so a busy reply has
            // nothing to undo.
            if (waiters_ >= settings_.max_waiters) co_return Outcome{Kind::busy, std::nullopt};
            auto it = hubs_.find(hash);
            if (it == hubs_.end()) {
                if (hubs_.size() >= settings_.max_hashes) co_return Outcome{Kind::busy, std::nullopt};
                auto hub = std::make_unique<Hub>();
                hub->id = ++hub_ids_;
                it = hubs_.emplace(hash, std::move(hub)).first;
            }
            Hub& hub = *it->second;
            w.place = hub.waiters.insert(hub.waiters.end(), &w);
            ++waiters_;
            waiting_now = hub.waiters.size();
            keep_listening_locked();
            // A state the hub holds stays current: a notification would have started
            // a lookup since. Without one (or after an error), the waiter shares the
            // running lookup or starts one.
            if (hub.last && *hub.last) {
                // One behind on purpose, so that the first pass of the loop takes the stored state
                // at once: with 3 answers, seen is 2. A stored result means at least one answer,
                // so this cannot go below zero.
                w.seen = hub.answers - 1;
            } else {
                w.seen = hub.answers;
                start_lookup_locked(hash, hub, waiting::Why::joined);
            }
        }
    }
    // After a stop nobody is registered any more: one direct lookup gives the answer, without
    // waiting.
    if (plain) {
        wallet::LookupInvoiceRequest request;
        request.payment_hash = hash;
        co_return Outcome{Kind::answered, co_await wallet_->lookup_invoice(std::move(request))};
    }
    log::debug(waiting::log_target, "invoice {}: {} waiting", hash, waiting_now);
    // Unlinks the waiter on every way out from here, including when the coroutine is destroyed
    // while suspended. It is declared after w and so runs before w's bell is destroyed.
    struct Leave {
        InvoiceWaiters& self;
        const std::string& hash;
        Waiter& w;
        ~Leave() { self.leave(hash, w); }
    } leave_on_exit{*this, hash, w};

    const auto started = Clock::now();
    auto deadline = started + wait;
    bool expiring = false;     // the deadline is the invoice's expiry, not the caller's
    bool final_asked = false;  // a lookup was asked at the expiry: its answer is the answer
    std::optional<Looked> state;  // the last pending state this waiter took
    net::steady_timer timer(ex);
    for (;;) {
        std::optional<Looked> fresh;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            Hub& hub = *hubs_.at(hash);
            // Several answers since the last pass collapse into the newest. An answer that comes
            // after this check leaves a ring in the bell, so the await below returns at once.
            if (hub.answers != w.seen) {
                w.seen = hub.answers;
                fresh = hub.last;
            }
            stopping = stopped_;
        }
        if (fresh) {
            if (!*fresh) {
                // A failed re-check leaves the state seen before it standing.
                if (!state || final_asked) co_return Outcome{Kind::answered, state ? std::move(state) : fresh};
            } else {
                const auto now_unix = common::unix_now();
                // Once a lookup was asked at the expiry, any successful answer ends the wait, even
                // one that still says pending.
                if (waiting::is_final(**fresh, now_unix) || final_asked) co_return Outcome{Kind::answered, fresh};
                if (const auto expires = (*fresh)->expires_at) {
                    // is_final has ruled out an expiry at or before now_unix, so the difference is
                    // positive. With an expiry of 1030, a clock at 1000 and a wait of 60 seconds,
                    // the deadline moves forward to 30 seconds from now and expiring is set.
                    const auto expiry = Clock::now() + std::chrono::seconds(*expires - now_unix);
                    if (expiry < deadline) {
                        deadline = expiry;
                        expiring = true;
                    }
                }
                state = std::move(fresh);
            }
        }
        if (stopping && state) co_return Outcome{Kind::answered, std::move(state)};
        const auto now = Clock::now();
        if (now >= deadline) {
            // When the caller's time is up, the last pending state is the answer. At the invoice's
            // own expiry one more lookup is asked for first.
            if (state && (!expiring || final_asked)) co_return Outcome{Kind::answered, std::move(state)};
            if (state) {
                // Expired by its own clock: the wallet's word on it is the answer.
                final_asked = true;
                std::lock_guard lock(mutex_);
                // The hub must exist, because this waiter stays linked to it until leave_on_exit
                // runs. A lookup already running is shared.
                start_lookup_locked(hash, *hubs_.at(hash), waiting::Why::expiry);
            }
            // Without a state, the first lookup is still out: its answer ends the wait.
            deadline = Clock::time_point::max();
        }
        timer.expires_at(deadline);
        using namespace net::experimental::awaitable_operators;
        if (client_gone) {
            // The first of the three to finish cancels the others. client_gone is called anew on
            // each pass, so it must cope with being cancelled and started again. Index 2 is its
            // place in the expression; the other two just lead to another pass.
            auto woke = co_await (w.bell.async_receive(net::as_tuple(net::use_awaitable)) ||
                                  timer.async_wait(net::as_tuple(net::use_awaitable)) || client_gone());
            if (woke.index() == 2) co_return Outcome{Kind::gone, std::nullopt};
        } else {
            co_await (w.bell.async_receive(net::as_tuple(net::use_awaitable)) ||
                      timer.async_wait(net::as_tuple(net::use_awaitable)));
        }
    }
}

}  // namespace ostrand::routes
