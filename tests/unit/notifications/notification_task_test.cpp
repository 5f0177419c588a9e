/*
 * Checks the task that takes notifications from a wallet and sends each as a message to the
 * receivers of a broadcast channel. A scripted wallet feeds the task's handler and then ends with
 * a chosen result, while run_task drives the io_context until no work is left. When it returns,
 * the channel, the captured log, the metrics and the wallet's recorded answers are final, so the
 * tests read them without locks or waits. Receivers and log captures are set up before the run.
 */
#include "notifications/notification_task.hpp"

#include "captured_log.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrand::notifications {
namespace {

namespace net = boost::asio;
using wallet::Error;
using wallet::Result;

// A wallet whose notification loop hands over a fixed script, then ends with
// `outcome`. Every request fails: the task must not make any.
class ScriptedWallet final : public wallet::Wallet {
public:
    // `outcome` is either success or an Error; it is returned only after the whole script has been
    // handed over.
    ScriptedWallet(std::vector<wallet::Notification> script, Result<void> outcome)
        : script_(std::move(script)), outcome_(std::move(outcome)) {}

    // Tests keep their own shared pointer to the wallet and read this after the run.
    std::vector<wallet::Flow> answers;  // what the handler said, in order

    net::awaitable<Result<void>> handle_notifications(NotificationHandler handler) override {
        // An answer is recorded but does not end the loop, so a wrong one shows up in `answers`
        // and not as missing messages.
        for (const auto& n : script_) answers.push_back(handler(n));
        co_return outcome_;
    }

    net::awaitable<Result<void>> subscribe_notifications() override { co_return unused(); }
    net::awaitable<Result<wallet::GetInfoResult>> get_info() override { co_return unused(); }
    net::awaitable<Result<wallet::GetBalanceResult>> get_balance() override { co_return unused(); }
    net::awaitable<Result<wallet::PayInvoiceResult>> pay_invoice(wallet::PayInvoiceRequest) override {
        co_return unused();
    }
    net::awaitable<Result<wallet::MakeInvoiceResult>> make_invoice(wallet::MakeInvoiceRequest) override {
        co_return unused();
    }
    net::awaitable<Result<wallet::Transaction>> lookup_invoice(wallet::LookupInvoiceRequest) override {
        co_return unused();
    }
    net::awaitable<Result<wallet::ListTransactionsResult>> list_transactions(
        wallet::ListTransactionsRequest) override {
        co_return unused();
    }
    // Nothing to stop: the loop ends by itself after the script.
    void shutdown() override {}

private:
    static Error unused() {
        // ADD_FAILURE marks the test as failed without leaving the function, so an Error can still
        // be returned; it converts to the Result of whichever request was made.
        ADD_FAILURE() << "the notification task made a wallet request";
        return Error::unexpected_result();
    }
    std::vector<wallet::Notification> script_;
    Result<void> outcome_;
};

// Sets only a few fields. Hashes such as "h1" are not 64 hex digits, so the message id falls back
// to a SHA-256 of the JSON; the tests here compare the JSON and not the id.
wallet::Notification payment(wallet::NotificationType type, std::string hash) {
    wallet::PaymentNotification p;
    p.invoice = "lnbc";
    p.preimage = "pre";
    p.payment_hash = std::move(hash);
    p.amount = 1000;
    p.settled_at = 1700000000;
    return {type, p};
}

// The deadline is a field that payments lack, so a script mixing both kinds covers both bodies.
wallet::Notification hold(std::string hash) {
    wallet::HoldInvoiceNotification h;
    h.invoice = "lnbc";
    h.payment_hash = std::move(hash);
    h.settle_deadline = 42;
    return {wallet::NotificationType::hold_invoice_accepted, h};
}

std::vector<std::string> drain(Receiver& rx) {
    std::vector<std::string> got;
    // try_recv does not wait: an empty optional means nothing is there now. Alternative 0 is a
    // message; the others, such as Closed, end the reading too, so a receiver that had lagged
    // would return too few records.
    while (auto item = rx.try_recv()) {
        auto* m = std::get_if<0>(&*item);
        if (!m) break;
        got.push_back((*m)->json);
    }
    return got;
}

// Runs the task to its end on a fresh io_context; `metrics` gets its counts.
void run_task(std::shared_ptr<ScriptedWallet> wallet, Sender sender, Metrics& metrics) {
    net::io_context ioc;
    start_notification_task(ioc.get_executor(), std::move(wallet), std::move(sender), metrics);
    // Returns only when the task has finished, so the script must come to an end. `metrics` is
    // passed by reference and has to outlive this call.
    ioc.run();
}
// For tests that do not look at the counts.
void run_task(std::shared_ptr<ScriptedWallet> wallet, Sender sender) {
    Metrics metrics;
    run_task(std::move(wallet), std::move(sender), metrics);
}

std::string rendered(const Metrics& m) {
    std::string out;
    metrics::TextWriter w(out);
    m.render(w);
    return out;
}

TEST(NotificationTask, EveryReceiverGetsEveryRecordInOrder) {
    const std::vector<wallet::Notification> script = {
        payment(wallet::NotificationType::payment_received, "h1"),
        hold("h2"),
        payment(wallet::NotificationType::payment_sent, "h3"),
    };
    std::vector<std::string> want;
    // Expected texts come from the same conversion the payload tests check, so this test is about
    // delivery and order, not format.
    for (const auto& n : script) want.push_back(to_json(NotificationPayload::from_wallet_notification(n)));

    // Nothing is read until the run is over, so the capacity has to hold the whole script.
    auto [tx, first] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    auto second = tx.subscribe();
    auto wallet = std::make_shared<ScriptedWallet>(script, Result<void>{});
    // The lowest level, so that a line at any level would be caught.
    log::Capture capture("ostrand=trace");
    run_task(wallet, tx);

    EXPECT_EQ(drain(first), want);
    EXPECT_EQ(drain(second), want);
    EXPECT_EQ(wallet->answers, std::vector<wallet::Flow>(3, wallet::Flow::go_on));
    EXPECT_EQ(testing_log::lines(capture), std::vector<std::string>{});  // success ends silently
}

TEST(NotificationTask, NoReceiverIsLoggedAtDebugAndRelayingGoesOn) {
    // A structured binding cannot be destroyed early by itself, so the receiver is moved into a
    // variable whose block ends at once. That leaves the channel without receivers before the run.
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    { auto dropped = std::move(rx); }
    auto wallet = std::make_shared<ScriptedWallet>(
        std::vector{payment(wallet::NotificationType::payment_received, "a"), hold("b")},
        Result<void>{});
    log::Capture capture("ostrand=debug");
    run_task(wallet, tx);

    // One line for each of the two notifications: the task does not stop at the first send that
    // reaches nobody.
    EXPECT_EQ(testing_log::lines(capture),
              std::vector<std::string>(2, "DEBUG ostrand: no active SSE subscribers: channel closed"));
    EXPECT_EQ(wallet->answers, std::vector<wallet::Flow>(2, wallet::Flow::go_on));
}

TEST(NotificationTask, NoReceiverWritesNothingAtTheDefaultFilter) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    { auto dropped = std::move(rx); }
    // The same situation as above, but the debug line is below this filter.
    log::Capture capture(log::default_filter);
    run_task(std::make_shared<ScriptedWallet>(
                 std::vector{payment(wallet::NotificationType::payment_sent, "a")}, Result<void>{}),
             tx);
    EXPECT_EQ(testing_log::lines(capture), std::vector<std::string>{});
}

