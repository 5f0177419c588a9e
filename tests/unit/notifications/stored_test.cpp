/*
 * Checks payload_from_record against to_json in both directions. Three payloads, one full, one
 * partial and one nearly empty, are written, read back and written again, and the bytes, id and
 * event text must match; malformed or mistyped records must give nothing.
 */
#include "notifications/stored.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace ostrand::notifications {
namespace {

// What the store gives back makes the same bytes, the same id and the same event text.
TEST(StoredRecord, ReadsBackEveryRecordToTheSameBytes) {
    NotificationPayload full;
    full.notification_type = "payment_received";
    full.type = "incoming";
    full.state = "settled";
    full.invoice = "lnbc1...";
    full.description = "caf\xC3\xA9 \"quoted\"\n";
    full.preimage = "00ff";
    full.payment_hash = std::string(64, 'a');
    // The largest unsigned 64-bit value, which a signed integer or a double could not carry
    // unchanged. The zero fee below must likewise come back as present, not as missing.
    full.amount = 18446744073709551615ull;
    full.fees_paid = 0;
    full.created_at = 1;
    full.expires_at = 2;
    full.settled_at = 3;
    // Key z stands before a on purpose: sorting the keys while reading or writing would change the
    // bytes.
    full.metadata = boost::json::parse(R"({"z":1,"a":[true,null,{"y":"x"}]})");
    NotificationPayload hold;
    hold.notification_type = "hold_invoice_accepted";
    hold.type = "incoming";
    hold.payment_hash = "not-hex";
    hold.settle_deadline = 4294967295u;
    NotificationPayload bare;
    bare.notification_type = "payment_sent";

    for (const auto& p : {full, hold, bare}) {
        const auto json = to_json(p);
        SCOPED_TRACE(json);
        auto back = payload_from_record(json);
        ASSERT_TRUE(back);
        EXPECT_EQ(to_json(*back), json);
        EXPECT_EQ(notification_id(*back, to_json(*back)), notification_id(p, json));
        EXPECT_EQ(Message::make(*back, true)->event_text, Message::make(p, true)->event_text);
    }
}

TEST(StoredRecord, RefusesWhatToJsonNeverWrote) {
    // The settle_deadline here is 4294967296, one more than the 32-bit maximum the test above
    // reads back.
    for (std::string_view bad : {
             "", "null", "[]", "{}", "{\"notification_type\":1}", "{\"notification_type\":\"x\",\"amount\":-1}",
             "{\"notification_type\":\"x\",\"amount\":1.5}", "{\"notification_type\":\"x\",\"invoice\":7}",
             "{\"notification_type\":\"x\",\"settle_deadline\":4294967296}", "{\"notification_type\":\"x\"",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(payload_from_record(bad));
    }
}

}  // namespace
}  // namespace ostrand::notifications
