#pragma once
// The orderly stop: one shared stop notice that the accept loop and every
// connection task watch, and the SIGINT wait that triggers it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace ostrand {

// Triggered once; every watcher's callback runs once. Any thread.
class StopNotice {
public:
    class Watch;

    // Starts the stop. Later calls do nothing.
    void trigger();
    bool triggered() const;

    // Runs `fn` when the notice is triggered (at once, on this thread, when it
    // already is). `fn` runs on the triggering thread, outside any lock; it should
    // only post work to its owner's strand. Dropping the Watch unregisters it.
    [[nodiscard]] Watch watch(std::function<void()> fn);

private:
    struct State {
        std::mutex mutex;
        bool triggered = false;
        std::uint64_t next_id = 0;
        // By id, so a watch leaves in O(log n) and they run in the order they came.
        std::map<std::uint64_t, std::function<void()>> watchers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class StopNotice::Watch {
public:
    Watch() = default;
    Watch(Watch&& other) noexcept { *this = std::move(other); }
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

private:
    friend class StopNotice;
    Watch(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
};

// Completes when the process receives SIGINT, after writing INFO "shutting down"
// (target `ostrand`). When the wait cannot be installed it writes
// "failed to listen for ctrl+c: <reason>" to standard error and completes at once.
// SIGINT stays caught afterwards, so a second one has no effect.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace ostrand
