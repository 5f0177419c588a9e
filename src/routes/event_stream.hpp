#pragma once
// GET /events: a server-sent event stream of wallet notifications.

#include "routes/app_state.hpp"
#include "http/message.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace ostrand::routes {

inline constexpr std::chrono::milliseconds default_keep_alive{15000};

// Subscribes a receiver now and returns the streaming response; the stream ends
// when the channel ends. `keep_alive` is the silence after which ":\n\n" is sent.
// With a replay log in `state`, a client's Last-Event-ID (`last_event_id`) first
// brings the held notifications that notifications::replay_start() selects, then
// the live ones; without one, the header is ignored. A `payment_hash` in `query`
// (64 hex digits) keeps only that invoice's notifications, with their usual ids, so
// a resume works as on the whole stream; a malformed one is refused with 400.
http::Response stream_events(const AppState& state,
                             std::chrono::milliseconds keep_alive = default_keep_alive,
                             std::optional<std::string_view> last_event_id = std::nullopt,
                             std::string_view query = {});

}  // namespace ostrand::routes
