#pragma once
// The catch-up task: runs catch-up passes at start, after a relay reconnected, and
// every `interval`, while the wallet offers list_transactions. What a pass recovers
// goes where live notifications go (event streams, webhook, replay).

#include "notifications/catch_up.hpp"
#include "notifications/catch_up_metrics.hpp"
#include "notifications/metrics.hpp"
#include "notifications/payload.hpp"
#include "notifications/replay.hpp"
#include "wallet/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace ostrand::notifications {
class Journal;
}  // namespace ostrand::notifications
namespace ostrand::store {
class Store;
}  // namespace ostrand::store

namespace ostrand::notifications {

struct CatchUpOptions {
    catch_up::Settings pass;
    std::chrono::seconds interval{300};  // 0: no timer, only start and reconnections
    std::shared_ptr<Journal> journal;     // with a store: what a pass recovers is kept there
    // With a store: "seen" is what it keeps, and its baseline (taken by the first pass
    // on the database) outlives restarts. Payments older than `retention` count as
    // seen too: their notifications may have been deleted.
    std::shared_ptr<store::Store> store;
    std::chrono::seconds retention{0};
    CatchUpMetrics* metrics = nullptr;
};

// Detached, for the life of the process. `seen` is the set the live path shares;
// what a pass recovers is counted into `metrics` as a live notification is.
void start_catch_up_task(boost::asio::any_io_executor ex, std::shared_ptr<wallet::Wallet> wallet, Sender sender,
                         Metrics& metrics,
                         std::shared_ptr<ReplayLog> replay, std::shared_ptr<catch_up::Seen> seen,
                         CatchUpOptions options);

}  // namespace ostrand::notifications
