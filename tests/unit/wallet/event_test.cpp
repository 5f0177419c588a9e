/*
 * Exercises the life of a Nostr event: serialising its fields, hashing them to an id, signing,
 * writing JSON, reading it back and verifying. Expected values come from nostr-tools data, from
 * strings built by hand and from round trips through the project's own functions. Reading and
 * verifying are separate steps: from_json judges only the shape of the fields, and verify then
 * decides whether id and signature belong to them. Most negative tests therefore begin with a good
 * event and change one thing.
 */
#include "wallet/event.hpp"

#include "test_data.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
namespace wallet = ostrand::wallet;

namespace {

// parse_hex32 returns an optional that is dereferenced unchecked, so the literal has to stay
// exactly 64 hex digits. A constant key gives the tests here the same public key on each call.
wallet::SecretKey test_secret() {
    return wallet::SecretKey(*wallet::parse_hex32("7f4e62b00464cb58ee21c57f447ac5a45f9dedd731ca972776dd1f3ce502847c"));
}

// Returns a new object on each call, so a caller can alter its copy without touching the next
// case. It starts out correctly signed, but a change to a signed field invalidates the signature.
json::object valid_event_json() {
    const auto ev = wallet::make_event(test_secret(), 1700000000, 23194,
                                       {{"p", std::string(64, 'a')}}, "hello");
    return json::parse(wallet::to_json(ev)).as_object();
}

}  // namespace

// Events signed by nostr-tools: we recompute the same serialisation and id and
// accept the signature.
TEST(Event, AgreesWithNostrTools) {
    const auto data = ostrand::test::load_json(ostrand::test::crosscheck_path());
    for (const auto& item : data.at("events").as_array()) {
        const auto parsed = wallet::from_json(item.at("event"));
        // ASSERT leaves the whole test at the first event that can't be read, because the lines
        // below dereference parsed.
        ASSERT_TRUE(parsed);
        SCOPED_TRACE(parsed->content);
        // Comparing the serialised text before the id makes a mismatch readable: the id is a
        // SHA-256 hash of this string, so on its own it would only show that something differs.
        EXPECT_EQ(wallet::serialize_for_id(parsed->pubkey, parsed->created_at, parsed->kind,
                                           parsed->tags, parsed->content),
                  item.at("serialized").as_string());
        EXPECT_EQ(wallet::compute_id(parsed->pubkey, parsed->created_at, parsed->kind, parsed->tags,
                                     parsed->content),
                  parsed->id);
        EXPECT_TRUE(wallet::verify(*parsed));
    }
}

// NIP-01 escapes exactly seven characters; every other byte goes in unchanged,
// even control characters a general JSON writer would turn into \u00XX.
TEST(Event, SerialisesWithNip01Escaping) {
    struct Case { const char* name; std::string content; std::string want; };
    // Strings with an embedded NUL need an explicit length, or construction would stop at the NUL:
    // a, 01, b, 1f, c, 00, d is 7 bytes, and the two quotes make 9. The literals are split after
    // \x01 and \x1f because a hex escape swallows every hex digit that follows, so "\x01b" would
    // be a single character.
    const Case cases[] = {
        {"seven escapes", "\n\"\\\r\t\b\f", R"("\n\"\\\r\t\b\f")"},
        {"other controls verbatim", std::string("a\x01" "b\x1f" "c\0d", 7), std::string("\"a\x01" "b\x1f" "c\0d\"", 9)},
        {"slash and DEL", "/\x7f", "\"/\x7f\""},
        {"non-ASCII and U+2028", "\xc3\xbc\xe2\x80\xa8\xf0\x9f\xa6\x84", "\"\xc3\xbc\xe2\x80\xa8\xf0\x9f\xa6\x84\""},
        {"empty", "", "\"\""},
    };
    // Serialising doesn't check that the key is a curve point, so a value-initialised one will do;
    // it appears as 64 zero digits, which lets head be a constant.
    const wallet::XOnlyPubkey pubkey{};
    const std::string head = "[0,\"" + std::string(64, '0') + "\",1,2,";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For content "" this expects head followed by [],""]. No whitespace is allowed between
        // elements, since one extra byte would change the id.
        EXPECT_EQ(wallet::serialize_for_id(pubkey, 1, 2, {}, c.content), head + "[]," + c.want + "]");
        // Tag strings follow the same rules.
        EXPECT_EQ(wallet::serialize_for_id(pubkey, 1, 2, {{"t", c.content}, {}}, ""),
                  head + "[[\"t\"," + c.want + "],[]],\"\"]");
    }
}

