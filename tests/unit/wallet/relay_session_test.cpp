/*
 * Runs a relay Session through scripted connections without a network and compares everything it
 * wants to send with an expected list. Each case is a list of text steps: Script turns a step into
 * a call on the Session, takes the Actions that come back and translates the frames into short
 * names. State builds up in the Session and in Script alike, such as how often a filter was asked
 * and which AUTH event came last, so a step means something only after the ones before it. A new
 * Script per case keeps cases apart.
 */
#include "wallet/relay_session.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrand::wallet::relay {
namespace {

namespace json = boost::json;

// Goes into the Session and is expected back, unchanged, in the "relay" tag of each AUTH answer.
constexpr std::string_view relay_url = "wss://relay.example/nostr";
// The only clock the Session gets here: it is passed to receive and must come back as the creation
// time of the AUTH event.
constexpr std::uint64_t now_unix = 1700000123;

// One key for the Session, the published events and the check in name_auth, which compares the
// AUTH event's author with this key's public half.
SecretKey test_key() {
    Bytes32 b{};
    b[31] = 9;
    return SecretKey(b);
}

// Drives one Session with a small script language, so each case reads as what
// happens on the connection:
//   connect | disconnect
//   subscribe <sub>      a standing subscription; its filter says how often it was asked
//   once <sub>           a one-off REQ;   close <sub>;   renew <sub>
//   keep <sub>           the one-off REQ's filter made standing
//   publish <ev> | retire <ev>           <ev> is lo or hi (lo has the smaller id)
//   relay <json>         a message from the relay, where {lo} and {hi} become the
//                        events' ids, {LO} and {HI} the same in capitals, {auth} and
//                        {earlier auth} the ids of the last two AUTH events we sent
// and names every output:
//   "REQ notes 2" (the REQ of notes with its filter asked the 2nd time), "REQ info",
//   "EVENT lo", "CLOSE notes", "AUTH" (a valid signed answer to the last challenge),
//   "later notes" (renew notes after a pause).
// A frame is named only when it is byte for byte the frame expected under that name.
class Script {
public:
    Script() : session_(std::string(relay_url), test_key()) {
        Event a = make_event(test_key(), 1700000001, 23194, {{"p", std::string(64, 'a')}}, "first");
        Event b = make_event(test_key(), 1700000002, 23194, {{"p", std::string(64, 'b')}}, "second");
        // Which of the two events gets the smaller id depends on the hash, so they are sorted
        // here. Resends and queued events go out in id order, and the cases can spell that order
        // out only because lo is known to come first.
        if (b.id.bytes < a.id.bytes) std::swap(a, b);
        events_.emplace("lo", a);
        events_.emplace("hi", b);
    }

    std::vector<std::string> run(const std::string& step) {
        // Only the first space splits the step, so the JSON after "relay" keeps its own spaces.
        // Without a space, substr(0, npos) takes the whole step as the verb and the argument is
        // empty.
        const auto space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : step.substr(space + 1);
        // Stays empty for disconnect and retire, whose calls give no actions, so those steps
        // compare equal to an empty list.
        Actions out;
        if (verb == "connect") {
            out = session_.connected();
        } else if (verb == "disconnect") {
            session_.disconnected();
        } else if (verb == "subscribe") {
            // The Session gets a function, not a filter, and each call to it raises the counter.
            // Subscribing while down therefore asks nothing: "subscribe notes" gives no output and
            // the later connect yields "REQ notes 1". The function captures this, so the Script
            // must not move while the Session holds it.
            out = session_.subscribe(SubscriptionId(arg),
                                     [this, arg] { return standing_filter(arg, ++asked_[arg]); });
        } else if (verb == "once") {
            out = session_.request_once(SubscriptionId(arg), once_filter());
        } else if (verb == "keep") {
            // This filter is the same at each call and is not counted, so a kept request is named
            // "REQ info" without a number, however often it is placed.
            out = session_.keep(SubscriptionId(arg), [] { return once_filter(); });
        } else if (verb == "close") {
            out = session_.close_subscription(SubscriptionId(arg));
        } else if (verb == "renew") {
            out = session_.renew(SubscriptionId(arg));
        } else if (verb == "publish") {
            const Event& e = events_.at(arg);
            // The frame is built here once and handed over as shared text; name() builds it again
            // from the same event and expects equal bytes.
            out = session_.publish(e.id, std::make_shared<const std::string>(relay::make_event(e)));
        } else if (verb == "retire") {
            session_.retire(events_.at(arg).id);
        } else if (verb == "relay") {
            auto parsed = relay::parse(expand(arg));
            // A line that does not parse becomes an output of its own, so a typing error in a case
            // fails the comparison rather than passing as a message without effect.
            if (auto* dropped = std::get_if<Dropped>(&parsed)) return {"unparsed: " + dropped->reason};
            const auto& message = std::get<Message>(parsed);
            // Must be set before the frames are named, because name_auth compares the answer with
            // this challenge. It is recorded even if the Session gives no answer, as with the
            // ninth challenge on a connection.
            if (const auto* auth = std::get_if<AuthMessage>(&message)) challenge_ = auth->challenge;
            out = session_.receive(message, now_unix);
        } else {
            return {"unknown step: " + step};
        }
        return name(out);
    }

private:
    // Putting the count into `since` makes the frames of successive asks differ in their bytes, so
    // a resend of the old REQ can be told from one with a fresh filter.
    static json::object standing_filter(const std::string& sub, int asked) {
        return json::object{
            {"kinds", json::array{23196}}, {"#sub", json::array{sub.c_str()}}, {"since", asked}};
    }
    static json::object once_filter() { return json::object{{"kinds", json::array{13194}}, {"limit", 1}}; }

