// Secrets in addresses and hostile text from peers, through the real executable at
// trace level in both log formats: relay URLs with credentials in every part, a
// webhook at a secret path, a relay that sends line feeds. No secret shows, and every
// event stays one line.

#include "support/http_client.hpp"
#include "support/http_receiver.hpp"
#include "support/ostrand_process.hpp"
#include "support/peers.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrand {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each part of either URL that may carry a credential carries one; a relay's path is
// shown (it tells relays on one host apart), a webhook's is not.
const std::vector<std::string> secrets = {"RELAYUSER", "RELAYPASS", "RELAYQUERYSECRET",
                                          "RELAYFRAGSECRET", "HOOKUSER", "HOOKPASS", "HOOKPATHSECRET",
                                          "HOOKQUERYSECRET", "HOOKFRAGSECRET"};
const std::string forged = "2025-01-31T12:00:00.000000Z ERROR ostrand: FORGED";

std::string percent_encoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The wallet's URI with its relay replaced by `relay`.
std::string with_relay(const test::WalletProcess& wallet, const std::string& relay) {
    const auto at = wallet.uri.find("&secret=");
    return "nostr+walletconnect://" + wallet.wallet_pubkey + "?relay=" + percent_encoded(relay) +
           wallet.uri.substr(at);
}

class LogSecrets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::peers_available()) return;
        try {
            relay_ = std::make_unique<test::RelayProcess>(test::RelayProcess::start({.control = true}));
            wallet_ = std::make_unique<test::WalletProcess>(test::WalletProcess::start({relay_->url}));
        } catch (const std::exception& e) {
            start_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        wallet_.reset();
        relay_.reset();
    }
    void SetUp() override {
        OSTRAND_SKIP_WITHOUT_PEERS();
        ASSERT_TRUE(wallet_) << start_error_;
    }

    static inline std::unique_ptr<test::RelayProcess> relay_;
    static inline std::unique_ptr<test::WalletProcess> wallet_;
    static inline std::string start_error_;
};

TEST_F(LogSecrets, NoSecretAndNoForgedLineInEitherFormat) {
    for (const std::string format : {"text", "json"}) {
        SCOPED_TRACE(format);
        test::HttpReceiver hook(200);
        test::HttpReceiver elsewhere(200);
        // A failed delivery names the address: refuse it a redirect to another port.
        hook.redirect("/services/HOOKPATHSECRET?token=HOOKQUERYSECRET", 307, elsewhere.url("/x"));
        const std::string relay = "ws://RELAYUSER:RELAYPASS@127.0.0.1:" + std::to_string(relay_->port) +
                                  "/RELAYPATHSECRET?token=RELAYQUERYSECRET#RELAYFRAGSECRET";
        const std::string webhook = "http://HOOKUSER:HOOKPASS@127.0.0.1:" + std::to_string(hook.port()) +
                                    "/services/HOOKPATHSECRET?token=HOOKQUERYSECRET#HOOKFRAGSECRET";
        const auto port = test::free_port();
        test::OstrandProcess service({"NWC_URI=" + with_relay(*wallet_, relay), "NO_COLOR=1",
                                      "PORT=" + std::to_string(port), "OSTRAND_BIND=127.0.0.1",
                                      "OSTRAND_LOG=ostrand=trace,nwc=trace", "OSTRAND_LOG_FORMAT=" + format,
                                      "WEBHOOK_URL=" + webhook});
        ASSERT_TRUE(service.wait_until_serving(port, 15s, "127.0.0.1")) << service.out() << service.err();

        // A request through the relay, a delivery refused a redirect, a relay notice
        // with line feeds, then a lost and regained connection.
        test::HttpClient client(port);
        EXPECT_EQ(client.request("GET", "/balance").status, 200);
        wallet_->notify({{"notification_type", "payment_received"},
                         {"notification",
                          {{"type", "incoming"},
                           {"state", "settled"},
                           {"invoice", "lnbc1"},
                           {"description", "tea"},
                           {"preimage", std::string(64, '1')},
                           {"payment_hash", std::string(64, format == "text" ? 'a' : 'b')},
                           {"amount", 1000},
                           {"fees_paid", 0},
                           {"settled_at", 1700000000}}}});
        ASSERT_TRUE(hook.wait_for_requests(1));
        EXPECT_EQ(hook.requests()[0].target, "/services/HOOKPATHSECRET?token=HOOKQUERYSECRET");
        EXPECT_TRUE(service.wait_for_output("error following redirect for url (http://127.0.0.1:" +
                                            std::to_string(hook.port()) + ")"))
            << service.out();
        relay_->push_text(json::serialize(json::array{"NOTICE", "hello\n" + forged + "\r\n" + forged}));
        EXPECT_TRUE(service.wait_for_output("hello\\n2025")) << service.out();
        relay_->restart();
        EXPECT_TRUE(service.wait_for_output("Reconnected to relay ws://127.0.0.1:" + std::to_string(relay_->port) +
                                            "/RELAYPATHSECRET"))
            << service.out();
        ASSERT_TRUE(wallet_->wait_ready());
        EXPECT_EQ(client.request("GET", "/balance").status, 200);
        service.interrupt();
        const auto exit = service.wait(10s);

        EXPECT_NE(exit.out.find("webhook enabled: http://127.0.0.1:" + std::to_string(hook.port())),
                  std::string::npos);
        EXPECT_NE(exit.out.find("Lost connection to relay ws://127.0.0.1:"), std::string::npos);
        for (const auto& s : secrets) {
            EXPECT_EQ(exit.out.find(s), std::string::npos) << s << " in\n" << exit.out;
            EXPECT_EQ(exit.err.find(s), std::string::npos) << s << " in\n" << exit.err;
        }
        // Every line is one event: a timestamp (text) or a JSON object (json) starts it.
        std::size_t start = 0;
        while (start < exit.out.size()) {
            const auto end = exit.out.find('\n', start);
            const auto line = exit.out.substr(start, end - start);
            start = end == std::string::npos ? exit.out.size() : end + 1;
            EXPECT_FALSE(line.starts_with(forged)) << line;
            if (format == "json") {
                boost::system::error_code ec;
                const auto parsed = json::parse(line, ec);
                EXPECT_FALSE(ec) << line;
            } else {
                EXPECT_TRUE(line.size() > 27 && line[4] == '-' && line[26] == 'Z') << line;
            }
        }
    }
}

}  // namespace
}  // namespace ostrand
