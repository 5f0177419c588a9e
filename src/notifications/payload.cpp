/*
 * Turns a wallet notification into the immutable Message that all receivers share.
 * from_wallet_notification() flattens either kind of body into one record, to_json() writes that
 * as text, and notification_id() names it by payment hash or, failing that, by a digest of the
 * text. Message::make() runs the last two in that order, since the id may depend on the JSON, and
 * then frames the event text. A change to the JSON's field order or format therefore also changes
 * the digest ids.
 */
#include "notifications/payload.hpp"

#include "common/hex.hpp"
#include "common/json_writer.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace ostrand::notifications {

namespace {

std::optional<std::string> word(const std::optional<wallet::TransactionState>& s) {
    if (!s) return std::nullopt;
    return std::string(wallet::to_string(*s));
}

// The wallet client may hand over metadata that was sent as JSON null; like any
// other absent field it is left out of the record rather than written as null.
std::optional<boost::json::value> present(const std::optional<boost::json::value>& v) {
    if (!v || v->is_null()) return std::nullopt;
    return v;
}

}  // namespace

NotificationPayload NotificationPayload::from_wallet_notification(const wallet::Notification& n) {
    NotificationPayload p;
    p.notification_type = std::string(wallet::to_string(n.type));
    // description_hash is never carried over, from either body.
    std::visit(
        [&p](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            p.state = word(body.state);
            p.invoice = body.invoice;
            p.description = body.description;
            p.payment_hash = body.payment_hash;
            p.amount = body.amount;
            p.metadata = present(body.metadata);
            // Decided at compile time, so each branch is compiled just for its own body type. A
            // hold invoice leaves preimage, fees_paid and settled_at unset, and a payment leaves
            // settle_deadline unset; unset fields do not appear in the JSON.
            if constexpr (std::is_same_v<Body, wallet::PaymentNotification>) {
                if (body.type) p.type = std::string(wallet::to_string(*body.type));
                p.preimage = body.preimage;
                p.fees_paid = body.fees_paid;
                p.created_at = body.created_at;
                p.expires_at = body.expires_at;
                p.settled_at = body.settled_at;
            } else {
                // A further body type in the variant fails to build here instead of being read as
                // a hold invoice.
                static_assert(std::is_same_v<Body, wallet::HoldInvoiceNotification>);
                p.type = std::string(wallet::to_string(body.type));
                p.created_at = body.created_at;
                p.expires_at = body.expires_at;
                p.settle_deadline = body.settle_deadline;
            }
        },
        n.body);
    return p;
}

std::string to_json(const NotificationPayload& p) {
    std::string out;
    // A starting size that spares regrowth for short records, not a limit.
    out.reserve(512);
    json::ObjectWriter w(out);
    w.string("notification_type", p.notification_type)
        .string_if("type", p.type)
        .string_if("state", p.state)
        .string_if("invoice", p.invoice)
        .string_if("description", p.description)
        .string_if("preimage", p.preimage)
        .string_if("payment_hash", p.payment_hash)
        .u64_if("amount", p.amount)
        .u64_if("fees_paid", p.fees_paid)
        .u64_if("created_at", p.created_at)
        .u64_if("expires_at", p.expires_at)
        .u64_if("settled_at", p.settled_at);
    if (p.settle_deadline) w.u64("settle_deadline", *p.settle_deadline);
    // Checked again because a payload can also be built without from_wallet_notification(), which
    // already turns null into absent.
    if (p.metadata && !p.metadata->is_null()) {
        w.key("metadata");
        // Sorted keys make the text independent of the order in which the metadata arrived, which
        // the digest id needs to come out the same each time.
        json::append_sorted(w.out(), *p.metadata);
    }
    w.close();
    return out;
}

namespace {

bool is_hex_digit(char c) { return common::hex_value(c) >= 0; }

}  // namespace

std::string notification_id(const NotificationPayload& p, std::string_view json) {
    std::string id;
    // Room for the longer form: the type, '_', "sha256-" (7) and 64 hex digits. For
    // payment_received that is 16 + 1 + 7 + 64 = 88.
    id.reserve(p.notification_type.size() + 1 + 7 + 64);
    // The type is the wire name of a known notification type: [a-z_] only.
    id.append(p.notification_type).push_back('_');
    const auto& hash = p.payment_hash;
    // A hash of any other length, or with one character that is not hex, falls through to the
    // digest, so no unchecked text from the wallet gets into the id.
    if (hash && hash->size() == 64 && std::all_of(hash->begin(), hash->end(), is_hex_digit)) {
        for (char c : *hash)
            id.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
        return id;
    }
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    // On failure this throws rather than return an id built from an unfilled digest; the exception
    // passes through Message::make() to its caller.
    if (EVP_Digest(json.data(), json.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    id.append("sha256-");
    common::append_hex(id, digest);
    return id;
}

std::shared_ptr<const Message> Message::make(NotificationPayload p, bool with_event_id) {
    auto json = to_json(p);
    auto id = notification_id(p, json);
    std::string event_text;
    // The fixed parts take 21 characters with the id line (4 + 1 for the id, 7 for "event: ", 7
    // for "\ndata: ", 2 at the end), so 24 covers them.
    event_text.reserve(p.notification_type.size() + json.size() + id.size() + 24);
    if (with_event_id) event_text.append("id: ").append(id).push_back('\n');
    event_text.append("event: ").append(p.notification_type);
    // The blank line ends the event. The JSON has to stay on one line, as a raw line break in it
    // would cut the data field short.
    event_text.append("\ndata: ").append(json).append("\n\n");
    return std::make_shared<const Message>(
        Message{std::move(p), std::move(json), std::move(event_text), std::move(id)});
}

}  // namespace ostrand::notifications