    static std::string upper(std::string text) {
        for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }

    std::string expand(std::string text) const {
        auto replace = [&](const std::string& key, const std::string& value) {
            // The search goes on after the inserted value, so inserted text is not scanned again
            // and the loop ends even if a value contained its own key.
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        };
        for (const auto& [label, e] : events_) {
            replace("{" + label + "}", to_hex(e.id.bytes));
            replace("{" + upper(label) + "}", upper(to_hex(e.id.bytes)));
        }
        // The two keys cannot be confused: "{earlier auth}" has a space, not a brace, in front of
        // "auth}". Both ids are read when the step runs, so the same text refers to a different
        // AUTH event later in a case.
        replace("{auth}", to_hex(last_auth_.id.bytes));
        replace("{earlier auth}", to_hex(earlier_auth_.id.bytes));
        return text;
    }

    std::vector<std::string> name(const Actions& out) {
        std::vector<std::string> names;
        for (const auto& f : out.frames) names.push_back(name(*f));
        // The flag must be set exactly when a valid AUTH frame is among the outputs. A mismatch
        // adds an extra name, which fails the step; an AUTH frame with wrong contents has a longer
        // name and so does not count as one here.
        if (out.auth_answered != (std::find(names.begin(), names.end(), "AUTH") != names.end()))
            names.push_back("auth_answered=" + std::to_string(out.auth_answered));
        // Renewals come after all frames in the list, so an expected list has to put the "later"
        // names last.
        for (const auto& id : out.renew_later) names.push_back("later " + id.str());
        return names;
    }

    // Tries the known frames one after another and falls through to "unexpected frame" with the
    // full text, so an unknown output shows up in the failure message.
    std::string name(const std::string& text) {
        for (const auto& [label, e] : events_)
            if (text == relay::make_event(e)) return "EVENT " + label;
        if (text.starts_with("[\"AUTH\",")) return name_auth(text);
        for (const auto& [sub, asked] : asked_) {
            // Tries each count asked so far, not just the latest. After two asks, a frame with the
            // first filter is still named "REQ notes 1", which is how a case sees that an old
            // request was repeated.
            for (int n = 1; n <= asked; ++n)
                if (text == make_req(sub, standing_filter(sub, n)))
                    return "REQ " + sub + " " + std::to_string(n);
            if (text == make_close(sub)) return "CLOSE " + sub;
        }
        // One-off requests can be named only under these two ids; a case that uses another would
        // get "unexpected frame". Neither is used with "subscribe", so the filters do not mix.
        for (const std::string sub : {"info", "other"}) {
            if (text == make_req(sub, once_filter())) return "REQ " + sub;
            if (text == make_close(sub)) return "CLOSE " + sub;
        }
        return "unexpected frame " + text;
    }

