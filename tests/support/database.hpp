#pragma once
// Direct access to the database of a service under test, to arrange what it finds
// (a schema from a newer release) and to check what it kept (one row per migration,
// who holds a claim). Rows come back as text, NULL as "".
//
//   auto rows = test::sqlite_query(path, "SELECT version FROM schema_version");
//   auto owner = test::pg_query(url, "SELECT claimed_by FROM deliveries")[0][0];
//
// Failures throw PeerError with the database's message.

#include <string>
#include <vector>

namespace ostrand::test {

using Rows = std::vector<std::vector<std::string>>;

// `sql` (one or more statements) on the SQLite file at `path`: the rows of every
// statement, in order.
Rows sqlite_query(const std::string& path, const std::string& sql);

// One statement on PostgreSQL; `url` as PostgresServer::url() gives it.
Rows pg_query(const std::string& url, const std::string& sql);

// Holds the write lock of the SQLite file at `path` (an open BEGIN IMMEDIATE), as
// another program writing to it would: other writers wait and then fail with
// SQLITE_BUSY; readers go on. release() (or the destructor) ends it.
class SqliteWriteLock {
public:
    explicit SqliteWriteLock(const std::string& path);
    ~SqliteWriteLock();
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;
    void release();

private:
    void* db_ = nullptr;  // sqlite3*
};

}  // namespace ostrand::test
