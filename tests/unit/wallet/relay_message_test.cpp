/*
 * Tests the translation between relay JSON text and typed messages in both directions. Incoming
 * text goes through parse, which yields either a message of a definite type or a Dropped value
 * with a reason. Outgoing frames are parsed back as JSON and compared by value, and the events
 * inside them must still verify after the round trip.
 */
#include "wallet/relay_message.hpp"

#include "wallet/keys.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace ostrand::wallet {
namespace {

namespace json = boost::json;

SecretKey test_key() {
    Bytes32 b{};
    b[31] = 3;
    return SecretKey(b);
}

// The quotes and the newline in the content have to survive JSON escaping, otherwise the content
// and signature checks after a round trip would fail.
Event sample_event() {
    return make_event(test_key(), 1700000000, 23195, {{"p", std::string(64, 'a')}, {"e", std::string(64, 'b')}},
                      "content \"quoted\"\n");
}

// Returns a reference into parsed, which is valid only while that object lives. For a temporary
// from parse that is until the end of the full expression, so callers copy the result with plain
// auto or read a field at once. A wrong type throws, which puts the drop reason into the test
// failure.
template <class T>
const T& as(const relay::Parsed& parsed) {
    const auto* message = std::get_if<relay::Message>(&parsed);
    if (!message) throw std::runtime_error("dropped: " + std::get<relay::Dropped>(parsed).reason);
    const auto* m = std::get_if<T>(message);
    if (!m) throw std::runtime_error("other message type");
    return *m;
}

TEST(RelayMessage, ReadsEveryRelayMessageType) {
    Event ev = sample_event();
    auto event = as<relay::EventMessage>(relay::parse("[\"EVENT\",\"nwc-responses\"," + to_json(ev) + "]"));
    EXPECT_EQ(event.subscription_id, "nwc-responses");
    EXPECT_EQ(event.event.id, ev.id);
    EXPECT_EQ(event.event.content, ev.content);
    EXPECT_EQ(event.event.tags, ev.tags);
    EXPECT_TRUE(verify(event.event));

    auto ok = as<relay::OkMessage>(relay::parse(R"(["OK","abcd",false,"auth-required: log in"])"));
    EXPECT_EQ(ok.event_id, "abcd");
    EXPECT_FALSE(ok.accepted);
    EXPECT_EQ(ok.message, "auth-required: log in");
    // The message is mandatory in NIP-01, but some relays leave it out.
    EXPECT_TRUE(as<relay::OkMessage>(relay::parse(R"(["OK","abcd",true])")).accepted);

    EXPECT_EQ(as<relay::EoseMessage>(relay::parse(R"(["EOSE","s1"])")).subscription_id, "s1");
    auto closed = as<relay::ClosedMessage>(relay::parse(R"(["CLOSED","s1","error: gone"])"));
    EXPECT_EQ(closed.subscription_id, "s1");
    EXPECT_EQ(closed.message, "error: gone");
    EXPECT_EQ(as<relay::NoticeMessage>(relay::parse(R"(["NOTICE","hello"])")).message, "hello");
    EXPECT_EQ(as<relay::AuthMessage>(relay::parse(R"(["AUTH","challenge-1"])")).challenge, "challenge-1");
    // Extra trailing elements are tolerated.
    EXPECT_EQ(as<relay::EoseMessage>(relay::parse(R"(["EOSE","s1",42])")).subscription_id, "s1");
}

TEST(RelayMessage, DropsWhatIsNotAMessage) {
    Event ev = sample_event();
    std::string bad_event = to_json(ev);
    // Overwrites four id digits just after the six characters of the key, so the length stays
    // right and only the characters are not hex. The search depends on to_json writing no space
    // after the colon.
    bad_event.replace(bad_event.find("\"id\":\"") + 6, 4, "zzzz");
    // Unterminated and nested 100000 deep: a parser that recursed for each bracket without a limit
    // could run out of stack instead of returning Dropped.
    std::string deep(100000, '[');
    const std::string cases[] = {
        "",
        "garbage",
        "{}",
        "[]",
        "[1]",
        "\"EVENT\"",
        "[\"EVENT\"]",
        "[\"EVENT\",\"s\"]",
        "[\"EVENT\",\"s\",{}]",
        "[\"EVENT\",1," + to_json(ev) + "]",
        "[\"EVENT\",\"s\"," + bad_event + "]",
        "[\"EVENT\",\"s\"," + to_json(ev) + "",  // cut short
        "[\"OK\",\"id\"]",
        "[\"OK\",\"id\",\"yes\",\"\"]",
        "[\"OK\",7,true,\"\"]",
        "[\"EOSE\"]",
        "[\"CLOSED\",\"s\",5]",
        "[\"NOTICE\",3]",
        "[\"AUTH\"]",
        "[\"AUTH\",{}]",
        "[\"COUNT\",\"s\",{\"count\":1}]",
        "[\"NOTICE\",\"\xff\xfe\"]",  // not UTF-8
        deep,
    };
    for (const auto& text : cases) {
        // Shortened because the deep case would otherwise print all its brackets on a failure.
        SCOPED_TRACE(text.substr(0, 80));
        auto parsed = relay::parse(text);
        ASSERT_TRUE(std::holds_alternative<relay::Dropped>(parsed));
        EXPECT_FALSE(std::get<relay::Dropped>(parsed).reason.empty());
    }
}

TEST(RelayMessage, DropsOversizedUnread) {
    // 1013 bytes in all, 11 before the text, 1000 of text and 2 after, so a limit of 500 drops it
    // and 2000 lets it through.
    std::string notice = "[\"NOTICE\",\"" + std::string(1000, 'x') + "\"]";
    EXPECT_TRUE(std::holds_alternative<relay::Dropped>(relay::parse(notice, 500)));
    EXPECT_TRUE(std::holds_alternative<relay::Message>(relay::parse(notice, 2000)));
}

TEST(RelayMessage, MachinePrefix) {
    struct Case {
        const char* message;
        const char* prefix;
        bool auth;
    };
    // The prefix is the text before the colon, and it is empty when there is no colon. Asking for
    // auth needs the whole prefix to match, so "please auth-required" is a prefix but not a
    // request to log in.
    const Case cases[] = {
        {"auth-required: we only serve registered users", "auth-required", true},
        {"auth-required:", "auth-required", true},
        {"restricted: not allowed", "restricted", false},
        {"no prefix here", "", false},
        {"", "", false},
        {"please auth-required: x", "please auth-required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(relay::machine_prefix(c.message), c.prefix);
        EXPECT_EQ(relay::is_auth_required(c.message), c.auth);
    }
}

TEST(RelayMessage, WritesClientMessages) {
    json::object filter{{"kinds", json::array{23195}}, {"#p", json::array{"ab\"c"}}, {"since", 5}};
    // Compared as parsed JSON, so spacing and the order of keys do not matter, while a quote left
    // unescaped in the filter value would make the parse fail.
    auto req = json::parse(relay::make_req("nwc-responses", filter));
    EXPECT_EQ(req, (json::array{"REQ", "nwc-responses", filter}));
    EXPECT_EQ(json::parse(relay::make_close("x\"y")), (json::array{"CLOSE", "x\"y"}));

    Event ev = sample_event();
    for (auto [text, type] : {std::pair{relay::make_event(ev), "EVENT"}, std::pair{relay::make_auth(ev), "AUTH"}}) {
        auto v = json::parse(text).as_array();
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], type);
        auto back = from_json(v[1]);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->id, ev.id);
        EXPECT_TRUE(verify(*back));
    }
}

}  // namespace
}  // namespace ostrand::wallet
