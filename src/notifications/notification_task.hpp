#pragma once
// The notification task: listens to the wallet's notifications for the life of the
// process and sends each one, as a Message, into the notification broadcast channel.

#include "notifications/catch_up.hpp"
#include "notifications/metrics.hpp"
#include "notifications/payload.hpp"
#include "notifications/replay.hpp"
#include "wallet/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <memory>
#include <string_view>

namespace ostrand::notifications {
class Journal;
}  // namespace ostrand::notifications

namespace ostrand::notifications {

// The handler's work for one notification: build the record, send it without
// waiting, and log at DEBUG when nobody is subscribed (the record is then dropped).
// With a replay log (OSTRAND_SSE_REPLAY), the record carries its event id line and
// is held in the log as it is sent. With catch-up on, a notification whose id
// `seen` holds already (a catch-up pass recovered it first) is dropped, and any
// other is recorded there. `replay` and `seen` may be null. Counts what it
// received and relayed into `metrics`. Always answers go_on. Any thread; never
// blocks.
// With a store (`journal`), the record is kept there instead and published once
// stored, by the journal's feed, through publish().
wallet::Flow relay_notification(Metrics& metrics, const Sender& sender, ReplayLog* replay, catch_up::Seen* seen,
                                const wallet::Notification& n, Journal* journal = nullptr);

// Sends a record to the event streams and the webhook (held in the replay log when
// there is one) and counts it as relayed when anyone listened.
void publish(Metrics& metrics, const Sender& sender, ReplayLog* replay, std::shared_ptr<const Message> message);

// The completion of a detached notification task: an exception is a bug, written as
// ERROR "<what> exited: <reason>"; the task is over either way.
void report_exit(std::exception_ptr e, std::string_view what);

// Starts the detached task. It runs the wallet's notification loop once; when the
// loop ends with an error it writes one ERROR line, and either way relaying is over
// (nothing restarts it). The task keeps `wallet` and `sender` until it ends;
// `metrics` must outlive it.
void start_notification_task(boost::asio::any_io_executor ex,
                             std::shared_ptr<wallet::Wallet> wallet, Sender sender, Metrics& metrics,
                             std::shared_ptr<ReplayLog> replay = nullptr,
                             std::shared_ptr<catch_up::Seen> seen = nullptr,
                             std::shared_ptr<Journal> journal = nullptr);

}  // namespace ostrand::notifications
