/*
 * Runs test SQL against SQLite files and PostgreSQL servers and turns the results into rows of
 * strings. Each query function opens its own connection, copies the values out and closes it
 * again, so calls share nothing. SqliteWriteLock instead keeps its connection open, because the
 * lock lasts only as long as the transaction on it.
 */
#include "support/database.hpp"

#include "support/peers.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>

namespace ostrand::test {

Rows sqlite_query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. A failed
    // open can still leave a handle, which holds the message and must be closed.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw PeerError("SQLite " + path + ": " + message);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
    sqlite3_busy_timeout(db, 5000);
    Rows rows;
    const char* rest = sql.c_str();
    // Each prepare compiles one statement and moves rest past it, so "A; B" takes two rounds.
    while (*rest) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, rest, -1, &stmt, &rest) != SQLITE_OK)
            throw PeerError("SQLite: " + std::string(sqlite3_errmsg(db)) + " in " + sql);
        if (!stmt) continue;  // white space or a comment
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        // Finalized before the throw below, since sqlite3_close refuses to close a connection that
        // still has statements.
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) throw PeerError("SQLite: " + std::string(sqlite3_errmsg(db)) + " in " + sql);
    }
    return rows;
}

Rows pg_query(const std::string& url, const std::string& sql) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(url.c_str()), PQfinish);
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        throw PeerError("PostgreSQL: cannot connect: " + std::string(conn ? PQerrorMessage(conn.get()) : ""));
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), sql.c_str()), PQclear);
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    // PGRES_COMMAND_OK is the success of a statement without a result set, such as a plain UPDATE;
    // it gives no rows.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw PeerError("PostgreSQL: " + std::string(PQerrorMessage(conn.get())) + " in " + sql);
    Rows rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
        rows.push_back(std::move(row));
    }
    return rows;
}

SqliteWriteLock::SqliteWriteLock(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw PeerError("SQLite " + path + ": cannot open");
    }
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // Copied before the close frees the handle's message. The destructor does not run when a
        // constructor throws, so the handle is closed here.
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw PeerError("SQLite " + path + ": cannot take the write lock: " + message);
    }
    db_ = db;
}

SqliteWriteLock::~SqliteWriteLock() { release(); }

// Rolling back leaves the file unchanged, and clearing db_ makes a second call, such as the
// destructor's, do nothing.
void SqliteWriteLock::release() {
    if (!db_) return;
    auto* db = static_cast<sqlite3*>(db_);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db_ = nullptr;
}

}  // namespace ostrand::test
