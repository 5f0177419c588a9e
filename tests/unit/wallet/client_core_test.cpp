/*
 * Exercises a wallet client's request table, its bounded memory of seen ids and the core that
 * decides what a relay message means, without opening a connection. Messages reach the core as
 * ready-made structs and times are passed in as arguments, so a scenario fixes both its input and
 * its clock. The core reports back through a struct of changes, through the callbacks of waiting
 * requests and through queries, and the tests compare all three. Some step tables run on one core
 * in order, so a row's expectation rests on the rows before it; other tables build a fresh core
 * for each case.
 */
#include "wallet/client_core.hpp"

#include "common/log.hpp"
#include "wallet/event.hpp"
#include "wallet/nip47.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;

#include <optional>
#include <vector>

namespace ostrand::wallet {
namespace {

// Ids made from different n differ already in the first byte. The last byte follows from n modulo
// 256, so id_of(255) ends in 249 (1785 - 6 * 256), and a comparison that looks at either end can
// tell two ids apart.
EventId id_of(std::uint8_t n) {
    EventId id;
    id.bytes[0] = n;
    id.bytes[31] = static_cast<std::uint8_t>(n * 7);
    return id;
}

// Collects what a waiter was given. A vector rather than a single slot lets a test see that
// nothing came, or that something came twice.
struct Box {
    std::vector<Result<std::string>> got;
    // The callback holds a pointer to this Box, so the Box must stay at its address and outlive
    // any call of the callback.
    Pending::Deliver deliver() {
        return [this](Result<std::string> r) { got.push_back(std::move(r)); };
    }
};

TEST(Pending, FirstAnswerWinsLaterCopiesFindNobody) {
    Pending pending;
    Box box;
    // The add is asserted, not merely expected, because the later checks mean nothing without a
    // registered waiter.
    ASSERT_TRUE(pending.add(id_of(1), box.deliver()));
    EXPECT_TRUE(pending.resolve(id_of(1), "first"));
    // The first resolve took the entry out of the table, so the second finds no waiter and returns
    // false. The same wallet answer can arrive over several relays, which makes this the normal
    // path rather than an error.
    EXPECT_FALSE(pending.resolve(id_of(1), "second"));
    ASSERT_EQ(box.got.size(), 1u);
    EXPECT_EQ(box.got[0].value(), "first");
    EXPECT_EQ(pending.size(), 0u);
}

TEST(Pending, EachAnswerReachesItsOwnWaiter) {
    Pending pending;
    // Sized once before the callbacks are made. Growing the vector afterwards would move the boxes
    // and leave the callbacks pointing at the old places.
    std::vector<Box> boxes(50);
    for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(pending.add(id_of(i), boxes[i].deliver()));
    // Answers in reverse order of the requests.
    for (int i = 49; i >= 0; --i)
        ASSERT_TRUE(pending.resolve(id_of(static_cast<std::uint8_t>(i)), "answer " + std::to_string(i)));
    // Both the count and the text are checked: a mix-up between two waiters would keep every count
    // at 1 and show only in the text.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(boxes[i].got.size(), 1u);
        EXPECT_EQ(boxes[i].got[0].value(), "answer " + std::to_string(i));
    }
}

TEST(Pending, StrangersAndDuplicatesAreRefused) {
    Pending pending;
    Box a, b;
    ASSERT_TRUE(pending.add(id_of(1), a.deliver()));
    // A second add under a waiting id is refused rather than replacing the first waiter, whose
    // caller would otherwise lose its answer without notice.
    EXPECT_FALSE(pending.add(id_of(1), b.deliver()));
    // An id nobody registered returns false and must not disturb the waiter under id 1, hence the
    // check that both boxes are still empty.
    EXPECT_FALSE(pending.resolve(id_of(2), "not ours"));
    EXPECT_TRUE(a.got.empty());
    EXPECT_TRUE(b.got.empty());
}

TEST(Pending, TimedOutWaitersLeaveNothingBehind) {
    Pending pending;
    Box box;
    // There are 256 different ids for 1000 rounds, so round 256 uses the id of round 0 again. Its
    // add succeeds only if the earlier remove really freed the entry.
    for (int round = 0; round < 1000; ++round) {
        auto id = id_of(static_cast<std::uint8_t>(round % 256));
        ASSERT_TRUE(pending.add(id, box.deliver()));
        ASSERT_TRUE(pending.remove(id));
    }
    EXPECT_EQ(pending.size(), 0u);
    // Removing an id that is no longer there returns false, so a caller can tell whether it ended
    // the wait or came too late.
    EXPECT_FALSE(pending.remove(id_of(1)));
    // An answer after the time limit is dropped, not delivered.
    EXPECT_FALSE(pending.resolve(id_of(1), "late"));
    // One box served all 1000 rounds, so its being empty shows that remove does not call the
    // callback; whoever removes a waiter has to inform it.
    EXPECT_TRUE(box.got.empty());
}

TEST(Pending, CloseAllEndsEveryWait) {
    Pending pending;
    Box a, b;
    pending.add(id_of(1), a.deliver());
    pending.add(id_of(2), b.deliver());
    // Unlike remove, close_all delivers: each waiter receives the given error once, and the table
    // is empty afterwards.
    pending.close_all(Error::premature_exit());
    EXPECT_EQ(pending.size(), 0u);
    for (auto* box : {&a, &b}) {
        ASSERT_EQ(box->got.size(), 1u);
        ASSERT_TRUE(box->got[0].has_error());
        EXPECT_EQ(box->got[0].error().text(), "premature exit");
    }
}

// A callback may start the next request on the same table. That requires resolve to take the entry
// out before it calls the callback, and to hold nothing across the call that a nested add would
// invalidate or block on.
TEST(Pending, DeliverMayTouchTheTable) {
    Pending pending;
    Box inner;
    bool ran = false;
    pending.add(id_of(1), [&](Result<std::string>) {
        ran = true;
        // Checked from inside the callback: the entry being answered is already gone, so even its
        // own id could be used again here.
        EXPECT_FALSE(pending.contains(id_of(1)));
        pending.add(id_of(2), inner.deliver());
    });
    ASSERT_TRUE(pending.resolve(id_of(1), "x"));
    EXPECT_TRUE(ran);
    // The entry added during the resolve survives it, so resolve must not clean up by position or
    // clear more than its own entry afterwards.
    EXPECT_TRUE(pending.contains(id_of(2)));
}

TEST(RecentIds, DropsRepeatsAndForgetsTheOldest) {
    // With room for 3, the inserts of 1, 2 and 3 fill it and 4 pushes out 1, leaving 2, 3 and 4. A
    // return of true means the id was new, false that it is a repeat.
    RecentIds recent(3);
    EXPECT_TRUE(recent.insert(id_of(1)));
    // A repeat takes up no room: if this second 1 were stored again, the later inserts would push
    // ids out too early.
    EXPECT_FALSE(recent.insert(id_of(1)));
    EXPECT_TRUE(recent.insert(id_of(2)));
    EXPECT_TRUE(recent.insert(id_of(3)));
    EXPECT_TRUE(recent.insert(id_of(4)));  // forgets 1
    EXPECT_EQ(recent.size(), 3u);
    EXPECT_FALSE(recent.insert(id_of(4)));
    EXPECT_FALSE(recent.insert(id_of(2)));
    // Since 1 was forgotten, it counts as new once more. The memory is bounded, so a very late
    // copy can pass here, and the size stays at 3.
    EXPECT_TRUE(recent.insert(id_of(1)));
    EXPECT_EQ(recent.size(), 3u);
}

}  // namespace
}  // namespace ostrand::wallet

