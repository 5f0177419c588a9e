// `ostrand doctor` over the real executable and the real peers: the verdict, the exit
// status and the hint of each kind of broken connection, and that the connection secret
// never shows.

#include "support/ostrand_process.hpp"
#include "support/peer_suite.hpp"
#include "support/peers.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrand {
namespace {

using namespace std::chrono_literals;

// Takes what follows "secret=" (7 characters) up to the next '&'. In "x?secret=ab&relay=r" the
// value starts at 9 and the '&' is at 11, so 2 characters are taken. With no '&' the length is
// huge and substr stops at the end of the string. A URI without a secret gives an empty string.
std::string secret_of(const std::string& uri) {
    const auto at = uri.find("secret=");
    if (at == std::string::npos) return {};
    const auto from = at + 7;
    return uri.substr(from, uri.find('&', from) - from);
}

// Replaces the first place where the old value occurs, so the URI must have a secret and must not
// contain the same digits earlier, for instance as the key before the query.
std::string with_secret(const std::string& uri, const std::string& secret) {
    const auto old = secret_of(uri);
    std::string out = uri;
    out.replace(out.find(old), old.size(), secret);
    return out;
}

// A line break at the end adds no empty last line, and empty text gives no lines, so callers can
// test for output with empty().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Both conditions must hold on the same line. An empty part matches everything, which callers use
// to ask for the prefix alone.
bool has_line(const std::string& text, const std::string& prefix, const std::string& part) {
    for (const auto& line : lines_of(text))
        if (line.starts_with(prefix) && line.find(part) != std::string::npos) return true;
    return false;
}

// Runs `ostrand doctor` against `uri`; whatever it found, neither the URI nor its
// secret is in its output.
test::OstrandExit doctor(const std::string& uri, bool json = false, const char* timeout = "3") {
    std::vector<std::string> args{"doctor"};
    if (json) args.emplace_back("--json");
    // Colour is off because has_line compares the very start of each line. The timeout is a
    // parameter so that tests in which an answer never comes can wait less.
    auto got = test::run_ostrand(args, {"NWC_URI=" + uri, "NO_COLOR=1", std::string("NWC_TIMEOUT=") + timeout});
    const auto secret = secret_of(uri);
    // Makes sure the whole 64-digit secret was cut out of the URI; the search below would prove
    // little with a shorter piece.
    EXPECT_EQ(secret.size(), 64u);
    for (const auto* stream : {&got.out, &got.err}) {
        EXPECT_EQ(stream->find(secret), std::string::npos) << *stream;
        EXPECT_EQ(stream->find(uri), std::string::npos) << *stream;
    }
    EXPECT_TRUE(got.exited);
    return got;
}

// These tests share the wallet of the base class. Those that need peers in another state start
// their own under DoctorPeers.
class Doctor : public test::PeerSuite<Doctor> {};

TEST_F(Doctor, HealthyConnectionIsUsable) {
    auto got = doctor(wallet().uri);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    const auto lines = lines_of(got.out);
    ASSERT_FALSE(lines.empty());
    // Each line must be either the verdict or an "ok " line, and the flag catches output in which
    // the verdict is missing.
    bool verdict = false;
    for (const auto& line : lines) {
        if (line.starts_with("verdict: ")) {
            EXPECT_EQ(line, "verdict: usable (1 of the relays carries the whole exchange)");
            verdict = true;
        } else {
            EXPECT_TRUE(line.starts_with("ok ")) << line;
        }
    }
    EXPECT_TRUE(verdict) << got.out;
    // The spaces around the step keep "info" from being satisfied by the get_info line.
    for (const char* step : {"uri", "connect", "auth", "info", "encryption", "get_info", "clock", "notifications"})
        EXPECT_TRUE(has_line(got.out, "ok ", std::string(" ") + step + " ")) << step << "\n" << got.out;
    EXPECT_TRUE(has_line(got.out, "ok ", "wallet " + wallet().wallet_pubkey)) << got.out;
    EXPECT_TRUE(has_line(got.out, "ok ", "nip44_v2, as the wallet's info event asks")) << got.out;
    EXPECT_TRUE(has_line(got.out, "ok ", "auth") && has_line(got.out, "ok ", "not asked")) << got.out;
    // The round trip reached the wallet, once, in the negotiated encryption.
    bool asked = false;
    for (const auto& r : wallet().requests()) {
        if (r.as_object().at("method") == "get_info") {
            asked = true;
            EXPECT_EQ(r.as_object().at("encryption"), "nip44_v2");
        }
    }
    EXPECT_TRUE(asked);
}

TEST_F(Doctor, JsonCarriesTheSameVerdict) {
    // The name is also the verdict expected in the JSON, and the status settles two more fields: 0
    // goes with usable true and no hints, 1 with usable false and at least one hint.
    struct Case {
        const char* name;
        std::string uri;
        int status;
    };
    const Case cases[] = {
        {"usable", wallet().uri, 0},
        // A key the wallet does not know: its requests go unanswered.
        {"not usable", with_secret(wallet().uri, std::string(64, '1')), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = doctor(c.uri, true, "2");
        EXPECT_EQ(got.status, c.status) << got.out << got.err;
        auto doc = boost::json::parse(got.out).as_object();
        EXPECT_EQ(doc.at("verdict"), c.name);
        EXPECT_EQ(doc.at("usable"), c.status == 0);
        const auto& checks = doc.at("checks").as_array();
        ASSERT_FALSE(checks.empty());
        for (const auto& check : checks) {
            const auto& o = check.as_object();
            for (const char* key : {"relay", "name", "status", "ms", "detail"}) EXPECT_TRUE(o.contains(key)) << key;
        }
        EXPECT_EQ(doc.at("hints").as_array().empty(), c.status == 0) << got.out;
    }
}

TEST_F(Doctor, WrongSecretIsNotUsable) {
    // The replacement has the right length, so the URI is still well formed and the run fails only
    // at the request that the wallet leaves unanswered.
    auto got = doctor(with_secret(wallet().uri, std::string(64, '2')), false, "2");
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_TRUE(has_line(got.out, "fail ", "get_info")) << got.out;
    EXPECT_TRUE(has_line(got.out, "verdict: not usable", "")) << got.out;
    EXPECT_TRUE(has_line(got.out, "hint: ", "the wallet did not answer get_info: is the secret right?")) << got.out;
}

TEST_F(Doctor, UnreachableRelayBesideAGoodOneIsAWarning) {
    const auto closed = test::free_port();
    // The same address in two spellings: percent-encoded where it is added to the URI, plain where
    // the output names the relay.
    const auto bad = "ws://127.0.0.1:" + std::to_string(closed);
    auto got = doctor(wallet().uri + "&relay=ws%3A%2F%2F127.0.0.1%3A" + std::to_string(closed));
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    // The space after "warn" matters: it selects the check lines and leaves out the "warning: "
    // line, which is looked for separately below.
    EXPECT_TRUE(has_line(got.out, "warn ", "connect") && has_line(got.out, "warn ", bad + ": ")) << got.out;
    EXPECT_TRUE(has_line(got.out, "verdict: usable (1 of the relays carries", "")) << got.out;
    EXPECT_TRUE(has_line(got.out, "warning: ", bad + ": the relay could not be reached")) << got.out;
    // One working relay is enough, so the dead one must show neither as a failed check nor as a
    // hint; the status stays 0.
    EXPECT_FALSE(has_line(got.out, "fail ", "")) << got.out;
    EXPECT_FALSE(has_line(got.out, "hint: ", "")) << got.out;
}

TEST(DoctorPeers, NoInfoEventHintsAtARevokedConnection) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = test::RelayProcess::start();
    // The wallet runs but publishes no info event, so doctor has nothing to read the encryption
    // from and reports nip04 as assumed.
    auto wallet = test::WalletProcess::start({relay.url}, test::WalletOptions{.info = false});
    auto got = doctor(wallet.uri, false, "2");
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_TRUE(has_line(got.out, "fail ", " info ") && has_line(got.out, "fail ", ": none")) << got.out;
    EXPECT_TRUE(has_line(got.out, "fail ", "nip04, assumed: no info event")) << got.out;
    EXPECT_TRUE(has_line(
        got.out, "hint: ", "the wallet published no info event on any relay: is the connection revoked?"))
        << got.out;
}

TEST(DoctorPeers, AuthRelayAcceptedThenRefused) {
    OSTRAND_SKIP_WITHOUT_PEERS();
    auto relay = test::RelayProcess::start({.auth = true, .control = true});
    auto wallet = test::WalletProcess::start({relay.url});

    // The same URI is run twice against the same relay. The first run shows that AUTH works, so
    // the failure of the second is due to refuse_auth alone.
    auto accepted = doctor(wallet.uri);
    EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
    EXPECT_TRUE(has_line(accepted.out, "ok ", "asked; ours accepted")) << accepted.out;
    EXPECT_FALSE(has_line(accepted.out, "fail ", "")) << accepted.out;

    relay.refuse_auth({wallet.client_pubkey});
    auto refused = doctor(wallet.uri, false, "2");
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_TRUE(has_line(refused.out, "fail ", "asked; ours refused: restricted:")) << refused.out;
    EXPECT_TRUE(has_line(refused.out, "hint: ", relay.url + ": the relay asks for AUTH and refused ours"))
        << refused.out;
}

TEST(DoctorCommand, UsageAndConfiguration) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char* err;
    };
    // Well formed, so that the usage cases can fail only on their arguments. No case gets as far
    // as a connection, so this test needs no peers.
    const std::string uri = "nostr+walletconnect://" + std::string(64, 'a') +
                            "?relay=ws%3A%2F%2F127.0.0.1%3A1&secret=" + std::string(64, '3');
    // Two kinds of failure: 2 for a command line that is not understood, 101 for a missing or bad
    // NWC_URI.
    const Case cases[] = {
        {"unknown command", {"frobnicate"}, {"NWC_URI=" + uri}, 2, "usage: ostrand [doctor [--json]]"},
        {"unknown option", {"doctor", "--yaml"}, {"NWC_URI=" + uri}, 2, "usage: ostrand [doctor [--json]]"},
        {"no URI", {"doctor"}, {}, 101, "NWC_URI"},
        {"bad URI", {"doctor"}, {"NWC_URI=nostr+walletconnect://zz?secret=" + std::string(64, '3')}, 101, "NWC_URI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = test::run_ostrand(c.args, c.env, 10s);
        EXPECT_TRUE(got.exited);
        EXPECT_EQ(got.status, c.status) << got.out << got.err;
        EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
        // A refused command writes to the error stream only, so a reader of the normal output gets
        // nothing to parse.
        EXPECT_EQ(got.out, "");
        // Holds for the malformed URI as well: its secret must not be repeated in the message that
        // rejects it.
        EXPECT_EQ(got.err.find(std::string(64, '3')), std::string::npos) << got.err;
    }
}

}  // namespace
}  // namespace ostrand
