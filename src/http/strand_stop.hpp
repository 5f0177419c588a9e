#pragma once
// The stop as seen from one strand. Internal to the server.

#include "common/async_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <stop_token>

namespace ostrand::http {

// Once the stop is requested, on the strand: stopped() turns true, the event is set,
// and the one operation bound to slot() is cancelled. An operation starts only after
// a check of stopped() on the same strand, so none can miss the stop. On the owner's
// strand only.
class StrandStop {
public:
    // `also` runs on the strand as the stop begins, after the event is set.
    StrandStop(boost::asio::any_io_executor strand, std::stop_token token, std::function<void()> also = {})
        : state_(std::make_shared<State>(strand)),
          callback_(std::move(token), [state = state_, strand, also = std::move(also)] {
              // Runs on the thread that requests the stop.
              boost::asio::post(strand, [state, also] {
                  state->event.set();
                  state->signal.emit(boost::asio::cancellation_type::terminal);
                  if (also) also();
              });
          }) {}

    StrandStop(const StrandStop&) = delete;
    StrandStop& operator=(const StrandStop&) = delete;
    // The last operation bound to slot() may have left its cancellation handler, which
    // points into its stream; the stream goes with this object's owner, so a stop that
    // comes later must find the slot empty.
    ~StrandStop() { state_->signal.slot().clear(); }

    bool stopped() const { return state_->event.is_set(); }
    // Set once the stop has begun; a wait on it also ends at other notices.
    common::AsyncEvent& event() { return state_->event; }
    // For one operation at a time: net::bind_cancellation_slot(stop.slot(), token).
    boost::asio::cancellation_slot slot() { return state_->signal.slot(); }
    // Cancels the operation bound to slot() now, without the stop; a call after the
    // owner has gone does nothing. On the owner's strand only.
    std::function<void()> canceller() const {
        return [state = state_] { state->signal.emit(boost::asio::cancellation_type::terminal); };
    }

private:
    struct State {
        explicit State(boost::asio::any_io_executor strand) : event(std::move(strand)) {}
        common::AsyncEvent event;
        boost::asio::cancellation_signal signal;
    };
    // Shared with the posted handler, which may run after this object has gone.
    std::shared_ptr<State> state_;
    std::stop_callback<std::function<void()>> callback_;
};

}  // namespace ostrand::http
