// Every module's metrics rendered together, as the operations port shows them.

#include "common/metrics.hpp"
#include "wallet/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrand::metrics {
namespace {

using namespace std::chrono_literals;

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(OSTRAND_SOURCE_DIR) + "/tests/unit/app/data/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole exposition for a known set of counts, byte for byte.
TEST(MetricsRender, Golden) {
    Registry r;
    wallet::Metrics wallet_counts;
    r.add(wallet_counts);
    // The main port.
    r.connection_opened();
    r.connection_opened();
    r.connection_closed();
    r.stream_opened();
    r.http_request(Route::balance, Method::get, 200);
    r.http_request(Route::balance, Method::get, 200);
    r.http_request(Route::invoice_get, Method::head, 500);
    r.http_request(Route::unmatched, Method::other, 418);
    r.http_request(Route::events, Method::get, 200);
    r.http_duration(Route::balance, 3ms);
    r.http_duration(Route::balance, 20ms);
    r.http_duration(Route::invoice_get, 40s);
    r.http_duration(Route::unmatched, 0ns);
    // The wallet and its relays.
    {
        using namespace wallet;
        auto& w = wallet_counts;
        w.request(WalletMethod::get_balance, WalletOutcome::ok, 15ms);
        w.request(WalletMethod::pay_invoice, WalletOutcome::payment_failed, 250ms);
        w.request(WalletMethod::pay_invoice, WalletOutcome::timeout, 30s);
        w.set_encryption(Encryption::nip44_v2);
        w.define_relays({"wss://relay.example/", "ws://we\"ird\\relay\n"});
        w.relay_state(0, true);
        w.relay_state(1, true);
        w.relay_state(1, false);
        w.relay_auth_answered(0);
        w.relay_event_dropped(1, DropReason::wrong_author);
        w.relay_event_dropped(1, DropReason::undecodable);
    }
    // Notifications and the webhook.
    r.notification_received(NotificationType::payment_received);
    r.notification_received(NotificationType::payment_received);
    r.notification_received(NotificationType::hold_invoice_accepted);
    r.notification_relayed();
    r.notification_relayed();
    r.notification_streamed();
    r.notification_streamed();
    r.notification_streamed();
    r.lagged(Receiver::event_stream, 70);
    r.webhook_attempt(WebhookOutcome::delivered);
    r.webhook_attempt(WebhookOutcome::failed);
    r.webhook_retry();
    r.set_webhook_queue_length(4);

    ProcessStats process;
    process.cpu_seconds = 1.25;
    process.resident_memory_bytes = 17825792;
    process.virtual_memory_bytes = 123456789;
    process.open_fds = 12;
    process.max_fds = 1048576;
    process.start_time_seconds = 1765900000.5;
    const auto text = render(r, {.version = "1.2.3", .process = process});
    // OSTRAND_UPDATE_GOLDEN=1 writes the file anew; review the difference before keeping it.
    if (std::getenv("OSTRAND_UPDATE_GOLDEN"))
        std::ofstream(std::string(OSTRAND_SOURCE_DIR) + "/tests/unit/app/data/metrics.golden",
                      std::ios::binary)
            << text;
    EXPECT_EQ(text, read_golden("metrics.golden"));
}

}  // namespace
}  // namespace ostrand::metrics