// ---- ClientCore: the client's decisions, fed relay messages as a relay sends them ----

namespace ostrand::wallet {
namespace {

using Clock = std::chrono::steady_clock;

// Fills the whole key with n, which gives fixed, distinct keys for the wallet, the client and a
// stranger. Use n from 1 up, as zero is not a valid secret key on the curve.
SecretKey secret_of(std::uint8_t n) {
    Bytes32 b{};
    b.fill(n);
    return SecretKey(b);
}

const std::vector<std::string> core_relays{"ws://core-test-a", "ws://core-test-b"};

// Gives each test its own core together with three key pairs. The order of the fields matters:
// members are initialised in the order declared, the public keys are computed from the secrets,
// and the core takes two of the public keys.
struct CoreTest : ::testing::Test {
    SecretKey wallet_secret = secret_of(1);
    SecretKey client_secret = secret_of(2);
    SecretKey stranger_secret = secret_of(3);
    XOnlyPubkey wallet = public_key(wallet_secret);
    XOnlyPubkey client = public_key(client_secret);
    XOnlyPubkey stranger = public_key(stranger_secret);
    // The last argument is the start time in seconds. Events dated well before 1000 are too old to
    // be relayed as notifications, and a relay's status time begins at this value.
    ClientCore core{core_relays, wallet, client, 1000};

