#pragma once
// Idempotency keys as the store keeps them: one row per (scope, key), shared by every
// instance on one database. A row is in progress (claimed by one instance until its
// lease ends), pending (the wallet's outcome was not known) or completed (its reply
// is kept). The claim is taken in one transaction, so two instances never both run
// the request of one key.
//
// Times: `now`, leases and `expires_at` are Unix milliseconds, like the rest of the
// store; `request_expires_at` is the wallet request's NIP-40 expiration, Unix seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::store {

struct KeyRef {
    std::string scope;  // the caller's credential
    std::string key;
};

// What claim_key is asked to do.
struct KeyClaim {
    KeyRef ref;
    std::string fingerprint;  // the request's (method, path, body) as text
    std::string owner;        // this instance
    std::int64_t now = 0;
    std::int64_t lease_until = 0;               // a claim taken lasts until then
    std::uint64_t request_expires_at = 0;       // of the request about to be sent
    std::int64_t expires_at = 0;                // the row is deleted after this
    std::string kept = {};                      // kept with a new row ("" for nothing)
};

struct KeptReply {
    unsigned status = 0;
    std::string headers;  // as idempotency::encode_headers wrote them
    std::string body;
};

enum class KeyState { in_progress, pending, completed };
std::string_view name(KeyState s);  // "in_progress", "pending", "completed"
std::optional<KeyState> key_state_from(std::string_view text);

// A row as claim_key found it (before any change).
struct KeyRow {
    std::string fingerprint;
    KeyState state = KeyState::in_progress;
    std::optional<std::string> claimed_by;
    std::int64_t lease_until = 0;
    std::uint64_t request_expires_at = 0;
    KeptReply reply;  // when completed
    std::string kept = {};
};

struct KeyClaimResult {
    enum class Outcome {
        claimed,      // a new row: the caller runs the request
        taken_over,   // pending, or in progress past its lease: now the caller's, to resolve
        replay,       // completed with the same fingerprint: `reply`
        in_progress,  // another holds a live claim
        mismatch,     // the key was used for another request
    };
    Outcome outcome = Outcome::claimed;
    KeptReply reply;                       // replay
    std::uint64_t request_expires_at = 0;  // taken_over: the earlier request's
    std::string kept = {};                 // taken_over: what the row keeps
};

// What a claim finds in an existing row: the decision both drivers share. A row
// that is taken over is then updated by the driver in the same transaction.
KeyClaimResult::Outcome decide_claim(const KeyRow& row, std::string_view fingerprint, std::int64_t now);

}  // namespace ostrand::store
