#include "store/migrations.hpp"

#include <algorithm>

namespace ostrand::store {
namespace {

// Times are Unix milliseconds. A notification is kept once, under its id
// ("<notification_type>_<payment_hash>"); `seq` orders them for the event stream's
// resume. A delivery is the webhook's work on one notification: waiting (due at
// `due_at`, perhaps claimed by an instance until `claim_until`), delivered, or failed
// (given up). Deleting a notification deletes its delivery and attempts.
//
// Version 2: idempotency keys, one row per (scope, key): the request's fingerprint,
// its state (in_progress, claimed by an instance until `lease_until`; pending; or
// completed, with the reply), the wallet request's expiration (Unix seconds) and
// when the row may be deleted (`expires_at`).
//
// Version 4: credentials' spending (store/spend_books.hpp); amounts in msats, times
// in Unix seconds.
constexpr Migration sqlite_series[] = {
    {1, R"sql(
CREATE TABLE notifications (
    seq         INTEGER PRIMARY KEY AUTOINCREMENT,
    id          TEXT    NOT NULL UNIQUE,
    record      TEXT    NOT NULL,
    received_at INTEGER NOT NULL
);
CREATE INDEX notifications_received_at ON notifications (received_at);
CREATE TABLE deliveries (
    id          TEXT    PRIMARY KEY REFERENCES notifications (id) ON DELETE CASCADE,
    state       TEXT    NOT NULL CHECK (state IN ('waiting', 'delivered', 'failed')),
    due_at      INTEGER NOT NULL,
    attempts    INTEGER NOT NULL DEFAULT 0,
    claimed_by  TEXT,
    claim_until INTEGER,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX deliveries_due ON deliveries (state, due_at);
CREATE TABLE delivery_attempts (
    delivery_id TEXT    NOT NULL REFERENCES deliveries (id) ON DELETE CASCADE,
    n           INTEGER NOT NULL,
    at          INTEGER NOT NULL,
    status      INTEGER,
    error       TEXT,
    duration_ms INTEGER NOT NULL,
    PRIMARY KEY (delivery_id, n)
);
)sql"},
    // The catch-up baseline: one row once the first pass on this database ran.
    {2, R"sql(
CREATE TABLE catch_up_baseline (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    taken_at INTEGER NOT NULL
);
)sql"},
    // Idempotency keys: a request's claim, then its kept reply.
    {3, R"sql(
CREATE TABLE idempotency_keys (
    scope              TEXT    NOT NULL,
    key                TEXT    NOT NULL,
    fingerprint        TEXT    NOT NULL,
    state              TEXT    NOT NULL CHECK (state IN ('in_progress', 'pending', 'completed')),
    reply_status       INTEGER,
    reply_headers      TEXT,
    reply_body         TEXT,
    request_expires_at INTEGER NOT NULL DEFAULT 0,
    claimed_by         TEXT,
    lease_until        INTEGER,
    expires_at         INTEGER NOT NULL,
    PRIMARY KEY (scope, key)
);
CREATE INDEX idempotency_keys_expires_at ON idempotency_keys (expires_at);
)sql"},
    // What a key keeps for its request from the first try on ('' for nothing): a
    // keysend's preimage made by ostrand, so a retry pays and looks up the same one.
    {4, R"sql(
ALTER TABLE idempotency_keys ADD COLUMN kept TEXT NOT NULL DEFAULT '';
)sql"},
    // Credentials' spending: the books of each period, and the reservations not yet
    // settled or released (state 'reserved' while the request runs, 'held' once its
    // outcome is not known).
    {5, R"sql(
CREATE TABLE credential_spend (
    credential     TEXT    NOT NULL,
    period_start   INTEGER NOT NULL,
    used_msats     INTEGER NOT NULL DEFAULT 0,
    reserved_msats INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (credential, period_start)
);
CREATE TABLE credential_reservations (
    id                 TEXT    PRIMARY KEY,
    credential         TEXT    NOT NULL,
    period_start       INTEGER NOT NULL,
    amount_msats       INTEGER NOT NULL,
    state              TEXT    NOT NULL CHECK (state IN ('reserved', 'held')),
    invoice            TEXT    NOT NULL,
    payment_hash       TEXT    NOT NULL,
    request_expires_at INTEGER NOT NULL,
    created_at         INTEGER NOT NULL
);
CREATE INDEX credential_reservations_hash ON credential_reservations (credential, payment_hash);
)sql"},
};

constexpr Migration postgres_series[] = {
    {1, R"sql(
CREATE TABLE notifications (
    seq         BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    id          TEXT   NOT NULL UNIQUE,
    record      TEXT   NOT NULL,
    received_at BIGINT NOT NULL
);
CREATE INDEX notifications_received_at ON notifications (received_at);
CREATE TABLE deliveries (
    id          TEXT    PRIMARY KEY REFERENCES notifications (id) ON DELETE CASCADE,
    state       TEXT    NOT NULL CHECK (state IN ('waiting', 'delivered', 'failed')),
    due_at      BIGINT  NOT NULL,
    attempts    INTEGER NOT NULL DEFAULT 0,
    claimed_by  TEXT,
    claim_until BIGINT,
    updated_at  BIGINT  NOT NULL
);
CREATE INDEX deliveries_due ON deliveries (state, due_at);
CREATE TABLE delivery_attempts (
    delivery_id TEXT    NOT NULL REFERENCES deliveries (id) ON DELETE CASCADE,
    n           INTEGER NOT NULL,
    at          BIGINT  NOT NULL,
    status      INTEGER,
    error       TEXT,
    duration_ms BIGINT  NOT NULL,
    PRIMARY KEY (delivery_id, n)
);
)sql"},
    {2, R"sql(
CREATE TABLE catch_up_baseline (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    taken_at BIGINT  NOT NULL
);
)sql"},
    {3, R"sql(
CREATE TABLE idempotency_keys (
    scope              TEXT    NOT NULL,
    key                TEXT    NOT NULL,
    fingerprint        TEXT    NOT NULL,
    state              TEXT    NOT NULL CHECK (state IN ('in_progress', 'pending', 'completed')),
    reply_status       INTEGER,
    reply_headers      TEXT,
    reply_body         TEXT,
    request_expires_at BIGINT  NOT NULL DEFAULT 0,
    claimed_by         TEXT,
    lease_until        BIGINT,
    expires_at         BIGINT  NOT NULL,
    PRIMARY KEY (scope, key)
);
CREATE INDEX idempotency_keys_expires_at ON idempotency_keys (expires_at);
)sql"},
    // What a key keeps for its request from the first try on ('' for nothing): a
    // keysend's preimage made by ostrand, so a retry pays and looks up the same one.
    {4, R"sql(
ALTER TABLE idempotency_keys ADD COLUMN kept TEXT NOT NULL DEFAULT '';
)sql"},
    {5, R"sql(
CREATE TABLE credential_spend (
    credential     TEXT   NOT NULL,
    period_start   BIGINT NOT NULL,
    used_msats     BIGINT NOT NULL DEFAULT 0,
    reserved_msats BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (credential, period_start)
);
CREATE TABLE credential_reservations (
    id                 TEXT   PRIMARY KEY,
    credential         TEXT   NOT NULL,
    period_start       BIGINT NOT NULL,
    amount_msats       BIGINT NOT NULL,
    state              TEXT   NOT NULL CHECK (state IN ('reserved', 'held')),
    invoice            TEXT   NOT NULL,
    payment_hash       TEXT   NOT NULL,
    request_expires_at BIGINT NOT NULL,
    created_at         BIGINT NOT NULL
);
CREATE INDEX credential_reservations_hash ON credential_reservations (credential, payment_hash);
)sql"},
};

}  // namespace

std::span<const Migration> migrations(Kind kind) {
    return kind == Kind::sqlite ? std::span<const Migration>(sqlite_series)
                                : std::span<const Migration>(postgres_series);
}

boost::system::result<MigrationPlan, std::string> plan_migrations(std::span<const Migration> known,
                                                                  std::vector<int> applied) {
    std::sort(applied.begin(), applied.end());
    applied.erase(std::unique(applied.begin(), applied.end()), applied.end());
    const int newest_known = known.empty() ? 0 : known.back().version;
    if (!applied.empty() && applied.back() > newest_known)
        return "the database's schema (version " + std::to_string(applied.back()) +
               ") is newer than this ostrand knows (version " + std::to_string(newest_known) +
               "): run a newer ostrand";
    MigrationPlan plan;
    for (const auto& m : known) {
        if (std::binary_search(applied.begin(), applied.end(), m.version)) {
            if (!plan.apply.empty())
                return "the database's schema lacks version " + std::to_string(plan.apply.front()->version) +
                       " below version " + std::to_string(m.version);
            continue;
        }
        plan.apply.push_back(&m);
    }
    return plan;
}

}  // namespace ostrand::store
