/*
 * Keeps notifications, webhook deliveries, idempotency keys and credentials' spending in
 * PostgreSQL, over one libpq connection opened on demand. Methods hand SQL with text parameters to
 * run(), which connects and migrates first if need be, and turn the rows into plain structs. Work
 * of several statements goes through transaction(), whose flag makes a lost connection end the
 * work instead of resuming it half-done on a new one. Rules between instances are kept in SQL, by
 * advisory locks, row locks, ON CONFLICT and conditional updates. The object has no lock of its
 * own, so its calls must come one at a time.
 */
#include "store/postgres_backend.hpp"

#include "store/migrations.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace ostrand::store {
namespace {

// Advisory lock keys (any two fixed numbers private to ostrand).
constexpr std::int64_t migration_lock = 0x6f737472616e6401;  // "ostrand" 01
// Taken by put_notification. It differs from migration_lock because advisory locks share one key
// space per database, and the two would otherwise wait for each other.
constexpr std::int64_t insert_lock = 0x6f737472616e6402;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A NULL column reads as 0: libpq gives an empty string for it, from_chars finds no digits and
// leaves `out` as it was.
std::int64_t to_int(const PGresult* r, int row, int col) {
    const char* v = PQgetvalue(r, row, col);
    std::int64_t out = 0;
    std::from_chars(v, v + PQgetlength(r, row, col), out);
    return out;
}
// Amounts as the database's BIGINT: far above all bitcoin in msats (2.1e18), and low
// enough that two of them added never overflow.
std::int64_t spend_amount(std::uint64_t msats) {
    // 2^61 is about 2.3e18, and twice that still fits a signed 64-bit integer. Larger amounts are
    // cut to this value; a plain cast of one above 2^63 - 1 would turn negative.
    constexpr std::uint64_t most = std::uint64_t{1} << 61;
    return static_cast<std::int64_t>(msats < most ? msats : most);
}
std::string to_text(const PGresult* r, int row, int col) {
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// Rows of (seq, id, record, received_at).
std::vector<StoredNotification> notifications_of(const PGresult* rows) {
    std::vector<StoredNotification> out;
    for (int i = 0; i < PQntuples(rows); ++i)
        out.push_back({static_cast<std::uint64_t>(to_int(rows, i, 0)), to_text(rows, i, 1), to_text(rows, i, 2),
                       to_int(rows, i, 3)});
    return out;
}

// A text[] literal: each element double-quoted, with its quotes and backslashes escaped.
std::string array_literal(const std::vector<std::string>& items) {
    // No items give {}. The quotes also keep commas, braces and the word NULL inside an item from
    // being read as array syntax.
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// Parameters as text, owned until the statement ran.
class Params {
public:
    // Copies the text, so a temporary may be passed. `nulls_` must grow in step with `values_`:
    // the same index is read from both.
    Params& add(std::string_view v) {
        values_.emplace_back(v);
        nulls_.push_back(false);
        return *this;
    }
    Params& add(std::int64_t v) { return add(std::string_view(std::to_string(v))); }
    // The empty string only holds the place, so later parameters keep their numbers; libpq sends
    // the null pointer from pointers() as SQL NULL.
    Params& null() {
        values_.emplace_back();
        nulls_.push_back(true);
        return *this;
    }
    // The pointers lead into `values_`, and adding a parameter may move the strings, so call this
    // only once the list is complete.
    std::vector<const char*> pointers() const {
        std::vector<const char*> p;
        for (std::size_t i = 0; i < values_.size(); ++i) p.push_back(nulls_[i] ? nullptr : values_[i].c_str());
        return p;
    }
    int size() const { return static_cast<int>(values_.size()); }

private:
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
};

}  // namespace

// Blocks until the connection is made or has failed. The caller owns the result and must PQfinish
// it even when its status is bad; it is null only when libpq had no memory for it.
pg_conn* connect_postgres(const std::string& conninfo) {
    // libpq reads this variable only when no connect_timeout was passed, so the default below
    // would hide the environment's value.
    if (std::getenv("PGCONNECT_TIMEOUT")) return PQconnectdb(conninfo.c_str());
    // Key words are applied in order and the URI is expanded where dbname stands, so a
    // connect_timeout in the URI overrides the default placed before it.
    const auto limit = std::to_string(default_connect_timeout_seconds);
    const char* const keys[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {limit.c_str(), conninfo.c_str(), nullptr};
    return PQconnectdbParams(keys, values, 1);
}

namespace {

class PostgresBackend final : public Backend {
public:
    explicit PostgresBackend(std::string conninfo) : conninfo_(std::move(conninfo)) {}
    ~PostgresBackend() override { close(); }

    // Starts by closing, so it also serves to reconnect: run_once() calls it when the connection
    // is gone. It succeeds only with the schema up to date, and a failure leaves the backend
    // closed.
    Result<void> open() override {
        close();
        conn_ = connect_postgres(conninfo_);
        if (conn_) PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // not for our log
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            // The error text belongs to the connection, so it must be read before close() frees
            // it.
            Error e(Error::Kind::unavailable, "cannot connect: " + message());
            close();
            return e;
        }
        if (auto r = migrate(); !r) {
            close();
            return r.error();
        }
        return {};
    }

    // Reports what libpq last saw, without asking the server: a connection dropped meanwhile can
    // count as live until a statement on it fails.
    bool connected() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

    Result<PutResult> put_notification(const NewNotification& n, bool deliver) override {
        return transaction<PutResult>([&]() -> Result<PutResult> {
            // Held until the transaction ends, so seq numbers become visible in rising order.
            // Without it one instance could take 7 and another 8, 8 could commit first, and a
            // reader that went on from 8 would never ask for 7.
            if (auto r = run("SELECT pg_advisory_xact_lock($1)", Params().add(insert_lock)); !r) return r.error();
            auto ins = run("INSERT INTO notifications (id, record, received_at) VALUES ($1, $2, $3)"
                           " ON CONFLICT (id) DO NOTHING RETURNING seq",
                           Params().add(n.id).add(n.record).add(n.received_at));
            if (!ins) return ins.error();
            // No row back means the id was there already: the put still succeeds, with the kept
            // row's seq and no second delivery or announcement. The conflicting insert has used up
            // an identity value all the same, so seq may have gaps.
            const bool inserted = PQntuples(ins->get()) == 1;
            std::uint64_t seq = 0;
            if (inserted) {
                seq = static_cast<std::uint64_t>(to_int(ins->get(), 0, 0));
            } else {
                auto s = run("SELECT seq FROM notifications WHERE id = $1", Params().add(n.id));
                if (!s) return s.error();
                if (PQntuples(s->get()) != 1) return Error(Error::Kind::failed, "a kept notification vanished");
                seq = static_cast<std::uint64_t>(to_int(s->get(), 0, 0));
            }
            if (inserted && deliver) {
                auto d = run("INSERT INTO deliveries (id, state, due_at, updated_at) VALUES ($1, 'waiting', $2, $2)",
                             Params().add(n.id).add(n.received_at));
                if (!d) return d.error();
            }
            if (inserted) {
                // PostgreSQL sends this only when the transaction commits, so a reader it wakes
                // finds the row in place.
                auto note = run("SELECT pg_notify($1, $2)",
                                Params().add(notify_channel).add(std::string_view(std::to_string(seq))));
                if (!note) return note.error();
            }
            return PutResult{inserted, seq};
        });
    }

    Result<std::vector<StoredNotification>> notifications_after(std::uint64_t seq, std::size_t limit) override {
        // Strictly after `seq`: with rows 7, 9 and 10, seq 7 and limit 2 give 9 and 10.
        auto r = run("SELECT seq, id, record, received_at FROM notifications WHERE seq > $1 ORDER BY seq LIMIT $2",
                     Params().add(static_cast<std::int64_t>(seq)).add(static_cast<std::int64_t>(limit)), true);
        if (!r) return r.error();
        return notifications_of(r->get());
    }

    Result<std::vector<StoredNotification>> recent(std::size_t limit) override {
        // The inner query picks the newest rows, the outer one puts them back in rising order: of
        // seq 1 to 5, limit 2 picks 5 and 4 and returns 4 and 5.
        auto r = run("SELECT seq, id, record, received_at FROM (SELECT * FROM notifications ORDER BY seq DESC"
                     " LIMIT $1) AS newest ORDER BY seq",
                     Params().add(static_cast<std::int64_t>(limit)), true);
        if (!r) return r.error();
        return notifications_of(r->get());
    }

    Result<std::uint64_t> last_seq() override {
        // MAX over no rows is NULL, so COALESCE makes an empty table give 0, below the first
        // number the identity column hands out.
        auto r = run("SELECT COALESCE(MAX(seq), 0) FROM notifications", Params(), true);
        if (!r) return r.error();
        return static_cast<std::uint64_t>(to_int(r->get(), 0, 0));
    }

    Result<std::vector<ClaimedDelivery>> claim_due(std::string_view owner, std::int64_t now, std::int64_t lease_ms,
                                                   std::size_t limit) override {
        // A claim is a lease: with now 1000 and lease_ms 30000 it runs to 31000. From then on the
        // delivery can be claimed again, so one whose holder died is not lost.
        const std::int64_t until = now + lease_ms;
        // SKIP LOCKED passes over rows another instance is claiming at this moment, so the two
        // neither wait for each other nor get the same delivery. The ORDER BY decides which due
        // rows fit the limit; RETURNING promises no order.
        auto r = run("UPDATE deliveries d SET claimed_by = $1, claim_until = $2 FROM notifications n"
                     " WHERE n.id = d.id AND d.id IN (SELECT id FROM deliveries WHERE state = 'waiting'"
                     " AND due_at <= $3 AND (claim_until IS NULL OR claim_until <= $3)"
                     " ORDER BY due_at, id LIMIT $4 FOR UPDATE SKIP LOCKED)"
                     " RETURNING d.id, n.record, d.attempts",
                     Params().add(owner).add(until).add(now).add(static_cast<std::int64_t>(limit)));
        if (!r) return r.error();
        std::vector<ClaimedDelivery> out;
        const PGresult* p = r->get();
        for (int i = 0; i < PQntuples(p); ++i)
            out.push_back({to_text(p, i, 0), to_text(p, i, 1), static_cast<std::uint32_t>(to_int(p, i, 2)), until});
        return out;
    }

    Result<std::optional<std::int64_t>> next_due() override {
        // A claimed delivery cannot be taken before its lease ends, so the later time counts: due
        // at 1000 but claimed until 5000 gives 5000. With nothing waiting MIN is NULL and the
        // result is empty.
        auto r = run("SELECT MIN(GREATEST(due_at, COALESCE(claim_until, 0))) FROM deliveries WHERE state = 'waiting'",
                     Params(), true);
        if (!r) return r.error();
        if (PQgetisnull(r->get(), 0, 0)) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(to_int(r->get(), 0, 0));
    }

    Result<bool> finish_attempt(std::string_view id, std::string_view owner, const Attempt& a,
                                const AttemptResult& next) override {
        return transaction<bool>([&]() -> Result<bool> {
            // The claimed_by condition decides: once another instance has taken over a lapsed
            // lease no row matches, and the late attempt is neither counted nor recorded. A lapsed
            // lease that nobody took over still lets its owner finish.
            auto u = run("UPDATE deliveries SET attempts = attempts + 1, state = $3, due_at = $4, claimed_by = NULL,"
                         " claim_until = NULL, updated_at = $5 WHERE id = $1 AND claimed_by = $2 RETURNING attempts",
                         Params().add(id).add(owner).add(name(next.next)).add(next.due_at).add(a.at));
            if (!u) return u.error();
            if (PQntuples(u->get()) != 1) return false;
            Params p;
            // RETURNING gives the count after the increment, so the first attempt is stored with n
            // = 1.
            p.add(id).add(to_int(u->get(), 0, 0)).add(a.at);
            // A status and an error exclude each other here: whichever is not given is stored as
            // NULL.
            if (a.status) p.add(static_cast<std::int64_t>(*a.status)).null();
            else p.null().add(a.error);
            p.add(a.duration_ms);
            auto i = run("INSERT INTO delivery_attempts (delivery_id, n, at, status, error, duration_ms)"
                         " VALUES ($1, $2, $3, $4, $5, $6)", p);
            if (!i) return i.error();
            return true;
        });
    }

    Result<std::vector<DeliveryView>> deliveries(std::optional<DeliveryState> state, std::size_t limit) override {
        Params p;
        // A NULL first parameter makes the WHERE condition true for every row, so no state means
        // all states.
        if (state) p.add(name(*state)); else p.null();
        p.add(static_cast<std::int64_t>(limit));
        auto r = run("SELECT d.id, d.state, n.record, n.received_at FROM deliveries d"
                     " JOIN notifications n ON n.id = d.id WHERE ($1::text IS NULL OR d.state = $1)"
                     " ORDER BY n.received_at DESC, n.seq DESC LIMIT $2", p);
        if (!r) return r.error();
        std::vector<DeliveryView> out;
        const PGresult* rows = r->get();
        for (int i = 0; i < PQntuples(rows); ++i) {
            DeliveryView v;
            v.id = to_text(rows, i, 0);
            v.state = delivery_state_from(to_text(rows, i, 1)).value_or(DeliveryState::waiting);
            v.record = to_text(rows, i, 2);
            v.received_at = to_int(rows, i, 3);
            // One more query per delivery, outside any transaction, so an attempt finished
            // meanwhile can appear beside the state read before it.
            auto a = run("SELECT at, status, error, duration_ms FROM delivery_attempts WHERE delivery_id = $1 ORDER BY n",
                         Params().add(v.id));
            if (!a) return a.error();
            const PGresult* at = a->get();
            for (int j = 0; j < PQntuples(at); ++j) {
                Attempt x;
                x.at = to_int(at, j, 0);
                if (!PQgetisnull(at, j, 1)) x.status = static_cast<unsigned>(to_int(at, j, 1));
                x.error = to_text(at, j, 2);
                x.duration_ms = to_int(at, j, 3);
                v.attempts.push_back(std::move(x));
            }
            out.push_back(std::move(v));
        }
        return out;
    }

    Result<bool> redeliver(std::string_view id, std::int64_t now) override {
        // Selecting from notifications makes an unknown id insert nothing, which gives false. An
        // existing delivery goes back to waiting with its `attempts` kept, so the next attempt's n
        // follows those recorded and does not collide with their primary key.
        auto r = run("INSERT INTO deliveries (id, state, due_at, updated_at)"
                     " SELECT id, 'waiting', $2, $2 FROM notifications WHERE id = $1"
                     " ON CONFLICT (id) DO UPDATE SET state = 'waiting', due_at = excluded.due_at,"
                     " updated_at = excluded.updated_at RETURNING id",
                     Params().add(id).add(now));
        if (!r) return r.error();
        return PQntuples(r->get()) == 1;
    }

    Result<std::uint64_t> waiting_count() override {
        auto r = run("SELECT COUNT(*) FROM deliveries WHERE state = 'waiting'", Params(), true);
        if (!r) return r.error();
        return static_cast<std::uint64_t>(to_int(r->get(), 0, 0));
    }

    Result<void> release_claims() override {
        auto r = run("UPDATE deliveries SET claimed_by = NULL, claim_until = NULL WHERE claimed_by IS NOT NULL",
                     Params());
        if (!r) return r.error();
        return {};
    }

    Result<std::uint64_t> prune(std::int64_t before) override {
        // A waiting delivery protects its notification whatever the age. The others take their
        // delivery and attempts with them through the cascading foreign keys; the count returned
        // covers notifications only.
        auto r = run("DELETE FROM notifications WHERE received_at < $1 AND id NOT IN"
                     " (SELECT id FROM deliveries WHERE state = 'waiting')", Params().add(before));
        if (!r) return r.error();
        std::uint64_t n = 0;
        const char* tuples = PQcmdTuples(r->get());
        std::from_chars(tuples, tuples + std::strlen(tuples), n);
        return n;
    }

    Result<std::vector<std::string>> kept_ids(const std::vector<std::string>& ids) override {
        std::vector<std::string> kept;
        if (ids.empty()) return kept;
        // The list travels as one array parameter, so its length does not change the statement.
        // The ids come back in no set order, and unknown ones are simply absent.
        auto r = run("SELECT id FROM notifications WHERE id = ANY ($1::text[])", Params().add(array_literal(ids)),
                     true);
        if (!r) return r.error();
        for (int i = 0; i < PQntuples(r->get()); ++i) kept.push_back(to_text(r->get(), i, 0));
        return kept;
    }

    Result<std::optional<std::int64_t>> catch_up_baseline() override {
        auto r = run("SELECT taken_at FROM catch_up_baseline", Params(), true);
        if (!r) return r.error();
        if (PQntuples(r->get()) == 0) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(to_int(r->get(), 0, 0));
    }

    // Both halves of the UNION see the table as it was when the statement began: a row just
    // inserted comes only through `taken`, an older one only through the second SELECT. With 1000
    // stored and 2000 offered, 1000 is returned.
    Result<std::int64_t> take_catch_up_baseline(std::int64_t at) override {
        // Instances that take one at once keep the first.
        auto r = run("WITH taken AS (INSERT INTO catch_up_baseline (only_row, taken_at) VALUES (1, $1)"
                     " ON CONFLICT (only_row) DO NOTHING RETURNING taken_at)"
                     " SELECT taken_at FROM taken UNION ALL SELECT taken_at FROM catch_up_baseline",
                     Params().add(at));
        if (!r) return r.error();
        if (PQntuples(r->get()) > 0) return to_int(r->get(), 0, 0);
        // Another instance's row came in after this statement's snapshot.
        auto again = catch_up_baseline();
        if (!again) return again.error();
        if (!*again) return Error(Error::Kind::failed, "no catch-up baseline after recording one");
        return **again;
    }

    Result<KeyClaimResult> claim_key(const KeyClaim& c) override {
        return transaction<KeyClaimResult>([&]() -> Result<KeyClaimResult> {
            // An expired row counts as absent whatever its state, and is removed so that the
            // insert can succeed: one with expires_at 5000 goes once now reaches 5000.
            if (auto r = run("DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND expires_at <= $3",
                             Params().add(c.ref.scope).add(c.ref.key).add(c.now));
                !r)
                return r.error();
            // A concurrent insert of the same key waits here for the other
            // transaction, then finds its row: exactly one claimer inserts.
            auto ins = run("INSERT INTO idempotency_keys (scope, key, fingerprint, state, request_expires_at,"
                           " claimed_by, lease_until, expires_at, kept)"
                           " VALUES ($1, $2, $3, 'in_progress', $4, $5, $6, $7, $8)"
                           " ON CONFLICT (scope, key) DO NOTHING RETURNING key",
                           Params().add(c.ref.scope).add(c.ref.key).add(c.fingerprint)
                               .add(static_cast<std::int64_t>(c.request_expires_at)).add(c.owner).add(c.lease_until)
                               .add(c.expires_at).add(c.kept));
            if (!ins) return ins.error();
            if (PQntuples(ins->get()) == 1) return KeyClaimResult{};
            // FOR UPDATE holds the row until the transaction ends, so what decide_claim() judges
            // cannot change before a takeover is written. Of two callers that meet on one key, the
            // second sees what the first wrote.
            auto sel = run("SELECT fingerprint, state, claimed_by, COALESCE(lease_until, 0), request_expires_at,"
                           " COALESCE(reply_status, 0), COALESCE(reply_headers, ''), COALESCE(reply_body, ''), kept"
                           " FROM idempotency_keys WHERE scope = $1 AND key = $2 FOR UPDATE",
                           Params().add(c.ref.scope).add(c.ref.key));
            if (!sel) return sel.error();
            const PGresult* p = sel->get();
            if (PQntuples(p) != 1) return Error(Error::Kind::failed, "a claimed key vanished");
            KeyRow row;
            row.fingerprint = to_text(p, 0, 0);
            row.state = key_state_from(to_text(p, 0, 1)).value_or(KeyState::in_progress);
            if (!PQgetisnull(p, 0, 2)) row.claimed_by = to_text(p, 0, 2);
            row.lease_until = to_int(p, 0, 3);
            row.request_expires_at = static_cast<std::uint64_t>(to_int(p, 0, 4));
            row.reply = {static_cast<unsigned>(to_int(p, 0, 5)), to_text(p, 0, 6), to_text(p, 0, 7)};
            row.kept = to_text(p, 0, 8);
            KeyClaimResult r{decide_claim(row, c.fingerprint, c.now), {}, row.request_expires_at, {}};
            // A takeover hands out what is stored, not c.kept, so the retry goes on with the first
            // try's value.
            if (r.outcome == KeyClaimResult::Outcome::taken_over) r.kept = std::move(row.kept);
            if (r.outcome == KeyClaimResult::Outcome::replay) r.reply = std::move(row.reply);
            if (r.outcome == KeyClaimResult::Outcome::taken_over) {
                // The fingerprint, `kept` and request_expires_at stay as stored. GREATEST lets
                // expires_at only grow: 9000 stored and 7000 asked leaves 9000.
                auto u = run("UPDATE idempotency_keys SET state = 'in_progress', claimed_by = $3, lease_until = $4,"
                             " expires_at = GREATEST(expires_at, $5) WHERE scope = $1 AND key = $2",
                             Params().add(c.ref.scope).add(c.ref.key).add(c.owner).add(c.lease_until).add(c.expires_at));
                if (!u) return u.error();
            }
            return r;
        });
    }

    // The lease is set as given, while the two expirations can only move later. False tells the
    // caller the key is no longer its own: taken over, ended or gone.
    Result<bool> renew_key(const KeyRef& ref, std::string_view owner, std::int64_t lease_until,
                           std::uint64_t request_expires_at, std::int64_t expires_at) override {
        return owned_change("UPDATE idempotency_keys SET lease_until = $4,"
                            " request_expires_at = GREATEST(request_expires_at, $5),"
                            " expires_at = GREATEST(expires_at, $6) WHERE scope = $1 AND key = $2 AND claimed_by = $3"
                            " AND state = 'in_progress' RETURNING key",
                            Params().add(ref.scope).add(ref.key).add(owner).add(lease_until)
                                .add(static_cast<std::int64_t>(request_expires_at)).add(expires_at));
    }

    // Clearing the owner and leaving 'in_progress' closes the key to further owned changes, so
    // they cannot overwrite a stored reply. Unlike in renew_key, expires_at is set outright and
    // may also move earlier.
    Result<bool> complete_key(const KeyRef& ref, std::string_view owner, const KeptReply& reply,
                              std::int64_t expires_at) override {
        return owned_change("UPDATE idempotency_keys SET state = 'completed', reply_status = $4, reply_headers = $5,"
                            " reply_body = $6, claimed_by = NULL, lease_until = NULL, expires_at = $7"
                            " WHERE scope = $1 AND key = $2 AND claimed_by = $3 AND state = 'in_progress' RETURNING key",
                            Params().add(ref.scope).add(ref.key).add(owner)
                                .add(static_cast<std::int64_t>(reply.status)).add(reply.headers).add(reply.body)
                                .add(expires_at));
    }

    // Gives up the claim without a reply but keeps the row, so a later claim_key still finds its
    // fingerprint and `kept`.
    Result<bool> pending_key(const KeyRef& ref, std::string_view owner, std::uint64_t request_expires_at,
                             std::int64_t expires_at) override {
        return owned_change("UPDATE idempotency_keys SET state = 'pending', claimed_by = NULL, lease_until = NULL,"
                            " request_expires_at = GREATEST(request_expires_at, $4),"
                            " expires_at = GREATEST(expires_at, $5)"
                            " WHERE scope = $1 AND key = $2 AND claimed_by = $3 AND state = 'in_progress' RETURNING key",
                            Params().add(ref.scope).add(ref.key).add(owner)
                                .add(static_cast<std::int64_t>(request_expires_at)).add(expires_at));
    }

    // Removes the row, so the next claim_key inserts the key afresh. A pending or completed key is
    // left alone.
    Result<bool> forget_key(const KeyRef& ref, std::string_view owner) override {
        return owned_change("DELETE FROM idempotency_keys WHERE scope = $1 AND key = $2 AND claimed_by = $3"
                            " AND state = 'in_progress' RETURNING key",
                            Params().add(ref.scope).add(ref.key).add(owner));
    }

    Result<SpendReserveResult> reserve_spend(const SpendReservation& r) override {
        return transaction<SpendReserveResult>([&]() -> Result<SpendReserveResult> {
            // The UPDATE below can only change a row that exists, so the period gets one first,
            // with both sums at 0. It stays even when the reservation is refused.
            if (auto ins = run("INSERT INTO credential_spend (credential, period_start) VALUES ($1, $2)"
                               " ON CONFLICT (credential, period_start) DO NOTHING",
                               Params().add(r.credential).add(r.period_start));
                !ins)
                return ins.error();
            // One conditional UPDATE: a concurrent one on the same row waits for this
            // transaction, then checks its condition again against the committed row,
            // so instances together never pass the budget.
            auto up = run("UPDATE credential_spend SET reserved_msats = reserved_msats + $3"
                          " WHERE credential = $1 AND period_start = $2 AND used_msats + reserved_msats <= $4::bigint - $3::bigint"
                          " RETURNING used_msats, reserved_msats",
                          Params().add(r.credential).add(r.period_start).add(spend_amount(r.amount_msats))
                              .add(spend_amount(r.budget_msats)));
            if (!up) return up.error();
            // A row back means the amount fits: with budget 1000, used 300 and reserved 200, an
            // amount of 500 passes (500 <= 500) and 501 does not (500 <= 499). An amount above the
            // budget makes the right side negative and is refused even in a fresh period.
            if (PQntuples(up->get()) == 1) {
                // Stores the same capped amount that was added to the sum, so that ending the
                // reservation takes off exactly that. If this insert fails, the rollback undoes
                // the addition too.
                if (auto row = run("INSERT INTO credential_reservations (id, credential, period_start, amount_msats,"
                                   " state, invoice, payment_hash, request_expires_at, created_at)"
                                   " VALUES ($1, $2, $3, $4, 'reserved', $5, $6, $7, $8)",
                                   Params().add(r.id).add(r.credential).add(r.period_start)
                                       .add(spend_amount(r.amount_msats)).add(r.invoice).add(r.payment_hash)
                                       .add(r.request_expires_at).add(r.now));
                    !row)
                    return row.error();
                return SpendReserveResult{true, figures_of(up->get())};
            }
            auto sel = run("SELECT used_msats, reserved_msats FROM credential_spend WHERE credential = $1"
                           " AND period_start = $2",
                           Params().add(r.credential).add(r.period_start));
            if (!sel) return sel.error();
            return SpendReserveResult{false, figures_of(sel->get())};
        });
    }

    // Settling and releasing differ only in what is added to `used`: a reservation of 1000 settled
    // at 900 takes 1000 off reserved and adds 900, while a release adds 0.
    Result<bool> settle_spend(const std::string& id, std::uint64_t spent_msats) override {
        return end_reservation(id, spend_amount(spent_msats));
    }
    Result<bool> release_spend(const std::string& id) override { return end_reservation(id, 0); }

    // Changes the state only: the amount stays in reserved_msats and counts against the budget
    // until the reservation is settled or released.
    Result<bool> hold_spend(const std::string& id) override {
        auto r = run("UPDATE credential_reservations SET state = 'held' WHERE id = $1 RETURNING id", Params().add(id));
        if (!r) return r.error();
        return PQntuples(r->get()) == 1;
    }

    Result<std::vector<HeldSpend>> held_spends(std::int64_t stale_before, const std::string& credential,
                                               const std::string& payment_hash, std::size_t limit) override {
        // Besides held reservations this finds those still 'reserved' whose request expired before
        // `stale_before`, for instance when an instance stopped midway. Without a credential the
        // second condition is true for all rows, and payment_hash plays no part.
        auto r = run("SELECT id, credential, invoice, payment_hash, request_expires_at FROM credential_reservations"
                     " WHERE (state = 'held' OR request_expires_at < $1)"
                     " AND ($2 = '' OR (credential = $2 AND payment_hash = $3))"
                     " ORDER BY created_at, id LIMIT $4",
                     Params().add(stale_before).add(credential).add(payment_hash)
                         .add(static_cast<std::int64_t>(limit)),
                     true);
        if (!r) return r.error();
        std::vector<HeldSpend> out;
        const PGresult* p = r->get();
        for (int i = 0; i < PQntuples(p); ++i)
            out.push_back({to_text(p, i, 0), to_text(p, i, 1), to_text(p, i, 2), to_text(p, i, 3), to_int(p, i, 4)});
        return out;
    }

    Result<SpendFigures> spend_figures(const std::string& credential, std::int64_t period_start) override {
        auto r = run("SELECT used_msats, reserved_msats FROM credential_spend WHERE credential = $1"
                     " AND period_start = $2",
                     Params().add(credential).add(period_start), true);
        if (!r) return r.error();
        // A period without a reservation has no row, which figures_of() turns into zeros, not an
        // error.
        return figures_of(r->get());
    }

    Result<std::uint64_t> prune_keys(std::int64_t now) override {
        // The same bound as in claim_key, so this removes only rows that a claim would treat as
        // absent anyway.
        auto r = run("DELETE FROM idempotency_keys WHERE expires_at <= $1", Params().add(now));
        if (!r) return r.error();
        std::uint64_t n = 0;
        const char* tuples = PQcmdTuples(r->get());
        std::from_chars(tuples, tuples + std::strlen(tuples), n);
        return n;
    }

private:
    // One statement on a key its owner holds, RETURNING a row when it changed one.
    Result<bool> owned_change(std::string_view sql, const Params& params) {
        // Not marked as repeatable: the change may have been made before the connection broke, and
        // a second run would then match no row and report false.
        auto r = run(sql, params);
        if (!r) return r.error();
        return PQntuples(r->get()) == 1;
    }

    // May be called twice. The null pointer makes connected() false, so the next statement outside
    // a transaction opens a new connection.
    void close() {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    static SpendFigures figures_of(const PGresult* p) {
        if (PQntuples(p) != 1) return {};
        return {static_cast<std::uint64_t>(to_int(p, 0, 0)), static_cast<std::uint64_t>(to_int(p, 0, 1))};
    }

    // Deletes the reservation and moves its amount out of `reserved`, adding `spent`
    // to `used` of its period; false when it was gone already (the DELETE decides
    // which of two instances ends it).
    Result<bool> end_reservation(const std::string& id, std::int64_t spent) {
        return transaction<bool>([&]() -> Result<bool> {
            auto del = run("DELETE FROM credential_reservations WHERE id = $1"
                           " RETURNING credential, period_start, amount_msats",
                           Params().add(id));
            if (!del) return del.error();
            const PGresult* p = del->get();
            if (PQntuples(p) != 1) return false;
            // The period comes from the reservation's own row, so an amount is booked in the
            // period it was reserved in, even if a new one has begun.
            auto up = run("UPDATE credential_spend SET reserved_msats = GREATEST(reserved_msats - $3, 0),"
                          " used_msats = used_msats + $4 WHERE credential = $1 AND period_start = $2",
                          Params().add(to_text(p, 0, 0)).add(to_int(p, 0, 1)).add(to_int(p, 0, 2)).add(spent));
            if (!up) return up.error();
            return true;
        });
    }

    std::string message() const {
        // libpq's messages end in a newline and can span several lines; they are trimmed and
        // joined into one.
        std::string m = conn_ ? PQerrorMessage(conn_) : "out of memory";
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        for (auto& c : m)
            if (c == '\n') c = ' ';
        return m;
    }

    // Runs one statement; connects first when there is no live connection. A failure
    // with the connection gone is `unavailable` and drops it, so the next call connects.
    //
    // A statement that `may_repeat` (a read, or BEGIN) is sent once more on a new
    // connection when the old one turns out to be gone: a server restart costs no call.
    Result<PgResult> run(std::string_view sql, const Params& params, bool may_repeat = false) {
        auto r = run_once(sql, params);
        // Inside a transaction nothing is repeated, since its earlier statements went down with
        // the old connection. Otherwise run_once() has closed the dead connection, and the second
        // call opens a new one.
        if (r || !may_repeat || in_transaction_ || r.error().kind != Error::Kind::unavailable) return r;
        return run_once(sql, params);
    }

    Result<PgResult> run_once(std::string_view sql, const Params& params) {
        if (!connected()) {
            // A new connection would lack the BEGIN and the earlier statements, and the remaining
            // ones would commit one by one.
            if (in_transaction_) return Error(Error::Kind::unavailable, "the connection was lost");
            if (auto r = open(); !r) return r.error();
        }
        const std::string text(sql);
        const auto values = params.pointers();
        // The null types let the server infer each parameter's type from the SQL. The final 0 asks
        // for results as text, which to_int() and to_text() rely on.
        PgResult r(PQexecParams(conn_, text.c_str(), params.size(), nullptr, values.data(), nullptr, nullptr, 0));
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        // Tells a broken connection from a refused statement: after a violated constraint, say,
        // the connection stays open and is kept.
        if (PQstatus(conn_) != CONNECTION_OK) {
            Error e(Error::Kind::unavailable, "the connection was lost: " + message());
            close();
            return e;
        }
        return Error(Error::Kind::failed, message());
    }

    // Commits when `body` returns a value, even a false that says nothing was changed, and rolls
    // back when it returns an error. A body must not call transaction() itself: the inner COMMIT
    // would end the outer one too.
    template <class T, class F>
    Result<T> transaction(F body) {
        if (auto r = run("BEGIN", Params(), true); !r) return r.error();
        // Set only after BEGIN, because BEGIN may have to connect, and open() then runs
        // migrate()'s own transaction first.
        in_transaction_ = true;
        auto result = body();
        in_transaction_ = false;
        if (!result) {
            // With the connection gone the server rolls back by itself, and ROLLBACK would only
            // open a new connection.
            if (connected()) run("ROLLBACK", Params());
            return result;
        }
        // Not repeated, since a new connection would have nothing to commit. An error from a
        // connection lost here leaves open whether the server had committed.
        if (auto r = run("COMMIT", Params()); !r) return r.error();
        return result;
    }

    Result<void> migrate() {
        auto done = transaction<bool>([&]() -> Result<bool> {
            // Instances that start together pass here one by one; a later one reads schema_version
            // after the first has committed and applies only what is still lacking.
            if (auto r = run("SELECT pg_advisory_xact_lock($1)", Params().add(migration_lock)); !r) return r.error();
            if (auto r = run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", Params()); !r)
                return r.error();
            auto v = run("SELECT version FROM schema_version", Params());
            if (!v) return v.error();
            std::vector<int> applied;
            for (int i = 0; i < PQntuples(v->get()); ++i) applied.push_back(static_cast<int>(to_int(v->get(), i, 0)));
            auto plan = plan_migrations(migrations(Kind::postgres), std::move(applied));
            if (!plan) return Error(Error::Kind::newer_schema, plan.error());
            // PostgreSQL runs these schema changes inside the transaction, so migrations and their
            // version rows take effect together or not at all. With versions 1 to 3 applied and 5
            // known, 4 and 5 run, and a failure in 5 undoes 4 too.
            for (const Migration* m : plan->apply) {
                // Several statements: the simple query protocol, no parameters.
                PgResult r(PQexec(conn_, std::string(m->sql).c_str()));
                // PQexec stops at the first statement that fails and returns the last result, so
                // this one status covers the whole script.
                if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
                    return Error(Error::Kind::failed, "migration " + std::to_string(m->version) + ": " + message());
                if (auto ins = run("INSERT INTO schema_version (version) VALUES ($1)",
                                   Params().add(static_cast<std::int64_t>(m->version)));
                    !ins)
                    return ins.error();
            }
            return true;
        });
        if (!done) return done.error();
        return {};
    }

    std::string conninfo_;
    PGconn* conn_ = nullptr;
    bool in_transaction_ = false;
};

}  // namespace

// Does not connect yet: open() or the first statement does.
std::unique_ptr<Backend> make_postgres_backend(std::string conninfo) {
    return std::make_unique<PostgresBackend>(std::move(conninfo));
}

}  // namespace ostrand::store
