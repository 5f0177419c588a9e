#pragma once
// What the service asks of a database, one driver per kind (sqlite_backend,
// postgres_backend). SQL lives inside the drivers and the migrations only.
//
// A backend is used from one thread at a time (the store's own thread), and every
// call is synchronous: it may wait on a disk or a network. A lost connection makes
// the call fail with Error::Kind::unavailable; the next call connects again.
//
// Times are Unix milliseconds, given by the caller, so that tests can set them and
// every instance on one database judges leases by the same rule.

#include "store/error.hpp"
#include "store/idempotency_keys.hpp"
#include "store/spend_books.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrand::store {

struct NewNotification {
    std::string id;      // "<notification_type>_<payment_hash>"
    std::string record;  // the notification's JSON record
    std::int64_t received_at = 0;
};

struct StoredNotification {
    std::uint64_t seq = 0;  // ascending in the order notifications were stored
    std::string id;
    std::string record;
    std::int64_t received_at = 0;
};

struct PutResult {
    bool inserted = false;  // false: a notification with this id was already kept
    std::uint64_t seq = 0;  // the kept notification's number, either way
};

enum class DeliveryState { waiting, delivered, failed };
std::string_view name(DeliveryState s);                        // "waiting", "delivered", "failed"
std::optional<DeliveryState> delivery_state_from(std::string_view text);

// A delivery this instance may now attempt: nobody else will until `claim_until`.
struct ClaimedDelivery {
    std::string id;
    std::string record;
    std::uint32_t attempts = 0;  // made before this one
    std::int64_t claim_until = 0;
};

struct Attempt {
    std::int64_t at = 0;
    std::optional<unsigned> status;  // the receiver's HTTP status, when it answered
    std::string error;               // otherwise why not (empty when it answered)
    std::int64_t duration_ms = 0;
};

// What happens to a delivery after an attempt.
struct AttemptResult {
    DeliveryState next = DeliveryState::delivered;
    std::int64_t due_at = 0;  // for `waiting`: when to try again
};

struct DeliveryView {
    std::string id;
    DeliveryState state = DeliveryState::waiting;
    std::string record;
    std::int64_t received_at = 0;
    std::vector<Attempt> attempts;  // oldest first
};

class Backend {
public:
    virtual ~Backend() = default;

    // Connects (creating an SQLite file and its folder) and applies the migrations this
    // binary holds. Error::Kind::newer_schema when the database is ahead of it.
    virtual Result<void> open() = 0;
    virtual bool connected() const = 0;

    // Keeps the notification once; with `deliver`, its webhook delivery (waiting, due
    // at once) is written in the same transaction.
    virtual Result<PutResult> put_notification(const NewNotification& n, bool deliver) = 0;

    // Notifications after `seq`, oldest first, at most `limit`.
    virtual Result<std::vector<StoredNotification>> notifications_after(std::uint64_t seq,
                                                                        std::size_t limit) = 0;
    // The newest `limit` notifications, oldest first.
    virtual Result<std::vector<StoredNotification>> recent(std::size_t limit) = 0;
    // The newest notification's number (0 when there is none).
    virtual Result<std::uint64_t> last_seq() = 0;

    // Claims up to `limit` waiting deliveries that are due at `now` and not claimed by
    // a live lease, for `owner` until now + lease_ms. Oldest due first.
    virtual Result<std::vector<ClaimedDelivery>> claim_due(std::string_view owner, std::int64_t now,
                                                           std::int64_t lease_ms, std::size_t limit) = 0;
    // When the earliest waiting delivery is due (claimed ones at their lease's end).
    virtual Result<std::optional<std::int64_t>> next_due() = 0;
    // Records an attempt and what follows, if `owner` still holds the claim. False when
    // the lease was lost (another instance took it over): nothing is recorded.
    virtual Result<bool> finish_attempt(std::string_view id, std::string_view owner, const Attempt& attempt,
                                        const AttemptResult& next) = 0;