    // An answer to the last challenge: a signed kind-22242 event for this relay,
    // dated by the clock we passed in.
    std::string name_auth(const std::string& text) {
        const auto value = json::parse(text);
        const auto event = from_json(value.as_array().at(1));
        if (!event) return "AUTH (malformed) " + text;
        // Writing the event out again and comparing the bytes also catches an extra array element
        // or different spacing, which parsing alone would let pass.
        if (text != make_auth(*event)) return "AUTH (not as written) " + text;
        // The signature alone is not enough: an answer signed for an older challenge, another
        // relay or another time would verify too. The tags are compared as a whole list, so their
        // order counts and an additional tag fails.
        const bool good = verify(*event) && event->kind == 22242 && event->created_at == now_unix &&
                          event->content.empty() && event->pubkey == public_key(test_key()) &&
                          event->tags ==
                              std::vector<Tag>{{"relay", std::string(relay_url)}, {"challenge", challenge_}};
        if (!good) return "AUTH (wrong event) " + text;
        // Only a valid answer moves the pair along. After answers to c1 and c2, last_auth_ is the
        // one for c2 and earlier_auth_ the one for c1, which lets a case send an OK for the
        // outdated event.
        earlier_auth_ = std::exchange(last_auth_, *event);
        return "AUTH";
    }

    Session session_;
    std::map<std::string, Event> events_;
    // An id gets its entry at the first ask, so a subscription that was never asked for a filter
    // has no name here.
    std::map<std::string, int> asked_;  // standing subscription -> times its filter was asked
    Event last_auth_;
    Event earlier_auth_;
    std::string challenge_;
};

struct Step {
    std::string input;
    // Compared as a whole, in order: a missing, additional or swapped output fails the step, and
    // an empty list means that the step must send nothing.
    std::vector<std::string> out;
};
struct Case {
    std::string name;
    std::vector<Step> steps;
};

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    Script script;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto& step = c.steps[i];
        // A mismatch does not stop the case, so later steps may fail as a consequence of the
        // first; read the lowest step number first. Numbers in the message start at 1.
        EXPECT_EQ(script.run(step.input), step.out) << "step " << i + 1 << ": " << step.input;
    }
}

// The placeholders are filled in only when a step runs, so these texts can be shared by all cases.
// In auth_ok, {auth} is whichever AUTH event was sent last by then.
const std::string auth_required_e_lo = R"(relay ["OK","{lo}",false,"auth-required: log in first"])";
const std::string auth_required_info = R"(relay ["CLOSED","info","auth-required: log in first"])";
const std::string auth_ok = R"(relay ["OK","{auth}",true,""])";

// Refused work is held until the relay accepts the latest AUTH event, then goes out again. If AUTH
// was already accepted, a refusal triggers the resend at once. An accepted, retired or closed item
// leaves nothing to resend.
TEST(RelaySession, AuthAndTheResendOfRefusedWork) {
    // The limit is three resends after the first sending. In the second case the event goes out
    // four times and the fourth refusal yields nothing, not even after a new AUTH. In the one-off
    // case the resend caused by auth_ok is already the first of the three, so only two more
    // follow. Disconnecting clears both the count and the accepted login, so the last case has to
    // answer c2 before a refusal leads to a resend.
    const Case cases[] = {
        {"an event refused with auth-required goes again once AUTH is accepted",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_required_e_lo, {}},
          {auth_ok, {"EVENT lo"}},
          {R"(relay ["OK","{lo}",true,""])", {}},
          // Accepted now: a later AUTH has nothing to send again.
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"refused after AUTH succeeded: sent again at once, three times, then given up",
         {{"connect", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_e_lo, {"EVENT lo"}},
          {auth_required_e_lo, {"EVENT lo"}},
          {auth_required_e_lo, {"EVENT lo"}},
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"a one-off REQ closed with auth-required goes again after AUTH, at most three times",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {auth_required_info, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {"REQ info"}},
          {auth_required_info, {"REQ info"}},
          {auth_required_info, {"REQ info"}},
          {auth_required_info, {}},
          {auth_ok, {}}}},
        {"a standing REQ refused with auth-required goes again as it was sent, not asked anew",
         {{"connect", {}},
          {"subscribe notes", {"REQ notes 1"}},
          {R"(relay ["CLOSED","notes","auth-required: who are you"])", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {"REQ notes 1"}}}},
        {"events are sent again before requests, each in the order of its ids",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {"publish hi", {"EVENT hi"}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_info, {}},
          {R"(relay ["OK","{hi}",false,"auth-required: x"])", {}},
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {"EVENT lo", "EVENT hi", "REQ info"}}}},
        {"a refused AUTH sends nothing; the held event waits for an accepted one",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {R"(relay ["OK","{auth}",false,"restricted: no"])", {}},
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {auth_ok, {"EVENT lo"}}}},
        {"an OK for an earlier AUTH event does not count for the latest one",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {R"(relay ["OK","{earlier auth}",true,""])", {}},
          {auth_ok, {"EVENT lo"}}}},
        {"a retired event is not sent again after AUTH",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_e_lo, {}},
          {"retire lo", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"a closed subscription is not sent again after AUTH",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {auth_required_info, {}},
          {"close info", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"the resend count starts again on a new connection",
         {{"connect", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}},
          {"once info", {"REQ info"}},
          {auth_required_info, {"REQ info"}},
          {auth_required_info, {"REQ info"}},
          {auth_required_info, {"REQ info"}},
          {auth_required_info, {}},
          {"disconnect", {}},
          {"connect", {}},
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {auth_ok, {}},
          {"once info", {"REQ info"}},
          {auth_required_info, {"REQ info"}}}},
    };
    for (const auto& c : cases) run_case(c);
}

