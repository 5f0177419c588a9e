#pragma once
// NIP-01 events: serialisation, id, signing and verification.

#include "wallet/keys.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

using Tag = std::vector<std::string>;

struct Event {
    EventId id;
    XOnlyPubkey pubkey;
    std::uint64_t created_at = 0;  // Unix seconds
    std::uint32_t kind = 0;
    std::vector<Tag> tags;
    std::string content;
    Signature sig{};

    // First tag named `name` with a value: its value (tag[1]).
    std::optional<std::string_view> tag_value(std::string_view name) const;
};

// [0,<pubkey>,<created_at>,<kind>,<tags>,<content>] with NIP-01's escaping.
std::string serialize_for_id(const XOnlyPubkey& pubkey, std::uint64_t created_at,
                             std::uint32_t kind, const std::vector<Tag>& tags,
                             std::string_view content);
EventId compute_id(const XOnlyPubkey& pubkey, std::uint64_t created_at, std::uint32_t kind,
                   const std::vector<Tag>& tags, std::string_view content);

// Builds a signed event with pubkey, id and sig filled in.
Event make_event(const SecretKey& secret, std::uint64_t created_at, std::uint32_t kind,
                 std::vector<Tag> tags, std::string content);
Event make_event(const KeyPair& keys, std::uint64_t created_at, std::uint32_t kind,
                 std::vector<Tag> tags, std::string content);

// Checks id and signature.
bool verify(const Event& event);

// The event as a JSON object (for ["EVENT", ...] and ["AUTH", ...]).
std::string to_json(const Event& event);
// From a JSON value of a relay message; nullopt when any field is missing,
// mistyped or malformed (hex lengths, number ranges). Does not verify.
std::optional<Event> from_json(const boost::json::value& v);

// Hashes every byte: ids in answers come from the peer, not from a hash function.
struct EventIdHash {
    std::size_t operator()(const EventId& id) const noexcept;
};

}  // namespace ostrand::wallet
