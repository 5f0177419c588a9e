// The doctor's judgement: from per-relay findings to check statuses, the verdict, and
// the warnings and hints a person reads.

#include "doctor/verdict.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ostrand::doctor {
namespace {

// Baseline for the tests below: a relay on which every step went well. The AUTH findings stay at
// their defaults, which stand for a relay that never asked. The cases break one part of this at a
// time, so a changed verdict can be traced to that part.
RelayFindings healthy(std::string relay) {
    RelayFindings r;
    r.relay = std::move(relay);
    r.connect = {.ok = true, .error = {}, .ms = 3};
    r.info.outcome = Outcome::ok;
    r.info.event = InfoEvent{.created_at = 1700000000,
                             .methods = {"get_info", "pay_invoice"},
                             .encryptions = {"nip44_v2"},
                             .notifications = {"payment_received"}};
    r.get_info.outcome = Outcome::ok;
    r.get_info.methods = 2;
    r.notifications.outcome = Outcome::ok;
    return r;
}

// Wraps the relays in findings whose encryption was read from an info event. A case where no such
// event could be read has to undo that through assumed(), or the findings would contradict
// themselves.
Findings with(std::vector<RelayFindings> relays) {
    Findings f;
    f.wallet_pubkey_hex = std::string(64, 'a');
    f.relays = std::move(relays);
    f.encryption = "nip44_v2";
    f.encryption_from_info = true;
    f.limit_secs = 2;
    return f;
}

// Returns the first check matching both relay and name, or null when there is none, so callers can
// also test for absence. The pointer leads into the report's own vector and is valid only while
// that report lives unchanged.
const Check* find(const Report& r, std::string_view relay, std::string_view name) {
    auto it = std::find_if(r.checks.begin(), r.checks.end(),
                           [&](const Check& c) { return c.relay == relay && c.name == name; });
    return it == r.checks.end() ? nullptr : &*it;
}

// Resets the later steps to their defaults, since nothing after a failed connect can have run. The
// relay's name stays, as the expected hints and warnings are looked up by it. The error and the 1
// ms turn up again in the rendered connect line.
void unreachable(RelayFindings& r) {
    r.connect = {.ok = false, .error = "Connection refused", .ms = 1};
    r.info = {};
    r.get_info = {};
    r.notifications = {};
}

// Leaves the outcome at ok: the relay answered the query but had no event to give. That is a
// different finding from a refused query, which auth_refused() builds.
void no_info(RelayFindings& r) { r.info.event.reset(); }

// One refused login as each later step sees it. get_info is emptied before its fields are set, so
// that the two methods counted in healthy() do not survive beside a refusal.
void auth_refused(RelayFindings& r) {
    r.auth = {.asked = true, .accepted = false, .message = "restricted: not on the list"};
    r.info = {.outcome = Outcome::refused, .event = {}, .message = "auth-required: log in", .ms = 1};
    r.get_info = {};
    r.get_info.outcome = Outcome::refused;
    r.get_info.message = "auth-required: log in";
    r.get_info.auth_required = true;
    r.notifications = {.outcome = Outcome::refused, .message = "auth-required: log in", .ms = 1};
}

// The state when no info event told which encryption to use: nip04 is taken, and the flag records
// that it was not read from the wallet.
void assumed(Findings& f) {
    f.encryption = "nip04";
    f.encryption_from_info = false;
}

// Every case starts from healthy relays, changes them, judges the whole and compares. Statuses are
// spot checks on the named steps, while hints and warnings must match in number and order, so an
// extra line fails the case.
TEST(DoctorVerdict, JudgesTheExchange) {
    using Texts = std::vector<const char*>;
    struct Case {
        const char* name;
        std::vector<std::function<void(RelayFindings&)>> relays;  // one change per relay
        std::function<void(Findings&)> whole;                     // then one to the whole
        bool usable;
        std::vector<std::tuple<std::size_t, const char*, Status>> statuses;  // relay index, check
        Texts hints;     // each hint holds one of these, in order
        Texts warnings;  // the same for the warnings
    };
    // Placeholders that change nothing, so each case can still give one function per relay and one
    // for the whole.
    auto keep = [](RelayFindings&) {};
    auto same = [](Findings&) {};
    // A finding is graded by what the other relays carry: an unreachable relay is a warning beside
    // a healthy one and a failure when no relay is left, and a missing info event goes the same
    // way. In these cases a usable result has no hints and an unusable one no warnings. The clock
    // margin itself still counts as ok; one second more gives +61, so the margin is 60 s.
    const Case cases[] = {
        {"healthy", {keep}, same, true, {{0, "connect", Status::ok}, {0, "get_info", Status::ok}}, {}, {}},
        {"unreachable relay beside a good one", {unreachable, keep}, same, true,
         {{0, "connect", Status::warn}, {1, "notifications", Status::ok}}, {},
         {"ws://relay0: the relay could not be reached (Connection refused)"}},
        {"every relay unreachable", {unreachable, unreachable}, assumed, false, {{0, "connect", Status::fail}},
         {"ws://relay0: the relay could not be reached", "ws://relay1: the relay could not be reached"}, {}},
        {"no info event anywhere", {no_info, no_info},
         [](Findings& f) {
             // With no event on either relay the encryption cannot have come from one. Both relays
             // then report the same wallet error, yet a single encryption hint is expected, not
             // one per relay.
             assumed(f);
             for (auto& r : f.relays) {
                 r.get_info.outcome = Outcome::error;
                 r.get_info.wallet_code = "UNSUPPORTED_ENCRYPTION";
                 r.get_info.message = "wallet error UNSUPPORTED_ENCRYPTION: no";
             }
         },
         false, {{0, "info", Status::fail}, {1, "info", Status::fail}},
         {"the wallet published no info event on any relay: is the connection revoked?",
          "does not take requests in the negotiated encryption"},
         {}},
        {"info event on one relay only", {keep, no_info}, same, true, {{1, "info", Status::warn}}, {},
         {"ws://relay1: the wallet's info event is not on this relay"}},
        // One cause seen by every step is one hint, and not a missing info event.
        {"AUTH refused", {auth_refused}, assumed, false,
         {{0, "auth", Status::fail}, {0, "info", Status::fail}, {0, "get_info", Status::fail},
          {0, "notifications", Status::fail}},
         {"ws://relay0: the relay asks for AUTH and refused ours"}, {}},
        {"AUTH accepted", {[](RelayFindings& r) { r.auth = {.asked = true, .accepted = true, .message = ""}; }},
         same, true, {{0, "auth", Status::ok}}, {}, {}},
        {"AUTH wanted without a challenge",
         {[](RelayFindings& r) {
             // The auth findings are left untouched, so the relay wants a login without ever
             // having sent a challenge. That alone separates this hint from the one for a refused
             // login.
             r.get_info.outcome = Outcome::refused;
             r.get_info.auth_required = true;
             r.get_info.message = "auth-required: log in";
         }},
         same, false, {{0, "get_info", Status::fail}}, {"ws://relay0: the relay wants AUTH but sent no challenge"},
         {}},
        {"get_info unanswered", {[](RelayFindings& r) { r.get_info = {}; r.get_info.outcome = Outcome::timeout; }},
         same, false, {{0, "get_info", Status::fail}}, {"the wallet did not answer get_info: is the secret right?"},
         {}},
        {"wallet refuses the key",
         {[](RelayFindings& r) {
             // Clears the healthy answer first. The wallet code then tells a wallet that answered
             // with a refusal from one that stayed silent, as in the case above.
             r.get_info = {};
             r.get_info.outcome = Outcome::error;
             r.get_info.wallet_code = "UNAUTHORIZED";
             r.get_info.message = "wallet error UNAUTHORIZED: no such app";
         }},
         same, false, {{0, "get_info", Status::fail}}, {"the wallet refused this connection (UNAUTHORIZED)"}, {}},
        {"notification subscription closed",
         {[](RelayFindings& r) { r.notifications = {.outcome = Outcome::refused, .message = "error: no", .ms = 1}; }},
         same, false, {{0, "notifications", Status::fail}},
         {"ws://relay0: the relay refused the notification subscription: error: no"}, {}},
        {"clock skew at the margin", {[](RelayFindings& r) { r.get_info.clock_skew_secs = -max_clock_skew_secs; }},
         same, true, {{0, "clock", Status::ok}}, {}, {}},
        {"clock skew past the margin", {[](RelayFindings& r) { r.get_info.clock_skew_secs = max_clock_skew_secs + 1; }},
         same, true, {{0, "clock", Status::warn}}, {}, {"ws://relay0: the wallet's clock is +61 s off"}},
    };
    // Looks for each wanted text as a part of the line at the same position. The size assertion
    // guards the indexing, but it leaves only this lambda, so the rest of the case still runs.
    auto expect_lines = [](const std::vector<std::string>& got, const Texts& want, const std::string& report) {
        ASSERT_EQ(got.size(), want.size()) << report;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NE(got[i].find(want[i]), std::string::npos) << report;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RelayFindings> relays;
        for (std::size_t i = 0; i < c.relays.size(); ++i) {
            relays.push_back(healthy("ws://relay" + std::to_string(i)));
            // Applied after the relay has its numbered name, which is what the expected texts and
            // the lookups below refer to.
            c.relays[i](relays.back());
        }
        auto findings = with(std::move(relays));
        // Has to follow with(), which sets the encryption that assumed() replaces, and needs the
        // finished list of relays to change them all.
        c.whole(findings);
        const auto report = judge(findings);
        EXPECT_EQ(report.usable, c.usable);
        for (const auto& [index, check, status] : c.statuses) {
            const auto* got = find(report, "ws://relay" + std::to_string(index), check);
            // Guards the dereference in the next line. A missing check ends the whole test, so the
            // later cases do not run.
            ASSERT_NE(got, nullptr) << check;
            EXPECT_EQ(name(got->status), name(status)) << index << " " << check << ": " << got->detail;
        }
        expect_lines(report.hints, c.hints, render_text(report));
        expect_lines(report.warnings, c.warnings, render_text(report));
        // A usable connection has no failing check; an unusable one has at least one.
        const bool any_fail = std::any_of(report.checks.begin(), report.checks.end(),
                                          [](const Check& k) { return k.status == Status::fail; });
        EXPECT_EQ(any_fail, !c.usable);
    }
}

// Only the connect check remains for a relay that could not be reached. The second relay shows
// that all five steps are normally listed, auth included even when it was not asked for, so a
// misspelt step name could not pass as absent.
TEST(DoctorVerdict, StepsAfterAFailedConnectAreNotShown) {
    std::vector<RelayFindings> relays{healthy("ws://relay0"), healthy("ws://relay1")};
    unreachable(relays[0]);
    const auto report = judge(with(std::move(relays)));
    for (const char* step : {"auth", "info", "get_info", "clock", "notifications"}) {
        EXPECT_EQ(find(report, "ws://relay0", step), nullptr) << step;
        EXPECT_NE(find(report, "ws://relay1", step), nullptr) << step;
    }
}

TEST(DoctorVerdict, TextAndJsonCarryTheSameReport) {
    std::vector<RelayFindings> relays{healthy("ws://relay0"), healthy("ws://relay1")};
    unreachable(relays[1]);
    const auto report = judge(with(std::move(relays)));

    const auto text = render_text(report);
    // One line per check, one for the verdict, and one per warning and hint. A line break inside a
    // detail would upset the count.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              report.checks.size() + 1 + report.warnings.size() + report.hints.size());
    EXPECT_NE(text.find("verdict: usable (1 of the relays carries the whole exchange)\n"), std::string::npos) << text;
    // Pins the column layout as well as the words, so a change in padding fails here.
    EXPECT_NE(text.find("warn  connect            1 ms  ws://relay1: Connection refused\n"), std::string::npos)
        << text;

    // The parser throws on malformed JSON, which fails the test. The object is held by value
    // because the parsed document is a temporary, and the references taken below point into it.
    const auto doc = boost::json::parse(render_json(report)).as_object();
    EXPECT_EQ(doc.at("verdict"), "usable");
    EXPECT_EQ(doc.at("usable"), true);
    const auto& checks = doc.at("checks").as_array();
    // Must hold before the loop indexes both lists by the same position.
    ASSERT_EQ(checks.size(), report.checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& c = checks[i].as_object();
        auto text = [&](const char* key) { return std::string(c.at(key).as_string()); };
        EXPECT_EQ(text("relay"), report.checks[i].relay);
        EXPECT_EQ(text("name"), report.checks[i].name);
        EXPECT_EQ(text("status"), name(report.checks[i].status));
        // The parser stores a small whole number as signed, so asking directly for an unsigned
        // value would throw; to_number converts it.
        EXPECT_EQ(c.at("ms").to_number<std::uint64_t>(), report.checks[i].ms);
        EXPECT_EQ(text("detail"), report.checks[i].detail);
    }
    EXPECT_EQ(doc.at("warnings").as_array().size(), report.warnings.size());
    // The connection is usable through the first relay, so the unreachable one yields a warning
    // and no hint.
    EXPECT_EQ(doc.at("hints").as_array().size(), 0u);
}

}  // namespace
}  // namespace ostrand::doctor