    // Builds an event with a valid signature of the wallet, so a refusal in a test comes from the
    // rule under test and not from a bad signature. The default date 2000 lies after the core's
    // start at 1000.
    Event from_wallet(std::uint32_t kind, std::vector<Tag> tags, std::string content,
                      std::uint64_t created_at = 2000) const {
        return make_event(wallet_secret, created_at, kind, std::move(tags), std::move(content));
    }
    // Hands the event to the core as if the relay with this index had sent it on this
    // subscription. The result tells which parts of the core's state changed, so callers can check
    // the effect of a single message.
    ClientCore::Changes event(std::size_t relay, std::string_view sub, const Event& ev,
                              std::uint64_t now = 2000) {
        return core.on_message(relay, "raw", relay::EventMessage{std::string(sub), ev}, now);
    }
    ClientCore::Changes eose(std::size_t relay, std::string_view sub) {
        return core.on_message(relay, "raw", relay::EoseMessage{std::string(sub)}, 2000);
    }
    // The text matters to the core: a message starting with "auth-required" is treated differently
    // from other reasons, as the negotiation and notification tests show.
    ClientCore::Changes closed(std::size_t relay, std::string_view sub, std::string message) {
        return core.on_message(relay, "raw", relay::ClosedMessage{std::string(sub), std::move(message)},
                               2000);
    }
    // Sets the cipher directly and skips the negotiation, so the core regards the encryption as
    // known and not as assumed.
    void use_nip44() {
        core.set_cipher(Cipher::create(Encryption::nip44_v2, client_secret, wallet).value());
    }
};

// ---- negotiation ----

TEST(ChooseEncryption, FromTheInfoEvent) {
    struct Case {
        const char* what;
        std::optional<std::vector<Tag>> tags;  // nullopt: no info event came
        Encryption expected;
    };
    // The outcome does not depend on the order in the tag: nip44_v2 wins wherever it is listed.
    // Whatever does not name it exactly falls back to nip04, including "nip44" without its version
    // and an encryption this client does not know.
    const Case cases[] = {
        {"no info event", std::nullopt, Encryption::nip04},
        {"no encryption tag", std::vector<Tag>{}, Encryption::nip04},
        {"nip44_v2", std::vector<Tag>{{"encryption", "nip44_v2"}}, Encryption::nip44_v2},
        {"nip04", std::vector<Tag>{{"encryption", "nip04"}}, Encryption::nip04},
        {"both, nip04 first", std::vector<Tag>{{"encryption", "nip04 nip44_v2"}}, Encryption::nip44_v2},
        {"both, nip44_v2 first", std::vector<Tag>{{"encryption", "nip44_v2 nip04"}}, Encryption::nip44_v2},
        {"unknown only", std::vector<Tag>{{"encryption", "nip99"}}, Encryption::nip04},
        {"empty tag", std::vector<Tag>{{"encryption", ""}}, Encryption::nip04},
        {"tag without a value", std::vector<Tag>{{"encryption"}}, Encryption::nip04},
        {"nip44 without version", std::vector<Tag>{{"encryption", "nip44"}}, Encryption::nip04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No event at all is passed as a null pointer, which is a different case from an event
        // without an encryption tag, though both give nip04.
        if (!c.tags) {
            EXPECT_EQ(choose_encryption(nullptr), c.expected);
            continue;
        }
        Event info = make_event(secret_of(1), 1, nip47::kind_info, *c.tags, "pay_invoice get_info");
        EXPECT_EQ(choose_encryption(&info), c.expected);
    }
}

TEST_F(CoreTest, NegotiationTakesTheNewestInfoEventOfTheWalletOnly) {
    // Both relays are asked, so the round stays open until each has finished, even though the
    // deciding event arrives first.
    core.start_negotiation({0, 1});
    EXPECT_TRUE(core.negotiating());
    auto newer = from_wallet(nip47::kind_info, {{"encryption", "nip44_v2"}}, "get_info", 3000);
    auto older = from_wallet(nip47::kind_info, {{"encryption", "nip04"}}, "get_info", 2000);
    // A stranger's info event, however new, decides nothing.
    auto foreign = make_event(stranger_secret, 9000, nip47::kind_info, {{"encryption", "nip04"}}, "");
    // The newest event comes first on purpose. If the last arrival simply won, the one dated 2000
    // would replace the one dated 3000 and the result would be nip04.
    EXPECT_EQ(event(0, ClientCore::info_sub, newer).dropped, std::nullopt);
    EXPECT_EQ(event(1, ClientCore::info_sub, older).dropped, std::nullopt);
    EXPECT_EQ(event(1, ClientCore::info_sub, foreign).dropped, DropReason::wrong_author);

    // The flag says that this EOSE moved the negotiation forward, not that it ended: relay 1 is
    // still to answer.
    EXPECT_TRUE(eose(0, ClientCore::info_sub).info);
    EXPECT_TRUE(core.negotiating());
    EXPECT_TRUE(eose(1, ClientCore::info_sub).info);
    EXPECT_FALSE(core.negotiating());
    EXPECT_EQ(core.finish_negotiation(), Encryption::nip44_v2);

    // A second round starts from nothing: no info event now means NIP-04.
    core.start_negotiation({0});
    eose(0, ClientCore::info_sub);
    EXPECT_EQ(core.finish_negotiation(), Encryption::nip04);
}

// A relay that connects after the info REQ went out is asked then; its answer counts
// like the others', so a relay that connected first without the event does not decide.
TEST_F(CoreTest, ARelayAskedLateKeepsTheNegotiationOpenUntilItAnswers) {
    // Relay 0 alone is asked and answers without an event, so the round is complete at this point
    // and, if finished now, would settle on the fallback.
    core.start_negotiation({0});
    eose(0, ClientCore::info_sub);
    EXPECT_FALSE(core.negotiating());
    EXPECT_FALSE(core.info_seen());

    // Adding a relay reopens a round that had already run out of relays to wait for, without
    // discarding what the round has gathered.
    core.also_asked(1);
    EXPECT_TRUE(core.negotiating());
    event(1, ClientCore::info_sub, from_wallet(nip47::kind_info, {{"encryption", "nip44_v2"}}, "get_info", 3000));
    EXPECT_TRUE(core.info_seen());
    EXPECT_TRUE(eose(1, ClientCore::info_sub).info);
    EXPECT_FALSE(core.negotiating());
    EXPECT_EQ(core.finish_negotiation(), Encryption::nip44_v2);
}

// ---- the setup, stage by stage ----

// Each scenario is a run of setup steps on a fresh core: an input to the core first (a
// relay's message, what the driver did), then what the driver sees, then the step.
TEST_F(CoreTest, TheSetupGoesStageByStage) {
    using Do = SetupStep::Do;
    using L = RelayLink;
    // A fixed point instead of the real time, so the time limits in the steps can be compared
    // exactly. The core gets the time from its input and does not wait.
    const auto t0 = Clock::time_point{} + 1000h;
    auto at = [t0](int secs) { return t0 + std::chrono::seconds(secs); };
    // These helpers set just the fields a step uses and leave the rest at their defaults. Since
    // whole steps are compared later, an unexpected flag or relay list in the result also fails
    // the row.
    auto wait = [&](Do what, int until) { return SetupStep{.what = what, .until = at(until)}; };
    auto ask = [](std::vector<std::size_t> relays) { return SetupStep{.what = Do::ask_info, .ask = std::move(relays)}; };
    auto fail = [](SetupFailure why) { return SetupStep{.what = Do::fail, .failure = why}; };
    const SetupStep decide{.what = Do::decide}, subscribe{.what = Do::subscribe}, ready{.what = Do::ready};

    const Event nip44_info = from_wallet(nip47::kind_info, {{"encryption", "nip44_v2"}}, "get_info");
    auto eose_on = [](std::size_t relay, std::string_view sub) {
        return [relay, sub](ClientCore& c) { c.on_message(relay, "raw", relay::EoseMessage{std::string(sub)}, 2000); };
    };
    // Tells the core that the info REQ really went out to this relay. An `ask_info` step alone
    // does not count as asked, which is how a relay that did not take the REQ is told from one
    // that is slow to answer.
    auto asked = [](std::size_t relay) { return [relay](ClientCore& c) { c.info_asked(relay); }; };
    // Keeps a reference to the event, which is fine because the event is declared in the test body
    // and outlives the scenarios.
    auto info_from = [&](std::size_t relay) {
        return [relay, &nip44_info](ClientCore& c) {
            c.on_message(relay, "raw", relay::EventMessage{std::string(ClientCore::info_sub), nip44_info}, 2000);
        };
    };
    // What the driver does on `decide`.
    auto decided = [this](ClientCore& c) {
        // The negotiation is finished first, as its result is the argument for the cipher. Setting
        // the cipher is what lets the next step move on to the subscriptions.
        c.set_cipher(Cipher::create(c.finish_negotiation(), client_secret, wallet).value());
    };
    // A cipher from an earlier attempt, assumed for want of an info event: still watched for.
    auto assumed_before = [this](ClientCore& c) {
        // A round with nobody asked ends at once with no info event, so finishing it yields the
        // fallback marked as assumed. That mark is what later makes the subscribe step carry
        // `watch_info`.
        c.start_negotiation({});
        c.set_cipher(Cipher::create(c.finish_negotiation(), client_secret, wallet).value());
    };
    // An encryption the wallet's info event chose on an earlier attempt.
    auto known_before = [this](ClientCore& c) {
        // No negotiation precedes this, so nothing is marked as assumed and the expected subscribe
        // step has no `watch_info`.
        c.set_cipher(Cipher::create(Encryption::nip44_v2, client_secret, wallet).value());
    };
    // Runs the first input, then the second, and the order counts: a relay has to be marked as
    // asked before its EOSE can complete the round, and the info event has to come before the EOSE
    // that ends it.
    auto both = [](auto a, auto b) { return [a, b](ClientCore& c) { a(c), b(c); }; };
    // A relay confirms with EOSE on both the responses and the notifications subscription.
    auto subscribed = both(eose_on(0, ClientCore::responses_sub), eose_on(0, ClientCore::notifications_sub));

    // One call of the setup: the input is applied first, then the core is asked for its next step
    // with the links and the time given here. `stage_after` is checked after that call, so on a
    // failure it is already idle.
    struct Row {
        std::function<void(ClientCore&)> input;  // may be empty
        std::vector<RelayLink> relays;
        int secs;  // since the start of the attempt
        SetupStep expected;
        SetupStage stage_after;
        bool stopped = false;
    };
    // Rows share one core and one clock, so `secs` must not go backwards within a scenario.
    struct Scenario {
        const char* what;
        std::chrono::seconds timeout;  // the request time limit
        std::vector<Row> rows;
    };
    // The wait for a first relay follows the request time limit, held between 5 and 60 seconds: 30
    // gives 30, 0 gives 5, 3600 gives 60. Negotiating and subscribing have 10 seconds each,
    // counted from the start of the stage. Negotiation begun at 1 ends by 11, and subscribing
    // begun at 2 ends by 12. A relay asked late, at 2 in a round begun at 0, does not extend the
    // limit of 10. Once the limit is reached, the core decides even if another relay has just
    // connected.
    const Scenario scenarios[] = {
        {"a relay connects, the info event comes, the relay confirms", 30s, {
             {{}, {L::connecting, L::connecting}, 0, wait(Do::wait_for_relays, 30), SetupStage::connect},
             {{}, {L::connected, L::connecting}, 1, ask({0}), SetupStage::negotiate},
             {asked(0), {L::connected, L::connecting}, 1, wait(Do::wait_for_info, 11), SetupStage::negotiate},
             {both(info_from(0), eose_on(0, ClientCore::info_sub)), {L::connected, L::connecting}, 2, decide,
              SetupStage::negotiate},
             {decided, {L::connected, L::connecting}, 2, subscribe, SetupStage::subscribe},
             {{}, {L::connected, L::connecting}, 3, wait(Do::wait_for_subscriptions, 12), SetupStage::subscribe},
             {subscribed, {L::connected, L::connecting}, 4, ready, SetupStage::ready},
             {{}, {L::connecting, L::connecting}, 500, ready, SetupStage::ready},
         }},
        {"without the info event, a relay still connecting is waited for and asked", 30s, {
             {{}, {L::connected, L::connecting}, 0, ask({0}), SetupStage::negotiate},
             {both(asked(0), eose_on(0, ClientCore::info_sub)), {L::connected, L::connecting}, 1,
              wait(Do::wait_for_relays, 10), SetupStage::negotiate},
             {{}, {L::connected, L::connected}, 2, ask({1}), SetupStage::negotiate},
             {asked(1), {L::connected, L::connected}, 2, wait(Do::wait_for_info, 10), SetupStage::negotiate},
             {eose_on(1, ClientCore::info_sub), {L::connected, L::connected}, 3, decide, SetupStage::negotiate},
         }},
        {"the relay still connecting fails: decided without it", 30s, {
             {{}, {L::connected, L::connecting}, 0, ask({0}), SetupStage::negotiate},
             {both(asked(0), eose_on(0, ClientCore::info_sub)), {L::connected, L::failed}, 1, decide,
              SetupStage::negotiate},
         }},
        {"an asked relay that never answers is decided without at the step limit", 30s, {
             {{}, {L::connected, L::failed}, 0, ask({0}), SetupStage::negotiate},
             {asked(0), {L::connected, L::failed}, 9, wait(Do::wait_for_info, 10), SetupStage::negotiate},
             {{}, {L::connected, L::connected}, 10, decide, SetupStage::negotiate},
         }},
        {"a relay that did not take the info REQ is not asked again", 30s, {
             {{}, {L::connected, L::failed}, 0, ask({0}), SetupStage::negotiate},
             {{}, {L::connected, L::failed}, 1, decide, SetupStage::negotiate},
         }},
        {"every relay refused: fails at once", 30s, {
             {{}, {L::connecting, L::failed}, 0, wait(Do::wait_for_relays, 30), SetupStage::connect},
             {{}, {L::failed, L::failed}, 1, fail(SetupFailure::unreachable), SetupStage::idle},
         }},
        {"no relay within a few seconds, even with a zero time limit", 0s, {
             {{}, {L::connecting, L::failed}, 4, wait(Do::wait_for_relays, 5), SetupStage::connect},
             {{}, {L::connecting, L::failed}, 5, fail(SetupFailure::unreachable), SetupStage::idle},
         }},
        {"a long time limit waits a minute at most for a relay", 3600s, {
             {{}, {L::connecting, L::connecting}, 0, wait(Do::wait_for_relays, 60), SetupStage::connect},
         }},
        {"an encryption known from before: straight to the subscriptions, the watch kept", 30s, {
             {assumed_before, {L::failed, L::connected}, 0, SetupStep{.what = Do::subscribe, .watch_info = true},
              SetupStage::subscribe},
         }},
        {"no relay confirms: ready at the step limit all the same", 30s, {
             {known_before, {L::connected, L::connecting}, 0, subscribe, SetupStage::subscribe},
             {{}, {L::connected, L::connecting}, 10, SetupStep{.what = Do::ready, .unconfirmed = true},
              SetupStage::ready},
         }},
        {"every relay lost while subscribing, though one had confirmed", 30s, {
             {known_before, {L::connected, L::connecting}, 0, subscribe, SetupStage::subscribe},
             {subscribed, {L::failed, L::connecting}, 1, fail(SetupFailure::lost_every_relay), SetupStage::idle},
         }},
        {"a shutdown ends any stage", 30s, {
             {{}, {L::connected, L::connecting}, 0, ask({0}), SetupStage::negotiate},
             {{}, {L::connected, L::connecting}, 1, fail(SetupFailure::shut_down), SetupStage::idle, true},
         }},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        // Setup keeps its stage, limits and asked relays in the core, so each scenario needs a new
        // one.
        ClientCore fresh{core_relays, wallet, client, 1000};
        fresh.begin_setup(t0, scenario.timeout);
        for (std::size_t i = 0; i < scenario.rows.size(); ++i) {
            const auto& row = scenario.rows[i];
            SCOPED_TRACE("row " + std::to_string(i));
            // An empty function stands for a row where only time or the links changed; calling it
            // would throw.
            if (row.input) row.input(fresh);
            // Asking for the next step also advances the stage, so it is called exactly once per
            // row.
            auto step = fresh.next_setup_step({.now = at(row.secs), .stopped = row.stopped, .relays = row.relays});
            EXPECT_EQ(step.what, row.expected.what);
            // Compares the whole step, including the time limit, the relays to ask, the failure
            // and the flags, after the line above has checked its kind.
            EXPECT_EQ(step, row.expected);
            EXPECT_EQ(fresh.setup_stage(), row.stage_after);
        }
    }
}

TEST_F(CoreTest, NegotiationEndsWhenEveryRelayAskedAnsweredOrWentAway) {
    // The rows are one continuous story about two asked relays. What matters is the difference
    // between the two flags: an input can change the state of the round while the round itself
    // stays open for the other relay.
    struct Step {
        const char* what;
        std::function<ClientCore::Changes(CoreTest&)> input;
        bool info_changed;
        bool negotiating_after;
    };
    const Step steps[] = {
        {"EOSE of another subscription", [](CoreTest& t) { return t.eose(0, ClientCore::responses_sub); },
         false, true},
        {"CLOSED asking for AUTH: the REQ is sent again",
         [](CoreTest& t) { return t.closed(0, ClientCore::info_sub, "auth-required: who are you"); },
         false, true},
        {"CLOSED for another reason", [](CoreTest& t) { return t.closed(0, ClientCore::info_sub, "error: no"); },
         true, true},
        {"the same relay again", [](CoreTest& t) { return t.eose(0, ClientCore::info_sub); }, false, true},
        {"the last relay disconnects", [](CoreTest& t) { return t.core.on_state(1, false, 2000); }, true,
         false},
    };
    // Relay 0 finishes in the third row with a plain CLOSED, and relay 1 in the last by
    // disconnecting. An EOSE, a final CLOSED and a lost connection all count as an answer, so a
    // relay that goes away cannot hold the round open.
    core.start_negotiation({0, 1});
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.input(*this).info, s.info_changed);
        EXPECT_EQ(core.negotiating(), s.negotiating_after);
    }
    // Nobody asked: nothing to wait for.
    core.start_negotiation({});
    EXPECT_FALSE(core.negotiating());
}

// A relay silent at the start must not pin NIP-04: the encryption is assumed, the info
// event watched for, and taken when it comes; an UNSUPPORTED_ENCRYPTION answer asks again.
TEST_F(CoreTest, WithoutAnInfoEventTheEncryptionIsAssumedAndWatchedFor) {
    const auto info = ClientCore::info_sub;
    auto info_event = [&](const char* encryption, std::uint64_t created_at) {
        return from_wallet(nip47::kind_info, {{"encryption", encryption}}, "get_info", created_at);
    };
    core.start_negotiation({0, 1});
    // While a round is open, an info event is kept for the round and not reported as a change of
    // encryption.
    EXPECT_FALSE(event(0, info, info_event("nip44_v2", 1)).encryption);  // the round decides
    // Starting again discards the event just received. Otherwise the result below would be
    // nip44_v2 instead of the assumed nip04.
    core.start_negotiation({0});
    eose(0, info);
    EXPECT_EQ(core.finish_negotiation(), Encryption::nip04);
    EXPECT_TRUE(core.encryption_assumed());
    EXPECT_TRUE(core.watching_info());
    // Nothing has arrived since the watch began, so there is no result and the watch goes on.
    EXPECT_FALSE(core.finish_watch());

    const auto foreign = make_event(stranger_secret, 9000, nip47::kind_info, {{"encryption", "nip44_v2"}}, "");
    // The author check holds for the watch as well: the date 9000 gives a stranger's event no
    // weight.
    EXPECT_FALSE(event(1, info, foreign).encryption);
    // The event is reported here, but the switch happens in finish_watch, so the driver chooses
    // when to replace the cipher.
    EXPECT_TRUE(event(1, info, info_event("nip44_v2", 3000)).encryption);
    EXPECT_EQ(core.finish_watch(), Encryption::nip44_v2);
    EXPECT_FALSE(core.encryption_assumed());
    EXPECT_FALSE(core.watching_info());
    // No longer watching: another copy, or a relay's unasked one, changes nothing.
    EXPECT_FALSE(event(0, info, info_event("nip04", 3500)).encryption);
    EXPECT_FALSE(core.finish_watch());

    // The wallet says it does not take the encryption: asked again, at most every 30 s.
    EXPECT_TRUE(core.renegotiate(5000));
    EXPECT_TRUE(core.watching_info());
    // 29 seconds after the request at 5000 is still within the limit of 30, so a wallet that
    // refuses again and again cannot cause a flood of info requests.
    EXPECT_FALSE(core.renegotiate(5029));
    // An info event older than the one that decided is a relay's replay: not taken.
    EXPECT_TRUE(event(0, info, info_event("nip04", 2999)).encryption);
    // The event dated 2999 was still reported as something to look at, but finish_watch compares
    // it with the 3000 that decided before and takes nothing. The watch stays open for a newer
    // one.
    EXPECT_FALSE(core.finish_watch());
    EXPECT_TRUE(core.watching_info());
    EXPECT_TRUE(event(0, info, info_event("nip04", 4000)).encryption);
    // 4000 is newer than 3000, so this one is taken although it leads back to nip04: the date
    // decides here, not which encryption is preferred.
    EXPECT_EQ(core.finish_watch(), Encryption::nip04);
    EXPECT_FALSE(core.encryption_assumed());
    // Exactly 30 seconds after 5000 a new request is allowed, and having settled on an encryption
    // in between does not prevent it.
    EXPECT_TRUE(core.renegotiate(5030));
}

// ---- matching answers to requests ----

struct Waiter {
    std::vector<Result<std::string>> got;
    // As with any callback bound to an object, the Waiter must outlive the request it is
    // registered for.
    Pending::Deliver deliver() {
        return [this](Result<std::string> r) { got.push_back(std::move(r)); };
    }
};

// An answer must pass several independent checks: author, addressee, signature, kind, subscription
// and the request id in its e tag. Each refused case breaks a single one of them, so a failing row
// points to the check concerned.
TEST_F(CoreTest, AnswersReachOnlyTheirWaiter) {
    // The id of a real signed event, so it has the same form as in use; the event itself is not
    // sent anywhere.
    const EventId request = make_event(client_secret, 2000, nip47::kind_request, {}, "req").id;
    const auto request_hex = to_hex(request.bytes);
    const auto client_hex = to_hex(client.bytes);
    const auto stranger_hex = to_hex(stranger.bytes);
    struct Case {
        const char* what;
        std::function<Event(const CoreTest&)> answer;
        std::string_view sub;
        // An empty value covers two outcomes: the answer was delivered, or it was ignored because
        // it matches no request. Wrong author, wrong addressee and a broken signature are reported
        // as reasons.
        std::optional<DropReason> dropped_for;  // reported for the driver to count
        bool delivered;
    };
    // The key, tags and kind are captured by value, because the returned function is stored in the
    // table and runs after this helper has returned.
    auto signed_by = [](const SecretKey& secret, std::vector<Tag> tags,
                        std::uint32_t kind = nip47::kind_response) {
        return [secret, tags, kind](const CoreTest&) { return make_event(secret, 2000, kind, tags, "answer"); };
    };
    const SecretKey w = wallet_secret, s = stranger_secret;
    const Case cases[] = {
        {"no e tag", signed_by(w, {{"p", client_hex}}), ClientCore::responses_sub, std::nullopt, false},
        {"e tag not hex", signed_by(w, {{"e", "xyz"}, {"p", client_hex}}), ClientCore::responses_sub,
         std::nullopt, false},
        {"e tag too short", signed_by(w, {{"e", request_hex.substr(2)}}), ClientCore::responses_sub,
         std::nullopt, false},
        {"e tag without a value", signed_by(w, {{"e"}}), ClientCore::responses_sub, std::nullopt, false},
        {"a stranger's id", signed_by(w, {{"e", std::string(64, 'a')}}), ClientCore::responses_sub,
         std::nullopt, false},
        {"not the wallet's", signed_by(s, {{"e", request_hex}, {"p", client_hex}}),
         ClientCore::responses_sub, DropReason::wrong_author, false},
        {"addressed to another key", signed_by(w, {{"e", request_hex}, {"p", stranger_hex}}),
         ClientCore::responses_sub, DropReason::wrong_addressee, false},
        {"addressee not hex", signed_by(w, {{"e", request_hex}, {"p", "me"}}), ClientCore::responses_sub,
         DropReason::wrong_addressee, false},
        {"signature broken",
         [&](const CoreTest& t) {
             // The content is changed after signing, so the id and signature no longer fit it
             // while the author and tags still look right.
             auto ev = make_event(t.wallet_secret, 2000, nip47::kind_response, {{"e", request_hex}}, "answer");
             ev.content = "changed";
             return ev;
         },
         ClientCore::responses_sub, DropReason::bad_signature, false},
        {"not an answer's kind", signed_by(w, {{"e", request_hex}}, nip47::kind_notification),
         ClientCore::responses_sub, std::nullopt, false},
        {"on the notifications subscription", signed_by(w, {{"e", request_hex}}),
         ClientCore::notifications_sub, std::nullopt, false},
        {"on an unknown subscription", signed_by(w, {{"e", request_hex}}), "other", std::nullopt, false},
        {"the answer, addressed to us", signed_by(w, {{"e", request_hex}, {"p", client_hex}}),
         ClientCore::responses_sub, std::nullopt, true},
        {"the answer without a p tag", signed_by(w, {{"e", request_hex}}), ClientCore::responses_sub,
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientCore fresh{core_relays, wallet, client, 1000};
        Waiter waiter;
        // Ten seconds are ample, and they never run out here, since waits end by time only when
        // expire is called.
        ASSERT_TRUE(fresh.add_request(request, Clock::now() + 10s, waiter.deliver()));
        auto answer = c.answer(*this);
        auto changes = fresh.on_message(0, "raw", relay::EventMessage{std::string(c.sub), answer}, 2000);
        EXPECT_EQ(changes.dropped, c.dropped_for);
        if (!c.delivered) {
            EXPECT_TRUE(waiter.got.empty());
            // A refused message must leave the request waiting. If it ended the wait, anyone able
            // to send a message could make the caller miss the real answer.
            EXPECT_EQ(fresh.requests_waiting(), 1u);
            continue;
        }
        ASSERT_EQ(waiter.got.size(), 1u);
        EXPECT_EQ(waiter.got[0].value(), "answer");
        EXPECT_EQ(fresh.requests_waiting(), 0u);
        // Delivery also drops the deadline; otherwise the driver would wake up for a request that
        // is already done.
        EXPECT_EQ(fresh.next_deadline(), std::nullopt);
        // A copy over another relay finds nobody waiting.
        fresh.on_message(1, "raw", relay::EventMessage{std::string(c.sub), answer}, 2000);
        EXPECT_EQ(waiter.got.size(), 1u);
    }
}

TEST_F(CoreTest, TheTimeLimitCancellationAndShutdownEndWaits) {
    auto t0 = Clock::now();
    // Fills the whole id with n. The ids need not belong to real events, because answers are
    // matched by the hex in the e tag alone.
    auto id = [](std::uint8_t n) {
        EventId e;
        e.bytes.fill(n);
        return e;
    };
    auto answer = [&](std::uint8_t n) {
        event(0, ClientCore::responses_sub,
              from_wallet(nip47::kind_response, {{"e", to_hex(id(n).bytes)}}, "answer " + std::to_string(n)));
    };
    Waiter a, b, c, d;
    ASSERT_TRUE(core.add_request(id(1), t0 + 10s, a.deliver()));
    ASSERT_TRUE(core.add_request(id(2), t0 + 20s, b.deliver()));
    // Out of order: still comes due first.
    ASSERT_TRUE(core.add_request(id(3), t0 + 5s, c.deliver()));
    // The refused duplicate must not touch the existing deadline: it stays at 5 seconds and does
    // not become 30. The waiter `d` is unused by this and serves for id 4 further down.
    EXPECT_FALSE(core.add_request(id(3), t0 + 30s, d.deliver()));
    EXPECT_EQ(core.next_deadline(), t0 + 5s);

    // The limit is inclusive: one millisecond before it nothing happens, and at exactly 5 seconds
    // the wait ends with a timeout.
    core.expire(t0 + 5s - 1ms);
    EXPECT_TRUE(c.got.empty());
    core.expire(t0 + 5s);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].error(), Error::timeout());
    answer(3);  // after the time limit: dropped
    EXPECT_EQ(c.got.size(), 1u);
    EXPECT_EQ(core.next_deadline(), t0 + 10s);

