/*
 * Keeps notifications, their deliveries, idempotency keys and credentials' spending in one SQLite
 * file, behind the Backend interface. Calls that change data run inside transaction(), which opens
 * the file if needed, takes the write lock, runs a lambda and then commits or rolls back; calls
 * that only read do ensure_open() and go straight to a Statement. Statement remembers its first
 * error, so binds and steps can be chained and checked once with ok(). fault() turns that error
 * into a value and, for conditions worth retrying, closes the connection so that the next call
 * reopens it and runs the migrations again. The methods share one connection opened without
 * SQLite's own mutex, so they must not run on two threads at once.
 */
#include "store/sqlite_backend.hpp"

#include "store/migrations.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace ostrand::store {
namespace {

// Amounts as the database's signed 64-bit integers: far above all bitcoin in msats
// (2.1e18), and low enough that two of them added never overflow.
std::int64_t spend_amount(std::uint64_t msats) {
    // 2^61 is about 2.3e18. Two such amounts add up to 2^62, still below the signed limit of 2^63
    // - 1. Larger input is capped, not refused, so a uint64 above the signed range cannot turn
    // negative in the cast.
    constexpr std::uint64_t most = std::uint64_t{1} << 61;
    return static_cast<std::int64_t>(msats < most ? msats : most);
}

// A prepared statement, bound by position (1-based) and stepped row by row.
class Statement {
public:
    // The length is passed along, so `sql` need not end in a null character. Only the first SQL
    // statement in the text is compiled; scripts with several go through exec().
    Statement(sqlite3* db, std::string_view sql) {
        rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare.
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_ROW and SQLITE_DONE are successes of sqlite3_step, so all three codes count as no
    // error.
    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    int rc() const { return rc_; }

    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may point at
    // something that ends before step(). After an error the binds do nothing, which keeps the
    // first failure in rc_.
    Statement& bind(int i, std::string_view text) {
        if (ok()) rc_ = sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind_null(int i) {
        if (ok()) rc_ = sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // True while there is a row; check ok() afterwards.
    bool step() {
        // Without the check for SQLITE_DONE, another sqlite3_step would restart a finished
        // statement, and an INSERT would run a second time.
        if (!ok() || rc_ == SQLITE_DONE) return false;
        rc_ = sqlite3_step(stmt_);
        return rc_ == SQLITE_ROW;
    }
    // Columns count from 0, while binds count from 1. NULL reads as 0, so use is_null() where the
    // difference matters. Column values can be read only while step() has a current row.
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // The byte count is asked for after the text, so that it measures the UTF-8 form just
    // returned. Taking the length from SQLite keeps embedded null characters; NULL becomes an
    // empty string.
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    // The result of the latest SQLite call made here. Once it holds an error, nothing replaces it.
    int rc_ = SQLITE_OK;
};

// One connection to one file, opened late and dropped on failures worth retrying. db_ may
// therefore become null in the middle of a method, whenever fault() is called; the code after such
// a call has to return without using the connection.
class SqliteBackend final : public Backend {
    // Rows of (seq, id, record, received_at).
    Result<std::vector<StoredNotification>> notifications_of(Statement& s) {
        std::vector<StoredNotification> out;
        while (s.step())
            out.push_back({static_cast<std::uint64_t>(s.integer(0)), s.text(1), s.text(2), s.integer(3)});
        // step() returns false both at the end and on an error. Rows read before an error are
        // discarded, so a caller never takes a partial list for a full one.
        if (!s.ok()) return fault("reading notifications");
        return out;
    }


public:
    // Only stores the path; the file is first touched by open(), directly or through
    // ensure_open().
    explicit SqliteBackend(std::string path) : path_(std::move(path)) {}
    ~SqliteBackend() override { close(); }

    Result<void> open() override {
        // Calling open() on an open store starts over with a new connection instead of leaking the
        // old one.
        close();
        const auto folder = std::filesystem::path(path_).parent_path();
        // A bare file name such as "a.db" has an empty parent path, and then there is no folder to
        // create. Folders that already exist are not an error.
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) return Error(Error::Kind::unavailable, "cannot create the database's folder: " + ec.message());
        }
        // SQLITE_OPEN_NOMUTEX leaves out the lock around the connection, so callers must use it
        // from one thread at a time.
        const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // A failed open usually still yields a handle, which carries the error message and has to
        // be closed. fault() reads the message first; the close() after it does nothing if fault()
        // already closed.
        if (rc != SQLITE_OK) {
            auto e = fault("cannot open the database");
            close();
            return e;
        }
        // Waits up to 5000 ms for another connection's lock before a statement fails with
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 5000);
        // These run before migrate() because SQLite ignores a change of foreign_keys inside a
        // transaction. foreign_keys and synchronous belong to the connection, so each reopening
        // has to set them again. FULL syncs the write-ahead log at each commit, so a committed
        // change survives a power loss.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
            if (auto r = exec(pragma); !r) {
                close();
                return r.error();
            }
        }
        // db_ must be set by now: migrate() uses transaction(), whose ensure_open() would
        // otherwise call open() again.
        if (auto r = migrate(); !r) {
            close();
            return r.error();
        }
        return {};
    }

