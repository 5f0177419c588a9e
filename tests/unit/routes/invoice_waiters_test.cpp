/*
 * Checks the rules for waiting on an invoice, without a server, a clock or a wallet. Two parsers
 * read the wait time and the event filter from the query string. Further functions decide from a
 * transaction or a notification whether the wait is over, with the current time passed in as a
 * number. The last test feeds events to a Flight, the small state that makes waiters for one
 * invoice share a lookup, and checks after which events a new lookup starts.
 */
#include "routes/invoice_waiters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::routes::waiting {
namespace {

// The lower-case form of a valid hash, 64 hexadecimal digits. Tests that need the same hash in
// capitals build it from 'A'.
const std::string hash_a(64, 'a');

TEST(InvoiceWait, WaitParameter) {
    struct Case {
        const char* query;
        // Empty in an accepted case means that the query has no wait parameter, which is not an
        // error.
        std::optional<std::uint64_t> wait;  // when accepted
        bool refused = false;
    };
    // The accepted range is 1 to 300, and digits are the only characters allowed. A leading zero
    // does not mean octal: 030 is 30. %2B5 decodes to +5 and is refused for its sign. A repeated
    // parameter is refused even when both values agree.
    const Case cases[] = {
        {"", std::nullopt},
        {"access_token=x&other=1", std::nullopt},
        {"wait=1", 1},
        {"wait=300", 300},
        {"wait=030", 30},
        {"access_token=x&wait=5", 5},
        {"wait=0", {}, true},
        {"wait=301", {}, true},
        {"wait=1000", {}, true},
        {"wait=", {}, true},
        {"wait", {}, true},
        {"wait=-1", {}, true},
        {"wait=%2B5", {}, true},
        {"wait=1.5", {}, true},
        {"wait=5s", {}, true},
        {"wait=18446744073709551621", {}, true},  // wraps to 5 in a u64
        {"wait=5&wait=5", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = parse_wait(c.query);
        if (c.refused) {
            // Leaves the test if the value was accepted, because error() may only be read from a
            // failed result.
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().starts_with("Failed to deserialize query string: ")) << got.error();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.wait);
    }
}

TEST(InvoiceWait, EventsFilterParameter) {
    const std::string upper(64, 'A');
    struct Case {
        std::string query;
        std::optional<std::string> hash;
        bool refused = false;
    };
    // The refused hashes have 63 digits, 65 digits, a g in the last place, or no digits at all.
    // Giving the same hash twice is refused as well, as with wait.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"access_token=x", std::nullopt},
        {"payment_hash=" + hash_a, hash_a},
        {"access_token=x&payment_hash=" + upper, hash_a},  // lower-cased, as notification ids are
        {"payment_hash=" + hash_a.substr(1), {}, true},
        {"payment_hash=" + hash_a + "0", {}, true},
        {"payment_hash=" + std::string(63, 'a') + "g", {}, true},
        {"payment_hash=", {}, true},
        {"payment_hash=" + hash_a + "&payment_hash=" + hash_a, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto got = parse_events_filter(c.query);
        if (c.refused) {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().starts_with("Failed to deserialize query string: ")) << got.error();
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.hash);
    }
}

TEST(InvoiceWait, WhatEndsTheWait) {
    using S = wallet::TransactionState;
    // A fixed time lets the cases sit exactly on the edge: a pending invoice whose expiry equals
    // now is already final, while one that expires 100 seconds later is not. Without an expiry, a
    // pending invoice does not end the wait.
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        const char* name;
        std::optional<S> state;
        std::optional<std::uint64_t> expires_at;
        bool final;
    };
    const Case cases[] = {
        {"settled", S::settled, now + 100, true},
        {"failed", S::failed, std::nullopt, true},
        {"expired", S::expired, now + 100, true},
        {"pending", S::pending, now + 100, false},
        {"pending without expiry", S::pending, std::nullopt, false},
        {"pending at its expiry", S::pending, now, true},
        {"pending past its expiry", S::pending, now - 1, true},
        // A hold invoice's accepted payment is not yet settled.
        {"accepted", S::accepted, now + 100, false},
        {"no state", std::nullopt, now + 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet::Transaction tx;
        tx.state = c.state;
        tx.expires_at = c.expires_at;
        EXPECT_EQ(is_final(tx, now), c.final);
    }
}