    // Answered: its deadline no longer counts.
    answer(1);
    ASSERT_EQ(a.got.size(), 1u);
    EXPECT_EQ(a.got[0].value(), "answer 1");
    EXPECT_EQ(core.next_deadline(), t0 + 20s);
    // 15 seconds is past the 10 seconds of the first request, which was answered already. It must
    // not receive a timeout on top of its answer.
    core.expire(t0 + 15s);
    EXPECT_EQ(a.got.size(), 1u);

    // The caller gave up.
    EXPECT_TRUE(core.fail_request(id(2), Error::premature_exit()));
    // The first call removed the request, so the second finds none. The result tells the caller
    // whether it was the one that ended the wait.
    EXPECT_FALSE(core.fail_request(id(2), Error::premature_exit()));
    answer(2);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(b.got[0].error(), Error::premature_exit());
    EXPECT_EQ(core.next_deadline(), std::nullopt);
    EXPECT_EQ(core.requests_waiting(), 0u);

    ASSERT_TRUE(core.add_request(id(4), t0 + 1s, d.deliver()));
    // Ends the remaining waits with the given error and clears their deadlines, so nothing is left
    // to expire after a shutdown.
    core.close_requests(Error::premature_exit());
    ASSERT_EQ(d.got.size(), 1u);
    EXPECT_EQ(d.got[0].error(), Error::premature_exit());
    EXPECT_EQ(core.next_deadline(), std::nullopt);
}