    // Tells only whether a handle is held; it does not touch the file.
    bool connected() const override { return db_ != nullptr; }

    // Storing the same id again is harmless: the first record stays, and the result has inserted =
    // false with the number given the first time.
    Result<PutResult> put_notification(const NewNotification& n, bool deliver) override {
        return transaction<PutResult>([&]() -> Result<PutResult> {
            Statement insert(db_, "INSERT INTO notifications (id, record, received_at) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT (id) DO NOTHING");
            // An INSERT without RETURNING yields no row, so step() returns false even on success;
            // ok() is what tells a failure.
            insert.bind(1, n.id).bind(2, n.record).bind(3, n.received_at).step();
            if (!insert.ok()) return fault("storing a notification");
            // Read at once, because the next write would replace the count. A conflict on id
            // leaves it at 0.
            const bool inserted = sqlite3_changes(db_) > 0;
            // The number is looked up by id instead of taken from the last inserted rowid, which
            // on a duplicate would belong to some other insert.
            Statement seq(db_, "SELECT seq FROM notifications WHERE id = ?1");
            seq.bind(1, n.id);
            if (!seq.step()) return fault("reading a notification's number");
            PutResult r{inserted, static_cast<std::uint64_t>(seq.integer(0))};
            // Only a new notification gets a delivery, so a duplicate never queues a second one.
            // It is due at received_at, that is, without a delay.
            if (inserted && deliver) {
                Statement d(db_, "INSERT INTO deliveries (id, state, due_at, updated_at) VALUES (?1, 'waiting', ?2, ?2)");
                d.bind(1, n.id).bind(2, n.received_at).step();
                if (!d.ok()) return fault("storing a delivery");
            }
            return r;
        });
    }

    // `seq` itself is excluded, so a reader passes the last number it has seen: after 7 it gets 8
    // and up, in ascending order and at most `limit` rows.
    Result<std::vector<StoredNotification>> notifications_after(std::uint64_t seq, std::size_t limit) override {
        if (auto r = ensure_open(); !r) return r.error();
        Statement s(db_, "SELECT seq, id, record, received_at FROM notifications WHERE seq > ?1 ORDER BY seq LIMIT ?2");
        s.bind(1, static_cast<std::int64_t>(seq)).bind(2, static_cast<std::int64_t>(limit));
        return notifications_of(s);
    }

    Result<std::vector<StoredNotification>> recent(std::size_t limit) override {
        if (auto r = ensure_open(); !r) return r.error();
        // The inner query picks the newest rows, the outer one puts them back in ascending order.
        // With numbers 1 to 5 and a limit of 2, the inner gives 5, 4 and the caller gets 4, 5.
        Statement s(db_, "SELECT seq, id, record, received_at FROM (SELECT * FROM notifications ORDER BY seq DESC"
                         " LIMIT ?1) ORDER BY seq");
        s.bind(1, static_cast<std::int64_t>(limit));
        return notifications_of(s);
    }

    Result<std::uint64_t> last_seq() override {
        if (auto r = ensure_open(); !r) return r.error();
        // MAX over an empty table is NULL; COALESCE makes it 0, which as an argument to
        // notifications_after() means from the start.
        Statement s(db_, "SELECT COALESCE(MAX(seq), 0) FROM notifications");
        if (!s.step()) return fault("reading the last notification");
        return static_cast<std::uint64_t>(s.integer(0));
    }

    // Leases due deliveries to `owner`. With now = 1000 and lease_ms = 500 a row is claimed until
    // 1500; if no finish_attempt() or release_claims() clears the claim, any owner may claim it
    // again from 1500 on. That way the work of an owner that stopped is picked up.
    Result<std::vector<ClaimedDelivery>> claim_due(std::string_view owner, std::int64_t now, std::int64_t lease_ms,
                                                   std::size_t limit) override {
        return transaction<std::vector<ClaimedDelivery>>([&]() -> Result<std::vector<ClaimedDelivery>> {
            const std::int64_t until = now + lease_ms;
            // Selecting and marking are one statement under the write lock, so two owners cannot
            // get the same row. The subquery's order decides which rows are taken when there are
            // more than `limit`; SQLite does not promise that RETURNING hands them back in that
            // order.
            Statement s(db_,
                        "UPDATE deliveries SET claimed_by = ?1, claim_until = ?2 WHERE id IN ("
                        " SELECT id FROM deliveries WHERE state = 'waiting' AND due_at <= ?3"
                        " AND (claim_until IS NULL OR claim_until <= ?3) ORDER BY due_at, id LIMIT ?4)"
                        " RETURNING id, attempts");
            s.bind(1, owner).bind(2, until).bind(3, now).bind(4, static_cast<std::int64_t>(limit));
            std::vector<ClaimedDelivery> out;
            while (s.step())
                out.push_back({s.text(0), {}, static_cast<std::uint32_t>(s.integer(1)), until});
            if (!s.ok()) return fault("claiming deliveries");
            // RETURNING sees only the deliveries table, so the records are read separately. If one
            // cannot be read, the rollback undoes all the claims of this call.
            for (auto& c : out) {
                Statement r(db_, "SELECT record FROM notifications WHERE id = ?1");
                r.bind(1, c.id);
                if (!r.step()) return fault("reading a claimed notification");
                c.record = r.text(0);
            }
            return out;
        });
    }

