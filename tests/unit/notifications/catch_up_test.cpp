#include "notifications/catch_up.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrand::notifications::catch_up {
namespace {

std::string hash_of(int n) {
    std::string h = std::to_string(n);
    return std::string(64 - h.size(), '0') + h;
}

wallet::Transaction settled(int n, wallet::TransactionType type = wallet::TransactionType::incoming) {
    wallet::Transaction tx;
    tx.type = type;
    tx.state = wallet::TransactionState::settled;
    tx.invoice = "lnbc" + std::to_string(n);
    tx.preimage = std::string(64, 'a');
    tx.payment_hash = hash_of(n);
    tx.amount = 1000u * static_cast<unsigned>(n);
    tx.created_at = 1000u + static_cast<unsigned>(n);
    tx.settled_at = 2000u + static_cast<unsigned>(n);
    return tx;
}

// Newest first, as list_transactions answers: n = last ... first.
std::vector<wallet::Transaction> page_of(int last, int first) {
    std::vector<wallet::Transaction> page;
    for (int n = last; n >= first; --n) page.push_back(settled(n));
    return page;
}

TEST(CatchUp, NotificationOfATransaction) {
    auto in = notification_of(settled(7));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->type, wallet::NotificationType::payment_received);
    EXPECT_EQ(id_of(*in), "payment_received_" + hash_of(7));
    auto out = notification_of(settled(8, wallet::TransactionType::outgoing));
    ASSERT_TRUE(out);
    EXPECT_EQ(id_of(*out), "payment_sent_" + hash_of(8));
    const auto& p = std::get<wallet::PaymentNotification>(out->body);
    EXPECT_EQ(p.amount, 8000u);
    EXPECT_EQ(p.settled_at, 2008u);
    EXPECT_EQ(p.invoice, "lnbc8");

    auto pending = settled(9);
    pending.state = wallet::TransactionState::pending;
    EXPECT_FALSE(notification_of(pending));
    auto no_type = settled(10);
    no_type.type.reset();
    EXPECT_FALSE(notification_of(no_type));
}

TEST(CatchUp, PagesFromTheWindowByOffset) {
    Pass pass({.window_seconds = 3600, .page_size = 10, .max_pages = 5}, 100'000, false);
    auto first = pass.next_request();
    EXPECT_EQ(first.from, 100'000u - 3600);
    EXPECT_EQ(first.limit, 10u);
    EXPECT_EQ(first.offset, 0u);
    Seen seen;
    pass.on_page(page_of(20, 11), seen);
    EXPECT_FALSE(pass.done());
    EXPECT_EQ(pass.next_request().offset, 10u);
}

TEST(CatchUp, BaselineRecordsAndAnnouncesNothing) {
    Seen seen;
    Pass baseline({.window_seconds = 3600, .page_size = 3, .max_pages = 10}, 100'000, true);
    EXPECT_TRUE(baseline.on_page(page_of(6, 4), seen).empty());
    EXPECT_FALSE(baseline.done());  // a baseline reads on, even past what it has seen
    EXPECT_TRUE(baseline.on_page(page_of(3, 2), seen).empty());
    EXPECT_TRUE(baseline.done());  // a short page is the end

    // The next pass announces only what came since, oldest first, and stops at the
    // first page with nothing new.
    Pass later({.window_seconds = 3600, .page_size = 3, .max_pages = 10}, 100'100, false);
    auto news = later.on_page(page_of(8, 6), seen);
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(id_of(news[0]), "payment_received_" + hash_of(7));
    EXPECT_EQ(id_of(news[1]), "payment_received_" + hash_of(8));
    EXPECT_FALSE(later.done());
    EXPECT_TRUE(later.on_page(page_of(5, 3), seen).empty());
    EXPECT_TRUE(later.done());
}

TEST(CatchUp, LiveAndRecoveredCopiesAreOneNotification) {
    Seen seen;
    // Announced live first: the pass does not repeat it.
    EXPECT_TRUE(seen.insert("payment_received_" + hash_of(2)));
    Pass pass({.window_seconds = 3600, .page_size = 10, .max_pages = 10}, 100'000, false);
    auto news = pass.on_page(page_of(3, 1), seen);
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(id_of(news[0]), "payment_received_" + hash_of(1));
    EXPECT_EQ(id_of(news[1]), "payment_received_" + hash_of(3));
    // Recovered first: the live copy finds it seen.
    EXPECT_FALSE(seen.insert("payment_received_" + hash_of(3)));
}

TEST(CatchUp, PaymentsSettledBeforeTheCutoffCountAsSeen) {
    // A store's baseline (or its retention) at settlement time 2005: 1..4 settled
    // before it, 5..8 at or after it. A payment without a settlement time is judged
    // by its creation time (1000 + n).
    Seen seen;
    Pass pass({.window_seconds = 3600, .page_size = 10, .max_pages = 10}, 100'000, false, 2005);
    auto page = page_of(8, 1);
    page[0].settled_at.reset();  // payment 8: created at 1008, before the cutoff
    auto news = pass.on_page(page, seen);
    std::vector<std::string> ids;
    for (const auto& n : news) ids.push_back(id_of(n));
    EXPECT_EQ(ids, (std::vector<std::string>{"payment_received_" + hash_of(5), "payment_received_" + hash_of(6),
                                             "payment_received_" + hash_of(7)}));
    EXPECT_FALSE(seen.contains("payment_received_" + hash_of(4)));

    // A page with nothing past the cutoff is a page of nothing new: the pass ends.
    Pass older({.window_seconds = 3600, .page_size = 4, .max_pages = 10}, 100'000, false, 2005);
    EXPECT_TRUE(older.on_page(page_of(4, 1), seen).empty());
    EXPECT_TRUE(older.done());
}

TEST(CatchUp, APassAfterAFailedOneReadsOnPastWhatItSaw) {
    Seen seen;
    Pass failed({.window_seconds = 3600, .page_size = 3, .max_pages = 10}, 100'000, false);
    EXPECT_EQ(failed.on_page(page_of(9, 7), seen).size(), 3u);  // then page 2 failed
    Pass next({.window_seconds = 3600, .page_size = 3, .max_pages = 10}, 100'000, false, 0, true);
    EXPECT_TRUE(next.on_page(page_of(9, 7), seen).empty());
    EXPECT_FALSE(next.done());  // not the end: page 2 was never read
    EXPECT_EQ(next.on_page(page_of(6, 5), seen).size(), 2u);
    EXPECT_TRUE(next.done());
}

TEST(CatchUp, PagesPerPassAreBounded) {
    Seen seen;
    Pass pass({.window_seconds = 3600, .page_size = 2, .max_pages = 3}, 100'000, false);
    int page = 0;
    while (!pass.done()) {
        pass.on_page(page_of(100 - 2 * page, 99 - 2 * page), seen);
        ++page;
    }
    EXPECT_EQ(page, 3);
}

TEST(CatchUp, SeenForgetsTheOldestPastItsBound) {
    Seen seen(2);
    EXPECT_TRUE(seen.insert("a"));
    EXPECT_TRUE(seen.insert("b"));
    EXPECT_FALSE(seen.insert("a"));
    EXPECT_TRUE(seen.insert("c"));
    EXPECT_FALSE(seen.contains("a"));
    EXPECT_TRUE(seen.contains("b"));
    EXPECT_TRUE(seen.contains("c"));
}

}  // namespace
}  // namespace ostrand::notifications::catch_up