// The callback adds a request while expire is still going through the due ones, so expire must not
// rely on positions in its tables that such an add could invalidate.
TEST_F(CoreTest, AWaiterEndedByTheTimeLimitMayStartAnotherRequest) {
    auto t0 = Clock::now();
    EventId first, second;
    first.bytes.fill(1);
    second.bytes.fill(2);
    Waiter later;
    bool ran = false;
    // The deadline is t0 itself, so expire(t0) ends it at once. The new request is due one second
    // later and must survive that same call.
    ASSERT_TRUE(core.add_request(first, t0, [&](Result<std::string> r) {
        ran = true;
        EXPECT_EQ(r.error(), Error::timeout());
        EXPECT_TRUE(core.add_request(second, t0 + 1s, later.deliver()));
    }));
    core.expire(t0);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(later.got.empty());
    EXPECT_EQ(core.next_deadline(), t0 + 1s);
}

// ---- notifications ----

struct NotificationsTest : CoreTest {
    NotificationsTest() {
        // The cipher has to be set before notifications arrive, because without one the core does
        // not queue them.
        use_nip44();
        // Placed while starting, on both relays.
        core.notifications_since(0, 1000, true);
        core.notifications_since(1, 1000, true);
    }
    // The number goes into the content, so events with different numbers have different ids and
    // can be recognised after they leave the queue.
    Event notification(int n, std::uint64_t created_at = 2000) const {
        return from_wallet(nip47::kind_notification, {{"p", to_hex(client.bytes)}},
                           "payload " + std::to_string(n), created_at);
    }
};

