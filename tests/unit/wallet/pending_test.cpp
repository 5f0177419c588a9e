/*
 * Exercises the table of waiting requests and the bounded set of recently seen ids. The Pending
 * tests register callbacks under event ids, end the waits by an answer, a removal or a close, and
 * check what the callbacks collected and how many entries are left. What they hold the table to is
 * that a wait ends at most once and that its entry is then gone.
 */
#include "wallet/pending.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ostrand::wallet {
namespace {

// The last byte is taken modulo 256: n = 40 gives 280, stored as 24. Different n already differ in
// the first byte.
EventId id_of(std::uint8_t n) {
    EventId id;
    id.bytes[0] = n;
    id.bytes[31] = static_cast<std::uint8_t>(n * 7);
    return id;
}

struct Box {
    std::vector<Result<std::string>> got;
    // The callback keeps a pointer to this Box, so the Box must stay at the same address until its
    // wait has ended.
    Pending::Deliver deliver() {
        return [this](Result<std::string> r) { got.push_back(std::move(r)); };
    }
};

TEST(Pending, FirstAnswerWinsLaterCopiesFindNobody) {
    Pending pending;
    Box box;
    ASSERT_TRUE(pending.add(id_of(1), box.deliver()));
    EXPECT_TRUE(pending.resolve(id_of(1), "first"));
    EXPECT_FALSE(pending.resolve(id_of(1), "second"));
    ASSERT_EQ(box.got.size(), 1u);
    EXPECT_EQ(box.got[0].value(), "first");
    EXPECT_EQ(pending.size(), 0u);
}

TEST(Pending, EachAnswerReachesItsOwnWaiter) {
    Pending pending;
    // Sized up front: growing the vector later could move the boxes and leave callbacks pointing
    // at old storage.
    std::vector<Box> boxes(50);
    for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(pending.add(id_of(i), boxes[i].deliver()));
    // Answers in reverse order of the requests.
    for (int i = 49; i >= 0; --i)
        ASSERT_TRUE(pending.resolve(id_of(static_cast<std::uint8_t>(i)), "answer " + std::to_string(i)));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(boxes[i].got.size(), 1u);
        EXPECT_EQ(boxes[i].got[0].value(), "answer " + std::to_string(i));
    }
}

TEST(Pending, StrangersAndDuplicatesAreRefused) {
    Pending pending;
    Box a, b;
    ASSERT_TRUE(pending.add(id_of(1), a.deliver()));
    EXPECT_FALSE(pending.add(id_of(1), b.deliver()));
    EXPECT_FALSE(pending.resolve(id_of(2), "not ours"));
    EXPECT_TRUE(a.got.empty());
    EXPECT_TRUE(b.got.empty());
}

TEST(Pending, TimedOutWaitersLeaveNothingBehind) {
    Pending pending;
    Box box;
    for (int round = 0; round < 1000; ++round) {
        // Ids repeat after 256 rounds, so round 256 adds id 0 again; that succeeds only if the
        // earlier remove really cleared the entry.
        auto id = id_of(static_cast<std::uint8_t>(round % 256));
        ASSERT_TRUE(pending.add(id, box.deliver()));
        ASSERT_TRUE(pending.remove(id));
    }
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_FALSE(pending.remove(id_of(1)));
    // An answer after the time limit is dropped, not delivered.
    EXPECT_FALSE(pending.resolve(id_of(1), "late"));
    EXPECT_TRUE(box.got.empty());
}

TEST(Pending, CloseAllEndsEveryWait) {
    Pending pending;
    Box a, b;
    pending.add(id_of(1), a.deliver());
    pending.add(id_of(2), b.deliver());
    pending.close_all(Error::premature_exit());
    EXPECT_EQ(pending.size(), 0u);
    for (auto* box : {&a, &b}) {
        ASSERT_EQ(box->got.size(), 1u);
        ASSERT_TRUE(box->got[0].has_error());
        EXPECT_EQ(box->got[0].error().text(), "premature exit");
    }
}

TEST(Pending, DeliverMayTouchTheTable) {
    Pending pending;
    Box inner;
    bool ran = false;
    pending.add(id_of(1), [&](Result<std::string>) {
        ran = true;
        // The entry has to be gone before its callback runs, and the callback may add another
        // while resolve is still in progress.
        EXPECT_FALSE(pending.contains(id_of(1)));
        pending.add(id_of(2), inner.deliver());
    });
    ASSERT_TRUE(pending.resolve(id_of(1), "x"));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(pending.contains(id_of(2)));
}

TEST(RecentIds, DropsRepeatsAndForgetsTheOldest) {
    RecentIds recent(3);
    EXPECT_TRUE(recent.insert(id_of(1)));
    EXPECT_FALSE(recent.insert(id_of(1)));
    EXPECT_TRUE(recent.insert(id_of(2)));
    EXPECT_TRUE(recent.insert(id_of(3)));
    EXPECT_TRUE(recent.insert(id_of(4)));  // forgets 1
    EXPECT_EQ(recent.size(), 3u);
    // The set holds 2, 3 and 4 here, so 4 and 2 are refused as repeats. 1 was forgotten and counts
    // as new, pushing out another id to keep the size at 3.
    EXPECT_FALSE(recent.insert(id_of(4)));
    EXPECT_FALSE(recent.insert(id_of(2)));
    EXPECT_TRUE(recent.insert(id_of(1)));
    EXPECT_EQ(recent.size(), 3u);
}

}  // namespace
}  // namespace ostrand::wallet