    // Deliveries in `state` (any when none), newest notification first.
    virtual Result<std::vector<DeliveryView>> deliveries(std::optional<DeliveryState> state,
                                                         std::size_t limit) = 0;
    // Makes the notification's delivery wait again, due at `now` (creating it when the
    // notification had none). False when no such notification is kept.
    virtual Result<bool> redeliver(std::string_view id, std::int64_t now) = 0;
    virtual Result<std::uint64_t> waiting_count() = 0;
    // Gives up every claim: for a database only one instance uses (an SQLite file),
    // whose claims at the start can only be a dead predecessor's.
    virtual Result<void> release_claims() = 0;

    // Deletes notifications received before `before`, with their deliveries and
    // attempts, except those whose delivery still waits. Returns how many went.
    virtual Result<std::uint64_t> prune(std::int64_t before) = 0;

    // Which of `ids` name kept notifications (catch-up: what the wallet lists that
    // was announced already, by any instance, before any restart).
    virtual Result<std::vector<std::string>> kept_ids(const std::vector<std::string>& ids) = 0;
    // When the first catch-up pass on this database took its baseline (Unix seconds):
    // payments settled before it are not announced. Nullopt before any pass.
    virtual Result<std::optional<std::int64_t>> catch_up_baseline() = 0;
    // Records `at` as the baseline unless one is recorded already; returns the one kept.
    virtual Result<std::int64_t> take_catch_up_baseline(std::int64_t at) = 0;

    // Idempotency keys (see idempotency_keys.hpp). claim_key deletes the key's row
    // first when it expired, then inserts it claimed by `owner` or reports what it
    // found, taking a pending or lease-expired row over: all in one transaction.
    virtual Result<KeyClaimResult> claim_key(const KeyClaim& claim) = 0;
    // Extends the owner's claim and raises the row's request expiration to
    // `request_expires_at` (a new request is about to go out). False when `owner`
    // no longer holds the key in progress.
    virtual Result<bool> renew_key(const KeyRef& ref, std::string_view owner, std::int64_t lease_until,
                                   std::uint64_t request_expires_at, std::int64_t expires_at) = 0;
    // The owner's request ended with a reply to keep, or with an unknown outcome
    // (pending), or before the wallet was asked (the row goes). Each is a no-op
    // unless `owner` holds the key in progress: a claim lost to another instance is
    // that one's to finish.
    virtual Result<bool> complete_key(const KeyRef& ref, std::string_view owner, const KeptReply& reply,
                                      std::int64_t expires_at) = 0;
    virtual Result<bool> pending_key(const KeyRef& ref, std::string_view owner, std::uint64_t request_expires_at,
                                     std::int64_t expires_at) = 0;
    virtual Result<bool> forget_key(const KeyRef& ref, std::string_view owner) = 0;
    // Deletes the keys whose time ran out by `now`. Returns how many went.
    virtual Result<std::uint64_t> prune_keys(std::int64_t now) = 0;

    // Credentials' spending (see spend_books.hpp). reserve_spend adds the reservation
    // only when used + reserved + amount stays within the budget, as one atomic step
    // against every other instance on the database.
    virtual Result<SpendReserveResult> reserve_spend(const SpendReservation& r) = 0;
    // The reservation ends: its amount leaves `reserved`, and with settle `spent_msats`
    // joins `used` of the period it was made in. False when no such reservation is
    // left (another instance, or an earlier call, ended it): nothing changes.
    virtual Result<bool> settle_spend(const std::string& id, std::uint64_t spent_msats) = 0;
    virtual Result<bool> release_spend(const std::string& id) = 0;
    // The payment's fate is not known: the reservation stays until a lookup decides.
    virtual Result<bool> hold_spend(const std::string& id) = 0;
    // Held reservations, and those still reserved whose request expired before
    // `stale_before` (their instance ended mid-payment). With `credential` and
    // `payment_hash`: only that payment's. Oldest first, at most `limit`.
    virtual Result<std::vector<HeldSpend>> held_spends(std::int64_t stale_before, const std::string& credential,
                                                       const std::string& payment_hash, std::size_t limit) = 0;
    virtual Result<SpendFigures> spend_figures(const std::string& credential, std::int64_t period_start) = 0;
};

}  // namespace ostrand::store
