// The event stream's replay log: which held notifications a Last-Event-ID brings,
// and that a subscriber's replay and live part meet without gap or duplicate
// while notifications keep being published.

#include "notifications/replay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ostrand::notifications {
namespace {

std::shared_ptr<const Message> record(char hash, std::uint64_t amount = 1) {
    NotificationPayload p;
    p.notification_type = "payment_received";
    p.payment_hash = std::string(64, hash);
    p.amount = amount;
    return Message::make(std::move(p), true);
}

std::string id_of(char hash) { return "payment_received_" + std::string(64, hash); }

// Held: seq 10..14 with hashes a, b, c, b, d (b published twice).
std::deque<HeldNotification> held_log() {
    std::deque<HeldNotification> held;
    const std::string hashes = "abcbd";
    for (std::size_t i = 0; i < hashes.size(); ++i) held.push_back({10 + i, record(hashes[i])});
    return held;
}

TEST(ReplaySelection, Table) {
    const auto held = held_log();
    const std::uint64_t next = 15;
    struct Case {
        const char* name;
        std::optional<std::string> last_event_id;
        std::uint64_t start;
    };
    const std::vector<Case> cases = {
        {"no header: live only", std::nullopt, 15},
        {"empty header: live only", "", 15},
        {"the newest: nothing to replay", id_of('d'), 15},
        {"the oldest: all after it", id_of('a'), 11},
        {"in the middle", id_of('c'), 13},
        {"held twice: after its oldest copy", id_of('b'), 12},
        {"unknown: everything held", id_of('z'), 10},
        {"a prefix of an id is not the id", id_of('a').substr(0, 20), 10},
        {"too long: everything held", std::string(max_last_event_id + 1, 'a'), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay_start(held, next, c.last_event_id), c.start);
    }
    EXPECT_EQ(replay_start({}, 0, id_of('a')), 0u);
    EXPECT_EQ(replay_start({}, 7, id_of('a')), 7u);  // nothing held: nothing to replay
}

TEST(ReplayLog, HoldsTheLastNAndReplaysThemAfterTheId) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    ReplayLog log(3);
    // Held even with no stream listening but the channel's own receiver gone.
    { auto drop = std::move(rx); }
    for (char h : std::string("abcde")) log.publish(tx, record(h));
    EXPECT_EQ(log.size(), 3u);

    auto ids = [](const std::vector<std::shared_ptr<const Message>>& v) {
        std::string out;
        for (const auto& m : v) out += m->payload.payment_hash->front();
        return out;
    };
    EXPECT_EQ(ids(log.subscribe(tx, id_of('c')).replay), "de");
    EXPECT_EQ(ids(log.subscribe(tx, id_of('a')).replay), "cde");  // too old: all held
    EXPECT_EQ(ids(log.subscribe(tx, std::nullopt).replay), "");

    auto s = log.subscribe(tx, id_of('d'));
    EXPECT_EQ(ids(s.replay), "e");
    log.publish(tx, record('f'));
    auto item = s.receiver.try_recv();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->index(), 0u);
    EXPECT_EQ(std::get<0>(*item)->id, id_of('f'));
    EXPECT_FALSE(s.receiver.try_recv());
}

// Subscribers join while another thread publishes: each one's replay followed by
// what its receiver gets is one unbroken run of the published sequence.
TEST(ReplayLog, ReplayAndLiveMeetWithoutGapOrDuplicate) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(4096);
    constexpr int total = 2000;
    ReplayLog log(total);
    std::atomic<bool> done{false};
    std::thread publisher([&, &tx = tx] {
        for (int i = 0; i < total; ++i) log.publish(tx, record('a', static_cast<std::uint64_t>(i)));
        done = true;
    });
    std::vector<ReplayLog::Subscription> subs;
    // "unknown": everything held.
    while (!done && subs.size() < 300) subs.push_back(log.subscribe(tx, "unknown"));
    publisher.join();

    for (auto& s : subs) {
        std::vector<std::uint64_t> seen;
        for (const auto& m : s.replay) seen.push_back(*m->payload.amount);
        while (auto item = s.receiver.try_recv()) {
            ASSERT_EQ(item->index(), 0u);
            seen.push_back(*std::get<0>(*item)->payload.amount);
        }
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(total));
        for (int i = 0; i < total; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i));
    }
}

// A resume reads the log itself: however many streams resume, each held notification
// exists once, not once per stream; the replay ends where the receiver's part begins.
TEST(ReplayLog, ResumesReadTheSharedLogWithoutCopies) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    auto log = std::make_shared<ReplayLog>(4);
    for (char h : std::string("abcd")) log->publish(tx, record(h));

    auto drain = [](ReplayLog::Cursor& c) {
        std::string out;
        while (auto m = c.next()) out += m->payload.payment_hash->front();
        return out;
    };
    auto probe = ReplayLog::resume(log, tx, "unknown");
    const auto oldest = probe.replay.next();
    ASSERT_TRUE(oldest);
    const auto owners = oldest.use_count();  // the log and `oldest`
    std::vector<ReplayLog::Resume> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(ReplayLog::resume(log, tx, "unknown"));
    EXPECT_EQ(oldest.use_count(), owners);
    EXPECT_EQ(drain(probe.replay), "bcd");
    EXPECT_EQ(drain(idle.front().replay), "abcd");

    auto after_b = ReplayLog::resume(log, tx, id_of('b'));
    auto live_only = ReplayLog::resume(log, tx, std::nullopt);
    log->publish(tx, record('e'));
    EXPECT_EQ(drain(after_b.replay), "cd");
    EXPECT_EQ(drain(live_only.replay), "");
    auto item = after_b.receiver.try_recv();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->index(), 0u);
    EXPECT_EQ(std::get<0>(*item)->id, id_of('e'));
}

// A stream that falls more than the log's capacity behind loses what the log dropped,
// and is told how much; it never receives a notification twice.
TEST(ReplayLog, AResumeBehindTheLogSkipsWhatItDropped) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    auto log = std::make_shared<ReplayLog>(3);
    for (char h : std::string("abc")) log->publish(tx, record(h));
    auto r = ReplayLog::resume(log, tx, "unknown");
    EXPECT_EQ(r.replay.next()->id, id_of('a'));
    for (char h : std::string("def")) log->publish(tx, record(h));  // a, b, c dropped
    EXPECT_FALSE(r.replay.next());
    EXPECT_EQ(r.replay.skipped(), 2u);

    auto partly = ReplayLog::resume(log, tx, "unknown");  // d e f
    EXPECT_EQ(partly.replay.next()->id, id_of('d'));
    log->publish(tx, record('g'));  // d dropped: e and f still come
    EXPECT_EQ(partly.replay.next()->id, id_of('e'));
    EXPECT_EQ(partly.replay.next()->id, id_of('f'));
    EXPECT_FALSE(partly.replay.next());
    EXPECT_EQ(partly.replay.skipped(), 0u);
}

}  // namespace
}  // namespace ostrand::notifications