    Result<std::optional<std::int64_t>> next_due() override {
        if (auto r = ensure_open(); !r) return r.error();
        // The two-argument MAX is the time a single row can be claimed, the outer MIN the earliest
        // of these. A row due at 100 but claimed until 400 and an unclaimed one due at 250 give
        // min(400, 250) = 250. COALESCE is needed because the two-argument MAX is NULL if either
        // argument is.
        Statement s(db_, "SELECT MIN(MAX(due_at, COALESCE(claim_until, 0))) FROM deliveries WHERE state = 'waiting'");
        if (!s.step()) return fault("reading the next due delivery");
        // MIN over no rows still returns one row, holding NULL: nothing is waiting.
        if (s.is_null(0)) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(s.integer(0));
    }

    // Records an attempt only while `owner` still holds the claim. It returns false, and writes
    // nothing, when the id is unknown or the claim was released or taken by another owner. The
    // claim's end time is not checked, so a late owner still succeeds as long as nobody else took
    // the row.
    Result<bool> finish_attempt(std::string_view id, std::string_view owner, const Attempt& a,
                                const AttemptResult& next) override {
        return transaction<bool>([&]() -> Result<bool> {
            Statement u(db_,
                        "UPDATE deliveries SET attempts = attempts + 1, state = ?3, due_at = ?4, claimed_by = NULL,"
                        " claim_until = NULL, updated_at = ?5 WHERE id = ?1 AND claimed_by = ?2 RETURNING attempts");
            u.bind(1, id).bind(2, owner).bind(3, name(next.next)).bind(4, next.due_at).bind(5, a.at);
            // No row can mean a lost claim or an error; ok() tells them apart.
            if (!u.step()) {
                if (!u.ok()) return fault("recording an attempt");
                return false;
            }
            // RETURNING gives the value after the update, so the first attempt is number 1.
            const std::int64_t n = u.integer(0);
            u.step();  // finish the statement before the next one
            Statement i(db_, "INSERT INTO delivery_attempts (delivery_id, n, at, status, error, duration_ms)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            i.bind(1, id).bind(2, n).bind(3, a.at);
            // An attempt is stored with either a status or an error text, and the other column is
            // NULL. deliveries() relies on this to tell whether there was a status.
            if (a.status) i.bind(4, static_cast<std::int64_t>(*a.status)); else i.bind_null(4);
            if (a.status) i.bind_null(5); else i.bind(5, a.error);
            i.bind(6, a.duration_ms).step();
            if (!i.ok()) return fault("recording an attempt");
            return true;
        });
    }

    Result<std::vector<DeliveryView>> deliveries(std::optional<DeliveryState> state, std::size_t limit) override {
        if (auto r = ensure_open(); !r) return r.error();
        Statement s(db_, "SELECT d.id, d.state, n.record, n.received_at FROM deliveries d"
                         " JOIN notifications n ON n.id = d.id WHERE (?1 IS NULL OR d.state = ?1)"
                         " ORDER BY n.received_at DESC, n.seq DESC LIMIT ?2");
        // Binding NULL makes the condition `?1 IS NULL` true for each row, which switches the
        // state filter off.
        if (state) s.bind(1, name(*state)); else s.bind_null(1);
        s.bind(2, static_cast<std::int64_t>(limit));
        std::vector<DeliveryView> out;
        while (s.step()) {
            DeliveryView v;
            v.id = s.text(0);
            // A state name that is not recognised is shown as waiting instead of failing the whole
            // list.
            v.state = delivery_state_from(s.text(1)).value_or(DeliveryState::waiting);
            v.record = s.text(2);
            v.received_at = s.integer(3);
            out.push_back(std::move(v));
        }
        if (!s.ok()) return fault("reading deliveries");
        // One more query for each delivery, in the order the attempts were made. A delivery
        // without attempts keeps an empty list.
        for (auto& v : out) {
            Statement a(db_, "SELECT at, status, error, duration_ms FROM delivery_attempts WHERE delivery_id = ?1 ORDER BY n");
            a.bind(1, v.id);
            while (a.step()) {
                Attempt at;
                at.at = a.integer(0);
                // NULL leaves the status unset, where integer() alone would report a status of 0.
                if (!a.is_null(1)) at.status = static_cast<unsigned>(a.integer(1));
                at.error = a.text(2);
                at.duration_ms = a.integer(3);
                v.attempts.push_back(std::move(at));
            }
            if (!a.ok()) return fault("reading attempts");
        }
        return out;
    }

    // Puts a delivery back to waiting, or creates one for a notification stored without. An
    // unknown id selects no row, so nothing is inserted and the result is false. The attempts
    // counter is kept, so after two attempts the next is logged as number 3 and does not collide
    // with the old entries.
    Result<bool> redeliver(std::string_view id, std::int64_t now) override {
        return transaction<bool>([&]() -> Result<bool> {
            Statement s(db_, "INSERT INTO deliveries (id, state, due_at, updated_at)"
                             " SELECT id, 'waiting', ?2, ?2 FROM notifications WHERE id = ?1"
                             " ON CONFLICT (id) DO UPDATE SET state = 'waiting', due_at = excluded.due_at,"
                             " updated_at = excluded.updated_at");
            s.bind(1, id).bind(2, now).step();
            if (!s.ok()) return fault("asking for a redelivery");
            return sqlite3_changes(db_) > 0;
        });
    }

    Result<std::uint64_t> waiting_count() override {
        if (auto r = ensure_open(); !r) return r.error();
        // Counts claimed deliveries and those due later as well, since both keep the state
        // 'waiting'.
        Statement s(db_, "SELECT COUNT(*) FROM deliveries WHERE state = 'waiting'");
        if (!s.step()) return fault("counting deliveries");
        return static_cast<std::uint64_t>(s.integer(0));
    }

    // Drops the claims of all owners, whether or not their leases have run out. A waiting delivery
    // among them can be claimed again as soon as it is due, and a former owner's finish_attempt()
    // then returns false.
    Result<void> release_claims() override {
        auto done = transaction<bool>([&]() -> Result<bool> {
            if (auto r = exec("UPDATE deliveries SET claimed_by = NULL, claim_until = NULL WHERE claimed_by IS NOT NULL");
                !r)
                return r.error();
            return true;
        });
        if (!done) return done.error();
        return {};
    }

    Result<std::uint64_t> prune(std::int64_t before) override {
        return transaction<std::uint64_t>([&]() -> Result<std::uint64_t> {
            // A notification with a waiting delivery is kept however old it is, because
            // claim_due() still needs its record. One received exactly at `before` is kept too.
            Statement s(db_, "DELETE FROM notifications WHERE received_at < ?1 AND id NOT IN"
                             " (SELECT id FROM deliveries WHERE state = 'waiting')");
            s.bind(1, before).step();
            if (!s.ok()) return fault("pruning");
            // Counts only the rows this DELETE removed itself, not rows removed through foreign
            // keys.
            return static_cast<std::uint64_t>(sqlite3_changes(db_));
        });
    }

    // Returns the ids that are stored, in the order given; an id passed twice is looked up and
    // returned twice.
    Result<std::vector<std::string>> kept_ids(const std::vector<std::string>& ids) override {
        if (auto r = ensure_open(); !r) return r.error();
        std::vector<std::string> kept;
        for (const auto& id : ids) {
            Statement s(db_, "SELECT 1 FROM notifications WHERE id = ?1");
            s.bind(1, id);
            if (s.step()) kept.push_back(id);
            if (!s.ok()) return fault("looking notifications up");
        }
        return kept;
    }

    Result<std::optional<std::int64_t>> catch_up_baseline() override {
        if (auto r = ensure_open(); !r) return r.error();
        Statement s(db_, "SELECT taken_at FROM catch_up_baseline");
        if (s.step()) return std::optional<std::int64_t>(s.integer(0));
        if (!s.ok()) return fault("reading the catch-up baseline");
        // No row and no error: a baseline has not been taken yet.
        return std::optional<std::int64_t>();
    }

    // The first time recorded stays. After a call with 100, a call with 200 changes nothing and
    // returns 100.
    Result<std::int64_t> take_catch_up_baseline(std::int64_t at) override {
        return transaction<std::int64_t>([&]() -> Result<std::int64_t> {
            // only_row is 1 on each insert, so a second insert conflicts with the first and the
            // table keeps a single row.
            Statement insert(db_, "INSERT INTO catch_up_baseline (only_row, taken_at) VALUES (1, ?1)"
                                  " ON CONFLICT (only_row) DO NOTHING");
            insert.bind(1, at).step();
            if (!insert.ok()) return fault("recording the catch-up baseline");
            Statement s(db_, "SELECT taken_at FROM catch_up_baseline");
            if (!s.step()) return fault("reading the catch-up baseline");
            return s.integer(0);
        });
    }

    // Takes an idempotency key for `owner`, or tells what became of it. A key that is new or
    // expired is inserted; otherwise the existing row goes to decide_claim(), and only a takeover
    // changes it. The write lock covers all steps, so two callers cannot both insert or both take
    // over the same key.
    Result<KeyClaimResult> claim_key(const KeyClaim& c) override {
        return transaction<KeyClaimResult>([&]() -> Result<KeyClaimResult> {
            // An expired row would still block the INSERT below, so it goes first. A key whose
            // expires_at equals `now` counts as expired, as in prune_keys().
            Statement gone(db_, "DELETE FROM idempotency_keys WHERE scope = ?1 AND key = ?2 AND expires_at <= ?3");
            gone.bind(1, c.ref.scope).bind(2, c.ref.key).bind(3, c.now).step();
            if (!gone.ok()) return fault("expiring a key");
            Statement ins(db_, "INSERT INTO idempotency_keys (scope, key, fingerprint, state, request_expires_at,"
                               " claimed_by, lease_until, expires_at, kept)"
                               " VALUES (?1, ?2, ?3, 'in_progress', ?4, ?5, ?6, ?7, ?8)"
                               " ON CONFLICT (scope, key) DO NOTHING");
            ins.bind(1, c.ref.scope).bind(2, c.ref.key).bind(3, c.fingerprint)
                .bind(4, static_cast<std::int64_t>(c.request_expires_at)).bind(5, c.owner).bind(6, c.lease_until)
                .bind(7, c.expires_at).bind(8, c.kept).step();
            if (!ins.ok()) return fault("claiming a key");
            // The row was inserted, so the key was free and now belongs to this caller; the
            // default result says so.
            if (sqlite3_changes(db_) > 0) return KeyClaimResult{};
            Statement s(db_, "SELECT fingerprint, state, claimed_by, lease_until, request_expires_at, reply_status,"
                             " reply_headers, reply_body, kept FROM idempotency_keys WHERE scope = ?1 AND key = ?2");
            s.bind(1, c.ref.scope).bind(2, c.ref.key);
            // The insert has just met this row and the write lock is held, so its absence is
            // reported as a failure, not as a free key.
            if (!s.step()) return s.ok() ? Error(Error::Kind::failed, "a claimed key vanished") : fault("reading a key");
            KeyRow row;
            row.fingerprint = s.text(0);
            // An unrecognised state is read as in progress, not as completed, so no reply is taken
            // from such a row on its account.
            row.state = key_state_from(s.text(1)).value_or(KeyState::in_progress);
            // NULL when nobody holds the key, as after complete_key() or pending_key().
            // lease_until is NULL then as well and reads as 0.
            if (!s.is_null(2)) row.claimed_by = s.text(2);
            row.lease_until = s.integer(3);
            row.request_expires_at = static_cast<std::uint64_t>(s.integer(4));
            row.reply = {static_cast<unsigned>(s.integer(5)), s.text(6), s.text(7)};
            row.kept = s.text(8);
            s.step();  // finish the statement before the next one
            // The decision needs the whole row, so the moves out of `row` come after it. The kept
            // value is handed over only on a takeover and the stored reply only on a replay.
            KeyClaimResult r{decide_claim(row, c.fingerprint, c.now), {}, row.request_expires_at, {}};
            if (r.outcome == KeyClaimResult::Outcome::taken_over) r.kept = std::move(row.kept);
            if (r.outcome == KeyClaimResult::Outcome::replay) r.reply = std::move(row.reply);
            if (r.outcome == KeyClaimResult::Outcome::taken_over) {
                // A takeover replaces the owner and the lease but leaves fingerprint,
                // request_expires_at and kept as the first claim wrote them. MAX lets the expiry
                // only grow: a stored 900 stays 900 when the new claim asks for 700.
                Statement u(db_, "UPDATE idempotency_keys SET state = 'in_progress', claimed_by = ?3, lease_until = ?4,"
                                 " expires_at = MAX(expires_at, ?5) WHERE scope = ?1 AND key = ?2");
                u.bind(1, c.ref.scope).bind(2, c.ref.key).bind(3, c.owner).bind(4, c.lease_until).bind(5, c.expires_at)
                    .step();
                if (!u.ok()) return fault("taking a key over");
            }
            return r;
        });
    }

    // Extends a claim while the work goes on. The lease is set as given, but the two expirations
    // never move back: a stored expires_at of 500 stays 500 when 300 is passed. False means the
    // owner no longer holds the key.
    Result<bool> renew_key(const KeyRef& ref, std::string_view owner, std::int64_t lease_until,
                           std::uint64_t request_expires_at, std::int64_t expires_at) override {
        return owned_change(ref, owner,
                            "UPDATE idempotency_keys SET lease_until = ?4, request_expires_at = MAX(request_expires_at, ?5),"
                            " expires_at = MAX(expires_at, ?6) WHERE scope = ?1 AND key = ?2 AND claimed_by = ?3"
                            " AND state = 'in_progress'",
                            [&](Statement& s) {
                                s.bind(4, lease_until).bind(5, static_cast<std::int64_t>(request_expires_at))
                                    .bind(6, expires_at);
                            });
    }

    // Stores the reply and ends the claim. Unlike the renewal, expires_at is replaced outright and
    // may become earlier. The state is no longer 'in_progress' afterwards, so a second call
    // returns false and cannot overwrite the reply.
    Result<bool> complete_key(const KeyRef& ref, std::string_view owner, const KeptReply& reply,
                              std::int64_t expires_at) override {
        return owned_change(ref, owner,
                            "UPDATE idempotency_keys SET state = 'completed', reply_status = ?4, reply_headers = ?5,"
                            " reply_body = ?6, claimed_by = NULL, lease_until = NULL, expires_at = ?7"
                            " WHERE scope = ?1 AND key = ?2 AND claimed_by = ?3 AND state = 'in_progress'",
                            [&](Statement& s) {
                                s.bind(4, static_cast<std::int64_t>(reply.status)).bind(5, reply.headers)
                                    .bind(6, reply.body).bind(7, expires_at);
                            });
    }

    // Gives up the claim without a reply but keeps the row, so that a later claim_key() finds the
    // key with its fingerprint and kept value instead of a free one.
    Result<bool> pending_key(const KeyRef& ref, std::string_view owner, std::uint64_t request_expires_at,
                             std::int64_t expires_at) override {
        return owned_change(ref, owner,
                            "UPDATE idempotency_keys SET state = 'pending', claimed_by = NULL, lease_until = NULL,"
                            " request_expires_at = MAX(request_expires_at, ?4), expires_at = MAX(expires_at, ?5)"
                            " WHERE scope = ?1 AND key = ?2 AND claimed_by = ?3 AND state = 'in_progress'",
                            [&](Statement& s) {
                                s.bind(4, static_cast<std::int64_t>(request_expires_at)).bind(5, expires_at);
                            });
    }

    // Removes the row, so the next claim_key() treats the key as new. A completed or pending key
    // is not touched.
    Result<bool> forget_key(const KeyRef& ref, std::string_view owner) override {
        return owned_change(ref, owner,
                            "DELETE FROM idempotency_keys WHERE scope = ?1 AND key = ?2 AND claimed_by = ?3"
                            " AND state = 'in_progress'",
                            [](Statement&) {});
    }

    Result<std::uint64_t> prune_keys(std::int64_t now) override {
        return transaction<std::uint64_t>([&]() -> Result<std::uint64_t> {
            // The state does not matter here: keys in progress are deleted too once they expire,
            // which is why renew_key() can move expires_at forward.
            Statement s(db_, "DELETE FROM idempotency_keys WHERE expires_at <= ?1");
            s.bind(1, now).step();
            if (!s.ok()) return fault("pruning keys");
            return static_cast<std::uint64_t>(sqlite3_changes(db_));
        });
    }

    // Reserves an amount if the period's budget still has room for it. With a budget of 1000, 300
    // used and 200 reserved, an amount of 500 fits (500 <= 1000 - 500), while 501 does not (500 <=
    // 499 is false). A refusal is a successful result with reserved = false, not an error.
    Result<SpendReserveResult> reserve_spend(const SpendReservation& r) override {
        return transaction<SpendReserveResult>([&]() -> Result<SpendReserveResult> {
            // Makes sure the UPDATE below has a row to match in a new period. The figures are left
            // to the columns' defaults, and the row stays even if the reservation is refused.
            Statement ins(db_, "INSERT INTO credential_spend (credential, period_start) VALUES (?1, ?2)"
                               " ON CONFLICT (credential, period_start) DO NOTHING");
            ins.bind(1, r.credential).bind(2, r.period_start).step();
            if (!ins.ok()) return fault("opening a spending period");
            // BEGIN IMMEDIATE holds the write lock: the check and the change are one step.
            Statement up(db_, "UPDATE credential_spend SET reserved_msats = reserved_msats + ?3"
                              " WHERE credential = ?1 AND period_start = ?2"
                              " AND used_msats + reserved_msats <= ?4 - ?3");
            // The condition takes the amount from the budget, so an amount above the budget gives
            // a negative limit and is refused. Capped amounts keep this arithmetic within 64 bits.
            up.bind(1, r.credential).bind(2, r.period_start).bind(3, spend_amount(r.amount_msats))
                .bind(4, spend_amount(r.budget_msats)).step();
            if (!up.ok()) return fault("reserving spending");
            const bool reserved = sqlite3_changes(db_) > 0;
            if (reserved) {
                // Keeps the capped amount, the same value just added to reserved_msats, so that
                // end_reservation() later takes out exactly what was put in.
                Statement row(db_, "INSERT INTO credential_reservations (id, credential, period_start, amount_msats,"
                                   " state, invoice, payment_hash, request_expires_at, created_at)"
                                   " VALUES (?1, ?2, ?3, ?4, 'reserved', ?5, ?6, ?7, ?8)");
                row.bind(1, r.id).bind(2, r.credential).bind(3, r.period_start).bind(4, spend_amount(r.amount_msats))
                    .bind(5, r.invoice).bind(6, r.payment_hash).bind(7, r.request_expires_at).bind(8, r.now).step();
                // An error here also rolls back the raised reserved_msats, so the total never
                // includes a reservation that has no row.
                if (!row.ok()) return fault("recording a reservation");
            }
            auto figures = read_spend(r.credential, r.period_start);
            if (!figures) return figures.error();
            return SpendReserveResult{reserved, *figures};
        });
    }

    // The amount spent may differ from the amount reserved. For 1050 reserved and 1010 spent,
    // reserved_msats falls by 1050 and used_msats grows by 1010, which frees the other 40.
    Result<bool> settle_spend(const std::string& id, std::uint64_t spent_msats) override {
        return end_reservation(id, spend_amount(spent_msats));
    }
    // Ending with 0 spent returns the whole amount to the budget.
    Result<bool> release_spend(const std::string& id) override { return end_reservation(id, 0); }

    // Changes only the state: the amount stays counted in reserved_msats until the reservation is
    // settled or released. Holding twice still returns true, since SQLite counts matched rows even
    // if their values stay the same; false means the reservation is gone.
    Result<bool> hold_spend(const std::string& id) override {
        return transaction<bool>([&]() -> Result<bool> {
            Statement s(db_, "UPDATE credential_reservations SET state = 'held' WHERE id = ?1");
            s.bind(1, id).step();
            if (!s.ok()) return fault("holding a reservation");
            return sqlite3_changes(db_) > 0;
        });
    }

    Result<std::vector<HeldSpend>> held_spends(std::int64_t stale_before, const std::string& credential,
                                               const std::string& payment_hash, std::size_t limit) override {
        if (auto r = ensure_open(); !r) return r.error();
        // A reservation is listed when it was held or when its request expired before
        // `stale_before`. An empty credential lists those of all credentials and ignores
        // payment_hash; otherwise both must match. The oldest come first, so `limit` cuts off the
        // newest.
        Statement s(db_, "SELECT id, credential, invoice, payment_hash, request_expires_at FROM credential_reservations"
                         " WHERE (state = 'held' OR request_expires_at < ?1)"
                         " AND (?2 = '' OR (credential = ?2 AND payment_hash = ?3))"
                         " ORDER BY created_at, id LIMIT ?4");
        s.bind(1, stale_before).bind(2, credential).bind(3, payment_hash).bind(4, static_cast<std::int64_t>(limit));
        std::vector<HeldSpend> out;
        while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
        if (!s.ok()) return fault("reading held reservations");
        return out;
    }

    Result<SpendFigures> spend_figures(const std::string& credential, std::int64_t period_start) override {
        if (auto r = ensure_open(); !r) return r.error();
        return read_spend(credential, period_start);
    }

private:
    // One statement on a key the owner holds, bound (scope, key, owner) then by
    // `bind`; true when it changed the row.
    template <class Bind>
    Result<bool> owned_change(const KeyRef& ref, std::string_view owner, std::string_view sql, Bind bind) {
        return transaction<bool>([&]() -> Result<bool> {
            Statement s(db_, sql);
            // Positions 1 to 3 are taken here, so the caller's SQL must use them for scope, key
            // and owner, and `bind` starts at 4.
            s.bind(1, ref.scope).bind(2, ref.key).bind(3, owner);
            bind(s);
            s.step();
            if (!s.ok()) return fault("changing a key");
            // False covers an unknown key, another owner and a key no longer in progress. The
            // statements do not look at lease_until, so an owner whose lease ran out still
            // succeeds until someone takes the key over.
            return sqlite3_changes(db_) > 0;
        });
    }

    Result<SpendFigures> read_spend(const std::string& credential, std::int64_t period_start) {
        Statement s(db_, "SELECT used_msats, reserved_msats FROM credential_spend"
                         " WHERE credential = ?1 AND period_start = ?2");
        s.bind(1, credential).bind(2, period_start);
        SpendFigures f;
        // A period without a row keeps the zeros of SpendFigures, so asking about one that never
        // had a reservation is not an error.
        if (s.step()) f = {static_cast<std::uint64_t>(s.integer(0)), static_cast<std::uint64_t>(s.integer(1))};
        if (!s.ok()) return fault("reading spending");
        s.step();
        return f;
    }

    // Deletes the reservation and moves its amount out of `reserved`, adding `spent`
    // to `used` of its period; false when it was gone already.
    Result<bool> end_reservation(const std::string& id, std::int64_t spent) {
        // Deleting the row is what makes settling and releasing happen once: a repeated call finds
        // no reservation, returns false and leaves the figures alone. Both changes share one
        // transaction, so an amount cannot leave one table and stay in the other.
        return transaction<bool>([&]() -> Result<bool> {
            Statement s(db_, "SELECT credential, period_start, amount_msats FROM credential_reservations WHERE id = ?1");
            s.bind(1, id);
            if (!s.step()) {
                if (!s.ok()) return fault("reading a reservation");
                return false;
            }
            // Copied out before the next step(), after which the row's columns can no longer be
            // read.
            const auto credential = s.text(0);
            const auto period_start = s.integer(1);
            const auto amount = s.integer(2);
            s.step();
            Statement del(db_, "DELETE FROM credential_reservations WHERE id = ?1");
            del.bind(1, id).step();
            if (!del.ok()) return fault("ending a reservation");
            // The period comes from the reservation, not from the clock, so the books of an ended
            // period are corrected too. MAX keeps reserved_msats from going below 0, which
            // read_spend() would return as a huge unsigned number.
            Statement up(db_, "UPDATE credential_spend SET reserved_msats = MAX(reserved_msats - ?3, 0),"
                              " used_msats = used_msats + ?4 WHERE credential = ?1 AND period_start = ?2");
            up.bind(1, credential).bind(2, period_start).bind(3, amount).bind(4, spent).step();
            if (!up.ok()) return fault("settling spending");
            return true;
        });
    }

    void close() {
        // fault() may call this while a Statement is still alive. sqlite3_close_v2 accepts that
        // and frees the connection once the last statement is finalized, where sqlite3_close would
        // refuse.
        if (db_) sqlite3_close_v2(db_);
        // The null handle is what ensure_open(), connected() and the rollback checks in
        // transaction() go by.
        db_ = nullptr;
    }

    // A call after a failure (or before the first open) opens the file again.
    Result<void> ensure_open() {
        if (db_) return {};
        return open();
    }

    // The last failure, as a value. A disk that is full, read-only or gone is worth
    // retrying later; the connection is dropped so the next call opens it again.
    Error fault(std::string_view what) {
        // The low byte is the primary code, so the detailed variants fall into the same case:
        // SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR. Without a handle the
        // failure counts as SQLITE_CANTOPEN.
        const int code = db_ ? sqlite3_extended_errcode(db_) & 0xFF : SQLITE_CANTOPEN;
        // The message belongs to the connection, so it has to be copied before close().
        std::string text = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
        const bool transient = code == SQLITE_FULL || code == SQLITE_READONLY || code == SQLITE_IOERR ||
                               code == SQLITE_CANTOPEN || code == SQLITE_BUSY || code == SQLITE_LOCKED ||
                               code == SQLITE_PERM || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
        // Closing also gives up an open transaction, so callers must not send ROLLBACK afterwards.
        // Other errors, such as a broken constraint, keep the connection.
        if (transient) close();
        return Error(transient ? Error::Kind::unavailable : Error::Kind::failed, std::move(text));
    }

    // Runs SQL that returns no rows of interest and takes no parameters; the text may hold several
    // statements.
    Result<void> exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "unknown error";
            // sqlite3_exec allocates the message and leaves it to the caller to free, after the
            // copy above.
            sqlite3_free(message);
            // Called for the error's kind and for closing the connection where that applies; the
            // text is then replaced by the message sqlite3_exec gave.
            auto e = fault("");
            e.text = text;
            return e;
        }
        return {};
    }

    // Runs `body` as one atomic step: an error value from it undoes all it wrote. SQLite does not
    // nest BEGIN, so a body must not call a method that uses transaction() itself. The body's
    // statements are finalized when it returns, before COMMIT.
    template <class T, class F>
    Result<T> transaction(F body) {
        if (auto r = ensure_open(); !r) return r.error();
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
        // write, which can fail with SQLITE_BUSY after the body has already read.
        if (auto r = exec("BEGIN IMMEDIATE"); !r) return r.error();
        auto result = body();
        if (!result) {
            // db_ is null if fault() closed the connection, and the transaction ended with it. The
            // outcome of ROLLBACK is ignored, so the caller sees the first error.
            if (db_) exec("ROLLBACK");
            return result;
        }
        if (auto r = exec("COMMIT"); !r) {
            // A failed COMMIT can leave the transaction open; without this the next BEGIN on the
            // same connection would fail.
            if (db_) exec("ROLLBACK");
            return r.error();
        }
        return result;
    }

    // Brings the schema up to date on each open. All pending migrations share one transaction, so
    // a failure leaves the schema as it was. A second process opening the same file waits for the
    // write lock and then finds the versions already recorded.
    Result<void> migrate() {
        auto done = transaction<bool>([&]() -> Result<bool> {
                   if (auto r = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r)
                       return r.error();
                   std::vector<int> applied;
                   Statement s(db_, "SELECT version FROM schema_version");
                   while (s.step()) applied.push_back(static_cast<int>(s.integer(0)));
                   if (!s.ok()) return fault("reading the schema version");
                   // The plan is made from the versions already recorded; if none can be made, the
                   // store does not open and the error has its own kind, newer_schema.
                   auto plan = plan_migrations(migrations(Kind::sqlite), std::move(applied));
                   if (!plan) return Error(Error::Kind::newer_schema, plan.error());
                   for (const Migration* m : plan->apply) {
                       // exec() needs null-terminated text, which this copy provides. It also runs
                       // each statement of the script, where a Statement would compile only the
                       // first.
                       const std::string sql(m->sql);
                       if (auto r = exec(sql.c_str()); !r) return r.error();
                       // Written in the same transaction as the migration's own changes, so a
                       // version is recorded exactly when its changes are in place.
                       Statement v(db_, "INSERT INTO schema_version (version) VALUES (?1)");
                       v.bind(1, static_cast<std::int64_t>(m->version)).step();
                       if (!v.ok()) return fault("recording the schema version");
                   }
                   return true;
               });
        if (!done) return done.error();
        return {};
    }

    // Kept for the object's whole life, because the file may have to be opened again after a
    // failure.
    std::string path_;
    // Owned here; null means not connected, either before the first open or after close().
    sqlite3* db_ = nullptr;
};

}  // namespace

// Creates the object only. Errors about the path or the file show up in open() or in the first
// call that needs the database.
std::unique_ptr<Backend> make_sqlite_backend(std::string path) {
    return std::make_unique<SqliteBackend>(std::move(path));
}

}  // namespace ostrand::store