// Both relays have sent EOSE, so both copies count as live. The second is refused by its id,
// whichever relay brings it.
TEST_F(NotificationsTest, OneCopyOverSeveralRelaysIsQueuedOnce) {
    eose(0, ClientCore::notifications_sub);
    eose(1, ClientCore::notifications_sub);
    auto ev = notification(1);
    EXPECT_TRUE(event(0, ClientCore::notifications_sub, ev).notifications);
    EXPECT_FALSE(event(1, ClientCore::notifications_sub, ev).notifications);
    // The other encryption's kind is not ours.
    EXPECT_FALSE(event(0, ClientCore::notifications_sub,
                       from_wallet(nip47::kind_notification_nip04, {}, "x"))
                     .notifications);
    // A queued notification carries the relay that delivered it first and the cipher to read it
    // with, so the reader does not have to ask the core for either.
    auto next = core.next_notification();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->event.content, "payload 1");
    EXPECT_EQ(next->relay, 0u);
    EXPECT_TRUE(next->cipher && next->cipher->is_nip44());
    EXPECT_FALSE(core.next_notification());
}

// An event skipped as history must not be remembered as seen. Otherwise the live copy over relay 1
// would look like a repeat and the notification would be lost.
TEST_F(NotificationsTest, StoredHistoryIsNotQueuedAndSilencesNoOtherRelay) {
    // Before the relay's EOSE, while starting: history.
    EXPECT_FALSE(event(0, ClientCore::notifications_sub, notification(1)).notifications);
    eose(0, ClientCore::notifications_sub);
    eose(1, ClientCore::notifications_sub);
    // Live over another relay: relayed, once.
    EXPECT_TRUE(event(1, ClientCore::notifications_sub, notification(1)).notifications);
    // By now relay 0 is live as well, but the copy from relay 1 has been queued, so this one is a
    // repeat.
    EXPECT_FALSE(event(0, ClientCore::notifications_sub, notification(1)).notifications);
    EXPECT_EQ(core.next_notification()->event.content, "payload 1");
    EXPECT_FALSE(core.has_notification());
}

