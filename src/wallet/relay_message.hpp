#pragma once
// NIP-01 / NIP-42 relay messages: reading what a relay sends and writing what the
// client sends. Pure functions, no I/O. Reading never throws: anything that is not
// a well-formed message of a known type comes back as a reason to drop it.

#include "wallet/event.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace ostrand::wallet::relay {

// ["EVENT", <subscription id>, <event>]
struct EventMessage {
    std::string subscription_id;
    Event event;  // well-formed, not yet verified
};
// ["OK", <event id hex>, <accepted>, <message>]
struct OkMessage {
    std::string event_id;  // as sent; may not be valid hex
    bool accepted = false;
    std::string message;
};
// ["EOSE", <subscription id>]
struct EoseMessage {
    std::string subscription_id;
};
// ["CLOSED", <subscription id>, <message>]
struct ClosedMessage {
    std::string subscription_id;
    std::string message;
};
// ["NOTICE", <message>]
struct NoticeMessage {
    std::string message;
};
// ["AUTH", <challenge>]
struct AuthMessage {
    std::string challenge;
};

using Message =
    std::variant<EventMessage, OkMessage, EoseMessage, ClosedMessage, NoticeMessage, AuthMessage>;

// Why a text was not a message we act on (bad JSON, unknown type, wrong shape).
struct Dropped {
    std::string reason;
};

using Parsed = std::variant<Message, Dropped>;

// Texts longer than `max_bytes` are dropped unread.
inline constexpr std::size_t default_max_message_bytes = 4 * 1024 * 1024;
Parsed parse(std::string_view text, std::size_t max_bytes = default_max_message_bytes);

// The machine-readable prefix of an OK or CLOSED message ("auth-required" for
// "auth-required: please log in"); empty when there is none.
std::string_view machine_prefix(std::string_view message);
bool is_auth_required(std::string_view message);

// Client to relay.
std::string make_req(std::string_view subscription_id, const boost::json::object& filter);
std::string make_close(std::string_view subscription_id);
std::string make_event(const Event& event);
std::string make_auth(const Event& auth_event);

}  // namespace ostrand::wallet::relay
