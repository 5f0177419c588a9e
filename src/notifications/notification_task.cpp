/*
 * Carries notifications from the wallet's loop to whoever listens. start_notification_task()
 * spawns listen(), whose handler calls relay_notification() for each one; that counts it, builds
 * the record and drops a repeat. The record then goes either to the journal, whose feed publishes
 * it later, or straight to publish(), which sends it through the replay log when there is one.
 */
#include "notifications/notification_task.hpp"

#include "notifications/journal.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>
#include <variant>

namespace ostrand::notifications {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "ostrand";

net::awaitable<void> listen(std::shared_ptr<wallet::Wallet> wallet, Sender sender, Metrics& metrics,
                            std::shared_ptr<ReplayLog> replay, std::shared_ptr<catch_up::Seen> seen,
                            std::shared_ptr<Journal> journal) {
    // `sender`, `replay`, `seen` and `journal` live in this frame, which outlives every
    // handler call.
    auto handler = [&sender, &metrics, &replay, &seen, &journal](const wallet::Notification& n) {
        return relay_notification(metrics, sender, replay.get(), seen.get(), n, journal.get());
    };
    auto result = co_await wallet->handle_notifications(handler);
    if (!result) log::error(target, "notification handler exited: {}", result.error().text());
}

// Mapped by name, not cast, so the two enums need not list their values in the same order. The
// return after the switch serves a value that is no enumerator, which is counted as
// payment_received.
Metrics::NotificationType counted_type(wallet::NotificationType t) {
    using Type = Metrics::NotificationType;
    switch (t) {
        case wallet::NotificationType::payment_received: return Type::payment_received;
        case wallet::NotificationType::payment_sent: return Type::payment_sent;
        case wallet::NotificationType::hold_invoice_accepted: return Type::hold_invoice_accepted;
    }
    return Type::payment_received;
}

}  // namespace

wallet::Flow relay_notification(Metrics& metrics, const Sender& sender, ReplayLog* replay, catch_up::Seen* seen,
                                const wallet::Notification& n, Journal* journal) {
    // Counted before the repeat check: with `seen`, a notification that comes twice adds 2 here
    // but is passed on once.
    metrics.received(counted_type(n.type));
    auto message = Message::make(NotificationPayload::from_wallet_notification(n), replay != nullptr);
    // Reads the id, so it has to come before the moves below, which leave `message` null.
    if (seen && !seen->insert(message->id)) {
        log::debug(target, "notification {} was announced already", message->id);
        return wallet::Flow::go_on;
    }
    if (journal) journal->keep(std::move(message));
    else publish(metrics, sender, replay, std::move(message));
    return wallet::Flow::go_on;
}

void publish(Metrics& metrics, const Sender& sender, ReplayLog* replay, std::shared_ptr<const Message> message) {
    // ReplayLog::publish() holds the record before it sends it. One that nobody was listening for
    // is therefore not counted as relayed, yet a stream that resumes later can still get it.
    auto sent = replay ? replay->publish(sender, std::move(message)) : sender.send(std::move(message));
    if (std::holds_alternative<Sender::SendError>(sent))
        log::debug(target, "no active SSE subscribers: {}", "channel closed");
    else
        metrics.relayed();
}

void report_exit(std::exception_ptr e, std::string_view what) {
    if (!e) return;
    try {
        // Rethrowing is how the text behind an exception_ptr is reached; the last handler covers
        // what does not derive from std::exception.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::error(target, "{} exited: {}", what, ex.what());
    } catch (...) {
        log::error(target, "{} exited: {}", what, "unknown exception");
    }
}

void start_notification_task(net::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet,
                             Sender sender, Metrics& metrics, std::shared_ptr<ReplayLog> replay,
                             std::shared_ptr<catch_up::Seen> seen, std::shared_ptr<Journal> journal) {
    // The shared pointers and the sender move into the coroutine's frame and live as long as it
    // does; `metrics` goes in as a bare reference.
    net::co_spawn(ex,
                  listen(std::move(wallet), std::move(sender), metrics, std::move(replay), std::move(seen),
                         std::move(journal)),
                  // A bug, not a wallet failure: relaying is over all the same.
                  [](std::exception_ptr e) { report_exit(e, "notification handler"); });
}

}  // namespace ostrand::notifications
