// The stable notification id: "<notification_type>_<payment_hash>", and the rule
// for a notification without a usable payment hash.

#include "notifications/payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::notifications {
namespace {

NotificationPayload payload(std::string type, std::optional<std::string> hash, std::uint64_t amount = 5) {
    NotificationPayload p;
    p.notification_type = std::move(type);
    p.payment_hash = std::move(hash);
    p.amount = amount;
    return p;
}

TEST(NotificationId, Table) {
    const std::string hex(64, 'a');
    const std::string mixed = "3F" + std::string(62, 'b');
    // sha256 of {"notification_type":"payment_received","amount":5}
    const std::string body_hash = "daccdbd823fc46ff85ae7e4a64023ff31ad6d70cc73a71e6a8a248c7661b252f";
    struct Case {
        NotificationPayload p;
        std::string id;
    };
    const std::vector<Case> cases = {
        {payload("payment_received", hex), "payment_received_" + hex},
        {payload("payment_sent", hex), "payment_sent_" + hex},
        {payload("hold_invoice_accepted", hex), "hold_invoice_accepted_" + hex},
        // Upper-case hex digits name the same hash.
        {payload("payment_received", mixed), "payment_received_3f" + std::string(62, 'b')},
        // No usable hash: the SHA-256 of the record's JSON text.
        {payload("payment_received", std::nullopt), "payment_received_sha256-" + body_hash},
        {payload("payment_received", ""), ""},
        {payload("payment_received", std::string(63, 'a')), ""},
        {payload("payment_received", std::string(65, 'a')), ""},
        {payload("payment_received", std::string(63, 'a') + "g"), ""},
        {payload("payment_received", std::string(63, 'a') + "\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.payment_hash.value_or("(none)"));
        const auto json = to_json(c.p);
        const auto id = notification_id(c.p, json);
        if (!c.id.empty()) {
            EXPECT_EQ(id, c.id);
        } else {
            // Deterministic, and built from the JSON text (which holds the bad hash).
            EXPECT_EQ(id.rfind("payment_received_sha256-", 0), 0u) << id;
            EXPECT_EQ(id.size(), std::string("payment_received_sha256-").size() + 64);
            EXPECT_EQ(id, notification_id(c.p, json));
            EXPECT_NE(id, "payment_received_sha256-" + body_hash);
        }
        for (char ch : id)
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-') << id;
    }
}

// Without a hash, notifications that differ get different ids; the same one (as
// another relay or another instance sees it) the same id.
TEST(NotificationId, FallbackFollowsTheContent) {
    const auto a = payload("payment_received", std::nullopt, 5);
    const auto b = payload("payment_received", std::nullopt, 6);
    EXPECT_NE(notification_id(a, to_json(a)), notification_id(b, to_json(b)));
    EXPECT_EQ(Message::make(a)->id, Message::make(payload("payment_received", std::nullopt, 5))->id);
}

TEST(NotificationId, MessageCarriesItAndTheEventIdLineOnlyWhenAsked) {
    const auto p = payload("payment_sent", std::string(64, 'c'));
    const auto plain = Message::make(p);
    const auto with_id = Message::make(p, true);
    EXPECT_EQ(plain->id, "payment_sent_" + std::string(64, 'c'));
    EXPECT_EQ(with_id->id, plain->id);
    EXPECT_EQ(plain->event_text, "event: payment_sent\ndata: " + plain->json + "\n\n");
    EXPECT_EQ(with_id->event_text, "id: " + plain->id + "\nevent: payment_sent\ndata: " + plain->json + "\n\n");
    EXPECT_EQ(with_id->json, plain->json);
}

}  // namespace
}  // namespace ostrand::notifications
