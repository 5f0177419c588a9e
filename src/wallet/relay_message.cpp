/*
 * Turns a relay's text into a typed message or a reason to drop it, and builds the texts the
 * client sends. parse() checks size, JSON and the outer array, then picks a parser by the first
 * element; each parser checks the elements it reads and ignores extra ones. The functions share no
 * state, so they can be called in any order.
 */
#include "wallet/relay_message.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace ostrand::wallet::relay {

namespace json = boost::json;

namespace {

Dropped drop(std::string reason) { return Dropped{std::move(reason)}; }

// Element `i` as a string, or nullptr.
const json::string* string_at(const json::array& a, std::size_t i) {
    if (i >= a.size()) return nullptr;
    return a[i].if_string();
}

Parsed parse_event(const json::array& a) {
    if (a.size() < 3) return drop("EVENT with fewer than 3 elements");
    const auto* sub = string_at(a, 1);
    if (!sub) return drop("EVENT without a subscription id");
    auto event = from_json(a[2]);
    if (!event) return drop("EVENT with a malformed event");
    return Message{EventMessage{std::string(*sub), std::move(*event)}};
}

Parsed parse_ok(const json::array& a) {
    // The flag is required but the text after it is optional: three elements give an empty
    // message, while a fourth that is not a string drops the whole message.
    if (a.size() < 3) return drop("OK with fewer than 3 elements");
    const auto* id = string_at(a, 1);
    if (!id || !a[2].is_bool()) return drop("OK with a malformed id or flag");
    std::string message;
    if (a.size() > 3) {
        const auto* m = string_at(a, 3);
        if (!m) return drop("OK with a non-string message");
        message = std::string(*m);
    }
    return Message{OkMessage{std::string(*id), a[2].get_bool(), std::move(message)}};
}

Parsed parse_eose(const json::array& a) {
    const auto* sub = string_at(a, 1);
    if (!sub) return drop("EOSE without a subscription id");
    return Message{EoseMessage{std::string(*sub)}};
}

Parsed parse_closed(const json::array& a) {
    const auto* sub = string_at(a, 1);
    if (!sub) return drop("CLOSED without a subscription id");
    std::string message;
    if (a.size() > 2) {
        const auto* m = string_at(a, 2);
        if (!m) return drop("CLOSED with a non-string message");
        message = std::string(*m);
    }
    return Message{ClosedMessage{std::string(*sub), std::move(message)}};
}

Parsed parse_notice(const json::array& a) {
    const auto* m = string_at(a, 1);
    if (!m) return drop("NOTICE without a message");
    return Message{NoticeMessage{std::string(*m)}};
}

Parsed parse_auth(const json::array& a) {
    const auto* c = string_at(a, 1);
    if (!c) return drop("AUTH without a challenge");
    return Message{AuthMessage{std::string(*c)}};
}

}  // namespace

Parsed parse(std::string_view text, std::size_t max_bytes) {
    // Checked before parsing, so an oversized text costs no JSON work.
    if (text.size() > max_bytes) return drop("message too large");
    boost::system::error_code ec;
    json::parse_options opts;
    // Limits nesting, so a small text made of many opening brackets ends as a parse error instead
    // of a deep tree.
    opts.max_depth = 64;
    json::value v = json::parse(text, ec, {}, opts);
    if (ec) return drop("not JSON: " + ec.message());
    const auto* a = v.if_array();
    if (!a || a->empty()) return drop("not a non-empty JSON array");
    const auto* type = string_at(*a, 0);
    if (!type) return drop("message type is not a string");
    if (*type == "EVENT") return parse_event(*a);
    if (*type == "OK") return parse_ok(*a);
    if (*type == "EOSE") return parse_eose(*a);
    if (*type == "CLOSED") return parse_closed(*a);
    if (*type == "NOTICE") return parse_notice(*a);
    if (*type == "AUTH") return parse_auth(*a);
    // Type names come from the relay; keep the reason short and printable.
    std::string name(type->data(), std::min<std::size_t>(type->size(), 32));
    return drop("unknown message type " + json::serialize(json::string(name)));
}

// Without a colon there is no prefix: "auth-required: please log in" gives "auth-required", but a
// bare "auth-required" gives an empty view and is_auth_required() says false. The view points into
// `message`, which must outlive it.
std::string_view machine_prefix(std::string_view message) {
    auto colon = message.find(':');
    if (colon == std::string_view::npos) return {};
    return message.substr(0, colon);
}

bool is_auth_required(std::string_view message) {
    return machine_prefix(message) == "auth-required";
}

std::string make_req(std::string_view subscription_id, const json::object& filter) {
    // Wrapping the id in a JSON string lets the serializer escape it.
    json::array a{"REQ", json::string(subscription_id), filter};
    return json::serialize(a);
}

std::string make_close(std::string_view subscription_id) {
    json::array a{"CLOSE", json::string(subscription_id)};
    return json::serialize(a);
}

// to_json() already yields JSON text, so it is spliced in as it is; passing it as a JSON string
// would quote it.
std::string make_event(const Event& event) { return "[\"EVENT\"," + to_json(event) + "]"; }

std::string make_auth(const Event& auth_event) { return "[\"AUTH\"," + to_json(auth_event) + "]"; }

}  // namespace ostrand::wallet::relay
