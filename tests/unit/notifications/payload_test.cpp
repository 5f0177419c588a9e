/*
 * Checks how a wallet notification becomes a flat record and how that record is written as JSON.
 * Two builders supply filled-in bodies, and the tests run them through from_wallet_notification
 * and to_json, often after taking fields away to see which keys vanish. Key order is part of what
 * is checked, so the expected texts and key lists follow the order of writing.
 */
#include "notifications/payload.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::notifications {
namespace {

using wallet::NotificationType;
using wallet::TransactionState;
using wallet::TransactionType;

// Fills the optional fields too, so that a test can reset just those it is about. The description
// hash is set on purpose: the record must leave it out, and without a value here that could not be
// seen.
wallet::PaymentNotification full_payment() {
    wallet::PaymentNotification p;
    p.type = TransactionType::incoming;
    p.state = TransactionState::settled;
    p.invoice = "lnbc1";
    p.description = "coffee";
    p.description_hash = "dh";
    p.preimage = "pre";
    p.payment_hash = "ph";
    p.amount = 21000;
    p.fees_paid = 7;
    p.created_at = 1700000000;
    p.expires_at = 1700003600;
    p.settled_at = 1700000100;
    // Keys are deliberately out of order, b before a and z before c. The expected JSON has them
    // sorted at both levels, as {"a":{"c":null,"z":true},"b":1}, and keeps the null inside.
    p.metadata = boost::json::parse(R"({"b":1,"a":{"z":true,"c":null}})");
    return p;
}

// Has a settle deadline but sets no preimage, fees or settlement time, which the hold test expects
// to be missing from the record.
wallet::HoldInvoiceNotification full_hold() {
    wallet::HoldInvoiceNotification h;
    h.type = TransactionType::incoming;
    h.state = TransactionState::accepted;
    h.invoice = "lnbc2";
    h.description = "hold";
    h.description_hash = "dh";
    h.payment_hash = "ph2";
    h.amount = 5000;
    h.created_at = 1700000000;
    h.expires_at = 1700003600;
    h.settle_deadline = 800123;
    return h;
}

// Keys of the JSON object in the order written.
std::vector<std::string> keys_of(const std::string& json) {
    std::vector<std::string> keys;
    // A boost::json object keeps its keys in the order they were parsed, so this is the order in
    // the text. Only top-level keys are listed, and invalid JSON throws, which fails the test.
    const auto parsed = boost::json::parse(json);
    for (const auto& kv : parsed.as_object()) keys.emplace_back(kv.key());
    return keys;
}

TEST(NotificationPayload, PaymentNotificationsWriteEveryFieldInOrder) {
    struct Case {
        NotificationType type;
        const char* name;
    };
    // Both types use the same body, so the two texts may differ only in the notification_type
    // value.
    for (auto c : {Case{NotificationType::payment_received, "payment_received"},
                   Case{NotificationType::payment_sent, "payment_sent"}}) {
        SCOPED_TRACE(c.name);
        auto p = NotificationPayload::from_wallet_notification({c.type, full_payment()});
        EXPECT_EQ(to_json(p),
                  std::string(R"({"notification_type":")") + c.name +
                      R"(","type":"incoming","state":"settled","invoice":"lnbc1",)"
                      R"("description":"coffee","preimage":"pre","payment_hash":"ph",)"
                      R"("amount":21000,"fees_paid":7,"created_at":1700000000,)"
                      R"("expires_at":1700003600,"settled_at":1700000100,)"
                      R"("metadata":{"a":{"c":null,"z":true},"b":1}})");
    }
}

TEST(NotificationPayload, HoldInvoiceHasSettleDeadlineAndNoPaymentFields) {
    auto p = NotificationPayload::from_wallet_notification(
        {NotificationType::hold_invoice_accepted, full_hold()});
    EXPECT_EQ(to_json(p),
              R"({"notification_type":"hold_invoice_accepted","type":"incoming",)"
              R"("state":"accepted","invoice":"lnbc2","description":"hold",)"
              R"("payment_hash":"ph2","amount":5000,"created_at":1700000000,)"
              R"("expires_at":1700003600,"settle_deadline":800123})");
    // The fields are unset in the record itself, not merely left out when it is written.
    EXPECT_FALSE(p.preimage);
    EXPECT_FALSE(p.fees_paid);
    EXPECT_FALSE(p.settled_at);
}

