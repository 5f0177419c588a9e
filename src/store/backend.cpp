/*
 * Converts delivery and key states to text and back, and decides what a claim gets from an
 * existing key row. Both directions must use the same spellings, or a stored state could not be
 * read back. decide_claim changes nothing and takes the time as an argument.
 */
#include "store/backend.hpp"

namespace ostrand::store {

std::string_view name(DeliveryState s) {
    switch (s) {
        case DeliveryState::waiting: return "waiting";
        case DeliveryState::delivered: return "delivered";
        case DeliveryState::failed: return "failed";
    }
    return "waiting";
}

// Matches exactly, case included; other text gives nullopt rather than a default state.
std::optional<DeliveryState> delivery_state_from(std::string_view text) {
    if (text == "waiting") return DeliveryState::waiting;
    if (text == "delivered") return DeliveryState::delivered;
    if (text == "failed") return DeliveryState::failed;
    return std::nullopt;
}

std::string_view name(KeyState s) {
    switch (s) {
        case KeyState::in_progress: return "in_progress";
        case KeyState::pending: return "pending";
        case KeyState::completed: return "completed";
    }
    return "in_progress";
}

std::optional<KeyState> key_state_from(std::string_view text) {
    if (text == "in_progress") return KeyState::in_progress;
    if (text == "pending") return KeyState::pending;
    if (text == "completed") return KeyState::completed;
    return std::nullopt;
}

KeyClaimResult::Outcome decide_claim(const KeyRow& row, std::string_view fingerprint, std::int64_t now) {
    using Outcome = KeyClaimResult::Outcome;
    // Checked before the state, so a different request under the same key never receives the kept
    // reply.
    if (row.fingerprint != fingerprint) return Outcome::mismatch;
    switch (row.state) {
        case KeyState::completed: return Outcome::replay;
        case KeyState::pending: return Outcome::taken_over;
        // A lease ending at 1000 is still live at 999 and can be taken over at 1000.
        case KeyState::in_progress:
            // The holder died (or lost the database) before it finished: its request
            // may have gone out, so the key is resolved like a pending one.
            return row.lease_until <= now ? Outcome::taken_over : Outcome::in_progress;
    }
    return Outcome::in_progress;
}

}  // namespace ostrand::store
