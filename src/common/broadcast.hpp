#pragma once
// A bounded multi-receiver broadcast channel (capacity fixed at creation).
//
// Every receiver sees every message sent after it subscribed, in order. A receiver
// that falls more than `capacity` messages behind loses the oldest of them and is
// told how many (Lagged) before it goes on with the oldest message still held.
// send() never waits: it fails, giving the message back, when no receiver exists.
// The channel ends when every Sender is gone; receivers then drain what they still
// hold and get Closed.
//
// Thread-safety: Sender and Receiver objects may live on different threads; the
// shared state is guarded by one mutex that is never held across a suspension.
// One Receiver is used by one coroutine at a time, and must not be moved or
// destroyed while a recv() or async_wait() on it is suspended.
//
// Two ways to wait. async_wait() only says "try_recv() may have something now"
// and takes nothing, so it can be cancelled or raced against a timer in a
// parallel group without any risk of losing a message; it is the cheap one for
// many long-lived receivers. recv() takes the next item. recv() may run on any executor and
// supports cancellation (per-operation cancellation slots, so
// `co_await (rx.recv() || timer.async_wait(use_awaitable))` works); a cancelled
// recv() takes nothing off the channel: a recv() that sees the cancellation
// request before it has taken a message throws operation_aborted, even when a
// message has meanwhile arrived. That makes `recv() || timer` lossless when the
// awaiting coroutine runs on one thread or a strand; on a bare multi-threaded
// executor the two branches can race, so there use make_parallel_group with
// wait_for_one() and look at both results. Note that the awaitable operators flatten
// a variant result: `rx.recv() || timer.async_wait(use_awaitable)` yields
// std::variant<T, Lagged, Closed, std::monostate>, the timer being index 3.
//
// Cost: a receiver is a shared_ptr, a counter and, once it has waited, a one-slot
// asio channel of its own (its wake-up bell), so no thread or timer per receiver.
// A send wakes only the receivers that are waiting. Ringing a bell only queues the
// waiter's completion on its own executor, so it is done under the mutex: a receiver
// going away (and its bell with it, perhaps with its io_context) cannot overlap a
// ring. A bell that rings for a wait that was meanwhile cancelled makes the next wait
// return at once (a spurious wake-up, never a lost one). Messages are copied once per
// receiver: use a cheap-to-copy T such as std::shared_ptr<const M>.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace ostrand {

namespace broadcast {

struct Lagged {
    std::uint64_t skipped;  // messages this receiver lost
};
struct Closed {};

template <class T>
using Item = std::variant<T, Lagged, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

// Wakes one waiting receiver: a one-slot channel, so a wake-up that comes before
// the receiver starts waiting is kept, not lost. Owned by the receiver; it moves
// with it.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A receiver's place in Shared::waiting. Part of the Receiver; links are guarded
// by the mutex. A wait that ended by cancellation may leave it linked: the next
// send then rings a bell nobody waits on, which the next wait takes at once.
struct Waiter {
    std::unique_ptr<Signal> signal;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool linked = false;
};

template <class T>
struct Shared {
    explicit Shared(std::size_t capacity) : slots(capacity) {}

    // Guards every member. Held only for short bookkeeping, never across co_await.
    std::mutex mutex;
    // Message number n lives in slots[n % capacity] until number n + capacity
    // replaces it.
    std::vector<std::optional<T>> slots;
    std::uint64_t tail = 0;  // number of the next message sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    Waiter* waiting = nullptr;  // head of the list of receivers waiting

    std::uint64_t capacity() const { return slots.size(); }

    // Under mutex.
    void link(Waiter& w) {
        if (w.linked) return;
        w.prev = nullptr;
        w.next = waiting;
        if (waiting) waiting->prev = &w;
        waiting = &w;
        w.linked = true;
    }
    void unlink(Waiter& w) {
        if (!w.linked) return;
        if (w.prev) w.prev->next = w.next;
        else waiting = w.next;
        if (w.next) w.next->prev = w.prev;
        w.prev = w.next = nullptr;
        w.linked = false;
    }
    // Under mutex: empties the waiting list, ringing each bell. try_send only
    // queues the waiter's completion on its own executor, so nothing runs here.
    void wake_all() {
        while (Waiter* w = waiting) {
            unlink(*w);
            w->signal->try_send(boost::system::error_code{});
        }
    }

    // Under mutex: whether poll() would return an item.
    bool ready(std::uint64_t next) const { return next < tail || senders == 0; }

