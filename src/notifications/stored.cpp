/*
 * Turns a stored JSON text back into a payload, refusing the whole record rather than returning
 * part of one. The entry point parses, insists on a string notification_type, then runs each
 * optional field through two helpers that treat a missing key as fine and a mistyped one as
 * failure.
 */
#include "notifications/stored.hpp"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <limits>

namespace ostrand::notifications {
namespace {

namespace bj = boost::json;

// False means a wrong type, JSON null included; an absent key returns true and leaves `out`
// untouched.
bool text(const bj::object& o, std::string_view key, std::optional<std::string>& out) {
    const auto* v = o.if_contains(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
}

template <class T>
bool number(const bj::object& o, std::string_view key, std::optional<T>& out) {
    const auto* v = o.if_contains(key);
    if (!v) return true;
    if (v->is_uint64()) {
        const auto n = v->get_uint64();
        if (n > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(n);
        return true;
    }
    // Boost.JSON parses integers that fit as int64, so ordinary values such as 1000 land here and
    // only those above 2^63-1 take the branch before. Negatives and doubles (5.0) are refused.
    if (v->is_int64() && v->get_int64() >= 0) {
        const auto n = static_cast<std::uint64_t>(v->get_int64());
        if (n > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(n);
        return true;
    }
    return false;
}

}  // namespace

std::optional<NotificationPayload> payload_from_record(std::string_view json) {
    boost::system::error_code ec;
    auto value = bj::parse(json, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    NotificationPayload p;
    const auto* type = o.if_contains("notification_type");
    if (!type || !type->is_string()) return std::nullopt;
    p.notification_type = std::string(type->get_string());
    const bool ok = text(o, "type", p.type) && text(o, "state", p.state) && text(o, "invoice", p.invoice) &&
                    text(o, "description", p.description) && text(o, "preimage", p.preimage) &&
                    text(o, "payment_hash", p.payment_hash) && number(o, "amount", p.amount) &&
                    number(o, "fees_paid", p.fees_paid) && number(o, "created_at", p.created_at) &&
                    number(o, "expires_at", p.expires_at) && number(o, "settled_at", p.settled_at) &&
                    number(o, "settle_deadline", p.settle_deadline);
    if (!ok) return std::nullopt;
    // Copied whatever its JSON type, so metadata alone can't make the record fail.
    if (const auto* m = o.if_contains("metadata")) p.metadata = *m;
    return p;
}

}  // namespace ostrand::notifications