TEST(InvoiceWait, WhichNotificationsSettle) {
    const std::string upper(64, 'A');
    struct Case {
        const char* name;
        std::string type;
        std::optional<std::string> state;
        std::optional<std::string> hash;
        bool settles;
        bool concerns;
    };
    // concerns looks at whether the hash matches, while settles also needs the payment to be
    // settled. A payment_received without a state counts as settled, but one with the state
    // pending does not. A missing hash or a 63-digit prefix matches nothing.
    const std::vector<Case> cases = {
        {"payment_received", "payment_received", std::nullopt, hash_a, true, true},
        {"payment_received settled", "payment_received", "settled", hash_a, true, true},
        {"hash in capitals", "payment_received", "settled", upper, true, true},
        {"payment_sent", "payment_sent", "settled", hash_a, true, true},
        {"hold invoice accepted", "hold_invoice_accepted", "accepted", hash_a, false, true},
        {"received but not settled", "payment_received", "pending", hash_a, false, true},
        {"another invoice", "payment_received", "settled", std::string(64, 'b'), false, false},
        {"no hash", "payment_received", "settled", std::nullopt, false, false},
        {"a prefix of the hash", "payment_received", "settled", hash_a.substr(0, 63), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifications::NotificationPayload p;
        p.notification_type = c.type;
        p.state = c.state;
        p.payment_hash = c.hash;
        // The hash passed in is the lower-case one, so the case in capitals shows that the
        // payload's hash is compared without regard to case.
        EXPECT_EQ(settles(p, hash_a), c.settles);
        EXPECT_EQ(concerns(p, hash_a), c.concerns);
    }
}

// One hash's lookups over a sequence of events: whether each starts a lookup.
TEST(InvoiceWait, OneLookupInFlightPerInvoice) {
    // The first four are reasons to look the invoice up and go to want, while ended reports that
    // the running lookup has finished.
    enum class Ev { joined, notified, recheck, expiry, ended };
    struct Case {
        const char* name;
        std::vector<Ev> events;
        std::vector<bool> starts;  // per event: a lookup starts now
    };
    // Only a notification that comes during a lookup is remembered, and it is remembered once.
    // With joined, three times notified, ended, ended, the first ended starts one more lookup and
    // the second starts none, since nothing was left over.
    const Case cases[] = {
        {"the first waiter starts one", {Ev::joined}, {true}},
        {"waiters during a lookup share it", {Ev::joined, Ev::joined, Ev::joined}, {true, false, false}},
        {"after it ends, a new reason starts another", {Ev::joined, Ev::ended, Ev::recheck}, {true, false, true}},
        // The running lookup may have been answered before the settlement.
        {"a notification during a lookup runs one more after it",
         {Ev::joined, Ev::notified, Ev::ended, Ev::ended},
         {true, false, true, false}},
        {"many notifications during a lookup run only one more",
         {Ev::joined, Ev::notified, Ev::notified, Ev::notified, Ev::ended, Ev::ended},
         {true, false, false, false, true, false}},
        {"a re-check or expiry during a lookup is answered by it",
         {Ev::joined, Ev::recheck, Ev::expiry, Ev::ended},
         {true, false, false, false}},
        {"a notification with nothing running starts one at once", {Ev::notified, Ev::ended}, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the indexing of starts below, which runs over the length of events.
        ASSERT_EQ(c.events.size(), c.starts.size());
        // One Flight lives through the whole sequence, as each answer depends on the events before
        // it, and every case begins with a new one.
        Flight f;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE(i);
            // want and ended both return whether a lookup must start now, so a single flag serves
            // for all events.
            bool started = false;
            switch (c.events[i]) {
                case Ev::joined: started = want(f, Why::joined); break;
                case Ev::notified: started = want(f, Why::notified); break;
                case Ev::recheck: started = want(f, Why::recheck); break;
                case Ev::expiry: started = want(f, Why::expiry); break;
                case Ev::ended: started = ended(f); break;
            }
            EXPECT_EQ(started, c.starts[i]);
        }
    }
}

}  // namespace
}  // namespace ostrand::routes::waiting
