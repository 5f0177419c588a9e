#pragma once
// GET /events: a server-sent event stream of wallet notifications.

#include "routes/app_state.hpp"
#include "routes/http.hpp"

#include <chrono>

namespace ostrand::routes {

inline constexpr std::chrono::milliseconds default_keep_alive{15000};

// Subscribes a receiver now and returns the streaming response; the stream ends
// when the channel ends. `keep_alive` is the silence after which ":\n\n" is sent.
http::Response stream_events(const AppState& state,
                             std::chrono::milliseconds keep_alive = default_keep_alive);

}  // namespace ostrand::routes