// Shows which relay answers change the Session's state and which are only passed on. An OK counts
// only for an event still waiting for one, and CLOSED leads to a renewal only for a standing
// subscription.
TEST(RelaySession, OkAndClosedWork) {
    // A renewal is announced by the Session and carried out by the later "renew" step, which has
    // to find the subscription still wanted and the connection still up; otherwise it sends
    // nothing. In the challenge case c1 to c8 are answered and c9 is not, and after a new connect
    // c10 is answered because the count starts again.
    const Case cases[] = {
        {"OK true, a duplicate OK, and an OK for an id we never sent change nothing",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {R"(relay ["OK","{lo}",true,""])", {}},
          {R"(relay ["OK","{lo}",true,"duplicate: have it"])", {}},
          {R"(relay ["OK","{hi}",false,"auth-required: x"])", {}},
          {R"(relay ["OK","not-hex",false,"auth-required: x"])", {}},
          // The event was acknowledged: a late refusal of it is not held either.
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"an OK naming the id in capitals is not ours: the event still waits for its own",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {R"(relay ["OK","{LO}",true,""])", {}},
          {auth_required_e_lo, {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {"EVENT lo"}}}},
        {"a refusal for another reason is final",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {R"(relay ["OK","{lo}",false,"blocked: not on the list"])", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"CLOSED on a standing subscription: renewed after a pause, with a fresh filter",
         {{"connect", {}},
          {"subscribe notes", {"REQ notes 1"}},
          {R"(relay ["CLOSED","notes","error: shutting down"])", {"later notes"}},
          // A second CLOSED for it finds it closed already.
          {R"(relay ["CLOSED","notes","error: shutting down"])", {}},
          {"renew notes", {"REQ notes 2"}}}},
        {"CLOSED on a one-off request or an unknown id is only passed on",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {R"(relay ["CLOSED","info","error: too many"])", {}},
          {R"(relay ["CLOSED","nobody","error: ?"])", {}},
          {R"(relay ["EOSE","info"])", {}},
          {R"(relay ["NOTICE","hello"])", {}}}},
        {"no renewal once the subscription was closed by us or the connection is gone",
         {{"connect", {}},
          {"subscribe notes", {"REQ notes 1"}},
          {"subscribe responses", {"REQ responses 1"}},
          {R"(relay ["CLOSED","notes","error: x"])", {"later notes"}},
          {R"(relay ["CLOSED","responses","error: x"])", {"later responses"}},
          {"close notes", {}},
          {"renew notes", {}},
          {"disconnect", {}},
          {"renew responses", {}}}},
        {"close sends CLOSE only for a subscription open on this connection",
         {{"connect", {}},
          {"subscribe notes", {"REQ notes 1"}},
          {"once info", {"REQ info"}},
          {"close notes", {"CLOSE notes"}},
          {"close notes", {}},
          {"close info", {"CLOSE info"}},
          {"close other", {}},
          {"disconnect", {}},
          {"connect", {}}}},
        {"AUTH challenges are answered at most eight times per connection",
         {{"connect", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {R"(relay ["AUTH","c2"])", {"AUTH"}},
          {R"(relay ["AUTH","c3"])", {"AUTH"}},
          {R"(relay ["AUTH","c4"])", {"AUTH"}},
          {R"(relay ["AUTH","c5"])", {"AUTH"}},
          {R"(relay ["AUTH","c6"])", {"AUTH"}},
          {R"(relay ["AUTH","c7"])", {"AUTH"}},
          {R"(relay ["AUTH","c8"])", {"AUTH"}},
          {R"(relay ["AUTH","c9"])", {}},
          {"disconnect", {}},
          {"connect", {}},
          {R"(relay ["AUTH","c10"])", {"AUTH"}}}},
    };
    for (const auto& c : cases) run_case(c);
}

// Separates what outlives a connection, the standing subscriptions and events not yet sent, from
// what ends with it: sent events, one-off requests and held refusals.
TEST(RelaySession, ConnectionsComeAndGo) {
    // Placement follows the order of first subscribing, and a repeated subscribe keeps its place.
    // There, responses has been asked at the first connect, at the repeat and at the second
    // connect, which makes 3, while notes stands at 2. Events queued while down follow the id
    // order instead: hi is published first, yet lo goes out first.
    const Case cases[] = {
        {"standing subscriptions are placed at each connect with a fresh filter, in order",
         {{"subscribe responses", {}},
          {"subscribe notes", {}},
          {"connect", {"REQ responses 1", "REQ notes 1"}},
          {"disconnect", {}},
          {"connect", {"REQ responses 2", "REQ notes 2"}}}},
        {"subscribing again replaces the filter in its place and places it now",
         {{"subscribe responses", {}},
          {"subscribe notes", {}},
          {"connect", {"REQ responses 1", "REQ notes 1"}},
          {"subscribe responses", {"REQ responses 2"}},
          {"disconnect", {}},
          {"connect", {"REQ responses 3", "REQ notes 2"}}}},
        {"what was published while down goes at the connect, after the subscriptions",
         {{"subscribe notes", {}},
          {"publish hi", {}},
          {"publish lo", {}},
          {"connect", {"REQ notes 1", "EVENT lo", "EVENT hi"}},
          // ... and only then: it is not held again for the next connection.
          {"disconnect", {}},
          {"connect", {"REQ notes 2"}}}},
        {"what was sent on a connection is never sent again on a later one",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {"once info", {"REQ info"}},
          {"disconnect", {}},
          {"once other", {}},
          {"connect", {}}}},
        {"a retired event is not sent when the relay comes back",
         {{"publish lo", {}},
          {"publish hi", {}},
          {"retire lo", {}},
          {"connect", {"EVENT hi"}}}},
        {"held refusals belong to their connection",
         {{"connect", {}},
          {"publish lo", {"EVENT lo"}},
          {auth_required_e_lo, {}},
          {"disconnect", {}},
          {"connect", {}},
          {R"(relay ["AUTH","c1"])", {"AUTH"}},
          {auth_ok, {}}}},
        {"a relay message while down is ignored",
         {{R"(relay ["AUTH","c1"])", {}},
          {auth_required_e_lo, {}},
          {"connect", {}}}},
        {"a standing subscription closed while down is not placed at the connect",
         {{"subscribe notes", {}},
          {"close notes", {}},
          {"connect", {}}}},
    };
    for (const auto& c : cases) run_case(c);
}