    // Under mutex: the next item for a receiver whose next message is `next`.
    std::optional<Item<T>> poll(std::uint64_t& next) {
        if (next < tail) {
            const std::uint64_t oldest = tail > capacity() ? tail - capacity() : 0;
            if (next < oldest) {
                const std::uint64_t skipped = oldest - next;
                next = oldest;
                return Item<T>(std::in_place_index<1>, Lagged{skipped});
            }
            const auto& slot = slots[next % capacity()];
            ++next;
            return Item<T>(std::in_place_index<0>, *slot);
        }
        if (senders == 0) return Item<T>(std::in_place_index<2>, Closed{});
        return std::nullopt;
    }
};

}  // namespace detail

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept { take(std::move(other)); }
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            take(std::move(other));
        }
        return *this;
    }
    ~Receiver() { release(); }  // unsubscribes

    // Next item: a message, a lag notice, or the end of the channel. Waits when
    // nothing is pending. Cancellable; a cancelled call throws
    // boost::system::system_error (operation_aborted) and consumes nothing.
    boost::asio::awaitable<Item<T>> recv();

    // Next item without waiting; nullopt when nothing is pending yet.
    std::optional<Item<T>> try_recv() {
        if (!shared_) return Item<T>(std::in_place_index<2>, Closed{});
        std::lock_guard lock(shared_->mutex);
        return shared_->poll(next_);
    }

    // Completes (with no error) once try_recv() may have an item: a message, a lag
    // notice or the end of the channel; rarely it completes with nothing there, so
    // loop. Takes nothing, so cancelling it (operation_aborted or a channel error
    // code) loses nothing. `ex` is where the wake-up completes when the handler
    // names no executor of its own; pass the same one on every call.
    template <class Executor, class Token>
    auto async_wait(const Executor& ex, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this, ex](auto handler) {
                if (!waiter_.signal) waiter_.signal = std::make_unique<detail::Signal>(ex, 1);
                detail::Signal* bell = waiter_.signal.get();
                bool now = true;
                if (shared_) {
                    std::lock_guard lock(shared_->mutex);
                    now = shared_->ready(next_);
                    if (!now) shared_->link(waiter_);
                }
                if (now) bell->try_send(boost::system::error_code{});
                bell->async_receive(std::move(handler));
            },
            token);
    }

    // Makes a waiting async_wait() (or the next one) complete at once, as a
    // spurious wake-up: a way for the owner's own timer to interrupt the wait
    // without cancelling it. Call it where the waits are made (same executor).
    void wake() {
        if (waiter_.signal) waiter_.signal->try_send(boost::system::error_code{});
    }

private:
    template <class U>
    friend class Sender;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        next_ = shared_->tail;
    }

    // The waiting list points at the Waiter inside the object, so a move takes it
    // off the list first.
    void take(Receiver&& other) noexcept {
        if (other.shared_) {
            std::lock_guard lock(other.shared_->mutex);
            other.shared_->unlink(other.waiter_);
        }
        shared_ = std::move(other.shared_);
        next_ = other.next_;
        waiter_.signal = std::move(other.waiter_.signal);
    }

    void release() noexcept {
        if (!shared_) return;
        std::vector<std::optional<T>> dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(shared_->mutex);
            shared_->unlink(waiter_);
            // With nobody left to read them, held messages would only pin memory.
            if (--shared_->receivers == 0) {
                dropped.resize(shared_->slots.size());
                dropped.swap(shared_->slots);
            }
        }
        shared_.reset();
        waiter_.signal.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;  // number of the next message to take
    detail::Waiter waiter_;
};

template <class T>
boost::asio::awaitable<Item<T>> Receiver<T>::recv() {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        // Once cancellation is asked for, take nothing: under `||` a result that
        // completes after the other branch won is thrown away, and with it the
        // message. On one thread or strand this check and the poll below cannot be
        // separated by the cancellation.
        const auto cancel = co_await boost::asio::this_coro::cancellation_state;
        if (cancel.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);

        if (auto ready = try_recv()) co_return std::move(*ready);

        boost::system::error_code ec;
        try {
            co_await async_wait(ex, boost::asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            ec = e.code();
        }
        if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) { acquire(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { release(); }  // the last Sender ends the channel

    // Sends without waiting. Returns the number of receivers that will see it, or
    // the message back when there is no receiver at all. Any thread.
    struct SendError {
        T message;
    };
    std::variant<std::size_t, SendError> send(T message) const {
        std::optional<T> replaced;  // destroyed after the lock is released
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0)
            return std::variant<std::size_t, SendError>(std::in_place_index<1>,
                                                        SendError{std::move(message)});
        auto& slot = shared_->slots[shared_->tail % shared_->capacity()];
        replaced.swap(slot);
        slot.emplace(std::move(message));
        ++shared_->tail;
        shared_->wake_all();
        return std::variant<std::size_t, SendError>(std::in_place_index<0>, shared_->receivers);
    }

    // A new receiver that sees every message sent from now on. Any thread.
    Receiver<T> subscribe() const { return Receiver<T>(shared_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
        acquire();
    }

    void acquire() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void release() noexcept {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            if (--shared_->senders == 0) shared_->wake_all();
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// Creates a channel of `capacity` slots (at least 1); the receiver that comes with
// it may be dropped at once.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be > 0");
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    Sender<T> tx(shared);
    Receiver<T> rx(std::move(shared));
    return {std::move(tx), std::move(rx)};
}

}  // namespace broadcast
}  // namespace ostrand
