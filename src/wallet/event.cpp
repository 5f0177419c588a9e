/*
 * Builds, hashes, signs, checks and converts Nostr events. An event's id is the SHA-256 of one
 * exact text made from its other fields except the signature, so make_event fills those fields
 * first, hashes them, and signs the id last, while verify rebuilds the same text to compare.
 * to_json and from_json convert between an Event and its JSON object. from_json checks only types
 * and ranges, so a parsed event's id and signature prove nothing until verify has accepted it.
 */
#include "wallet/event.hpp"

#include "common/json_writer.hpp"

#include <boost/json/value.hpp>
#include <openssl/sha.h>

#include <limits>

namespace ostrand::wallet {
namespace {

// NIP-01 escapes exactly these seven characters inside the id serialisation;
// every other byte, other control characters included, goes in verbatim. Using a
// general JSON escaper here would give a different id for such content.
void append_id_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: out += c;
        }
    }
    out += '"';
}

// The escaper is a parameter because the id text and the JSON object escape strings differently.
// Tags {"e","ab"} and {"p"} come out as [["e","ab"],["p"]], and no tags as [].
template <class Append>
void append_tags(std::string& out, const std::vector<Tag>& tags, Append append_str) {
    out += '[';
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j) out += ',';
            append_str(out, tags[i][j]);
        }
        out += ']';
    }
    out += ']';
}

// N comes from the destination array, so one template serves the id, the key and the longer
// signature. On false, `out` is not to be used; from_json then drops the whole event.
template <std::size_t N>
bool hex_field(const boost::json::object& obj, std::string_view key, std::array<std::uint8_t, N>& out) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr || !v->is_string()) return false;
    return parse_hex(v->get_string(), out);
}

// A non-negative JSON integer no larger than `max`. Numbers with a fraction or
// exponent arrive as doubles and are refused.
std::optional<std::uint64_t> uint_field(const boost::json::object& obj, std::string_view key,
                                        std::uint64_t max) {
    const auto* v = obj.if_contains(key);
    if (v == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that,
    // so ordinary values take the second branch. With max 65535, 65535 passes, while 65536 and -1
    // give nullopt.
    if (v->is_uint64()) {
        n = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
        n = static_cast<std::uint64_t>(v->get_int64());
    } else {
        return std::nullopt;
    }
    if (n > max) return std::nullopt;
    return n;
}

}  // namespace

// The first tag with this name and a value wins; a tag holding only its name is skipped. The view
// points into this event's tags, so it must not outlive them. A present but empty value gives an
// empty view, not nullopt.
std::optional<std::string_view> Event::tag_value(std::string_view name) const {
    for (const auto& tag : tags)
        if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
    return std::nullopt;
}

// The text has no spaces, since one extra byte would change the id: time 5, kind 1, no tags and
// content "hi" end in ,5,1,[],"hi"].
std::string serialize_for_id(const XOnlyPubkey& pubkey, std::uint64_t created_at,
                             std::uint32_t kind, const std::vector<Tag>& tags,
                             std::string_view content) {
    std::string out;
    // The fixed part with a ten-digit time, a five-digit kind and no tags is 93 bytes; tags and
    // escapes may still make the string grow.
    out.reserve(100 + content.size());
    out += "[0,\"";
    out += to_hex(pubkey.bytes);
    out += "\",";
    out += std::to_string(created_at);
    out += ',';
    out += std::to_string(kind);
    out += ',';
    append_tags(out, tags, append_id_string);
    out += ',';
    append_id_string(out, content);
    out += ']';
    return out;
}

EventId compute_id(const XOnlyPubkey& pubkey, std::uint64_t created_at, std::uint32_t kind,
                   const std::vector<Tag>& tags, std::string_view content) {
    const std::string text = serialize_for_id(pubkey, created_at, kind, tags, content);
    EventId id;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), id.bytes.data());
    return id;
}

Event make_event(const KeyPair& keys, std::uint64_t created_at, std::uint32_t kind,
                 std::vector<Tag> tags, std::string content) {
    Event ev;
    ev.pubkey = keys.public_key();
    ev.created_at = created_at;
    ev.kind = kind;
    ev.tags = std::move(tags);
    ev.content = std::move(content);
    // Reads the fields of `ev`, because the tags and content parameters have been moved from by
    // now.
    ev.id = compute_id(ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content);
    ev.sig = keys.sign(ev.id.bytes);
    return ev;
}

Event make_event(const SecretKey& secret, std::uint64_t created_at, std::uint32_t kind,
                 std::vector<Tag> tags, std::string content) {
    return make_event(KeyPair(secret), created_at, kind, std::move(tags), std::move(content));
}

bool verify(const Event& event) {
    const EventId id = compute_id(event.pubkey, event.created_at, event.kind, event.tags, event.content);
    // The signature covers only the id. Without this comparison, altered content under an old id
    // and its valid signature would pass.
    if (id != event.id) return false;
    return verify_schnorr(event.pubkey, event.id.bytes, event.sig);
}

std::string to_json(const Event& event) {
    std::string out;
    json::ObjectWriter w(out);
    w.string("id", to_hex(event.id.bytes));
    w.string("pubkey", to_hex(event.pubkey.bytes));
    w.u64("created_at", event.created_at);
    w.u64("kind", event.kind);
    w.key("tags");
    append_tags(out, event.tags, json::append_string);
    w.string("content", event.content);
    w.string("sig", to_hex(event.sig));
    w.close();
    return out;
}

std::optional<Event> from_json(const boost::json::value& v) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return std::nullopt;
    Event ev;
    if (!hex_field(*obj, "id", ev.id.bytes) || !hex_field(*obj, "pubkey", ev.pubkey.bytes) ||
        !hex_field(*obj, "sig", ev.sig))
        return std::nullopt;

    // NIP-01 kinds are 0..65535. created_at has no stated bound; it must be a
    // Unix time that fits a signed 64-bit count, as every peer stores it.
    const auto kind = uint_field(*obj, "kind", 65535);
    const auto created_at =
        uint_field(*obj, "created_at", std::numeric_limits<std::int64_t>::max());
    if (!kind || !created_at) return std::nullopt;
    // The 65535 limit above keeps this narrowing from losing bits.
    ev.kind = static_cast<std::uint32_t>(*kind);
    ev.created_at = *created_at;

    const auto* content = obj->if_contains("content");
    if (content == nullptr || !content->is_string()) return std::nullopt;
    ev.content = std::string(content->get_string());

    const auto* tags = obj->if_contains("tags");
    if (tags == nullptr || !tags->is_array()) return std::nullopt;
    ev.tags.reserve(tags->get_array().size());
    for (const auto& tag : tags->get_array()) {
        const auto* items = tag.if_array();
        if (items == nullptr) return std::nullopt;
        Tag t;
        t.reserve(items->size());
        for (const auto& item : *items) {
            // One non-string item refuses the whole event, as dropping it would change the id
            // text. An empty tag is kept, which is why tag_value checks the size first.
            if (!item.is_string()) return std::nullopt;
            t.emplace_back(item.get_string());
        }
        ev.tags.push_back(std::move(t));
    }
    return ev;
}

std::size_t EventIdHash::operator()(const EventId& id) const noexcept {
    // Ids in answers come from the wallet's `e` tag, so hash all the bytes
    // rather than trusting them to be uniform.
    std::string_view bytes(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    return std::hash<std::string_view>{}(bytes);
}

}  // namespace ostrand::wallet
