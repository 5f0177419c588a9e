#pragma once
// The wallet client's metrics: its NIP-47 requests by method and outcome and their
// durations, the negotiated encryption, and each relay's connection, AUTH and dropped
// events. The client's drivers count into the instance they were given (relaxed atomics:
// no lock on the counting path); the composition root adds it to the registry, which
// renders it on a scrape.
//
// Relay labels are the relay URLs as shown_relay_url gives them: never a secret.

#include "common/metrics.hpp"
#include "wallet/cipher.hpp"
#include "wallet/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::wallet {

enum class WalletMethod : std::uint8_t {
    get_info, get_balance, pay_invoice, make_invoice, lookup_invoice, list_transactions,
    pay_keysend, make_hold_invoice, settle_hold_invoice, cancel_hold_invoice,
};
inline constexpr std::size_t wallet_method_count = 10;
std::string_view label(WalletMethod m);  // the NIP-47 method name

// How a wallet request ended: ok, timeout, other (any failure of our side or the relays'),
// or the NIP-47 error code the wallet answered with (upper case, as the wallet sends it;
// a code the standard does not name counts as OTHER).
enum class WalletOutcome : std::uint8_t {
    ok, timeout, other,
    rate_limited, not_implemented, insufficient_balance, quota_exceeded, restricted,
    unauthorized, internal, unsupported_encryption, payment_failed, not_found, wallet_other,
};
inline constexpr std::size_t wallet_outcome_count = 14;
std::string_view label(WalletOutcome o);  // "ok", "timeout", "other", "PAYMENT_FAILED", ...
WalletOutcome wallet_outcome_from_code(std::string_view code);
// How a failed call ended, as the metrics name it: timeout, the wallet's code, or other.
WalletOutcome wallet_outcome(const Error& error);

// Why an event from a relay was not acted on.
enum class DropReason : std::uint8_t { bad_signature, wrong_author, wrong_addressee, undecodable };
inline constexpr std::size_t drop_reason_count = 4;
std::string_view label(DropReason r);

// Any thread, every member.
class Metrics final : public metrics::Source {
public:
    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;
    ~Metrics();

    void request(WalletMethod method, WalletOutcome outcome, std::chrono::nanoseconds elapsed);
    void set_encryption(Encryption e);
    std::optional<Encryption> encryption() const;  // nullopt before the first negotiation

    // Relays, numbered as in the connection URI. define_relays names them (URLs as
    // shown_relay_url gives them) before any is counted; counting a number it did not
    // define does nothing. Defining the same list again keeps the counts.
    void define_relays(std::vector<std::string> urls);
    void relay_state(std::size_t relay, bool connected);  // connects / disconnects and the gauge
    void relay_auth_answered(std::size_t relay);
    void relay_event_dropped(std::size_t relay, DropReason reason);
    // The relay closed the notification subscription (CLOSED, other than for AUTH).
    void relay_notifications_closed(std::size_t relay);

    void render(metrics::TextWriter& out) const override;

private:
    struct RelaySlot {
        std::string url;
        std::atomic<std::uint8_t> connected{0};
        std::atomic<std::uint64_t> connects{0};
        std::atomic<std::uint64_t> disconnects{0};
        std::atomic<std::uint64_t> auth_answered{0};
        std::array<std::atomic<std::uint64_t>, drop_reason_count> dropped{};
        std::atomic<std::uint64_t> notifications_closed{0};
    };
    struct RelayTable {
        std::size_t size = 0;
        std::unique_ptr<RelaySlot[]> slots;
    };
    RelaySlot* relay_slot(std::size_t relay) const;

    std::array<std::array<std::atomic<std::uint64_t>, wallet_outcome_count>, wallet_method_count>
        requests_{};
    std::array<metrics::Histogram, wallet_method_count> durations_{};
    std::atomic<std::uint8_t> encryption_{0};  // 0: none yet; else 1 + Encryption

    // The current table; tables are kept until this goes, so a reader that loaded the
    // pointer just before a redefinition still reads valid memory.
    std::atomic<const RelayTable*> relays_{nullptr};
    mutable std::mutex relays_mutex_;
    std::vector<std::unique_ptr<RelayTable>> relay_tables_;
};

}  // namespace ostrand::wallet