TEST(Event, MadeEventsVerifyAndSurviveJson) {
    // Byte 01 tells the two writers apart: the id serialisation leaves it raw, but the wire JSON
    // has to escape it or a strict parser would refuse the text.
    const std::string content = std::string("ctl \x01 quote \" nl \n ") + "\xf0\x9f\xa6\x84";
    const auto ev = wallet::make_event(test_secret(), 1712345678, 23194,
                                       {{"p", std::string(64, 'b')}, {"e"}}, content);
    EXPECT_EQ(ev.pubkey, wallet::public_key(test_secret()));
    EXPECT_TRUE(wallet::verify(ev));
    EXPECT_EQ(ev.tag_value("p"), std::string(64, 'b'));
    EXPECT_FALSE(ev.tag_value("e"));  // a tag without a value

    // The wire form is valid JSON that reads back to the same event.
    const auto text = wallet::to_json(ev);
    // The error_code overload reports a parse failure without throwing, so the assertion below can
    // print the offending text.
    json::error_code ec;
    const auto value = json::parse(text, ec);
    ASSERT_FALSE(ec) << text;
    const auto back = wallet::from_json(value);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, ev.id);
    EXPECT_EQ(back->content, content);
    EXPECT_EQ(back->tags, ev.tags);
    EXPECT_EQ(back->sig, ev.sig);
    // Also covers the fields not compared above: the id is computed from pubkey, created_at and
    // kind too, so a change to one of them in transit would fail here.
    EXPECT_TRUE(wallet::verify(*back));
}

// verify has to hold two links at once: the id must match the fields, and the signature must match
// that id under the given pubkey. The cases break these links in different ways.
TEST(Event, ForgeriesFailVerification) {
    const auto ev = wallet::make_event(test_secret(), 1700000000, 23195, {{"p", std::string(64, 'a')}}, "ok");
    ASSERT_TRUE(wallet::verify(ev));

    auto changed_content = ev;  // id no longer matches
    changed_content.content = "ok!";
    EXPECT_FALSE(wallet::verify(changed_content));

    auto re_id = changed_content;  // id recomputed, signature is for the old id
    // With the id recomputed, the id check passes and only the signature check is left to refuse
    // the event.
    re_id.id = wallet::compute_id(re_id.pubkey, re_id.created_at, re_id.kind, re_id.tags, re_id.content);
    EXPECT_FALSE(wallet::verify(re_id));

    auto changed_tag = ev;
    // Indexes are tag, item, character: this turns the first 'a' of the "p" value into 'b'.
    changed_tag.tags[0][1][0] = 'b';
    EXPECT_FALSE(wallet::verify(changed_tag));

    auto changed_kind = ev;
    changed_kind.kind = 23194;
    EXPECT_FALSE(wallet::verify(changed_kind));

    auto bad_sig = ev;
    // Flips one bit of the signature. The id still matches the fields, so the refusal must come
    // from the signature check.
    bad_sig.sig[10] ^= 0x40;
    EXPECT_FALSE(wallet::verify(bad_sig));

    // Someone else's correct signature over their own event with our pubkey.
    const wallet::SecretKey other(*wallet::parse_hex32(std::string(63, '0') + "5"));
    // The signature is correct for key 5 and for the id that includes key 5's pubkey. After both
    // are replaced with those of ev, the id agrees with the fields again, but the signature fits
    // neither the key nor the id.
    auto impostor = wallet::make_event(other, ev.created_at, ev.kind, ev.tags, ev.content);
    impostor.pubkey = ev.pubkey;
    impostor.id = ev.id;
    EXPECT_FALSE(wallet::verify(impostor));

    auto bad_pubkey = ev;  // not on the curve
    bad_pubkey.pubkey.bytes = *wallet::parse_hex32("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34");
    EXPECT_FALSE(wallet::verify(bad_pubkey));
}

