#pragma once
// NotificationPayload: one relayed wallet notification, and its one-line JSON text,
// which is byte for byte both an event-stream event's data and a webhook body.

#include "common/broadcast.hpp"
#include "wallet/client.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::notifications {

struct NotificationPayload {
    std::string notification_type;
    std::optional<std::string> type;
    std::optional<std::string> state;
    std::optional<std::string> invoice;
    std::optional<std::string> description;
    std::optional<std::string> preimage;
    std::optional<std::string> payment_hash;
    std::optional<std::uint64_t> amount;
    std::optional<std::uint64_t> fees_paid;
    std::optional<std::uint64_t> created_at;
    std::optional<std::uint64_t> expires_at;
    std::optional<std::uint64_t> settled_at;
    std::optional<std::uint32_t> settle_deadline;
    std::optional<boost::json::value> metadata;

    static NotificationPayload from_wallet_notification(const wallet::Notification& n);
};

// Compact, keys in field order, absent fields left out, metadata objects sorted.
std::string to_json(const NotificationPayload& p);

// The notification's stable id: "<notification_type>_<payment_hash>", the hash
// lower-cased (e.g. "payment_received_3f…"). The same payment's notification gets
// the same id whichever relay carried it, on every delivery attempt and in every
// ostrand instance holding the same wallet connection. A payment_hash that is not
// 64 hex digits is not used: the id is then "<notification_type>_sha256-<hex>",
// the SHA-256 of the record's JSON text `json`, equally deterministic. Ids hold
// only [a-z0-9_-], so they fit an HTTP header and an event stream's id line.
std::string notification_id(const NotificationPayload& p, std::string_view json);

// What travels through the broadcast channel: the record and its JSON text, built
// once per notification and shared by every receiver.
struct Message {
    NotificationPayload payload;
    std::string json;
    // As every event stream writes it: "event: <type>\ndata: <json>\n\n", or with
    // `with_event_id`, "id: <id>\nevent: <type>\ndata: <json>\n\n".
    std::string event_text;
    std::string id;  // notification_id(payload, json)

    static std::shared_ptr<const Message> make(NotificationPayload p, bool with_event_id = false);
};

inline constexpr std::size_t channel_capacity = 64;

using Sender = broadcast::Sender<std::shared_ptr<const Message>>;
using Receiver = broadcast::Receiver<std::shared_ptr<const Message>>;

}  // namespace ostrand::notifications