TEST(NotificationPayload, PaymentWithoutOptionalFieldsHasExactlyTheRequiredKeys) {
    // A full payment gives 13 keys. Resetting these three fields leaves 10, and the second step
    // below takes away three more, leaving 7.
    auto body = full_payment();
    body.description.reset();
    body.state.reset();
    body.metadata.reset();
    auto p = NotificationPayload::from_wallet_notification({NotificationType::payment_received, body});
    // Comparing the whole list checks three things at once: no required key is missing, no unset
    // field is written, and the order stays the same around the gaps.
    EXPECT_EQ(keys_of(to_json(p)),
              (std::vector<std::string>{"notification_type", "type", "invoice", "preimage",
                                        "payment_hash", "amount", "fees_paid", "created_at",
                                        "expires_at", "settled_at"}));

    body.type.reset();
    body.created_at.reset();
    body.expires_at.reset();
    p = NotificationPayload::from_wallet_notification({NotificationType::payment_sent, body});
    EXPECT_EQ(keys_of(to_json(p)),
              (std::vector<std::string>{"notification_type", "invoice", "preimage",
                                        "payment_hash", "amount", "fees_paid", "settled_at"}));
}

TEST(NotificationPayload, NeverCarriesDescriptionHashOrNullMetadata) {
    auto pay = full_payment();
    // The optional holds a value here, a JSON null, which differs from the reset metadata in the
    // test above; both must leave the key out.
    pay.metadata = boost::json::value(nullptr);  // sent as JSON null: left out
    auto hold = full_hold();
    // An unset text must drop its key too, not appear as null.
    hold.description.reset();
    for (const auto& n : {wallet::Notification{NotificationType::payment_received, pay},
                          wallet::Notification{NotificationType::hold_invoice_accepted, hold}}) {
        auto json = to_json(NotificationPayload::from_wallet_notification(n));
        EXPECT_EQ(json.find("description_hash"), std::string::npos) << json;
        EXPECT_EQ(json.find("metadata"), std::string::npos) << json;
        // A plain search works because the new metadata replaced the one from full_payment(),
        // whose inner null would rightly be written.
        EXPECT_EQ(json.find("null"), std::string::npos) << json;
    }
}

TEST(NotificationPayload, TextsAreEscapedAndStayOnOneLine) {
    auto body = full_payment();
    // Covers each kind of character: line breaks, quotes, a backslash, a two-byte UTF-8 letter and
    // a control character.
    body.description = "line1\nline2\r\"q\"\\ caf\xC3\xA9 \x01";
    body.metadata = boost::json::parse(R"({"note":"a\nb"})");
    auto json = to_json(NotificationPayload::from_wallet_notification(
        {NotificationType::payment_received, body}));
    // The JSON follows "data: " on a single line of the event text, so a raw line break would cut
    // the record in two.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(json.find('\r'), std::string::npos);
    EXPECT_NE(json.find(R"("description":"line1\nline2\r\"q\"\\ caf)" "\xC3\xA9" R"( \u0001")"),
              std::string::npos)
        << json;
    // Texts nested inside the metadata are escaped in the same way.
    EXPECT_NE(json.find(R"("metadata":{"note":"a\nb"})"), std::string::npos) << json;
}

TEST(NotificationPayload, MessageCarriesTheRecordAndItsJson) {
    auto p = NotificationPayload::from_wallet_notification(
        {NotificationType::hold_invoice_accepted, full_hold()});
    auto json = to_json(p);
    auto m = Message::make(p);
    // The message must hold exactly the text to_json gives for the record, since that text is what
    // receivers are sent.
    EXPECT_EQ(m->json, json);
    EXPECT_EQ(m->payload.notification_type, "hold_invoice_accepted");
}

}  // namespace
}  // namespace ostrand::notifications
