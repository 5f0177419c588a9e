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
// One Receiver is used by one coroutine at a time. recv() supports cancellation
// (per-operation cancellation slots, so `recv() || timer.async_wait()` works).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace ostrand {

namespace broadcast {

struct Lagged {
    std::uint64_t skipped;  // messages this receiver lost
};
struct Closed {};

template <class T>
using Item = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct Shared;  // ring of `capacity` slots, sequence numbers, waiting receivers
}

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();  // unsubscribes

    // Next item: a message, a lag notice, or the end of the channel. Waits when
    // nothing is pending. Cancellable.
    boost::asio::awaitable<Item<T>> recv();

    // Next item without waiting; nullopt when nothing is pending yet.
    std::optional<Item<T>> try_recv();

private:
    template <class U>
    friend class Sender;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared);
    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;  // sequence number of the next message to take
    // per-receiver wake-up state lives in Shared, keyed by this receiver
};

template <class T>
class Sender {
public:
    Sender(const Sender&);
    Sender(Sender&&) noexcept;
    Sender& operator=(const Sender&);
    Sender& operator=(Sender&&) noexcept;
    ~Sender();  // the last Sender ends the channel

    // Sends without waiting. Returns the number of receivers that will see it, or
    // the message back when there is no receiver at all.
    struct SendError {
        T message;
    };
    std::variant<std::size_t, SendError> send(T message) const;

    // A new receiver that sees every message sent from now on.
    Receiver<T> subscribe() const;

    std::size_t receiver_count() const;

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared);
    std::shared_ptr<detail::Shared<T>> shared_;
};

// Creates a channel of `capacity` slots; the receiver that comes with it may be
// dropped at once.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

}  // namespace broadcast
}  // namespace ostrand

// Template definitions follow below.