// Relay 0 lies about the notification subscription in each way a relay can, relay 1 is
// honest; the wallet's notifications come over relay 0 first. Each is relayed once, and
// with relay 0 alone, each arrives all the same unless that relay sent it as history.
TEST_F(NotificationsTest, ALyingRelaySilencesNoNotification) {
    // Takes the core as an argument because each case runs on its own one and not on the
    // fixture's.
    auto eose_on = [](ClientCore& c, std::size_t relay) {
        c.on_message(relay, "raw", relay::EoseMessage{std::string(ClientCore::notifications_sub)}, 2000);
    };
    auto close_on = [](ClientCore& c) {
        c.on_message(0, "raw", relay::ClosedMessage{std::string(ClientCore::notifications_sub), "error: bye"}, 2000);
    };
    struct Case {
        const char* what;
        std::function<void(ClientCore&)> lie;  // relay 0, after both placements
        bool liar_alone_delivers;
    };
    // A CLOSED ends the history period just as an EOSE does, so what a relay forwards after it
    // still counts. Only the relay that sends neither has its events held as history, and then the
    // honest relay has to supply them.
    const Case cases[] = {
        {"CLOSED after EOSE, and it goes on forwarding",
         [&](ClientCore& c) {
             eose_on(c, 0);
             close_on(c);
         },
         true},
        {"CLOSED before EOSE", close_on, true},
        {"CLOSED again and again",
         [&](ClientCore& c) {
             close_on(c);
             close_on(c);
             eose_on(c, 0);
             close_on(c);
         },
         true},
        {"never an EOSE: all it sends stays history", [](ClientCore&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The honest run shows that the lie does not spoil the other relay's copies; the run alone
        // shows what still gets through from the liar.
        for (const bool with_honest : {true, false}) {
            SCOPED_TRACE(with_honest ? "beside an honest relay" : "alone");
            ClientCore fresh{core_relays, wallet, client, 1000};
            fresh.set_cipher(Cipher::create(Encryption::nip44_v2, client_secret, wallet).value());
            fresh.notifications_since(0, 1000, true);
            fresh.notifications_since(1, 1000, true);
            eose_on(fresh, 1);
            c.lie(fresh);
            int queued = 0;
            for (int n = 0; n < 10; ++n) {
                auto ev = notification(n, 2000 + static_cast<std::uint64_t>(n));
                // Relay 0 sends each event first. If its copy were ignored but remembered, relay
                // 1's copy would be dropped and the count would fall below 10.
                for (std::size_t relay = 0; relay < (with_honest ? 2u : 1u); ++relay)
                    queued += fresh.on_message(relay, "raw",
                                               relay::EventMessage{std::string(ClientCore::notifications_sub), ev},
                                               2000)
                                  .notifications;
            }
            // Ten events give exactly ten queued: fewer means one was lost, more means a copy got
            // through twice. The condition is true if either flag is set.
            EXPECT_EQ(queued, with_honest || c.liar_alone_delivers ? 10 : 0);
        }
    }
}

// A validly signed notification from before this process started, whenever a relay
// sends it (in its stored events or after EOSE), is never relayed; a fresh one is.
TEST_F(NotificationsTest, ANotificationOlderThanTheProcessIsNeverRelayed) {
    // Placed at 1000, less the 60 s margin.
    const auto old = notification(1, 939);
    // 940 is 1000 - 60 and still counts as fresh, while 939 does not, so the limit includes its
    // edge.
    const auto edge = notification(2, 940);
    EXPECT_FALSE(event(0, ClientCore::notifications_sub, old).notifications);
    eose(0, ClientCore::notifications_sub);
    // Relay 1 ends its history with a CLOSED and relay 0 with an EOSE, so the loop below covers
    // both ways of becoming live.
    closed(1, ClientCore::notifications_sub, "error: x");
    for (std::size_t relay : {0u, 1u}) {
        EXPECT_FALSE(event(relay, ClientCore::notifications_sub, old).notifications);
        EXPECT_FALSE(event(relay, ClientCore::notifications_sub, notification(3, 0)).notifications);
    }
    // Placed again after the CLOSED: the stored events since the close, and no older.
    core.notifications_since(1, 2000, false);
    // Placed with `false`, stored events are no longer skipped as history, so the age limit alone
    // keeps the old one out.
    EXPECT_FALSE(event(1, ClientCore::notifications_sub, old).notifications);
    EXPECT_TRUE(event(0, ClientCore::notifications_sub, edge).notifications);
    // Relay 1 has sent no EOSE since it was placed again, yet the event is queued: after a later
    // placement, stored events are what was missed in between.
    EXPECT_TRUE(event(1, ClientCore::notifications_sub, notification(4, 2001)).notifications);
}

// Each CLOSED of the notification subscription is counted; a relay that closes it soon
// after each placement gets one WARN line per run and shows in the status until a
// placement holds for a minute.
TEST_F(NotificationsTest, ARelayThatKeepsClosingTheSubscriptionIsNamed) {
    // Must be in place before the core logs anything, as it collects the lines that the tests
    // count and read.
    log::Capture capture("nwc=warn");
    // The closes the core reports for the driver to count.
    std::uint64_t closes = 0;
    auto warnings = [&] {
        std::size_t n = 0;
        // Adds 1 for each line containing the phrase, so other warnings do not affect the count.
        for (const auto& line : capture.lines()) n += line.find("keeps closing the notification subscription") != std::string::npos;
        return n;
    };
    struct Step {
        const char* what;
        std::function<void(ClientCore&)> input;
        std::uint64_t now;
        unsigned in_a_row;  // in the status at `now`
        std::size_t warnings;
    };
    // Adds the reported close to the shared total, which is kept apart from the run of closes
    // shown in the status.
    auto close_at = [&closes](std::uint64_t t) {
        return [t, &closes](ClientCore& c) {
            closes += c.on_message(0, "raw", relay::ClosedMessage{std::string(ClientCore::notifications_sub), "error: no"}, t)
                          .notifications_closed;
        };
    };
    // The last argument is `false`, as for a subscription placed again after the start.
    auto place_at = [](std::uint64_t t) { return [t](ClientCore& c) { c.notifications_since(0, t, false); }; };
    auto nothing = [](ClientCore&) {};
    // A run grows when a new placement is closed soon after it, and the warning comes when the run
    // reaches 2. The placement at 1032 has held for 61 seconds by 1093, so the run drops to 0 with
    // no further message. The close at 4710 comes 3600 seconds after its placement and therefore
    // starts again at 1, and the one at 4721 makes it 2 and logs a second line.
    const Step steps[] = {
        {"closed right after the placement at 1000", close_at(1001), 1001, 1, 0},
        {"a repeated CLOSED counts once in the run", close_at(1002), 1002, 1, 0},
        {"placed again, closed again: keeps closing", [&](ClientCore& c) {
             place_at(1011)(c);
             close_at(1012)(c);
         },
         1012, 2, 1},
        {"and again: no second line", [&](ClientCore& c) {
             place_at(1022)(c);
             close_at(1022)(c);
         },
         1022, 3, 1},
        {"the CLOSED asking for AUTH is no close", [&closes](ClientCore& c) {
             c.notifications_since(0, 1032, false);
             closes += c.on_message(0, "raw", relay::ClosedMessage{std::string(ClientCore::notifications_sub), "auth-required: x"}, 1033)
                           .notifications_closed;
         },
         1033, 3, 1},
        {"a placement that holds for a minute ends the run", nothing, 1093, 0, 1},
        {"the next placement starts from nothing", [&](ClientCore& c) {
             place_at(1100)(c);
             close_at(1101)(c);
         },
         1101, 1, 1},
        {"a close long after its placement starts a run anew", [&](ClientCore& c) {
             place_at(1110)(c);
             close_at(1110 + 3600)(c);
         },
         1110 + 3600, 1, 1},
        {"a new run is logged again", [&](ClientCore& c) {
             place_at(4720)(c);
             close_at(4721)(c);
         },
         4721, 2, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.input(core);
        EXPECT_EQ(core.notification_closes(0, s.now), s.in_a_row);
        // Relay 1 is not touched in any step, so a count here would mean that runs are shared
        // between relays.
        EXPECT_EQ(core.notification_closes(1, s.now), 0u);
        EXPECT_EQ(warnings(), s.warnings);
    }
    // Closes at 1001, 1002, 1012, 1022, 1101, 4710 and 4721 make 7. The repeat at 1002 is counted
    // here although it did not lengthen the run, and the one asking for AUTH is not counted.
    EXPECT_EQ(closes, 7u);
    const auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Relay ws://core-test-a keeps closing the notification subscription (2 times in a row)"),
              std::string::npos)
        << lines.front();
}

// After a switch of encryption the notifications are of another kind: the next
// subscriptions reach back to the start for them.
TEST_F(NotificationsTest, AnotherEncryptionAsksForItsNotificationsSinceTheStart) {
    eose(0, ClientCore::notifications_sub);
    // Setting a cipher of the same encryption must not count as a switch: the next placement
    // starts from its own time, 2000, less the allowed clock skew.
    core.set_cipher(Cipher::create(Encryption::nip44_v2, client_secret, wallet).value());
    EXPECT_EQ(core.notifications_since(0, 2000, false), 2000u - ClientCore::clock_skew_secs);
    core.set_cipher(Cipher::create(Encryption::nip04, client_secret, wallet).value());
    // The kind of event has changed, so those sent since the start have not been asked for yet.
    // The placement at 2100 therefore reaches back to the start at 1000, less the skew.
    EXPECT_EQ(core.notifications_since(0, 2100, false), 1000u - ClientCore::clock_skew_secs);
    // Dated 1500, between the start and the switch, so it would have been missed had the
    // subscription begun at 2100.
    EXPECT_TRUE(event(0, ClientCore::notifications_sub,
                      from_wallet(nip47::kind_notification_nip04, {}, "x", 1500))
                    .notifications);
}

TEST_F(NotificationsTest, AFullQueueDropsTheOldest) {
    eose(0, ClientCore::notifications_sub);
    const int extra = 3;
    // Three more than the queue holds, so payloads 0, 1 and 2 are pushed out and payload 3 becomes
    // the first.
    const int total = static_cast<int>(ClientCore::max_queued_notifications) + extra;
    // An event that pushes out an older one still reports a change; a full queue costs the oldest
    // notification, not the newest.
    for (int i = 0; i < total; ++i) ASSERT_TRUE(event(0, ClientCore::notifications_sub, notification(i)).notifications);
    std::vector<std::string> got;
    while (auto next = core.next_notification()) got.push_back(next->event.content);
    ASSERT_EQ(got.size(), ClientCore::max_queued_notifications);
    EXPECT_EQ(got.front(), "payload " + std::to_string(extra));
    EXPECT_EQ(got.back(), "payload " + std::to_string(total - 1));
}

TEST_F(NotificationsTest, NothingIsQueuedBeforeTheEncryptionIsKnown) {
    // A separate core, because the fixture's already has a cipher. The subscription is placed and
    // its EOSE sent, so the lack of a cipher is what keeps the event out.
    ClientCore fresh{core_relays, wallet, client, 1000};
    fresh.notifications_since(0, 1000, false);
    fresh.on_message(0, "raw", relay::EoseMessage{std::string(ClientCore::notifications_sub)}, 2000);
    EXPECT_FALSE(fresh.on_message(0, "raw",
                                  relay::EventMessage{std::string(ClientCore::notifications_sub), notification(1)},
                                  2000)
                     .notifications);
    EXPECT_FALSE(fresh.has_notification());
}

// ---- readiness ----

TEST_F(CoreTest, ReadinessFollowsEoseClosedAndTheConnection) {
    // `relay0` holds the state of the responses and then of the notifications subscription. `any`
    // needs both to be ready on the same relay.
    struct Step {
        const char* what;
        std::function<ClientCore::Changes(CoreTest&)> input;
        RelayReadiness relay0;
        bool any;
    };
    using R = RelayReadiness;
    // The rows follow one another on the fixture's core. A CLOSED asking for AUTH takes readiness
    // away like any other, though it does not end a negotiation or count as a close. Subscriptions
    // do not survive a connection, so a disconnect and a reconnect each clear both flags until new
    // EOSEs arrive.
    const Step steps[] = {
        {"answers EOSE", [](CoreTest& t) { return t.eose(0, ClientCore::responses_sub); }, R{true, false}, false},
        {"info EOSE changes nothing", [](CoreTest& t) { return t.eose(0, ClientCore::info_sub); }, R{true, false},
         false},
        {"unknown subscription's EOSE", [](CoreTest& t) { return t.eose(0, "other"); }, R{true, false}, false},
        {"notifications EOSE", [](CoreTest& t) { return t.eose(0, ClientCore::notifications_sub); }, R{true, true},
         true},
        {"answers CLOSED", [](CoreTest& t) { return t.closed(0, ClientCore::responses_sub, "error: x"); },
         R{false, true}, false},
        {"answers EOSE again", [](CoreTest& t) { return t.eose(0, ClientCore::responses_sub); }, R{true, true},
         true},
        {"notifications CLOSED asking for AUTH",
         [](CoreTest& t) { return t.closed(0, ClientCore::notifications_sub, "auth-required: x"); },
         R{true, false}, false},
        {"notifications EOSE again", [](CoreTest& t) { return t.eose(0, ClientCore::notifications_sub); },
         R{true, true}, true},
        {"the other relay's CLOSED", [](CoreTest& t) { return t.closed(1, ClientCore::responses_sub, ""); },
         R{true, true}, true},
        {"a relay index out of range", [](CoreTest& t) { return t.eose(7, ClientCore::responses_sub); },
         R{true, true}, true},
        {"disconnect", [](CoreTest& t) { return t.core.on_state(0, false, 3000); }, R{}, false},
        {"both EOSE", [](CoreTest& t) {
             t.eose(0, ClientCore::responses_sub);
             return t.eose(0, ClientCore::notifications_sub);
         },
         R{true, true}, true},
        {"reconnect: placed anew", [](CoreTest& t) { return t.core.on_state(0, true, 3100); }, R{}, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.input(*this);
        EXPECT_EQ(core.readiness(0), s.relay0);
        EXPECT_EQ(core.any_relay_subscribed(), s.any);
    }
    // The status' times: the last change and the reconnections.
    EXPECT_EQ(core.track(0).since, 3100u);
    EXPECT_EQ(core.track(0).reconnects, 0u);  // never connected before the 3000 loss
    core.on_state(0, false, 3200);
    core.on_state(0, true, 3300);
    // The loss at 3200 followed a real connection at 3100, so the connection at 3300 is the first
    // to count as a reconnection.
    EXPECT_EQ(core.track(0).reconnects, 1u);
    // Relay 1 had no change of connection, so its time is still the core's start. The CLOSED it
    // sent does not alter it.
    EXPECT_EQ(core.track(1).since, 1000u);

    // Relay 0 has just reconnected and has nothing ready at this point; the reset must leave it in
    // that same default state.
    core.reset_readiness();
    EXPECT_EQ(core.readiness(0), RelayReadiness{});
}

// The flag tells the driver to wake whoever waits for readiness. The info subscription plays no
// part in readiness, so its EOSE must not set it.
TEST_F(CoreTest, EoseAndStateChangesWakeTheReadinessWaiters) {
    EXPECT_TRUE(eose(0, ClientCore::responses_sub).readiness);
    EXPECT_TRUE(core.on_state(1, true, 2000).readiness);
    EXPECT_FALSE(eose(0, ClientCore::info_sub).readiness);
}

}  // namespace
}  // namespace ostrand::wallet
