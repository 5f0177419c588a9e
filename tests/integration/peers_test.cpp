// The peer fixture itself: processes come up on loopback, the wallet's control API answers,
// a restarted relay returns on its port and the wallet finds it again, and stopped
// processes are gone. The peers' protocol behaviour is checked by tests/peers/selfcheck.mjs,
// run here as one test.
#include "support/http_client.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace ostrand::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(Peers, WalletReportsItsConnectionAndControlApiAnswers) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "both");

    EXPECT_TRUE(std::regex_match(relay.url, std::regex(R"(ws://127\.0\.0\.1:\d+)"))) << relay.url;
    EXPECT_TRUE(std::regex_match(wallet.wallet_pubkey, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(wallet.client_pubkey, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(wallet.uri.rfind("nostr+walletconnect://" + wallet.wallet_pubkey + "?", 0), 0u) << wallet.uri;
    EXPECT_NE(wallet.uri.find("relay=ws%3A%2F%2F127.0.0.1%3A" + std::to_string(relay.port)), std::string::npos);
    EXPECT_TRUE(std::regex_search(wallet.uri, std::regex("secret=[0-9a-f]{64}")));

    EXPECT_TRUE(wallet.requests().empty());
    EXPECT_TRUE(wallet.wait_ready(1s));
    auto status = wallet.status();
    EXPECT_EQ(status.at("encryption"), "both");
    ASSERT_EQ(status.at("relays").as_array().size(), 1u);

    wallet.script("pay_invoice", {{"error", {{"code", "PAYMENT_FAILED"}, {"message", "no route"}}}});
    wallet.reset();
    wallet.clear_requests();

    // "both" publishes a NIP-44 and a NIP-04 copy; the relay takes each.
    auto id = wallet.notify({{"notification_type", "payment_received"}, {"notification", {{"amount", 1000}}}});
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}")));
    auto published = wallet.publish({{"kind", 1}, {"content", "hello"}});
    EXPECT_EQ(published.at("accepted"), 1);
    EXPECT_EQ(std::string_view(published.at("event").at("pubkey").as_string()), wallet.wallet_pubkey);
    auto forged = wallet.publish({{"kind", 1}, {"content", "hello"}}, true);
    EXPECT_NE(std::string_view(forged.at("event").at("pubkey").as_string()), wallet.wallet_pubkey);
}

TEST(Peers, RelayRestartKeepsItsPortAndWalletReconnects) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = RelayProcess::start();
    auto wallet = WalletProcess::start({relay.url}, "nip44");
    const auto url = relay.url;
    const auto old_pid = relay.pid();

    relay.stop();
    EXPECT_FALSE(can_connect(relay.port));
    EXPECT_FALSE(wallet.wait_ready(300ms));

    relay.restart();
    EXPECT_EQ(relay.url, url);
    EXPECT_NE(relay.pid(), old_pid);
    EXPECT_TRUE(can_connect(relay.port));
    EXPECT_TRUE(wallet.wait_ready(10s));
}

TEST(Peers, AuthRelayAndFixedPortStart) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto first = RelayProcess::start();
    const auto port = first.port;
    first.stop();
    // The wallet authenticates itself; being ready means its subscription was accepted.
    auto relay = RelayProcess::start({.auth = true, .port = port});
    EXPECT_EQ(relay.port, port);
    EXPECT_TRUE(relay.auth);
    auto wallet = WalletProcess::start({relay.url}, "nip04");
    EXPECT_TRUE(wallet.wait_ready(10s));
}

TEST(Peers, StoppedProcessesAreGone) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    pid_t relay_pid, wallet_pid;
    std::uint16_t control_port;
    {
        auto relay = RelayProcess::start();
        auto wallet = WalletProcess::start({relay.url}, "nip44");
        relay_pid = relay.pid();
        wallet_pid = wallet.pid();
        control_port = wallet.control_port;
        wallet.stop();
        EXPECT_FALSE(wallet.running());
        EXPECT_THROW(wallet.requests(), PeerError);
    }  // the relay ends in its destructor
    EXPECT_FALSE(process_exists(relay_pid));
    EXPECT_FALSE(process_exists(wallet_pid));
    EXPECT_FALSE(can_connect(control_port));
}

TEST(Peers, StartFailureIsReported) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto taken = RelayProcess::start();
    EXPECT_THROW(RelayProcess::start({.port = taken.port}), PeerError);
}

// Relay and wallet against an independent nostr-tools client: NIP-01 filters (tags applied
// live, no subscription eviction, no result cache), NIP-42, and every scripted behaviour.
TEST(Peers, SelfCheck) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto check = ChildProcess::spawn({"node", std::string(OSTRAND_SOURCE_DIR) + "/tests/peers/selfcheck.mjs"}, 120s);
    EXPECT_EQ(check.first_line(), "selfcheck: all passed");
}

}  // namespace
}  // namespace ostrand::test