// The info lookup that found nothing stays open to watch for the event.
TEST(RelaySession, AOneOffRequestKeptStaysOpenAndComesBack) {
    // Keeping a request that is still open sends nothing, since the relay already has it; one that
    // was closed or refused goes out again at once, without waiting for AUTH. From then on it
    // behaves as a standing subscription: it is placed at each connect and announced for renewal
    // after a CLOSED, until "close" removes it.
    const Case cases[] = {
        {"open on this connection: not sent twice, then placed at every connect",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {"keep info", {}},
          {"disconnect", {}},
          {"connect", {"REQ info"}},
          {R"(relay ["CLOSED","info","error: x"])", {"later info"}},
          {"renew info", {"REQ info"}},
          {"close info", {"CLOSE info"}},
          {"disconnect", {}},
          {"connect", {}}}},
        {"closed by the relay, or refused until AUTH: sent again now",
         {{"connect", {}},
          {"once info", {"REQ info"}},
          {R"(relay ["CLOSED","info","error: x"])", {}},
          {"keep info", {"REQ info"}},
          {"once other", {"REQ other"}},
          {R"(relay ["CLOSED","other","auth-required: x"])", {}},
          {"keep other", {"REQ other"}}}},
        {"kept while down: placed at the connect",
         {{"keep info", {}},
          {"connect", {"REQ info"}}}},
    };
    for (const auto& c : cases) run_case(c);
}

}  // namespace
}  // namespace ostrand::wallet::relay
