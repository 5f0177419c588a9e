#pragma once
// A notification as the store keeps it: its record's JSON text, which to_json()
// wrote. Reading it back gives the same record, so the same bytes reach the event
// streams and the webhook whether a notification came from a relay just now or
// from the store after a restart or from another instance.

#include "notifications/payload.hpp"

#include <optional>
#include <string_view>

namespace ostrand::notifications {

// The record of a JSON text to_json() wrote; nullopt for anything else (a text
// another program wrote into the table, or a damaged one).
std::optional<NotificationPayload> payload_from_record(std::string_view json);

}  // namespace ostrand::notifications
