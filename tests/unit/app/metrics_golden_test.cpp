// Every module's metrics rendered together, as the operations port shows them.

#include "common/metrics.hpp"
#include "http/metrics.hpp"
#include "notifications/metrics.hpp"
#include "routes/router.hpp"
#include "wallet/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrand::metrics {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps line endings as they are, so the comparison really is byte for byte. A file
// that cannot be opened yields an empty string, so a missing golden file shows up as a mismatch in
// the test and not as an error of its own.
std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(OSTRAND_SOURCE_DIR) + "/tests/unit/app/data/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole exposition for a known set of counts, byte for byte.
TEST(MetricsRender, Golden) {
    Registry r;
    // The main port: the service's route labels, counted by their place in the table.
    const Router router = make_router(nullptr);
    http::Metrics main_port(router.route_labels());
    // Finds a label's index from its position in the same list that main_port was built from. The
    // label must be spelled exactly as in the table: an absent one would give the table's size,
    // not an error.
    auto route = [&](std::string_view label) {
        const auto labels = router.route_labels();
        return static_cast<http::RouteIndex>(std::find(labels.begin(), labels.end(), label) - labels.begin());
    };
    r.add(main_port);
    // Two opened and one closed leave one open, so a running total and a current level cannot be
    // mistaken for each other.
    main_port.connection_opened();
    main_port.connection_opened();
    main_port.connection_closed();
    main_port.stream_opened();
    main_port.request(route("/balance"), http::Method::get, 200);
    main_port.request(route("/balance"), http::Method::get, 200);
    main_port.request(route("/invoice/{payment_hash}"), http::Method::head, 500);
    main_port.request(http::no_route, http::Method::other, 418);
    main_port.request(route("/events"), http::Method::get, 200);
    // Durations are recorded apart from requests: /events has a request and no duration, while
    // no_route gets a duration of zero.
    main_port.duration(route("/balance"), 3ms);
    main_port.duration(route("/balance"), 20ms);
    main_port.duration(route("/invoice/{payment_hash}"), 40s);
    main_port.duration(http::no_route, 0ns);
    wallet::Metrics wallet_counts;
    r.add(wallet_counts);
    // The wallet and its relays.
    {
        using namespace wallet;
        auto& w = wallet_counts;
        w.request(WalletMethod::get_balance, WalletOutcome::ok, 15ms);
        w.request(WalletMethod::pay_invoice, WalletOutcome::payment_failed, 250ms);
        w.request(WalletMethod::pay_invoice, WalletOutcome::timeout, 30s);
        w.set_encryption(Encryption::nip44_v2);
        // The order here gives the indexes 0 and 1 used below. The second address holds a quote, a
        // backslash and a newline, which the Prometheus text format requires to be escaped in a
        // label value.
        w.define_relays({"wss://relay.example/", "ws://we\"ird\\relay\n"});
        w.relay_state(0, true);
        // Relay 1 comes up and goes down again, so it ends disconnected beside a connected relay
        // 0.
        w.relay_state(1, true);
        w.relay_state(1, false);
        w.relay_auth_answered(0);
        w.relay_event_dropped(1, DropReason::wrong_author);
        w.relay_event_dropped(1, DropReason::undecodable);
    }
    // Notifications and the webhook.
    notifications::Metrics n;
    using N = notifications::Metrics;
    n.received(N::NotificationType::payment_received);
    n.received(N::NotificationType::payment_received);
    n.received(N::NotificationType::hold_invoice_accepted);
    n.relayed();
    n.relayed();
    n.streamed();
    n.streamed();
    n.streamed();
    n.lagged(N::Receiver::event_stream, 70);
    n.webhook_attempt(N::WebhookOutcome::delivered);
    n.webhook_attempt(N::WebhookOutcome::failed);
    n.webhook_retry();
    n.set_webhook_queue_length(4);
    r.add(n);

    // Fixed figures stand in for those of the running process, which would change the text on
    // every run. The start time needs more than the six significant digits a C++ stream prints by
    // default.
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
    // In an update run the file has just been written from this same text, so the comparison
    // passes whatever changed. The temporary stream is closed at the end of its statement, before
    // the file is read here.
    EXPECT_EQ(text, read_golden("metrics.golden"));
}

}  // namespace
}  // namespace ostrand::metrics