TEST(Event, FromJsonRejectsMalformed) {
    struct Case { const char* name; std::function<void(json::object&)> mutate; };
    // Each entry damages one field. Lengths are chosen in whole bytes, so 62 and 66 digits are 31
    // and 33 bytes and fail on length, not on being odd. Numbers are judged by JSON type as well
    // as range: 1.7e9 is a whole number but is stored as a double, and 1 << 63 is one more than
    // the largest int64.
    const Case cases[] = {
        {"no id", [](json::object& o) { o.erase("id"); }},
        {"id too short", [](json::object& o) { o["id"] = std::string(62, 'a'); }},
        {"id not hex", [](json::object& o) { o["id"] = std::string(63, 'a') + "g"; }},
        {"id a number", [](json::object& o) { o["id"] = 5; }},
        {"no pubkey", [](json::object& o) { o.erase("pubkey"); }},
        {"pubkey too long", [](json::object& o) { o["pubkey"] = std::string(66, 'a'); }},
        {"sig 32 bytes", [](json::object& o) { o["sig"] = std::string(64, 'a'); }},
        {"sig null", [](json::object& o) { o["sig"] = nullptr; }},
        {"no kind", [](json::object& o) { o.erase("kind"); }},
        {"kind negative", [](json::object& o) { o["kind"] = -1; }},
        {"kind 65536", [](json::object& o) { o["kind"] = 65536; }},
        {"kind fractional", [](json::object& o) { o["kind"] = 1.5; }},
        {"kind a string", [](json::object& o) { o["kind"] = "1"; }},
        {"created_at negative", [](json::object& o) { o["created_at"] = -1; }},
        {"created_at past int64", [](json::object& o) { o["created_at"] = std::uint64_t{1} << 63; }},
        {"created_at a string", [](json::object& o) { o["created_at"] = "1700000000"; }},
        {"created_at a double", [](json::object& o) { o["created_at"] = 1.7e9; }},
        {"no content", [](json::object& o) { o.erase("content"); }},
        {"content an object", [](json::object& o) { o["content"] = json::object{}; }},
        {"no tags", [](json::object& o) { o.erase("tags"); }},
        {"tags an object", [](json::object& o) { o["tags"] = json::object{}; }},
        {"tag a string", [](json::object& o) { o["tags"] = json::array{"p"}; }},
        {"tag item a number", [](json::object& o) { o["tags"] = json::array{json::array{"p", 1}}; }},
        {"tag item null", [](json::object& o) { o["tags"] = json::array{json::array{"p", nullptr}}; }},
    };
    // Proves the unmodified event is accepted; without this, the rejections below could all come
    // from a broken starting point.
    ASSERT_TRUE(wallet::from_json(valid_event_json()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = valid_event_json();
        c.mutate(o);
        EXPECT_FALSE(wallet::from_json(o));
    }
    // Values that aren't JSON objects must give an empty result, not an exception from a failed
    // conversion.
    EXPECT_FALSE(wallet::from_json(json::array{}));
    EXPECT_FALSE(wallet::from_json(json::value("event")));
    EXPECT_FALSE(wallet::from_json(json::value(nullptr)));
}

TEST(Event, FromJsonAcceptsBoundsAndExtraFields) {
    auto o = valid_event_json();
    // 65535 is the largest accepted kind, as 65536 is refused above, and 0 is the smallest
    // created_at. An unknown field such as relay_hint doesn't cause a rejection.
    o["kind"] = 65535;
    o["created_at"] = 0;
    o["tags"] = json::array{json::array{}};
    o["relay_hint"] = "ignored";
    const auto ev = wallet::from_json(o);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 65535u);
    EXPECT_EQ(ev->created_at, 0u);
    EXPECT_FALSE(wallet::verify(*ev));  // fields changed under the signature
}