TEST(NotificationTask, LoopErrorIsLoggedOnceAndTheTaskLetsGoOfTheChannel) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
    auto wallet = std::make_shared<ScriptedWallet>(
        std::vector{payment(wallet::NotificationType::payment_received, "a")},
        Error(wallet::errc::encryption, "invalid MAC"));
    log::Capture capture(log::default_filter);
    {
        // The task gets a copy of the sender, and the test keeps `tx`. That makes it possible to
        // tell below whether the task released its own.
        auto task_sender = tx;
        run_task(wallet, std::move(task_sender));
    }
    EXPECT_EQ(testing_log::lines(capture),
              std::vector<std::string>{"ERROR ostrand: notification handler exited: invalid MAC"});
    // The record sent before the error still arrived; afterwards only our own
    // sender keeps the channel open.
    EXPECT_EQ(drain(rx).size(), 1u);
    // Empty but not closed, because `tx` is still alive.
    EXPECT_FALSE(rx.try_recv());
    { auto last = std::move(tx); }
    // With `tx` gone, Closed can appear only if the task holds no sender any more; a leftover copy
    // would give an empty result here.
    auto end = rx.try_recv();
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(*end));
}

// Every notification counts as received, by its type; only those that reached a
// receiver count as relayed.
TEST(NotificationTask, CountsEveryReceivedNotificationButOnlyRelayedOnesAsRelayed) {
    // Two received, one hold and no sent payment, so a count put under the wrong type would show.
    const std::vector<wallet::Notification> script = {
        payment(wallet::NotificationType::payment_received, "h1"),
        payment(wallet::NotificationType::payment_received, "h2"),
        hold("h3"),
    };
    struct Case {
        const char* name;
        bool listening;
        const char* relayed;
    };
    for (const auto& c : {Case{"a receiver listens", true, "ostrand_notifications_relayed_total 3\n"},
                          Case{"nobody listens", false, "ostrand_notifications_relayed_total 0\n"}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = broadcast::channel<std::shared_ptr<const Message>>(channel_capacity);
        // Keeps the receiver alive through the run in the listening case; in the other it is
        // dropped before the task starts.
        std::optional<Receiver> kept;
        if (c.listening) kept.emplace(std::move(rx));
        else { auto dropped = std::move(rx); }
        Metrics metrics;
        run_task(std::make_shared<ScriptedWallet>(script, Result<void>{}), tx, metrics);
        const auto text = rendered(metrics);
        // The received counts are the same in both cases. The line break in the searched text
        // makes the number match in full, so 2 does not match 20.
        EXPECT_NE(text.find("ostrand_notifications_received_total{type=\"payment_received\"} 2\n"), std::string::npos);
        EXPECT_NE(text.find("ostrand_notifications_received_total{type=\"hold_invoice_accepted\"} 1\n"),
                  std::string::npos);
        EXPECT_NE(text.find("ostrand_notifications_received_total{type=\"payment_sent\"} 0\n"), std::string::npos);
        // All three are relayed with a receiver and none without.
        EXPECT_NE(text.find(c.relayed), std::string::npos);
    }
}

}  // namespace
}  // namespace ostrand::notifications
